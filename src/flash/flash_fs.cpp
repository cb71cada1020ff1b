// File access by full name ("PART/path"), partition and whole-image dumps, and the partition
// listing. Filesystem work is dispatched through the fs_ops rows of fs_layer.h.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/confined.h"
#include "common/message.h"
#include "common/progress.h"
#include "common/util.h"
#include "flash/flash.h"
#include "flash/flash_internal.h"
#include "flash/fs_entries.h"
#include "flash/fs_layer.h"

namespace romforge {

namespace {

// The partition and filesystem row of a full name; nullptr when the name, the partition or its
// filesystem object is missing.
partition_data* resolve(flash* entry, const char* full_file, std::string& path, const fs_ops*& ops) {
    std::string part;
    if (!entry || parse_filename(full_file, part, path) != 0) return nullptr;
    partition_data* p = flash_get_partition(entry, part.c_str());
    if (!p) return nullptr;
    ops = flash_partition_fs(p);
    if (!ops || !p->fs) return nullptr;
    return p;
}

const char* tf(int v) { return v ? "TRUE" : "FALSE"; }

// The partition named by a full name when it may be changed: nullptr after a message when its
// filesystem did not load completely (changing it would save a partial tree as the whole), and
// nullptr without one when the name or partition is missing.
partition_data* editable(flash* entry, const char* full_file, std::string& path, const fs_ops*& ops) {
    std::string part;
    if (!entry || parse_filename(full_file, part, path) != 0) return nullptr;
    partition_data* p = flash_get_partition(entry, part.c_str());
    if (p && p->fs_damaged) {
        msg_error("error: partition %s is damaged, %s not changed\n", p->info->name, full_file);
        return nullptr;
    }
    return resolve(entry, full_file, path, ops);
}

}  // namespace

int parse_filename(const char* filename, std::string& partition, std::string& file) {
    if (!filename) return -1;
    const char* slash = std::strchr(filename, '/');
    if (!slash) return -1;
    size_t plen = size_t(slash - filename);
    size_t flen = std::strlen(slash + 1);
    if (plen > 63 || flen > 255) return -1;
    partition.assign(filename, plen);
    file.assign(slash + 1, flen);
    return 0;
}

partition_data* flash_editable(flash* entry, const char* full_file, std::string& path, const fs_ops*& ops) {
    return editable(entry, full_file, path, ops);
}

bool flash_name_damaged(flash* entry, const char* full_file) {
    std::string part, path;
    if (!entry || parse_filename(full_file, part, path) != 0) return false;
    partition_data* p = flash_get_partition(entry, part.c_str());
    return p && p->fs_damaged;
}

char* get_size_str(char* size_str, uint32_t size) {
    if (size >= 0x100000)
        std::snprintf(size_str, 16, "%6.2f MB", double(size) / 1048576.0);
    else if (size >= 1024)
        std::snprintf(size_str, 16, "%6.2f KB", double(size) / 1024.0);
    else
        std::snprintf(size_str, 16, "%6d  B", int(size));
    return size_str;
}

std::string get_size_str(uint32_t size) {
    char s[16];
    return get_size_str(s, size);
}

namespace {

std::string mode_text(uint32_t mode) {
    char t = '?';
    switch (mode & S_IFMT) {
        case S_IFREG:
            t = '-';
            break;
        case S_IFDIR:
            t = 'd';
            break;
        case S_IFLNK:
            t = 'l';
            break;
        case S_IFCHR:
            t = 'c';
            break;
        case S_IFBLK:
            t = 'b';
            break;
        case S_IFIFO:
            t = 'p';
            break;
        case S_IFSOCK:
            t = 's';
            break;
        default:
            break;
    }
    std::string s(1, t);
    const char* rwx = "rwxrwxrwx";
    for (int i = 0; i < 9; ++i) s += (mode & (0400u >> i)) ? rwx[i] : '-';
    if (mode & S_ISUID) s[3] = (mode & 0100) ? 's' : 'S';
    if (mode & S_ISGID) s[6] = (mode & 0010) ? 's' : 'S';
    if (mode & S_ISVTX) s[9] = (mode & 0001) ? 't' : 'T';
    return s;
}

struct long_walk {
    partition_data* p;
    std::vector<std::pair<std::string, fs_entry_stat>> found;
};

bool collect(void* ctx, const std::string& name, const fs_entry_stat& st) {
    static_cast<long_walk*>(ctx)->found.emplace_back(name, st);
    return true;
}

// An attribute name from an image, safe to print: control bytes become '?'.
std::string printable_name(const std::string& name) {
    std::string s = name;
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return s;
}

void print_long(partition_data* p, const std::string& dir, int depth, bool xattrs) {
    long_walk w{p, {}};
    std::string why;
    // Directory nesting is bounded by the loaders; the depth guard keeps a hostile tree from
    // exhausting the stack all the same.
    if (depth > 256 || fs_entry_list(p, dir, collect, &w, why) != 0) return;
    for (const auto& [name, st] : w.found) {
        std::string path = dir + "/" + name;
        char when[32] = "-";
        if (st.mtime) {
            time_t t = time_t(st.mtime);
            struct tm tm;
            if (gmtime_r(&t, &tm)) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
        }
        uint32_t type = st.mode & S_IFMT;
        char size[32];
        if (type == S_IFCHR || type == S_IFBLK)
            std::snprintf(size, sizeof size, "%u,%u", st.rdev_major, st.rdev_minor);
        else
            std::snprintf(size, sizeof size, "%llu", (unsigned long long)st.size);
        // An entry with extended attributes has '@' after its mode, as ls shows them elsewhere.
        std::string mode = mode_text(st.mode) + (st.xattrs.empty() ? "" : "@");
        msg_info("%s %u/%u %10s %19s %s%s%s\n", mode.c_str(), st.uid, st.gid, size, when, path.c_str(),
                 type == S_IFLNK ? " -> " : "", type == S_IFLNK ? st.link_target.c_str() : "");
        if (xattrs)
            for (const fs_xattr& x : st.xattrs)
                msg_info("    %s=%s\n", printable_name(x.name).c_str(), fs_xattr_value_text(x.value).c_str());
        if (type == S_IFDIR) print_long(p, path, depth + 1, xattrs);
    }
}

}  // namespace

int flash_partition_ls_long(flash* entry, const char* partition_name, bool xattrs) {
    partition_data* p = flash_get_partition(entry, partition_name);
    if (!p) return -1;
    if (p->fs) print_long(p, "", 0, xattrs);
    return 0;
}

int flash_partition_ls(flash* entry, const char* partition_name) {
    partition_data* p = flash_get_partition(entry, partition_name);
    if (!p) return -1;
    const fs_ops* ops = flash_partition_fs(p);
    if (ops && ops->ls && p->fs) ops->ls(p->fs);
    return 0;
}

}  // namespace romforge

using namespace romforge;

extern "C" {

int flash_read_impl(flash* entry, const char* full_file, void* buf, uint32_t size, uint32_t offset) {
    std::string path;
    const fs_ops* ops = nullptr;
    partition_data* p = resolve(entry, full_file, path, ops);
    if (!p || !ops->read) return -1;
    return ops->read(p->fs, path.c_str(), static_cast<uint8_t*>(buf), size, offset);
}

int flash_write_impl(flash* entry, const char* full_file, const void* buf, uint32_t size) {
    std::string path;
    const fs_ops* ops = nullptr;
    partition_data* p = editable(entry, full_file, path, ops);
    if (!p || !ops->write) return -1;
    // Marked before the attempt: a write that fails half-way may still have changed the tree.
    p->fs_changed = 1;
    return ops->write(p->fs, path.c_str(), static_cast<const uint8_t*>(buf), size);
}

int flash_add_impl(flash* entry, const char* full_file, const char* local_file) {
    if (!local_file) return -1;
    std::string path;
    const fs_ops* ops = nullptr;
    partition_data* p = editable(entry, full_file, path, ops);
    if (!p || !ops->write) return -1;
    struct stat hs;
    std::vector<uint8_t> data;
    if (::stat(local_file, &hs) != 0 || !S_ISREG(hs.st_mode) || !read_file(local_file, data)) {
        msg_error("error: %s cannot be read as a file\n", local_file);
        return -1;
    }
    if (data.size() > 0xFFFFFFFFu) {
        msg_error("error: %s is too large\n", local_file);
        return -1;
    }
    // The entry views below know the built-in filesystems only; a stand-in row just writes.
    if (ops != &cramfs_fs_ops && ops != &squashfs_fs_ops && ops != &minifs_fs_ops) {
        p->fs_changed = 1;
        return ops->write(p->fs, path.c_str(), data.data(), uint32_t(data.size()));
    }
    std::string rel = path;
    while (!rel.empty() && rel[0] == '/') rel.erase(0, 1);
    size_t cut = rel.rfind('/');
    std::string dir = cut == std::string::npos ? "" : rel.substr(0, cut);
    fs_entry_stat st;
    std::string why;
    if (fs_entry_stat_of(p, dir, st, why) != 0 || (st.mode & S_IFMT) != S_IFDIR) {
        msg_error("error: %s: no directory /%s in partition %s\n", full_file, dir.c_str(), p->info->name);
        return -1;
    }
    // Adding onto an existing file replaces it. minifs replaces in one step and puts the old
    // file back itself when the new one cannot be stored; the trees are edited by removing the
    // old file first and, should the new one be refused, adding the old one back as it was.
    const bool minifs = p->info->file_system_type == FS_TYPE_MINIFS;
    fs_entry_stat old;
    bool had = fs_entry_stat_of(p, rel, old, why) == 0;
    std::vector<uint8_t> old_bytes;
    if (had) {
        if ((old.mode & S_IFMT) == S_IFDIR) {
            msg_error("error: %s is a directory\n", full_file);
            return -1;
        }
        if (!minifs) {
            if ((old.mode & S_IFMT) != S_IFREG || old.size > 0xFFFFFFFFu) {
                msg_error("error: %s exists and is not a file\n", full_file);
                return -1;
            }
            old_bytes.resize(size_t(old.size));
            if (old.size &&
                ops->read(p->fs, path.c_str(), old_bytes.data(), uint32_t(old.size), 0) != int(old.size)) {
                msg_error("error: %s cannot be read to be replaced\n", full_file);
                return -1;
            }
            ops->rm(p->fs, path.c_str());
        }
    }
    // A refused minifs write leaves the device exactly as it was, so only a stored file marks
    // it changed; the trees have been edited already when an old file was taken out.
    if (!minifs) p->fs_changed = 1;
    int r = ops->write(p->fs, path.c_str(), data.data(), uint32_t(data.size()));
    bool ok = minifs ? r == int(data.size()) : r > 0;
    if (ok) p->fs_changed = 1;
    if (!ok) {
        if (had && !minifs &&
            ops->write(p->fs, path.c_str(), old_bytes.data(), uint32_t(old_bytes.size())) > 0 &&
            ops->set_attr) {
            ops->set_attr(p->fs, path.c_str(), fs_attr_of(old));
        }
        return -1;
    }
    // The host file's permission bits and time go with it (where the format stores a time).
    if (ops->set_attr) {
        fs_attr a;
        a.set_mode = a.set_mtime = true;
        a.mode = uint32_t(hs.st_mode) & 07777u;
        a.mtime = int64_t(hs.st_mtime);
        if (ops->set_attr(p->fs, path.c_str(), a) != 0) return -1;
    }
    return r;
}

int flash_rm_impl(flash* entry, const char* full_file) {
    std::string path;
    const fs_ops* ops = nullptr;
    partition_data* p = editable(entry, full_file, path, ops);
    if (!p || !ops->rm) return -1;
    p->fs_changed = 1;
    return ops->rm(p->fs, path.c_str());
}

int flash_partition_dump_impl(flash* entry, const char* partition_name, const char* filename) {
    partition_data* p = flash_get_partition(entry, partition_name);
    if (!p) {
        msg_error("error: %s not exist!\n", partition_name ? partition_name : "");
        return -1;
    }
    uint32_t n = p->buf ? (p->info->used_size <= p->buf_size ? p->info->used_size : p->buf_size) : 0;
    if (!filename || !write_file_atomic(filename, p->buf, n)) {
        int e = filename ? errno : EINVAL;
        msg_error("error: open %s falied!\n", filename ? filename : "");
        msg_error("error: %s: %s\n", filename ? filename : "", std::strerror(e));
        return -1;
    }
    return 0;
}

}  // extern "C"

// Helpers of the dump below: C++ functions (one returns a std::string), so outside the C block.
namespace {

// A configuration in the input format that builds this image again from the dump's BIN files:
// every partition in table order (the order the configuration gives the table) with its start,
// sizes, type, mode, CRC flag, update flags and version, and the table settings. With
// unchanged_fs, mkflash of it gives the image back byte for byte when the image is one that
// mkflash could have made (content CRCs right, partitions back to back, 0xFF after each
// content).
std::string image_conf_text(const flash* entry, const std::vector<bool>& bin_written) {
    const bool v2 = entry->table_version == 2;
    std::string text =
        "# Written by dump: builds this image again from the BIN files beside it\n"
        "# (mkflash image.conf <image> unchanged_fs keeps the filesystems as they are).\n";
    char line[320];
    std::snprintf(line, sizeof line,
                  "table_version   %d\nflash_size      0x%x\nblock_size      0x%x\ntable_enable    %s\n"
                  "crc32           %s\nwrite_protect   %s\nzlibmode        false\n\n",
                  v2 ? 2 : 1, entry->flash_size, entry->block_size, entry->table_enable ? "true" : "false",
                  entry->flash_table.crc32_enable ? "true" : "false",
                  entry->flash_table.write_protect ? "true" : "false");
    text += line;
    text += v2 ? "# name  content           crc    fs        mode  update  version  start       size        "
                 "reserved\n"
               : "# name  content           crc    fs        mode  update  version  start       size\n";
    const int count = std::min<int>(entry->flash_table.count, FLASH_MAX_PARTITIONS);
    for (int j = 0; j < count; ++j) {
        const partition_info& pi = entry->flash_table.tables[j];
        int slot = -1;
        for (int i = 0; i < flash_count(entry); ++i)
            if (entry->list[i].info == &pi) slot = i;
        std::string content = "NULL";
        if (slot >= 0 && bin_written[size_t(slot)] &&
            (entry->list[slot].buf || is_table_partition(&entry->list[slot])))
            content = std::string("BIN.") + pi.name;
        const char* word = fs_type_word(pi.file_system_type);
        if (!word) {
            std::snprintf(line, sizeof line,
                          "# %s: file system type %d has no configuration word, built as RAW\n", pi.name,
                          int(pi.file_system_type));
            text += line;
            word = "RAW";
        }
        int n =
            std::snprintf(line, sizeof line, "%-7s %-17s %-6s %-9s %-5s %-7u %-8u 0x%08x  0x%08x", pi.name,
                          content.c_str(), pi.crc32_enable ? "true" : "false", word, pi.mode ? "rw" : "ro",
                          unsigned(pi.update_tags), unsigned(pi.version), pi.start_addr, pi.total_size);
        if (v2 && n > 0 && size_t(n) < sizeof line)
            std::snprintf(line + n, sizeof line - size_t(n), "  0x%x", pi.reserved_size);
        text += line;
        text += "\n";
    }
    return text;
}

}  // namespace

extern "C" {

int flash_dump_impl(flash* entry, const char* path_arg) {
    if (!entry || !path_arg) return 0;
    // An empty name means the current directory, not the root of the host.
    const char* path = *path_arg ? path_arg : ".";
    // The directory itself is the user's choice (it may be a link); every name below it comes
    // from the image and is created inside it without following anything planted there.
    ConfinedDir root;
    if (!root.open_root(path, true)) {
        msg_error("error: cannot open directory %s: %s\n", path, std::strerror(errno));
        return -1;
    }
    int failures = 0;
    int n = flash_count(entry);
    std::vector<bool> bin_written(size_t(std::max(n, 0)), false);
    for (int i = 0; i < n; ++i) {
        partition_data& p = entry->list[i];
        if (!p.info) continue;
        const char* name = p.info->name;
        // Partition names come from the image; one that is not a plain file name would put the
        // dump outside the directory.
        if (!is_safe_entry_name(name)) {
            msg_error("error: partition name \"%s\" is not a plain file name, not dumped\n", name);
            ++failures;
            continue;
        }
        uint32_t used = p.buf ? (p.info->used_size <= p.buf_size ? p.info->used_size : p.buf_size) : 0;
        dump_report report;
        bin_written[size_t(i)] = dump_write_file(root, std::string("BIN.") + name, p.buf, used, report);
        progress_add(1, used);
        const fs_ops* ops = flash_partition_fs(&p);
        if (ops) {
            ConfinedDir dir;
            if (dump_enter_dir(root, name, dir, report)) {
                if (p.fs && ops->dump) {
                    if (ops->dump(p.fs, dir, report) < 0 && report.failures == 0) ++report.failures;
                } else {
                    msg_info("%s\n", ops->load_error);
                }
            }
        }
        if (report.nodes_skipped)
            msg_warn("warning: %s: %d device nodes and fifos not created (not running as root)\n", name,
                     report.nodes_skipped);
        failures += report.failures;
    }

    msg_info("%-3s%-8s%-3s%-10s%-10s%-9s%10s%11s%9s%5s\n", "ID", "NAME", "", "FS", "CRC32", "START", "SIZE",
             "USED", "USE%", "PASS");
    std::string text;
    char line[256];
    std::snprintf(line, sizeof line, "flash_size\t= 0x%x\n", entry->flash_size);
    text += line;
    std::snprintf(line, sizeof line, "block_size\t= 0x%x\n", entry->block_size);
    text += line;
    std::snprintf(line, sizeof line, "write_protect\t= %s\n", tf(entry->flash_table.write_protect));
    text += line;
    std::snprintf(line, sizeof line, "crc32\t= %s\n\n", tf(entry->flash_table.crc32_enable));
    text += line;
    for (int i = 0; i < n; ++i) {
        if (!entry->list[i].info) continue;
        const partition_info& pi = *entry->list[i].info;
        std::snprintf(line, sizeof line, "%-10sBIN.%-16s%-8s%-10s%-3s0x%08x 0x%08x\n", pi.name, pi.name,
                      tf(pi.crc32_enable), get_fstype(pi.file_system_type), pi.mode ? "RW" : "RO",
                      pi.start_addr, pi.total_size);
        text += line;
    }
    dump_report report;
    if (!dump_write_file(root, "flash.conf", text.data(), text.size(), report)) ++failures;
    text = image_conf_text(entry, bin_written);
    if (!dump_write_file(root, "image.conf", text.data(), text.size(), report)) ++failures;
    return failures ? -1 : 0;
}

void flash_printf_impl(flash* entry) {
    if (!entry) return;
    const partition_table& t = entry->flash_table;
    msg_info("\n");
    msg_info("Partition Version   :  %d\n", t.version);
    msg_info("Flase Size          :  %s\n", get_size_str(entry->flash_size).c_str());
    msg_info("Partition Count     :  %d\n", t.count);
    msg_info("Partition MAX Count :  %d\n", table_sect().part_num);
    msg_info("Table Enable        :  %s\n", tf(entry->table_enable));
    msg_info("Write Protect       :  %s\n", tf(t.write_protect));
    msg_info("CRC32 Enable        :  %s\n", tf(t.crc32_enable));
    msg_info("Table CRC32         :  %X\n", t.crc_verify);
    msg_info("\n");
    std::string eq(108, '='), dash(108, '-');
    msg_info("%s\n", eq.c_str());
    msg_info("%-3s%-8s%-3s%-10s%8s%8s%7s%8s%11s%11s%11s%7s%10s%3s\n", "ID", "NAME", "", "FS", "CRC32",
             "UPDATE", "VERION", "START", "TOTAL_SIZE", "MAIN_SIZE", "USED_SIZE", "USE%", "RES_SIZE", "OK");
    msg_info("%s\n", eq.c_str());
    int n = flash_count(entry);
    for (int i = 0; i < n; ++i) {
        const partition_data& p = entry->list[i];
        if (!p.info) continue;
        const partition_info& pi = *p.info;
        char crc[16];
        if (pi.crc32)
            std::snprintf(crc, sizeof crc, "%08X", pi.crc32);
        else
            std::snprintf(crc, sizeof crc, "        ");
        // A partition without usable bytes shows 0.0 instead of dividing by zero.
        double pct = pi.partition_size ? double(pi.used_size) * 100.0 / double(pi.partition_size) : 0.0;
        msg_info("%-3d%-8s%-3s%-10s%-8s%8u%7u %08x %-10s %-10s%-10s%5.1f%%  %-7s%3s\n", pi.id, pi.name,
                 pi.mode ? "RW" : "RO", get_fstype(pi.file_system_type), crc, unsigned(pi.update_tags),
                 unsigned(pi.version), pi.start_addr, get_size_str(pi.total_size).c_str(),
                 get_size_str(pi.partition_size).c_str(), get_size_str(pi.used_size).c_str(), pct,
                 get_size_str(pi.reserved_size).c_str(), p.crc32_passed ? "*" : " ");
    }
    msg_info("%s\n\n", dash.c_str());
}

}  // extern "C"
