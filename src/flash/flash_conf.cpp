// The flash model: building a flash from flash.conf, releasing it, finding and sorting its
// partitions, and the small word tables of the configuration format.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/fatal.h"
#include "common/util.h"
#include "flash/conf_content.h"
#include "flash/flash.h"
#include "flash/flash_internal.h"
#include "flash/fs_layer.h"
#include "flash/table.h"

namespace romforge {

namespace {

struct fstype_word {
    const char* word;
    int code;
};

// Configuration words of the file system column, compared case-insensitively.
constexpr fstype_word fstype_words[] = {
    {"RAW", FS_TYPE_RAW},       {"ROMFS", FS_TYPE_ROMFS},       {"CRAMFS", FS_TYPE_CRAMFS},
    {"JFFS2", FS_TYPE_JFFS2},   {"YAFFS2", FS_TYPE_YAFFS2},     {"YAFFS", FS_TYPE_YAFFS2},
    {"RAMFS", FS_TYPE_RAMFS},   {"SQUASHFS", FS_TYPE_SQUASHFS}, {"HIDE", FS_TYPE_HIDE},
    {"MINIFS", FS_TYPE_MINIFS},
};

// Which values of a partition line were written "auto".
struct auto_marks {
    bool start = false, size = false, reserved = false;
};

// "auto" in any case; the flash_size key also takes any word that starts with it.
bool is_auto(const std::string& v) { return iequals(v, "auto"); }
bool is_auto_size(const std::string& v) { return istarts_with(v, "auto"); }

// Tokens of a line, separated by runs of blanks and tabs.
std::vector<std::string> tokens_of(const char* line) {
    std::vector<std::string> out;
    const char* p = line;
    while (*p) {
        while (*p == ' ' || *p == '\t') ++p;
        if (!*p) break;
        const char* b = p;
        while (*p && *p != ' ' && *p != '\t') ++p;
        out.emplace_back(b, size_t(p - b));
    }
    return out;
}

[[noreturn]] void please_check(const char* conf) {
    std::printf("please check the config of %s\n\n", conf);
    fatal(1);
}

// Applies one key line; false when the line is not a key line.
bool apply_key(flash* f, const char* line, const std::vector<std::string>& tok) {
    static const char* const keys[] = {"flash_size", "block_size", "table_enable", "write_protect",
                                       "crc32",      "zlibmode",   "table_version"};
    int which = -1;
    for (int k = 0; k < 7; ++k)
        if (strncasecmp(line, keys[k], std::strlen(keys[k])) == 0) {
            which = k;
            break;
        }
    if (which < 0) return false;
    // A key without a value takes the value of an empty word: 0, false, "auto" for the flash size.
    std::string v = tok.size() > 1 ? trim_copy(tok[1]) : std::string();
    switch (which) {
        case 0:
            f->flash_size = is_auto_size(v) ? 0 : uint32_t(str2int(v));
            break;
        case 1:
            f->block_size = uint32_t(str2int(v));
            break;
        case 2:
            f->table_enable = str2bool(v.c_str());
            break;
        case 3:
            f->flash_table.write_protect = uint8_t(str2bool(v.c_str()));
            break;
        case 4:
            f->flash_table.crc32_enable = uint8_t(str2bool(v.c_str()));
            break;
        case 5:
            f->new_style = str2bool(v.c_str());
            break;
        case 6:
            f->table_version = int(str2int(v));
            init_table_sect(f->table_version);
            break;
    }
    return true;
}

// Fills descriptor `pi` (already cleared) and slot `p` from a partition line.
void apply_partition(partition_info& pi, partition_data& p, auto_marks& am,
                     const std::vector<std::string>& raw) {
    std::vector<std::string> tok;
    for (size_t i = 0; i < raw.size() && i < 10; ++i) tok.push_back(i == 0 ? raw[i] : trim_copy(raw[i]));
    tok.resize(10);
    const table_ver_adapt& ts = table_sect();

    std::strncpy(pi.name, tok[0].c_str(), 7);
    pi.name[7] = '\0';

    const std::string& content = tok[1];
    bool content_null = content.empty() || iequals(content, "NULL");
    if (istarts_with(tok[0], "table")) {
        pi.used_size = ts.size;
        if (!content_null) flash_state.table_file_name = content;
    } else if (!content_null) {
        std::string path = flash_state.basedir + "/" + content;
        if (path.size() > 254) path.resize(254);
        // A directory or an archive stands for the filesystem image built from it.
        int fs_code = FS_TYPE_RAW;
        for (const fstype_word& w : fstype_words)
            if (iequals(tok[3], w.word)) fs_code = w.code;
        uint32_t usable = 0;
        if (!is_auto(tok[8]) && !tok[8].empty()) {
            uint32_t total = uint32_t(str2int(tok[8])), reserved = is_auto(tok[9]) ? 0 : uint32_t(str2int(tok[9]));
            usable = reserved < total ? total - reserved : 0;
        }
        std::vector<uint8_t> built;
        int tree = conf_build_content(path, pi.name, fs_code, usable, built);
        if (tree < 0) fatal(1);
        MappedFile m;
        if (tree == 0) m = x_fmmap(path);
        if (tree > 0) {
            p.buf = static_cast<uint8_t*>(std::malloc(built.size() ? built.size() : 1));
            if (p.buf) {
                std::memcpy(p.buf, built.data(), built.size());
                p.buf_size = uint32_t(built.size());
                pi.used_size = uint32_t(built.size());
                pi.crc32 = crc32_of(built.data(), built.size());
                p.file_name = strdup(content.c_str());
            } else {
                std::printf("memory calloc entry == NULL\n");
            }
        } else if (m) {
            p.buf = static_cast<uint8_t*>(std::malloc(m.size()));
            if (p.buf) {
                std::memcpy(p.buf, m.data(), m.size());
                p.buf_size = m.size();
                pi.used_size = m.size();
                pi.crc32 = crc32_of(m.data(), m.size());
                p.file_name = strdup(content.c_str());
            } else {
                std::printf("memory calloc entry == NULL\n");
            }
        }
    }
    pi.crc32_enable = int8_t(str2bool(tok[2].c_str()));
    for (const fstype_word& w : fstype_words)
        if (iequals(tok[3], w.word)) pi.file_system_type = int8_t(w.code);
    if (iequals(tok[4], "ro"))
        pi.mode = 0;
    else if (iequals(tok[4], "rw"))
        pi.mode = 1;
    pi.update_tags = uint8_t(str2int(tok[5]));
    pi.version = uint16_t(str2int(tok[6]));
    if (is_auto(tok[7]))
        am.start = true;
    else
        pi.start_addr = uint32_t(str2int(tok[7]));
    if (is_auto(tok[8]))
        am.size = true;
    else
        pi.total_size = pi.partition_size = uint32_t(str2int(tok[8]));
    if (ts.version == 2) {
        if (is_auto(tok[9]))
            am.reserved = true;
        else
            pi.reserved_size = uint32_t(str2int(tok[9]));
    }
}

// Orders slots by start address. A plain insertion sort: at most 24 slots, and it stays in
// bounds whatever the comparison says.
bool start_before(const partition_data& a, const partition_data& b) {
    return a.info->start_addr < b.info->start_addr;
}

}  // namespace

flash* flash_alloc() {
    flash* f = static_cast<flash*>(std::calloc(1, sizeof(flash)));
    if (!f) std::printf("memory calloc entry == NULL\n");
    return f;
}

int str2bool(const char* value) { return value && strcasecmp(value, "true") == 0 ? 1 : 0; }

const char* get_fstype(int code) {
    switch (code) {
        case FS_TYPE_RAW:
            return "RAW";
        case FS_TYPE_ROMFS:
            return "ROMFS";
        case FS_TYPE_CRAMFS:
            return "CRAMFS";
        case FS_TYPE_JFFS2:
            return "JFFS2";
        case FS_TYPE_YAFFS2:
            return "YAFFS2";
        case FS_TYPE_SQUASHFS:
            return "SQUASHFS";
        case FS_TYPE_HIDE:
            return "HIDE";
        case FS_TYPE_MINIFS:
            return "MINIFS";
        default:
            return "UNKNOWN";
    }
}

void flash_sort(flash* entry) {
    if (!entry) return;
    int n = flash_count(entry);
    for (int i = 1; i < n; ++i) {
        partition_data cur = entry->list[i];
        int j = i;
        while (j > 0 && start_before(cur, entry->list[j - 1])) {
            entry->list[j] = entry->list[j - 1];
            --j;
        }
        entry->list[j] = cur;
    }
}

bool slot_new_buffer(partition_data* p, uint32_t size) {
    std::free(p->buf);
    p->buf = static_cast<uint8_t*>(std::malloc(size ? size : 1));
    p->buf_size = p->buf ? size : 0;
    if (!p->buf) return false;
    std::memset(p->buf, 0xFF, size);
    return true;
}

bool is_table_partition(const partition_data* p) { return p && p->info && iequals(p->info->name, "TABLE"); }

}  // namespace romforge

using namespace romforge;

extern "C" {

flash* flash_load_conf(const char* conf) {
    if (!conf) return nullptr;
    FILE* fp = std::fopen(conf, "r");
    if (!fp) {
        std::printf("error: can't open file \"%s\"!\n", conf);
        return nullptr;
    }
    flash* f = flash_alloc();
    if (!f) {
        std::fclose(fp);
        return nullptr;
    }
    flash_set_basedir(dirname_of(conf));

    auto_marks marks[FLASH_MAX_PARTITIONS];
    int n = 0;
    char line[1024];
    while (std::fgets(line, sizeof line, fp)) {
        trim(line);
        if (!line[0] || line[0] == '#') continue;
        std::vector<std::string> tok = tokens_of(line);
        if (apply_key(f, line, tok)) continue;
        if (n + 1 > table_sect().part_num) {
            std::printf("No more than %d the number of partitions.\n", table_sect().part_num);
            std::fclose(fp);
            flash_free(f);
            fatal(1);
        }
        partition_info& pi = f->flash_table.tables[n];
        std::memset(&pi, 0, sizeof pi);
        f->list[n].info = &pi;
        apply_partition(pi, f->list[n], marks[n], tok);
        ++n;
    }
    std::printf("\n");
    std::fclose(fp);
    f->count = n;

    // A configuration without partitions describes no flash at all.
    if (n == 0) {
        std::printf("error: no partition in %s\n", conf);
        flash_free(f);
        return nullptr;
    }

    partition_info* t = f->flash_table.tables;
    for (int i = 0; i < n; ++i) {
        if (marks[i].size) t[i].total_size = t[i].partition_size = t[i].used_size;
        if (marks[i].reserved) t[i].reserved_size = 0;
        if (i == 0) {
            if (marks[i].start) t[i].start_addr = 0;
            continue;
        }
        if (marks[i].start) t[i].start_addr = (t[i - 1].start_addr + t[i - 1].total_size + 0xFFFF) & ~0xFFFFu;
        if (iequals(t[i].name, "TABLE")) {
            f->table_enable = 1;
            f->table_addr = t[i].start_addr;
        }
        if (t[i].file_system_type == FS_TYPE_MINIFS && (t[i].start_addr & 0xFFFF) != 0) {
            std::printf("minifs start address must be aligned 64K\n");
            flash_free(f);
            return nullptr;
        }
    }

    if (f->flash_size == 0)
        for (int i = 0; i < n; ++i)
            if (t[i].total_size == 0 && t[i].used_size == 0) {
                std::printf("error: The total size and used size can not auto meanwhile\n");
                flash_free(f);
                fatal(1);
            }

    uint64_t sum = 0;
    for (int i = 0; i < n; ++i) {
        if (i + 1 < n) {
            if (t[i + 1].start_addr <= t[i].start_addr) {
                std::printf("error: total size %s  (TOTAL size < = 0x0)\n", t[i].name);
                flash_free(f);
                please_check(conf);
            }
            t[i].total_size = t[i + 1].start_addr - t[i].start_addr;
        } else if (f->flash_size != 0) {
            t[i].total_size = f->flash_size - t[i].start_addr;
        }
        sum += t[i].total_size;
        // A last partition starting beyond the flash wraps its size; the sum catches it.
        if (f->flash_size != 0 && sum > f->flash_size) {
            std::printf("Total partition size is %d, out flash size %d, please check.\n", int(sum),
                        int(f->flash_size));
            flash_free(f);
            fatal(1);
        }
        if (t[i].total_size < t[i].reserved_size) {
            std::printf("error: partition %s (RESERVED size = 0x%x) > (TOTAL size = 0x%x)\n", t[i].name,
                        t[i].reserved_size, t[i].total_size);
            flash_free(f);
            please_check(conf);
        }
        t[i].partition_size = t[i].total_size - t[i].reserved_size;
        f->list[i].crc32_passed = 1;
    }
    if (f->flash_size == 0) {
        // The image is addressed with 32-bit offsets; a layout summing past that cannot be built.
        if (sum > 0xFFFFFFFFu) {
            std::printf("Total partition size is %d, out flash size %d, please check.\n", int(sum), 0);
            flash_free(f);
            fatal(1);
        }
        f->flash_size = uint32_t(sum);
    }

    for (int i = 0; i < n; ++i)
        if (t[i].used_size > t[i].partition_size) {
            std::printf("error: partition %s (FILE size = 0x%x) > (PART size = 0x%x)\n", t[i].name,
                        t[i].used_size, t[i].partition_size);
            flash_free(f);
            please_check(conf);
        }

    f->flash_table.magic = table_sect().magic;
    f->flash_table.count = uint8_t(n);
    flash_sort(f);

    for (int i = 0; i < n; ++i) {
        partition_data& p = f->list[i];
        p.info->id = uint8_t(i);
        if (f->new_style && !p.buf) continue;
        uint32_t total = p.info->total_size;
        if (!p.buf || p.buf_size < total) {
            uint8_t* nb = static_cast<uint8_t*>(std::malloc(total ? total : 1));
            if (!nb) {
                std::printf("memory calloc entry == NULL\n");
                flash_free(f);
                return nullptr;
            }
            std::memset(nb, 0xFF, total);
            if (p.buf) std::memcpy(nb, p.buf, p.info->used_size);
            std::free(p.buf);
            p.buf = nb;
            p.buf_size = total;
        }
        // Content files are copied at their own length; everything behind is erased flash.
        // The table partition's first bytes wait for the table writer.
        uint32_t used = p.info->used_size;
        std::memset(p.buf + used, 0xFF, total - used);
    }

    fs_attach_all(f, true);
    f->flash_table.version = table_revision;

    for (int i = 0; i < n; ++i) {
        partition_data& p = f->list[i];
        if (is_table_partition(&p) || !p.info->crc32_enable) continue;
        uint32_t crc = p.buf ? crc32_of(p.buf, p.info->used_size) : 0;
        if (crc != p.info->crc32) {
            std::printf("update partition %s crc32, old_crc32=0x%x, new_crc32=0x%x\n", p.info->name,
                        p.info->crc32, crc);
            p.info->crc32 = crc;
        }
    }
    return f;
}

int flash_free(flash* entry) {
    if (!entry) return 0;
    // Objects first: a minifs device works on its partition buffer.
    for (int i = 0; i < FLASH_MAX_PARTITIONS; ++i) slot_release_fs(&entry->list[i]);
    for (int i = 0; i < FLASH_MAX_PARTITIONS; ++i) {
        std::free(entry->list[i].buf);
        std::free(entry->list[i].file_name);
    }
    std::free(entry);
    return 0;
}

partition_data* flash_get_partition(flash* entry, const char* partition_name) {
    if (!entry || !partition_name) return nullptr;
    for (int i = 0; i < entry->count && i < FLASH_MAX_PARTITIONS; ++i) {
        partition_data* p = &entry->list[i];
        if (p->info && iequals(p->info->name, partition_name)) return p;
    }
    return nullptr;
}

}  // extern "C"
