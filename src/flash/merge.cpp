// Merge container and release string.
//
// Merge container (little-endian):
//   0            8      "mergebin"
//   8            4      sub_file_num N (signed)
//   12           264*N  entries: name[256] (base name, NUL-filled), le32 start_addr, le32 len
//   12 + 264*N          the sub-files' bytes in entry order
// Entry 0 is the configuration file, then the content and table files of the partitions in
// start order.
//
// Release block (256 bytes, 512 bytes before the end of the first partition's usable area):
//   0  le32 magic 0x12345678 (0 when cleared), 4  str[248] NUL-filled, 252  le32 CRC-32 of str
// Do not change these layouts: boxes and build scripts read them.
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/confined.h"
#include "common/fatal.h"
#include "common/message.h"
#include "common/util.h"
#include "flash/flash.h"
#include "flash/flash_internal.h"
#include "flash/table.h"

namespace romforge {

namespace {

constexpr char merge_magic[8] = {'m', 'e', 'r', 'g', 'e', 'b', 'i', 'n'};
constexpr size_t merge_head_size = 12;
constexpr size_t merge_entry_size = 264;
constexpr size_t merge_name_size = 256;
constexpr uint32_t release_magic = 0x12345678;
constexpr size_t release_block_size = 256;
constexpr size_t release_str_size = 248;

struct merge_entry {
    std::string name;
    uint32_t start_addr;
    uint32_t len;
};

int errno_line(const char* fn, int line) {
    msg_error("error: %s(%d) errno(%s)\n", fn, line, std::strerror(errno));
    return -1;
}

// A container entry name that is a single plain component on any host.
bool plain_entry_name(const std::string& name) {
    return is_safe_entry_name(name) && name.find('\\') == std::string::npos;
}

// The configuration as split writes it: each partition's content column replaced by the name
// of the file split wrote for it (merge stores contents under their base names), so a mkflash
// in the split directory finds every content. Key lines, comments, white space and contents
// split did not write stay as they are. Keys as the configuration reader matches them: the
// first characters of the line, any case.
std::string conf_for_split(std::string_view conf, const std::set<std::string>& written) {
    static const char* const keys[] = {"flash_size", "block_size", "table_enable", "write_protect",
                                       "crc32",      "zlibmode",   "table_version"};
    std::string out;
    out.reserve(conf.size());
    size_t pos = 0;
    while (pos < conf.size()) {
        size_t end = conf.find('\n', pos);
        size_t next = end == std::string_view::npos ? conf.size() : end + 1;
        std::string line(conf.substr(pos, next - pos));
        pos = next;
        size_t a = line.find_first_not_of(" \t\r\n");
        bool partition = a != std::string::npos && line[a] != '#';
        for (const char* k : keys)
            if (partition && strncasecmp(line.c_str() + a, k, std::strlen(k)) == 0) partition = false;
        if (partition) {
            // Second column: after the first run of blanks and tabs.
            size_t name_end = line.find_first_of(" \t", a);
            size_t c = name_end == std::string::npos ? name_end : line.find_first_not_of(" \t", name_end);
            if (c != std::string::npos && line[c] != '\r' && line[c] != '\n') {
                size_t c_end = line.find_first_of(" \t\r\n", c);
                if (c_end == std::string::npos) c_end = line.size();
                std::string content = line.substr(c, c_end - c);
                std::string base = path_basename(content);
                if (base != content && strcasecmp(content.c_str(), "NULL") != 0 && written.count(base))
                    line.replace(c, c_end - c, base);
            }
        }
        out += line;
    }
    return out;
}

}  // namespace

int image_merge(const char* conf_file_name, flash* entry, const char* file_name) {
    if (!conf_file_name || !entry || !file_name) return -1;
    int n = flash_count(entry);

    for (int i = 0; i < n; ++i) {
        partition_data& p = entry->list[i];
        if (!is_table_partition(&p)) continue;
        if (flash_store_table(entry, &p) != 0) return -1;
        std::string path = take_table_file_path(entry, 255);
        if (!write_file_fresh(path, p.buf, flash_table_size(entry)))  // not a name the user gave
            return errno_line("image_merge", __LINE__);
        std::free(p.file_name);
        p.file_name = strdup(path.c_str());
    }

    std::string out_name = file_name;
    if (out_name.find(".merge") == std::string::npos) out_name += ".merge";
    AtomicFile out;
    if (!out.open(out_name)) return errno_line("image_merge", __LINE__);

    int count = 1;
    for (int i = 0; i < n; ++i) {
        const char* fname = entry->list[i].file_name;
        if (!fname) continue;
        size_t len = std::strlen(fname);
        if (len >= 255) {
            msg_error("error: %s(%d) file(%s) name strlen(%d) is >= %d\n", "image_merge", __LINE__, fname,
                      int(len), 256);
            fatal(1);
        }
        ++count;
    }

    std::vector<merge_entry> entries;
    uint64_t offset = merge_head_size + merge_entry_size * uint64_t(count);
    {
        MappedFile conf = x_fmmap(conf_file_name);
        if (!conf) {
            msg_error("error: %s(%d) file(%s) x_fmmap failed\n", "image_merge", __LINE__, conf_file_name);
            fatal(1);
        }
        entries.push_back({path_basename(conf_file_name), uint32_t(offset), conf.size()});
        if (!out.pwrite(conf.data(), conf.size(), offset)) return errno_line("image_merge", __LINE__);
        offset += conf.size();
    }
    for (int i = 0; i < n; ++i) {
        partition_data& p = entry->list[i];
        if (!p.file_name) continue;
        uint32_t used = p.info->used_size;
        if (!p.buf || used > p.buf_size) used = p.buf ? p.buf_size : 0;
        // Offsets are 32-bit in the container.
        if (offset + used > 0xFFFFFFFFu) {
            errno = EFBIG;
            return errno_line("image_merge", __LINE__);
        }
        entries.push_back({path_basename(p.file_name), uint32_t(offset), used});
        if (used && !out.pwrite(p.buf, used, offset)) return errno_line("image_merge", __LINE__);
        offset += used;
    }

    std::vector<uint8_t> head(merge_head_size + merge_entry_size * entries.size(), 0);
    std::memcpy(head.data(), merge_magic, 8);
    put_le32(head.data() + 8, uint32_t(count));
    for (size_t i = 0; i < entries.size(); ++i) {
        uint8_t* e = head.data() + merge_head_size + merge_entry_size * i;
        std::memcpy(e, entries[i].name.data(), std::min(entries[i].name.size(), merge_name_size - 1));
        put_le32(e + 256, entries[i].start_addr);
        put_le32(e + 260, entries[i].len);
    }
    if (!out.pwrite(head.data(), head.size(), 0) || !out.commit()) return errno_line("image_merge", __LINE__);

    msg_info("Merge magic          : %s\n", "mergebin");
    msg_info("Merge sub file num   : %d\n", count);
    for (const merge_entry& e : entries)
        msg_info("    file_name:%30s    start_addr:%10d    len:%10d\n", e.name.c_str(), int(e.start_addr),
                 int(e.len));
    msg_info("Merge output file    : %s\n\n", out_name.c_str());
    return 0;
}

int image_split(const char* file_name, const char* dir) {
    if (!file_name) return -1;
    MappedFile m = x_fmmap(file_name);
    if (!m) {
        msg_error("error: %s(%d) file(%s) x_fmmap failed\n", "image_split", __LINE__, file_name);
        fatal(1);
    }
    ByteReader r(m.data(), m.size());
    if (m.size() < merge_head_size || std::memcmp(m.data(), merge_magic, 8) != 0) {
        msg_error("error: %s(%d) file(%s) is not merge file.\n", "image_split", __LINE__, file_name);
        return -1;
    }
    int32_t num = int32_t(get_le32(m.data() + 8));
    // An empty directory name would put the files at the root of the host ("" + "/" + name).
    std::string out_dir = dir && *dir ? std::string(dir) : std::string(file_name) + ".split";
    // Entry names come from the container: each is created inside the directory, replacing
    // (never writing through) a link that stands at its name.
    ConfinedDir root;
    if (!root.open_root(out_dir, true)) {
        msg_error("error: %s(%d) cannot open directory %s: %s\n", "image_split", __LINE__, out_dir.c_str(),
                  std::strerror(errno));
        return -1;
    }

    // The names split will write, for the configuration it writes (the first entry).
    std::set<std::string> written;
    for (int32_t i = 1; i < num; ++i) {
        size_t eoff = merge_head_size + merge_entry_size * size_t(i);
        if (!r.has(eoff, merge_entry_size)) break;
        const uint8_t* e = m.data() + eoff;
        const void* nul = std::memchr(e, 0, merge_name_size);
        if (!nul) continue;
        std::string name(reinterpret_cast<const char*>(e), size_t(static_cast<const uint8_t*>(nul) - e));
        if (plain_entry_name(name) && r.has(get_le32(e + 256), get_le32(e + 260))) written.insert(name);
    }

    msg_info("Split output file list:\n");
    int result = 0;
    for (int32_t i = 0; i < num; ++i) {
        size_t eoff = merge_head_size + merge_entry_size * size_t(i);
        if (!r.has(eoff, merge_entry_size)) {
            // Every later entry lies further out: stop here.
            msg_error("error: %s(%d) entry %d lies past the end of file(%s)\n", "image_split", __LINE__,
                      int(i), file_name);
            return -1;
        }
        const uint8_t* e = m.data() + eoff;
        const void* nul = std::memchr(e, 0, merge_name_size);
        std::string name(reinterpret_cast<const char*>(e),
                         nul ? size_t(static_cast<const uint8_t*>(nul) - e) : merge_name_size);
        uint32_t start = get_le32(e + 256), len = get_le32(e + 260);
        if (!nul || !plain_entry_name(name)) {
            msg_error("error: %s(%d) entry %d name(%s) is not a plain file name\n", "image_split", __LINE__,
                      int(i), nul ? name.c_str() : "");
            result = -1;
            continue;
        }
        if (!r.has(start, len)) {
            msg_error("error: %s(%d) entry %s (start_addr %u, len %u) reaches past the end of file(%s)\n",
                      "image_split", __LINE__, name.c_str(), start, len, file_name);
            result = -1;
            continue;
        }
        std::string path = out_dir + "/" + name;
        const uint8_t* data = m.data() + start;
        std::string conf;
        if (i == 0) {
            conf = conf_for_split(std::string_view(reinterpret_cast<const char*>(data), len), written);
            data = reinterpret_cast<const uint8_t*>(conf.data());
            len = uint32_t(conf.size());
        }
        if (!root.write_file(name, data, len, 0666)) {
            msg_error("error: %s(%d) fopen error, errno(%s)\n", "image_split", __LINE__,
                      std::strerror(errno));
            result = -1;
            continue;
        }
        msg_info("    %s\n", path.c_str());
    }
    return result;
}

int release_string_of(const uint8_t* part, size_t usable, std::string& out) {
    out.clear();
    if (!part || usable < 512) return 0;
    const uint8_t* at = part + usable - 512;
    if (get_le32(at) != release_magic) return 0;
    const char* text = reinterpret_cast<const char*>(at + 4);
    out.assign(text, strnlen(text, release_str_size));
    return get_le32(at + 252) == crc32_of(at + 4, release_str_size) ? 1 : -1;
}

int flash_release_string(const flash* entry, std::string& out) {
    out.clear();
    if (!entry || entry->count <= 0) return 0;
    const partition_data& p = entry->list[0];
    if (!p.info || !p.buf || p.buf_size < p.info->partition_size) return 0;
    return release_string_of(p.buf, p.info->partition_size, out);
}

}  // namespace romforge

using namespace romforge;

extern "C" int flash_add_release_impl(flash* entry, int release_flag, const char* str) {
    if (!entry || entry->count <= 0) return -1;
    partition_data& p = entry->list[0];
    // The block goes into the buffer of the first partition, at the end of that same
    // partition's usable area.
    uint32_t usable = p.info ? p.info->partition_size : 0;
    if (usable < 512 || !p.buf || p.buf_size < usable) {
        msg_error("error: partition %s usable size 0x%x < 0x200, no room for the release string\n",
                  p.info ? p.info->name : "", usable);
        return -1;
    }
    // The block may only replace what a release stamp leaves there: erased bytes, an earlier
    // release block, or the zeros of a cleared one. Anything else is the partition's own content
    // (a boot loader filling its partition), which stamping would destroy.
    const uint8_t* at = p.buf + usable - 512;
    bool erased = true, zeroed = true;
    for (size_t i = 0; i < release_block_size; ++i) {
        erased = erased && at[i] == 0xFF;
        zeroed = zeroed && at[i] == 0;
    }
    if (!erased && !zeroed && get_le32(at) != release_magic) {
        msg_error("error: partition %s holds data at 0x%x where the release block goes, nothing changed\n",
                  p.info->name, usable - 512);
        return -1;
    }
    uint8_t block[release_block_size] = {};
    if (release_flag) {
        if (!str) str = "";
        put_le32(block, release_magic);
        size_t len = std::strlen(str) + 1;
        if (len > release_str_size)
            msg_warn("warning: string_len(include null byte)=%d > relase_info_str_size=%d\n", int(len),
                     int(release_str_size));
        std::memcpy(block + 4, str, std::min(len - 1, release_str_size - 1));
        put_le32(block + 252, crc32_of(block + 4, release_str_size));
    }
    std::memcpy(p.buf + usable - 512, block, release_block_size);
    return 0;
}
