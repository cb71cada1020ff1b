// The read-only view of a flat flash image (inspect.h): the table found by its magic, the layout
// rules, every partition's CRC verdict and, when asked, a full read of each filesystem.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/bytes.h"
#include "common/util.h"
#include "flash/flash.h"
#include "flash/fs_layer.h"
#include "flash/table.h"
#include "inspect/guard.h"
#include "inspect/inspect.h"

namespace romforge::inspect {

std::string fs_type_name(int code) { return get_fstype(code); }

// "0x", at most 16 digits and the terminator take 19 bytes, so the buffer cannot cut a 64-bit
// value.
std::string hex(uint64_t v) {
    char b[24];
    std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
    return b;
}

// The name field may be filled to its last byte with no terminator, hence strnlen. Bytes outside
// printable ASCII become '?', and the checks in view_image() compare this cleaned form, so names
// that differ just in such bytes count as equal.
std::string partition_name(const partition_info& pi) {
    std::string n(pi.name, strnlen(pi.name, sizeof pi.name));
    for (char& c : n)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '?';
    return n;
}

// The unit is chosen before rounding: 1023 gives "1023 B", 1536 gives "1.50 KiB", and 1048575, one
// byte short of a MiB, gives "1024.00 KiB".
std::string human_size(uint64_t n) {
    char b[32];
    if (n >= (1ull << 30))
        std::snprintf(b, sizeof b, "%.2f GiB", double(n) / double(1ull << 30));
    else if (n >= (1ull << 20))
        std::snprintf(b, sizeof b, "%.2f MiB", double(n) / double(1ull << 20));
    else if (n >= 1024)
        std::snprintf(b, sizeof b, "%.2f KiB", double(n) / 1024.0);
    else
        std::snprintf(b, sizeof b, "%llu B", static_cast<unsigned long long>(n));
    return b;
}

namespace {

// The view of a bare filesystem image: one partition over the whole file, whose CRC is that of
// its bytes (nothing stores one).
void view_standalone(image_view& v, const uint8_t* data, size_t size, bool read_fs, bool files) {
    uint64_t length = 0;
    const fs_ops* ops = fs_probe_image(data, size, &length);
    if (!ops || size > 0xFFFFFFFFu) return;
    v.standalone = true;
    partition_view p;
    std::snprintf(p.info.name, sizeof p.info.name, "%s", ops->word);
    p.info.file_system_type = int8_t(ops->type);
    p.info.mode = 1;
    p.info.total_size = p.info.partition_size = p.info.used_size = uint32_t(size);
    p.data = data;
    p.avail = size;
    p.crc_computed = p.info.crc32 = crc32_of(data, size);
    p.crc_ok = true;
    if (read_fs && ops->check) {
        std::vector<problem> fp;
        // Read as the loader opens it: with erased room after the image where the format needs it.
        std::vector<uint8_t> roomy;
        const uint8_t* bytes = data;
        size_t n = ops->fills_partition ? size : size_t(length);
        if (ops->standalone_room > size) {
            roomy.assign(ops->standalone_room, 0xFF);
            std::memcpy(roomy.data(), data, size);
            bytes = roomy.data();
            n = roomy.size();
        }
        p.fs = ops->check(bytes, n, fs_check_options{}, fp);
        for (problem& q : fp) {
            q.partition = p.info.name;
            v.problems.push_back(q);
        }
        if (!files) p.fs->files.clear();
    }
    p.damaged = !v.problems.empty();
    v.partitions.push_back(p);
}

}  // namespace

image_view view_image(const uint8_t* data, size_t size, bool read_fs, bool files) {
    image_view v;
    v.file_size = size;
    auto problem_at = [&](const std::string& part, int64_t off, const std::string& what) {
        v.problems.push_back(problem{part, "", off, what});
    };
    // The table is looked for where the loader looks: at every 512-byte boundary.
    uint64_t off = 0;
    for (; off + 4 <= size; off += 512) {
        uint32_t m = get_be32(data + off);
        if (m == table_v1.magic || m == table_v2.magic) {
            v.table_version = m == table_v1.magic ? 1 : 2;
            break;
        }
    }
    if (!v.table_version) {
        view_standalone(v, data, size, read_fs, files);
        return v;
    }
    v.is_flash = true;
    v.table_offset = off;
    v.table_size = v.table_version == 2 ? table_v2.size : table_v1.size;
    if (size - off < v.table_size) {
        problem_at(
            "TABLE", int64_t(off),
            "partition table at " + hex(off) + " reaches past the end of the image (" + hex(size) + ")");
        return v;
    }
    int rc = 0;
    guarded_result g = run_guarded([&] {
        rc = v.table_version == 2 ? flash_table_v2_read(&v.table, data + off, v.table_size)
                                  : flash_table_read(&v.table, data + off, v.table_size);
    });
    v.table_crc_computed = crc32_of(data + off, v.table_size - 4);
    v.current_revision = v.table.version > 101;
    if (rc < 0 || !g.ok) {
        problem_at("TABLE", int64_t(off + 4),
                   "partition table: partition count " + std::to_string(data[off + 4]) + " is out of range");
        return v;
    }
    v.table_crc_ok = v.table_crc_computed == get_be32(data + off + v.table_size - 4);
    if (v.current_revision && !v.table_crc_ok)
        problem_at("TABLE", int64_t(off + v.table_size - 4),
                   "partition table CRC mismatch (stored " + hex(get_be32(data + off + v.table_size - 4)) +
                       ", computed " + hex(v.table_crc_computed) + ")");

    int count = std::min<int>(v.table.count, FLASH_MAX_PARTITIONS);
    for (int j = 0; j < count; ++j) {
        partition_view p;
        p.info = v.table.tables[j];
        p.table_index = j;
        v.partitions.push_back(p);
    }
    std::stable_sort(v.partitions.begin(), v.partitions.end(),
                     [](const partition_view& a, const partition_view& b) {
                         return a.info.start_addr < b.info.start_addr;
                     });

    bool table_part_found = false;
    for (size_t i = 0; i < v.partitions.size(); ++i) {
        partition_view& p = v.partitions[i];
        const partition_info& pi = p.info;
        std::string name = partition_name(pi);
        size_t before = v.problems.size();
        if (name.empty()) problem_at(name, int64_t(pi.start_addr), "partition without a name");
        for (size_t k = 0; k < i; ++k)
            if (iequals(partition_name(v.partitions[k].info), name))
                problem_at(name, int64_t(pi.start_addr), "partition name used twice");
        if (!fs_type_known(pi.file_system_type))
            problem_at(name, int64_t(pi.start_addr),
                       "unknown file system type code " + std::to_string(pi.file_system_type));
        uint64_t end = uint64_t(pi.start_addr) + pi.total_size;
        if (end > size)
            problem_at(name, int64_t(pi.start_addr),
                       "partition (start " + hex(pi.start_addr) + ", total size " + hex(pi.total_size) +
                           ") reaches past the end of the image (" + hex(size) + ")");
        if (pi.reserved_size > pi.total_size)
            problem_at(name, int64_t(pi.start_addr),
                       "reserved size " + hex(pi.reserved_size) + " is larger than the total size " +
                           hex(pi.total_size));
        else if (pi.used_size > pi.partition_size)
            problem_at(name, int64_t(pi.start_addr),
                       "used size " + hex(pi.used_size) + " is larger than the usable size " +
                           hex(pi.partition_size));
        if (i + 1 < v.partitions.size() && end > v.partitions[i + 1].info.start_addr)
            problem_at(name, int64_t(pi.start_addr),
                       "partition overlaps " + partition_name(v.partitions[i + 1].info));
        if (v.current_revision && pi.id != i)
            problem_at(name, int64_t(pi.start_addr),
                       "id " + std::to_string(pi.id) + " differs from its position " + std::to_string(i));
        const fs_ops* handler = fs_ops_for(pi.file_system_type);
        if (handler && pi.start_addr % handler->limits.start_align)
            problem_at(name, int64_t(pi.start_addr),
                       std::string(handler->kind) + " partition does not start at a " +
                           std::to_string(handler->limits.start_align / 1024) + " KiB boundary");
        if (iequals(name, "TABLE")) {
            table_part_found = true;
            if (pi.start_addr != v.table_offset)
                problem_at(
                    name, int64_t(pi.start_addr),
                    "the table was found at " + hex(v.table_offset) + ", not at the TABLE partition's start");
        }

        p.avail = pi.start_addr < size ? std::min<uint64_t>(pi.total_size, size - pi.start_addr) : 0;
        p.data = p.avail ? data + pi.start_addr : nullptr;
        bool content_present = pi.used_size <= p.avail;
        if (content_present) {
            p.crc_computed = crc32_of(p.data, pi.used_size);
            p.crc_ok = p.crc_computed == pi.crc32;
            // The table's own partition holds the CRCs, so its CRC is never kept up to date.
            if (pi.crc32_enable && !p.crc_ok && !iequals(name, "TABLE"))
                problem_at(name, int64_t(pi.start_addr),
                           "partition CRC mismatch (stored " + hex(pi.crc32) + ", computed " +
                               hex(p.crc_computed) + ")");
        }
        // An empty filesystem partition holds nothing to read. A handler whose format fills its
        // whole partition (minifs) reads all of it, the others their used bytes.
        const fs_ops* reader = read_fs && content_present && pi.used_size > 0
                                   ? fs_handler_for_bytes(pi.file_system_type, p.data, pi.used_size)
                                   : nullptr;
        if (reader && reader->check) {
            std::vector<problem> fp;
            fs_check_options opt;
            opt.check_db = iequals(name, "DATA");
            p.fs = reader->check(p.data, reader->fills_partition ? size_t(p.avail) : pi.used_size, opt, fp);
            for (problem& q : fp) {
                q.partition = name;
                if (q.offset >= 0) q.offset += int64_t(pi.start_addr);
                v.problems.push_back(q);
            }
            if (!files) p.fs->files.clear();
        }
        p.damaged = v.problems.size() != before;
    }
    if (!table_part_found && !v.partitions.empty())
        problem_at("TABLE", int64_t(v.table_offset), "the table lies in no partition named TABLE");
    return v;
}

}  // namespace romforge::inspect
