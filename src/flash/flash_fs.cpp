// File access by full name ("PART/path") through the operation layer (fs_op.h), partition and
// whole-image dumps, and the partition listing.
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
#include "flash/fs_op.h"

namespace romforge {

namespace {

const char* tf(int v) { return v ? "TRUE" : "FALSE"; }

}  // namespace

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

}  // namespace romforge

using namespace romforge;

extern "C" {

// The historic entry points of file access: the operation layer's answers, with the results
// the header promises (a read's byte count, 0 or -1 otherwise).
int flash_read_impl(flash* entry, const char* full_file, void* buf, uint32_t size, uint32_t offset) {
    int64_t n = fsop_read(entry, full_file, buf, size, offset);
    return n < 0 ? -1 : int(n);
}

int flash_write_impl(flash* entry, const char* full_file, const void* buf, uint32_t size) {
    return fsop_write(entry, full_file, buf, size);
}

int flash_add_impl(flash* entry, const char* full_file, const char* local_file) {
    return fsop_add(entry, full_file, local_file);
}

int flash_rm_impl(flash* entry, const char* full_file) { return fsop_rm(entry, full_file); }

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
        progress_add_partition(used);
        const fs_ops* ops = flash_partition_fs(&p);
        if (ops) {
            ConfinedDir dir;
            if (dump_enter_dir(root, name, dir, report)) {
                if (p.fs && ops->dump) {
                    if (ops->dump(p.fs, dir, report) < 0 && report.failures == 0) ++report.failures;
                } else {
                    msg_error("%s\n", ops->load_error);
                }
            }
            // What did not load, or loaded only in part, is not in the dump: that is a failure.
            if (p.fs_damaged) {
                const char* why = p.fs && ops->problem ? ops->problem(p.fs) : nullptr;
                msg_error("error: partition %s is damaged (%s): its files are not dumped whole\n", name,
                          why ? why : "its filesystem could not be loaded");
                ++report.failures;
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
    msg_info("Partition MAX Count :  %d\n", table_sect(entry).part_num);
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
        // A table name has at most 7 characters; a standalone image's longer one keeps a blank
        // before the next column.
        std::string name = std::strlen(pi.name) >= 8 ? std::string(pi.name) + " " : std::string(pi.name);
        msg_info("%-3d%-8s%-3s%-10s%-8s%8u%7u %08x %-10s %-10s%-10s%5.1f%%  %-7s%3s\n", pi.id, name.c_str(),
                 pi.mode ? "RW" : "RO", get_fstype(pi.file_system_type), crc, unsigned(pi.update_tags),
                 unsigned(pi.version), pi.start_addr, get_size_str(pi.total_size).c_str(),
                 get_size_str(pi.partition_size).c_str(), get_size_str(pi.used_size).c_str(), pct,
                 get_size_str(pi.reserved_size).c_str(), p.crc32_passed ? "*" : " ");
    }
    msg_info("%s\n\n", dash.c_str());
}

}  // extern "C"
