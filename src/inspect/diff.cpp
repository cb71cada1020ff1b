// diff: what differs between two images. The table first (partitions matched by name: added,
// removed, moved, resized, flags and versions changed), then each partition found in both:
// identical bytes, or for filesystems the file-level differences, or for anything else the
// changed byte ranges. Stored CRCs are not listed as differences of their own: they follow the
// content, whose differences are listed instead.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>

#include "common/message.h"
#include "inspect/inspect.h"

namespace romforge::inspect {

namespace {

using nlohmann::json;

// Most byte ranges listed for one partition; the count is always given in full.
constexpr size_t kRangesShown = 8;

// An entry's extended attributes as one text: name=value items (values as getfattr shows
// them) separated by spaces, in stored order; control bytes of names become '?'.
std::string xattrs_text(const fs_file& f) {
    std::string s;
    for (const fs_xattr& x : f.xattrs) {
        std::string name = x.name;
        for (char& c : name)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
        s += (s.empty() ? "" : " ") + name + "=" + fs_xattr_value_text(x.value);
    }
    return s;
}

// Collects differences in the order they are found, which is the order they are reported in. Every
// record goes through add, and the size of out tells diff_views whether a comparison found
// anything.
struct differ {
    std::vector<difference> out;

    // The trailing arguments default to empty, and the printers read an empty field or detail as
    // absent. Old and new values are shown only together with a field name.
    void add(const std::string& scope, const std::string& partition, const std::string& path,
             const std::string& what, const std::string& field = "", const std::string& a = "",
             const std::string& b = "", const std::string& detail = "") {
        out.push_back(difference{scope, partition, path, what, field, a, b, detail});
    }

    template <typename T>
    void field(const std::string& scope, const std::string& partition, const std::string& path,
               const std::string& what, const char* name, const T& a, const T& b, bool as_hex = false) {
        // Equal values leave no record, so callers can pass every pair without testing it first.
        if (a == b) return;
        // The string case has to be settled at compile time: the numeric conversions in the other
        // branches would not compile for a std::string.
        if constexpr (std::is_same_v<T, std::string>)
            add(scope, partition, path, what, name, a, b);
        else if (as_hex)
            add(scope, partition, path, what, name, hex(uint64_t(a)), hex(uint64_t(b)));
        else
            add(scope, partition, path, what, name, std::to_string(a), std::to_string(b));
    }

    // Scans to the longer of the two lengths and counts positions that only one side has as
    // changed. With 100 and 120 bytes and the first 100 equal, the result is one range starting at
    // 100 with 20 bytes.
    void byte_ranges(const std::string& partition, const partition_view& a, const partition_view& b) {
        uint64_t n = std::max(a.avail, b.avail);
        std::vector<std::pair<uint64_t, uint64_t>> ranges;
        uint64_t count = 0;
        uint64_t i = 0;
        // The bounds are tested before the bytes are read, so neither side is accessed beyond its
        // avail.
        auto differs = [&](uint64_t k) {
            if (k >= a.avail || k >= b.avail) return true;
            return a.data[k] != b.data[k];
        };
        uint64_t common = std::min(a.avail, b.avail);
        while (i < n) {
            if (!differs(i)) {
                // Equal runs are skipped in chunks; the byte loop only walks their edges.
                while (i + 64 <= common && std::memcmp(a.data + i, b.data + i, 64) == 0) i += 64;
                while (i < common && a.data[i] == b.data[i]) ++i;
                // At least one byte was skipped, because differs(i) was false, so the loop always
                // moves on. It stopped at a difference or at the end of the common part.
                continue;
            }
            // A single equal byte ends a range: changes at 10 to 12 and at 14 count as two ranges,
            // of 3 bytes and 1 byte.
            uint64_t start = i;
            while (i < n && differs(i)) ++i;
            ++count;
            if (ranges.size() < kRangesShown) ranges.emplace_back(start, i - start);
        }
        std::string detail =
            std::to_string(count) + (count == 1 ? " changed byte range" : " changed byte ranges");
        for (size_t k = 0; k < ranges.size(); ++k)
            detail += (k ? ", " : ": ") + hex(ranges[k].first) + " (" + std::to_string(ranges[k].second) +
                      " bytes)";
        if (count > ranges.size()) detail += ", ...";
        add("partition", partition, "", "changed", "", "", "", detail);
    }

    // Compares the filesystem's own properties first, then the entries matched by path. Removed
    // entries come before the pass over the second image, which yields added and changed ones
    // together.
    void files(const std::string& partition, const fs_summary& a, const fs_summary& b) {
        field("partition", partition, "", "filesystem", "type", a.type, b.type);
        field("partition", partition, "", "filesystem", "version", a.version, b.version);
        field("partition", partition, "", "filesystem", "magic", a.magic, b.magic);
        field("partition", partition, "", "filesystem", "compressor", a.compressor, b.compressor);
        field("partition", partition, "", "filesystem", "block_size", a.block_size, b.block_size);
        field("partition", partition, "", "filesystem", "flags", a.flags, b.flags, true);
        field("partition", partition, "", "filesystem", "mkfs_time", a.mkfs_time, b.mkfs_time);
        // The comparison still goes on with the entries that are listed. When neither side is
        // readable in full, only the first is named.
        if (!a.loaded || !b.loaded)
            add("partition", partition, "", "unreadable", "", "", "",
                !a.loaded ? "first image: not readable in full" : "second image: not readable in full");
        // The maps point into the two summaries, which must stay unchanged meanwhile. They also
        // make the report follow path order instead of stored order; if a path occurs twice, the
        // later entry wins.
        std::map<std::string, const fs_file*> ma, mb;
        for (const fs_file& f : a.files) ma[f.path] = &f;
        for (const fs_file& f : b.files) mb[f.path] = &f;
        for (auto& [path, f] : ma)
            if (!mb.count(path)) add("file", partition, path, "removed");
        for (auto& [path, g] : mb) {
            auto it = ma.find(path);
            if (it == ma.end()) {
                add("file", partition, path, "added");
                continue;
            }
            const fs_file& f = *it->second;
            // As one-letter strings the kinds are shown as letters; passed as characters they
            // would go through std::to_string and come out as numbers.
            std::string kf(1, f.kind), kg(1, g->kind);
            field("file", partition, path, "metadata", "type", kf, kg);
            // Content is compared only when both sides are of kind 'f'. With equal sizes the old
            // and new values look alike, for example 10 -> 10, so the detail has to say that the
            // bytes differ.
            if (f.kind == g->kind && (f.kind == 'f') &&
                (f.size != g->size || f.content_crc != g->content_crc))
                add("file", partition, path, "content", "size", std::to_string(f.size),
                    std::to_string(g->size), f.size == g->size ? "same size, different bytes" : "");
            // The mask keeps the permission, setuid, setgid and sticky bits, so a change of file
            // type is not reported a second time as a mode change.
            field("file", partition, path, "metadata", "mode", f.mode & 07777u, g->mode & 07777u);
            field("file", partition, path, "metadata", "uid", f.uid, g->uid);
            field("file", partition, path, "metadata", "gid", f.gid, g->gid);
            field("file", partition, path, "metadata", "mtime", f.mtime, g->mtime);
            field("file", partition, path, "metadata", "target", f.target, g->target);
            field("file", partition, path, "metadata", "rdev_major", f.rdev_major, g->rdev_major);
            field("file", partition, path, "metadata", "rdev_minor", f.rdev_minor, g->rdev_minor);
            // Only whether the entry belongs to a link group counts, so a different group number
            // alone is no difference.
            field("file", partition, path, "metadata", "hard_linked", f.link_group != 0, g->link_group != 0);
            // Compared as text in stored order, so the same attributes in another order do count
            // as a difference.
            field("file", partition, path, "metadata", "xattrs", xattrs_text(f), xattrs_text(*g));
        }
    }
};

// The lengths have to match before memcmp may use one of them for both sides. The zero test keeps
// memcmp from being called with the pointers of empty partitions, which must not be null even for
// length 0.
bool same_bytes(const partition_view& a, const partition_view& b) {
    return a.avail == b.avail && (a.avail == 0 || std::memcmp(a.data, b.data, size_t(a.avail)) == 0);
}

}  // namespace

// Takes a as the old image and b as the new one. The result holds the table fields first, then
// removed and added partitions, then changed entries, and partition contents last.
std::vector<difference> diff_views(const image_view& a, const image_view& b) {
    differ d;
    if (a.file_size != b.file_size)
        d.add("table", "", "", "changed", "file_size", std::to_string(a.file_size),
              std::to_string(b.file_size));
    d.field("table", "", "", "changed", "table_version", a.table_version, b.table_version);
    d.field("table", "", "", "changed", "table_offset", a.table_offset, b.table_offset, true);
    d.field("table", "", "", "changed", "revision", int(a.table.version), int(b.table.version));
    d.field("table", "", "", "changed", "write_protect", int(a.table.write_protect),
            int(b.table.write_protect));
    d.field("table", "", "", "changed", "crc32_enable", int(a.table.crc32_enable), int(b.table.crc32_enable));

    // The maps point into the views. emplace keeps the first partition of a name, so a repeated
    // name in the second image is compared with that same first one each time.
    std::map<std::string, const partition_view*> pa, pb;
    for (const partition_view& p : a.partitions) pa.emplace(partition_name(p.info), &p);
    for (const partition_view& p : b.partitions) pb.emplace(partition_name(p.info), &p);
    for (const partition_view& p : a.partitions)
        if (!pb.count(partition_name(p.info))) d.add("table", partition_name(p.info), "", "removed");
    for (const partition_view& p : b.partitions)
        if (!pa.count(partition_name(p.info))) d.add("table", partition_name(p.info), "", "added");
    for (const partition_view& q : b.partitions) {
        std::string n = partition_name(q.info);
        auto it = pa.find(n);
        if (it == pa.end()) continue;
        const partition_info &x = it->second->info, &y = q.info;
        d.field("table", n, "", "moved", "start_addr", x.start_addr, y.start_addr, true);
        d.field("table", n, "", "resized", "total_size", x.total_size, y.total_size, true);
        d.field("table", n, "", "resized", "reserved_size", x.reserved_size, y.reserved_size, true);
        d.field("table", n, "", "resized", "used_size", x.used_size, y.used_size, true);
        d.field("table", n, "", "changed", "file_system_type", fs_type_name(x.file_system_type),
                fs_type_name(y.file_system_type));
        d.field("table", n, "", "changed", "mode", int(x.mode), int(y.mode));
        d.field("table", n, "", "changed", "update_tags", int(x.update_tags), int(y.update_tags));
        d.field("table", n, "", "changed", "version", int(x.version), int(y.version));
        d.field("table", n, "", "changed", "crc32_enable", int(x.crc32_enable), int(y.crc32_enable));
        d.field("table", n, "", "changed", "write_protect", int(x.write_protect), int(y.write_protect));
        d.field("table", n, "", "changed", "id", int(x.id), int(y.id));
    }
    // Partition contents, in the second image's order.
    for (const partition_view& q : b.partitions) {
        std::string n = partition_name(q.info);
        auto it = pa.find(n);
        if (it == pa.end()) continue;
        const partition_view& p = *it->second;
        // Identical bytes settle the partition here, before any file comparison.
        if (same_bytes(p, q)) continue;
        // The partition holding the table changes whenever a stored CRC does; its fields are
        // compared above, entry by entry.
        if (q.info.start_addr == b.table_offset && p.info.start_addr == a.table_offset) continue;
        // Remembered so that a files call that records nothing can be noticed below.
        size_t before = d.out.size();
        // Files are compared only when both sides have a filesystem; if just one has, the raw byte
        // ranges are reported.
        if (p.fs && q.fs) {
            d.files(n, *p.fs, *q.fs);
            // Bytes can change with no change in what the filesystem holds (padding, the free
            // area, a different but equivalent layout): say so rather than nothing.
            if (d.out.size() == before) d.byte_ranges(n, p, q);
        } else {
            d.byte_ranges(n, p, q);
        }
    }
    return d.out;
}

namespace {

// Builds one line of the report. A table difference reads like "table: ROOT changed mode 1 -> 2",
// and a file difference like "ROOT /a: content size 10 -> 10, same size, different bytes". The
// comma appears only when a field stands before the detail.
std::string describe(const difference& x) {
    std::string s;
    if (x.scope == "table")
        s = x.partition.empty() ? "table: " : "table: " + x.partition + " ";
    else if (x.scope == "partition")
        s = x.partition + ": ";
    else
        s = x.partition + " " + x.path + ": ";
    s += x.what;
    if (!x.field.empty()) s += " " + x.field + " " + x.old_value + " -> " + x.new_value;
    if (!x.detail.empty()) s += (x.field.empty() ? " " : ", ") + x.detail;
    return s;
}

}  // namespace

void diff_print(const std::vector<difference>& d) {
    for (const difference& x : d) msg_info("%s\n", describe(x).c_str());
    // An empty list gets a sentence of its own, so the command's output is never blank.
    if (d.empty())
        msg_info("the images are the same\n");
    else
        msg_info("%zu %s\n", d.size(), d.size() == 1 ? "difference" : "differences");
}

// Turns a finished list into a JSON document. The strings a and b are only copied into it, and
// "same" means that the list is empty.
std::string diff_json(const std::vector<difference>& d, const std::string& a, const std::string& b) {
    json doc;
    doc["format"] = "romforge-diff";
    doc["version"] = 1;
    doc["a"] = a;
    doc["b"] = b;
    doc["same"] = d.empty();
    json arr = json::array();
    for (const difference& x : d) {
        json j;
        j["scope"] = x.scope;
        j["partition"] = x.partition;
        j["path"] = x.path;
        j["what"] = x.what;
        j["field"] = x.field.empty() ? json(nullptr) : json(x.field);
        // Whether old and new are null depends on the field name, not on the values. A link target
        // that was empty before therefore stays an empty string, distinct from a difference that
        // has no values at all.
        j["old"] = x.field.empty() ? json(nullptr) : json(x.old_value);
        j["new"] = x.field.empty() ? json(nullptr) : json(x.new_value);
        j["detail"] = x.detail.empty() ? json(nullptr) : json(x.detail);
        arr.push_back(j);
    }
    doc["differences"] = arr;
    // Names taken from an image need not be valid UTF-8. The default strict handler would throw on
    // such bytes, while replace puts U+FFFD in their place and still gives a document.
    return doc.dump(2, ' ', false, json::error_handler_t::replace);
}

}  // namespace romforge::inspect
