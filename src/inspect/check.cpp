// check: how sound an image is, one line per partition, every problem with where it is, and a
// summary. The report is the command's output (standard output); only "not a flash image" is
// an error line.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/message.h"
#include "inspect/inspect.h"

namespace romforge::inspect {

namespace {

// Prints a finished image_view as a text report and sums it up in the return value. Control runs
// from the table line through one line per partition to the problem list and the summary, with
// each problem's location put together from its partition, path and offset. The result is 2 when
// there is no table, 1 when the view lists a problem and 0 otherwise.
std::string where(const problem& p) {
    std::string w = p.partition.empty() ? "-" : p.partition;
    if (!p.path.empty()) w += " " + p.path;
    // A negative offset stands for a problem without a position.
    if (p.offset >= 0) {
        char b[32];
        std::snprintf(b, sizeof b, " at 0x%llx", static_cast<unsigned long long>(p.offset));
        w += b;
    }
    return w;
}

}  // namespace

int check_print(const image_view& v, const std::string& label) {
    if (!view_opens(v)) {
        msg_error("error: %s is not a flash image (no partition table found)\n", label.c_str());
        return 2;
    }
    if (v.standalone)
        msg_info("%s: standalone %s image, no partition table\n", label.c_str(),
                 v.partitions[0].fs ? v.partitions[0].fs->type.c_str() : v.partitions[0].info.name);
    else
        msg_info("%s: table version %d (revision %d) at 0x%llx, %zu partitions, %s\n", label.c_str(),
                 v.table_version, int(v.table.version), static_cast<unsigned long long>(v.table_offset),
                 v.partitions.size(),
                 !v.current_revision ? "older revision, table CRC not used"
                 : v.table_crc_ok    ? "table CRC ok"
                                     : "table CRC BAD");
    int damaged = 0;
    for (const partition_view& p : v.partitions) {
        std::string name(p.info.name, strnlen(p.info.name, sizeof p.info.name));
        for (char& c : name)
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '?';
        const char* crc = strncasecmp(p.info.name, "TABLE", sizeof p.info.name) == 0 ? "crc -  "
                          : p.info.used_size > p.avail                               ? "crc ?  "
                          : !p.info.crc32_enable                                     ? "crc off"
                          : p.crc_ok                                                 ? "crc ok "
                                                                                     : "crc BAD";
        std::string fs = "-";
        if (p.fs)
            fs =
                p.fs->type + " " + p.fs->version + (p.fs->loaded ? " read in full" : " not readable in full");
        msg_info("  %-8s %-9s %s  %-32s %s\n", name.c_str(), fs_type_name(p.info.file_system_type).c_str(),
                 crc, fs.c_str(), p.damaged ? "DAMAGED" : "sound");
        if (p.damaged) ++damaged;
    }
    for (const problem& p : v.problems) msg_info("problem: %s: %s\n", where(p).c_str(), p.what.c_str());
    msg_info("summary: %zu partitions, %d damaged, %zu problems: %s\n", v.partitions.size(), damaged,
             v.problems.size(), v.problems.empty() ? "sound" : "NOT sound");
    return v.problems.empty() ? 0 : 1;
}

}  // namespace romforge::inspect
