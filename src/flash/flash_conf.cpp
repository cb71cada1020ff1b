// The flash model: building a flash from flash.conf, releasing it, finding and sorting its
// partitions, and the small word tables of the configuration format.
#include <strings.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/fatal.h"
#include "common/image_view.h"
#include "common/load_budget.h"
#include "common/message.h"
#include "common/util.h"
#include "common/words.h"
#include "flash/conf_content.h"
#include "flash/flash.h"
#include "flash/flash_internal.h"
#include "flash/fs_layer.h"
#include "flash/table.h"

namespace romforge {

namespace {

// Which values of a partition line were written "auto", and the line, for messages.
struct auto_marks {
    bool start = false, size = false, reserved = false;
    int line = 0;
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
    msg_error("please check the config of %s\n\n", conf);
    fatal(1);
}

// Where a configuration line came from, for messages that name the file, the line and the word.
struct conf_line {
    const char* conf;
    int number;
};

// Reports a mistake of one line; always false, so callers can return it.
bool line_error(const conf_line& at, const char* what, const std::string& word) {
    msg_error("%s:%d: %s \"%s\"\n", at.conf, at.number, what, word.c_str());
    return false;
}

// A number word as str2int reads it, but whole: hexadecimal "0x..." or decimal digits with at
// most one K/M/G/T suffix at the end. An empty word is 0 (a missing column). False, after a
// message naming the word, for anything else ("12Q" or "1.5M" would otherwise be read as 12 or 1).
bool number_of(const conf_line& at, const std::string& v, uint64_t& out) {
    size_t i = 0;
    if (v.size() >= 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
        for (i = 2; i < v.size() && std::isxdigit(static_cast<unsigned char>(v[i])); ++i) {
        }
    } else {
        while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i]))) ++i;
        if (i > 0 && i + 1 == v.size() && std::strchr("KkMmGgTt", v[i])) ++i;
        if (i == 0 && !v.empty()) return line_error(at, "not a number:", v);
    }
    if (i != v.size()) return line_error(at, "not a number:", v);
    out = str2int(v);
    return true;
}

// A boolean word: "true" or "false" in any case; an empty word (a missing column or value) is
// false. Anything else is a mistake: "yes" or "1" would otherwise be read as false.
bool bool_of(const conf_line& at, const char* what, const std::string& v, int& out) {
    if (v.empty() || iequals(v, "false")) {
        out = 0;
        return true;
    }
    if (iequals(v, "true")) {
        out = 1;
        return true;
    }
    msg_error("%s:%d: %s: \"%s\" is not true or false\n", at.conf, at.number, what, v.c_str());
    return false;
}

template <typename T>
bool set_bool(const conf_line& at, const char* what, const std::string& v, T& field) {
    int b = 0;
    if (!bool_of(at, what, v, b)) return false;
    field = T(b);
    return true;
}

template <typename T>
bool set_number(const conf_line& at, const std::string& v, T& field) {
    uint64_t n = 0;
    if (!number_of(at, v, n)) return false;
    field = T(n);
    return true;
}

// The configuration keys and what each one sets. A key line starts with the key word (any
// case); the key without a value takes the value of an empty word: 0, false, "auto" for the
// flash size.
struct conf_key {
    const char* word;
    bool (*set)(flash* f, const conf_line& at, const std::string& v);
};

constexpr conf_key conf_keys[] = {
    {"flash_size",
     [](flash* f, const conf_line& at, const std::string& v) {
         if (is_auto_size(v)) {
             f->flash_size = 0;
             return true;
         }
         return set_number(at, v, f->flash_size);
     }},
    {"block_size",
     [](flash* f, const conf_line& at, const std::string& v) { return set_number(at, v, f->block_size); }},
    {"table_enable", [](flash* f, const conf_line& at,
                        const std::string& v) { return set_bool(at, "table_enable", v, f->table_enable); }},
    {"write_protect",
     [](flash* f, const conf_line& at, const std::string& v) {
         return set_bool(at, "write_protect", v, f->flash_table.write_protect);
     }},
    {"crc32", [](flash* f, const conf_line& at,
                 const std::string& v) { return set_bool(at, "crc32", v, f->flash_table.crc32_enable); }},
    {"zlibmode", [](flash* f, const conf_line& at,
                    const std::string& v) { return set_bool(at, "zlibmode", v, f->new_style); }},
    {"table_version",
     [](flash* f, const conf_line& at, const std::string& v) {
         if (!set_number(at, v, f->table_version)) return false;
         // 0 stands for the first layout, as it always has; the settings of the lines after it
         // follow the version (table_sect).
         if (f->table_version > 2) {
             msg_error("%s:%d: table_version %s: only 0, 1 and 2 exist\n", at.conf, at.number, v.c_str());
             return false;
         }
         return true;
     }},
};

// The longest partition name the table holds (its name field keeps a terminating NUL).
constexpr size_t kNameMax = 7;  // a table entry stores eight bytes, the last a NUL

// What a line is: a key line, a partition line, or a mistake (reported).
enum class line_kind { key, partition, error };

// Applies a key line. A line whose first word is too long to be a partition name and that has
// no more than a key's two words is a mistyped key.
line_kind apply_key(flash* f, const conf_line& at, const char* line, const std::vector<std::string>& tok) {
    for (const conf_key& k : conf_keys)
        if (strncasecmp(line, k.word, std::strlen(k.word)) == 0) {
            std::string v = tok.size() > 1 ? trim_copy(tok[1]) : std::string();
            return k.set(f, at, v) ? line_kind::key : line_kind::error;
        }
    if (tok.size() <= 2 && tok[0].size() > kNameMax) {
        line_error(at, "unknown key", tok[0]);
        return line_kind::error;
    }
    // Two words, the first nearly a key or the second a key's value: a mistyped key, not a
    // partition whose content file happens to be called "true".
    if (tok.size() == 2) {
        std::vector<std::string> words;
        for (const conf_key& k : conf_keys) words.emplace_back(k.word);
        std::string lower = tok[0];
        for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
        std::string near = nearest_word(lower, words);
        if (!near.empty() || iequals(tok[1], "true") || iequals(tok[1], "false")) {
            msg_error(
                "%s:%d: unknown key \"%s\"%s (a partition line needs a name, a content file and "
                "the columns after them)\n",
                at.conf, at.number, tok[0].c_str(),
                near.empty() ? "" : ("; did you mean " + near + "?").c_str());
            return line_kind::error;
        }
    }
    return line_kind::partition;
}

// An existing empty file is a partition without content, as "NULL" is; any other file that
// cannot be mapped is a mistake the image must not silently ship with.
bool is_empty_regular_file(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

// Copies a partition's content into its slot.
bool take_content(partition_info& pi, partition_data& p, const std::string& content, const uint8_t* data,
                  size_t size) {
    p.buf = static_cast<uint8_t*>(std::malloc(size ? size : 1));
    if (!p.buf) {
        msg_error("memory calloc entry == NULL\n");
        return false;
    }
    if (size) std::memcpy(p.buf, data, size);
    p.buf_size = uint32_t(size);
    pi.used_size = uint32_t(size);
    pi.crc32 = crc32_of(data, size);
    p.file_name = strdup(content.c_str());
    return true;
}

// Reads the content of a partition into its slot: the file's bytes, or the filesystem image
// built from a directory or an archive. `usable` is the partition's usable size when the line
// gives it (0 otherwise). False when the content cannot be read or built (a message said why).
bool load_content(const flash* f, const conf_line& at, partition_info& pi, partition_data& p,
                  const std::string& content, uint32_t usable) {
    // A relative name is found beside the configuration; an absolute one is used as it is.
    std::string path = content[0] == '/' ? content : flash_basedir(f) + "/" + content;
    if (path.size() > 254) path.resize(254);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        msg_error("%s:%d: %s: content %s: %s\n", at.conf, at.number, pi.name, path.c_str(),
                  std::strerror(errno));
    std::vector<uint8_t> built;
    int tree = conf_build_content(path, pi.name, pi.file_system_type, usable, built);
    if (tree < 0) return false;
    if (tree > 0) return take_content(pi, p, content, built.data(), built.size());
    MappedFile m = x_fmmap(path);
    if (!m) return is_empty_regular_file(path);
    return take_content(pi, p, content, m.data(), m.size());
}

// Fills descriptor `pi` (already cleared) and slot `p` from a partition line:
//   name content crc32 fstype mode update version start size [reserved]
// Missing columns are empty words. False, after a message, for a mistake in the line or a
// content file that cannot be read.
bool apply_partition(flash* f, const conf_line& at, partition_info& pi, partition_data& p, auto_marks& am,
                     const std::vector<std::string>& raw) {
    std::vector<std::string> tok;
    for (size_t i = 0; i < raw.size() && i < 10; ++i) tok.push_back(i == 0 ? raw[i] : trim_copy(raw[i]));
    tok.resize(10);
    const table_ver_adapt& ts = table_sect(f);

    if (tok[0].size() > kNameMax) return line_error(at, "partition name longer than 7 characters:", tok[0]);
    std::strncpy(pi.name, tok[0].c_str(), kNameMax);
    pi.name[kNameMax] = '\0';

    pi.file_system_type = FS_TYPE_RAW;
    if (!tok[3].empty()) {
        int code = fs_type_of_word(tok[3]);
        if (code < 0) return line_error(at, "unknown filesystem type", tok[3]);
        pi.file_system_type = int8_t(code);
    }
    if (iequals(tok[4], "ro"))
        pi.mode = 0;
    else if (iequals(tok[4], "rw"))
        pi.mode = 1;
    else if (!tok[4].empty())
        return line_error(at, "unknown mode (ro or rw):", tok[4]);
    if (!set_number(at, tok[5], pi.update_tags) || !set_number(at, tok[6], pi.version)) return false;
    if (is_auto(tok[7]))
        am.start = true;
    else if (!set_number(at, tok[7], pi.start_addr))
        return false;
    if (is_auto(tok[8])) {
        am.size = true;
    } else {
        if (!set_number(at, tok[8], pi.total_size)) return false;
        pi.partition_size = pi.total_size;
    }
    if (ts.version == 2) {
        if (is_auto(tok[9]))
            am.reserved = true;
        else if (!set_number(at, tok[9], pi.reserved_size))
            return false;
    }
    if (!set_bool(at, "CRC column", tok[2], pi.crc32_enable)) return false;

    const std::string& content = tok[1];
    bool content_null = content.empty() || iequals(content, "NULL");
    if (istarts_with(tok[0], "table")) {
        pi.used_size = ts.size;
        if (!content_null) f->state->table_file_name = content;
    } else if (!content_null) {
        uint32_t usable = 0;
        if (!am.size && !tok[8].empty()) {
            uint32_t reserved = is_auto(tok[9]) ? 0 : uint32_t(str2int(tok[9]));
            usable = reserved < pi.total_size ? pi.total_size - reserved : 0;
        }
        return load_content(f, at, pi, p, content, usable);
    }
    return true;
}

// Orders slots by start address. A plain insertion sort: at most 24 slots, and it stays in
// bounds whatever the comparison says.
bool start_before(const partition_data& a, const partition_data& b) {
    return a.info->start_addr < b.info->start_addr;
}

}  // namespace

flash* flash_alloc() {
    auto* h = static_cast<flash_holder*>(std::calloc(1, sizeof(flash_holder)));
    flash* f = h ? &h->f : nullptr;
    if (f) f->state = new (std::nothrow) romforge_flash_state;
    if (!f || !f->state) {
        std::free(h);
        msg_error("memory calloc entry == NULL\n");
        return nullptr;
    }
    return f;
}

int str2bool(const char* value) { return value && strcasecmp(value, "true") == 0 ? 1 : 0; }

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

void slot_drop_buffer(partition_data* p) {
    image_view_release_buffer(p->buf);
    p->buf = nullptr;
    p->buf_size = 0;
}

bool slot_new_buffer(partition_data* p, uint32_t size) {
    image_view_release_buffer(p->buf);
    p->buf = static_cast<uint8_t*>(std::malloc(size ? size : 1));
    p->buf_size = p->buf ? size : 0;
    if (!p->buf) return false;
    std::memset(p->buf, 0xFF, size);
    return true;
}

bool is_table_partition(const partition_data* p) { return p && p->info && iequals(p->info->name, "TABLE"); }

namespace {

// Step 1: every line, in order, into keys and partition slots. False after a message for a
// mistake; too many partitions end the process.
bool conf_read_lines(flash* f, const char* conf, FILE* fp, auto_marks* marks) {
    int n = 0;
    std::string raw;
    conf_line at{conf, 0};
    for (int c = 0; c != EOF;) {
        raw.clear();
        while ((c = std::fgetc(fp)) != EOF && c != '\n') raw.push_back(char(c));
        if (c == EOF && raw.empty()) break;
        ++at.number;
        std::string line = trim_copy(raw);
        if (line.empty() || line[0] == '#') continue;
        // A line is read up to a NUL byte, as the C string it is handed on as: one that starts
        // with one holds no word and is skipped like an empty line.
        std::vector<std::string> tok = tokens_of(line.c_str());
        if (tok.empty()) continue;
        line_kind kind = apply_key(f, at, line.c_str(), tok);
        if (kind == line_kind::error) return false;
        if (kind == line_kind::key) continue;
        if (n + 1 > table_sect(f).part_num) {
            msg_error("%s:%d: %s: partition %d, but a version %d table holds at most %d\n", conf, at.number,
                      tok[0].c_str(), n + 1, table_sect(f).version, table_sect(f).part_num);
            msg_error("No more than %d the number of partitions.\n", table_sect(f).part_num);
            std::fclose(fp);
            flash_free(f);
            fatal(1);
        }
        for (int i = 0; i < n; ++i)
            if (iequals(f->flash_table.tables[i].name, tok[0]))
                return line_error(at, "second partition named", tok[0]);
        partition_info& pi = f->flash_table.tables[n];
        std::memset(&pi, 0, sizeof pi);
        f->list[n].info = &pi;
        marks[n].line = at.number;
        if (!apply_partition(f, at, pi, f->list[n], marks[n], tok)) return false;
        ++n;
    }
    msg_info("\n");
    f->count = n;
    // A configuration without partitions describes no flash at all.
    if (n == 0) {
        msg_error("error: no partition in %s\n", conf);
        return false;
    }
    return true;
}

// Step 2: the automatic values, then the checks of the layout: starts ascending, inside the
// flash, reserves and contents that fit. Layout mistakes end the process; an unaligned minifs
// fails the load.
bool conf_resolve_layout(flash* f, const char* conf, const auto_marks* marks) {
    int n = f->count;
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
        const fs_ops* ops = fs_ops_for(t[i].file_system_type);
        if (ops && ops->limits.start_align > 1 && t[i].start_addr % ops->limits.start_align != 0) {
            msg_error("%s:%d: %s: a %s partition must start at a multiple of %s bytes; 0x%x is not one\n",
                      conf, marks[i].line, t[i].name, ops->kind, with_commas(ops->limits.start_align).c_str(),
                      t[i].start_addr);
            msg_error("%s start address must be aligned %uK\n", ops->kind, ops->limits.start_align / 1024);
            return false;
        }
    }

    if (f->flash_size == 0)
        for (int i = 0; i < n; ++i)
            if (t[i].total_size == 0 && t[i].used_size == 0) {
                msg_error("%s:%d: %s: neither a size nor content to take one from, and flash_size is auto\n",
                          conf, marks[i].line, t[i].name);
                msg_error("error: The total size and used size can not auto meanwhile\n");
                flash_free(f);
                fatal(1);
            }

    uint64_t sum = 0;
    for (int i = 0; i < n; ++i) {
        if (i + 1 < n) {
            if (t[i + 1].start_addr <= t[i].start_addr) {
                msg_error("%s:%d: %s starts at 0x%x, not after %s (0x%x): partitions go in ascending order\n",
                          conf, marks[i + 1].line, t[i + 1].name, t[i + 1].start_addr, t[i].name,
                          t[i].start_addr);
                msg_error("error: total size %s  (TOTAL size < = 0x0)\n", t[i].name);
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
            if (i + 1 < n)
                msg_error("%s:%d: %s starts at 0x%x, past the end of the flash (flash_size 0x%x)\n", conf,
                          marks[i + 1].line, t[i + 1].name, t[i + 1].start_addr, f->flash_size);
            else
                msg_error("%s:%d: %s ends past the end of the flash (flash_size 0x%x)\n", conf, marks[i].line,
                          t[i].name, f->flash_size);
            msg_error("Total partition size is %d, out flash size %d, please check.\n", int(sum),
                      int(f->flash_size));
            flash_free(f);
            fatal(1);
        }
        if (t[i].total_size < t[i].reserved_size) {
            msg_error("%s:%d: %s: a reserve of %s bytes does not fit the partition's %s\n", conf,
                      marks[i].line, t[i].name, with_commas(t[i].reserved_size).c_str(),
                      with_commas(t[i].total_size).c_str());
            msg_error("error: partition %s (RESERVED size = 0x%x) > (TOTAL size = 0x%x)\n", t[i].name,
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
            msg_error("Total partition size is %d, out flash size %d, please check.\n", int(sum), 0);
            flash_free(f);
            fatal(1);
        }
        f->flash_size = uint32_t(sum);
    }

    for (int i = 0; i < n; ++i)
        if (t[i].used_size > t[i].partition_size) {
            msg_error("%s:%d: %s: %s bytes of content do not fit the partition's %s\n", conf, marks[i].line,
                      t[i].name, with_commas(t[i].used_size).c_str(),
                      with_commas(t[i].partition_size).c_str());
            msg_error("error: partition %s (FILE size = 0x%x) > (PART size = 0x%x)\n", t[i].name,
                      t[i].used_size, t[i].partition_size);
            flash_free(f);
            please_check(conf);
        }
    return true;
}

// Step 3: the table header, the slots in start order, and every partition's buffer at its
// full size: the content at its own length, erased flash behind it.
bool conf_allocate(flash* f) {
    int n = f->count;
    f->flash_table.magic = table_sect(f).magic;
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
                msg_error("memory calloc entry == NULL\n");
                return false;
            }
            std::memset(nb, 0xFF, total);
            if (p.buf) std::memcpy(nb, p.buf, p.info->used_size);
            image_view_release_buffer(p.buf);
            p.buf = nb;
            p.buf_size = total;
        }
        // The table partition's first bytes wait for the table writer.
        uint32_t used = p.info->used_size;
        std::memset(p.buf + used, 0xFF, total - used);
    }
    return true;
}

// Step 4: the CRC of every partition that keeps one, from its content as loaded.
void conf_refresh_crcs(flash* f) {
    for (int i = 0; i < f->count; ++i) {
        partition_data& p = f->list[i];
        if (is_table_partition(&p) || !p.info->crc32_enable) continue;
        uint32_t crc = p.buf ? crc32_of(p.buf, p.info->used_size) : 0;
        if (crc != p.info->crc32) {
            msg_info("update partition %s crc32, old_crc32=0x%x, new_crc32=0x%x\n", p.info->name,
                     p.info->crc32, crc);
            p.info->crc32 = crc;
        }
    }
}

}  // namespace

}  // namespace romforge

using namespace romforge;

extern "C" {

flash* flash_load_conf_impl(const char* conf) {
    if (!conf) return nullptr;
    FILE* fp = std::fopen(conf, "r");
    if (!fp) {
        msg_error("%s: %s\n", conf, std::strerror(errno));
        msg_error("error: can't open file \"%s\"!\n", conf);
        return nullptr;
    }
    flash* f = flash_alloc();
    if (!f) {
        std::fclose(fp);
        return nullptr;
    }
    // The flash starts with the version 1 table layout (table_version 0) and no table file; its
    // content files are found beside the configuration.
    flash_set_basedir(f, dirname_of(conf));
    // Each step frees nothing itself: a failing step's image is released here, once. The
    // steps that end the process (fatal) release it first, as before.
    auto_marks marks[FLASH_MAX_PARTITIONS];
    bool ok = conf_read_lines(f, conf, fp, marks);
    std::fclose(fp);
    if (ok) ok = conf_resolve_layout(f, conf, marks);
    if (ok) ok = conf_allocate(f);
    if (!ok) {
        flash_free(f);
        return nullptr;
    }
    {
        // The filesystems a configuration names share one memory budget, as those of an image
        // being opened do: a small content file may expand to gigabytes.
        LoadBudgetScope budget;
        fs_attach_all(f, true);
    }
    f->flash_table.version = table_revision;
    conf_refresh_crcs(f);
    return f;
}

int flash_free_impl(flash* entry) {
    if (!entry) return 0;
    // Objects first: a minifs device works on its partition buffer.
    for (int i = 0; i < FLASH_MAX_PARTITIONS; ++i) slot_release_fs(&entry->list[i]);
    for (int i = 0; i < FLASH_MAX_PARTITIONS; ++i) {
        image_view_release_buffer(entry->list[i].buf);
        std::free(entry->list[i].file_name);
    }
    delete flash_view(entry);
    delete entry->state;
    std::free(entry);
    return 0;
}

partition_data* flash_get_partition_impl(flash* entry, const char* partition_name) {
    if (!entry || !partition_name) return nullptr;
    for (int i = 0; i < entry->count && i < FLASH_MAX_PARTITIONS; ++i) {
        partition_data* p = &entry->list[i];
        if (p->info && iequals(p->info->name, partition_name)) return p;
    }
    return nullptr;
}

}  // extern "C"
