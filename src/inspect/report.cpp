// inspect: everything a view knows about an image, as one JSON document (its fields are listed
// in docs/json-report.md; bump inspect_json_version when one changes meaning or goes away) or
// as aligned text for people.
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "common/message.h"
#include "flash/flash.h"
#include "inspect/inspect.h"

namespace romforge::inspect {

namespace {

using nlohmann::json;

// Maps the one-letter kind of a filesystem entry to the word used in the JSON. A letter outside
// the list gives "unknown", so the type field is a string for every entry; the text listing in
// print_fs prints the raw letter instead.
std::string kind_word(char k) {
    switch (k) {
        case 'd':
            return "dir";
        case 'f':
            return "file";
        case 'l':
            return "symlink";
        case 'c':
            return "chardev";
        case 'b':
            return "blockdev";
        case 'p':
            return "fifo";
        case 's':
            return "socket";
        default:
            return "unknown";
    }
}

// json objects here keep their keys sorted by name, so the order of these assignments, and of
// those in the functions below, does not show in the output.
json problem_json(const problem& p) {
    json j;
    j["partition"] = p.partition;
    j["path"] = p.path;
    j["offset"] = p.offset;
    j["what"] = p.what;
    return j;
}

// Attribute names come from the image: control bytes become '?', as in paths.
std::string clean_name(const std::string& name) {
    std::string n = name;
    // The cast keeps bytes of 0x80 and above out of the control range where char is signed. They
    // pass through unchanged, and inspect_json replaces those that are not valid UTF-8 when it
    // dumps.
    for (char& c : n)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return n;
}

json xattr_json(const fs_xattr& x) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (uint8_t b : x.value) {
        // High nibble first, so the byte 0xa5 becomes "a5" and the string reads in the order of
        // the stored bytes.
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    // The value as text when it is printable ASCII (labels often end in one NUL, left out).
    size_t n = !x.value.empty() && x.value.back() == 0 ? x.value.size() - 1 : x.value.size();
    // Stays true for an empty value, which gives the text "". A NUL anywhere but at the end, or a
    // byte outside 0x20 to 0x7e, turns the text into null, and the value is then readable from hex
    // alone.
    bool printable = true;
    for (size_t i = 0; i < n && printable; ++i) printable = x.value[i] >= 0x20 && x.value[i] < 0x7f;
    json j;
    j["name"] = clean_name(x.name);
    // Size and hex cover the whole value, the final NUL included: the bytes "abc" plus NUL give
    // size 4, text "abc" and hex "61626300".
    j["size"] = x.value.size();
    j["text"] =
        printable ? json(std::string(x.value.begin(), x.value.begin() + std::ptrdiff_t(n))) : json(nullptr);
    j["hex"] = hex;
    return j;
}

json fs_json(const fs_summary& s, bool files) {
    json j;
    j["type"] = s.type;
    j["version"] = s.version;
    j["magic"] = s.magic;
    j["compressor"] = s.compressor;
    // Starts as an explicit object so that a filesystem without compressor options yields {} and
    // not null.
    json opts = json::object();
    for (auto& [k, val] : s.compressor_options) opts[k] = val;
    j["compressor_options"] = opts;
    j["block_size"] = s.block_size;
    j["flags"] = s.flags;
    j["inodes"] = s.inodes;
    j["bytes_used"] = s.bytes_used;
    // A negative number stands for "not known" here and in free_bytes and mtime, and becomes null.
    // Zero is a real value and is kept.
    j["mkfs_time"] = s.mkfs_time >= 0 ? json(s.mkfs_time) : json(nullptr);
    j["free_bytes"] = s.free_bytes >= 0 ? json(s.free_bytes) : json(nullptr);
    j["loaded"] = s.loaded;
    // Without the file listing the "files" key is left out altogether; with it, an empty
    // filesystem gives an empty array.
    if (files) {
        // Only squashfs 4.0 has a place for extended attributes; other formats show null.
        bool has_xattrs = s.type == "squashfs" && s.version == "4.0";
        json arr = json::array();
        for (const fs_file& f : s.files) {
            json e;
            e["path"] = f.path;
            e["type"] = kind_word(f.kind);
            // Keeps the permission, setuid, setgid and sticky bits and drops the file type bits.
            // JSON has no octal, so mode 0100644 comes out as 420, which is 0644.
            e["mode"] = f.mode & 07777;
            e["uid"] = f.uid;
            e["gid"] = f.gid;
            e["size"] = f.size;
            e["mtime"] = f.mtime >= 0 ? json(f.mtime) : json(nullptr);
            e["target"] = f.kind == 'l' ? json(f.target) : json(nullptr);
            e["rdev"] = (f.kind == 'c' || f.kind == 'b')
                            ? json{{"major", f.rdev_major}, {"minor", f.rdev_minor}}
                            : json(nullptr);
            // Group 0 means the entry belongs to no link group and is written as null.
            e["link_group"] = f.link_group ? json(f.link_group) : json(nullptr);
            e["crc32"] = (f.kind == 'f' || f.kind == 'l') ? json(f.content_crc) : json(nullptr);
            // On squashfs 4.0 a file without attributes shows [], which differs from the null of a
            // format that cannot hold them.
            json xs = has_xattrs ? json::array() : json(nullptr);
            for (const fs_xattr& x : f.xattrs) xs.push_back(xattr_json(x));
            e["xattrs"] = xs;
            arr.push_back(e);
        }
        j["files"] = arr;
    }
    return j;
}

// Prints one filesystem under its partition heading. The calls build up lines piece by piece, and
// only a format ending in \n finishes one, so optional parts must stay between the start of a line
// and its closing call.
void print_fs(const fs_summary& s, bool files) {
    msg_info("    %s %s (magic %s), compressor %s", s.type.c_str(), s.version.c_str(), s.magic.c_str(),
             s.compressor.c_str());
    for (auto& [k, val] : s.compressor_options) msg_info(" %s=%lld", k.c_str(), static_cast<long long>(val));
    msg_info(", block size %s, flags 0x%x\n", human_size(s.block_size).c_str(), s.flags);
    msg_info("    %llu inodes, %s used", static_cast<unsigned long long>(s.inodes),
             human_size(s.bytes_used).c_str());
    if (s.mkfs_time >= 0) msg_info(", created %lld", static_cast<long long>(s.mkfs_time));
    if (s.free_bytes >= 0) msg_info(", %s free", human_size(uint64_t(s.free_bytes)).c_str());
    msg_info("%s\n", s.loaded ? "" : ", NOT readable in full");
    if (!files) return;
    msg_info("    %-4s %6s %6s %6s %12s %11s %7s  %s\n", "TYPE", "MODE", "UID", "GID", "SIZE", "MTIME",
             "LINK", "PATH");
    for (const fs_file& f : s.files) {
        char link[16] = "-";
        if (f.link_group) std::snprintf(link, sizeof link, "%u", f.link_group);
        char mt[24] = "-";
        if (f.mtime >= 0) std::snprintf(mt, sizeof mt, "%lld", static_cast<long long>(f.mtime));
        // Device nodes show major,minor in the size column, for example "8,1".
        std::string size = f.kind == 'c' || f.kind == 'b'
                               ? std::to_string(f.rdev_major) + "," + std::to_string(f.rdev_minor)
                               : human_size(f.size);
        msg_info("    %-4c %06o %6u %6u %12s %11s %7s  %s%s%s\n", f.kind, f.mode & 07777, f.uid, f.gid,
                 size.c_str(), mt, link, f.path.c_str(), f.kind == 'l' ? " -> " : "",
                 f.kind == 'l' ? f.target.c_str() : "");
        // Attributes go under their file, indented 66 columns: two more than the path, which
        // starts at column 64 when the fields before it fit their widths.
        for (const fs_xattr& x : f.xattrs)
            msg_info("    %62s%s=%s\n", "", clean_name(x.name).c_str(), fs_xattr_value_text(x.value).c_str());
    }
}

// The release string stamped into the first partition (in start order), where release puts it:
// 1 found, -1 found with a wrong CRC, 0 none.
int release_of(const image_view& v, std::string& text) {
    text.clear();
    if (!v.is_flash || v.partitions.empty()) return 0;
    const partition_view& p = v.partitions[0];
    if (p.info.partition_size > p.avail) return 0;
    return release_string_of(p.data, p.info.partition_size, text);
}

}  // namespace

std::string inspect_json(const image_view& v, bool files) {
    json doc;
    doc["format"] = "romforge-inspect";
    doc["version"] = inspect_json_version;
    doc["file_size"] = v.file_size;
    doc["is_flash"] = v.is_flash;
    doc["standalone"] = v.standalone;
    if (v.is_flash || v.standalone) {
        if (v.is_flash) {
            json t;
            t["version"] = v.table_version;
            t["offset"] = v.table_offset;
            t["size"] = v.table_size;
            t["magic"] = v.table.magic;
            t["count"] = v.table.count;
            t["revision"] = v.table.version;
            t["write_protect"] = v.table.write_protect;
            t["crc32_enable"] = v.table.crc32_enable;
            t["crc_stored"] = v.table.crc_verify;
            t["crc_computed"] = v.table_crc_computed;
            t["crc_ok"] = v.table_crc_ok;
            t["crc_checked"] = v.current_revision;
            doc["table"] = t;
        }
        json parts = json::array();
        for (const partition_view& p : v.partitions) {
            const partition_info& pi = p.info;
            json j;
            j["name"] = partition_name(pi);
            j["table_index"] = p.table_index;
            j["id"] = pi.id;
            j["start_addr"] = pi.start_addr;
            j["total_size"] = pi.total_size;
            j["partition_size"] = pi.partition_size;
            j["used_size"] = pi.used_size;
            j["reserved_size"] = pi.reserved_size;
            j["file_system_type"] = pi.file_system_type;
            j["type_name"] = fs_type_name(pi.file_system_type);
            j["mode"] = pi.mode;
            j["update_tags"] = pi.update_tags;
            j["version"] = pi.version;
            j["crc32_enable"] = pi.crc32_enable;
            j["write_protect"] = pi.write_protect;
            j["crc32"] = pi.crc32;
            j["crc_computed"] = pi.used_size <= p.avail ? json(p.crc_computed) : json(nullptr);
            j["crc_ok"] = pi.used_size <= p.avail ? json(p.crc_ok) : json(nullptr);
            j["present"] = p.avail;
            j["damaged"] = p.damaged;
            j["filesystem"] = p.fs ? fs_json(*p.fs, files) : json(nullptr);
            parts.push_back(j);
        }
        doc["partitions"] = parts;
        std::string text;
        int found = release_of(v, text);
        if (found) {
            json r;
            r["string"] = text;
            r["crc_ok"] = found > 0;
            doc["release"] = r;
        } else {
            doc["release"] = nullptr;
        }
    }
    json probs = json::array();
    for (const problem& p : v.problems) probs.push_back(problem_json(p));
    doc["problems"] = probs;
    // Names inside an image are not always valid UTF-8; replace what is not.
    return doc.dump(2, ' ', false, json::error_handler_t::replace);
}

void inspect_print(const image_view& v, bool files) {
    if (!view_opens(v)) {
        msg_info("not a flash image (%s, no partition table found)\n", human_size(v.file_size).c_str());
        return;
    }
    if (v.standalone) {
        msg_info("Standalone %s image, no partition table\n", v.partitions[0].info.name);
    } else {
        msg_info("Table: version %d at 0x%llx (%u bytes), magic 0x%08x, revision %d, %u partitions\n",
                 v.table_version, static_cast<unsigned long long>(v.table_offset), v.table_size,
                 v.table.magic, int(v.table.version), unsigned(v.table.count));
        msg_info("       write_protect %u, crc32_enable %u, CRC 0x%08x (%s)\n",
                 unsigned(v.table.write_protect), unsigned(v.table.crc32_enable), v.table.crc_verify,
                 !v.current_revision ? "not checked: older revision"
                 : v.table_crc_ok    ? "ok"
                                     : "MISMATCH");
    }
    msg_info("Image: %s\n", human_size(v.file_size).c_str());
    std::string release;
    int found = release_of(v, release);
    msg_info("Release: %s%s\n\n", found ? release.c_str() : "none",
             found < 0 ? " (the release block's CRC does not match)" : "");
    msg_info("%-3s %-8s %-9s %-2s %-10s %11s %11s %11s %11s %4s %5s %3s %3s %-10s %-5s\n", "ID", "NAME",
             "TYPE", "MD", "START", "TOTAL", "MAIN", "USED", "RESERVED", "UPD", "VER", "CRC", "WP", "CRC32",
             "OK");
    for (const partition_view& p : v.partitions) {
        const partition_info& pi = p.info;
        const char* ok = pi.used_size > p.avail ? "?" : p.crc_ok ? "yes" : pi.crc32_enable ? "BAD" : "no";
        msg_info("%-3u %-8s %-9s %-2s 0x%08x %11s %11s %11s %11s %4u %5u %3s %3s 0x%08x %-5s\n",
                 unsigned(pi.id), partition_name(pi).c_str(), fs_type_name(pi.file_system_type).c_str(),
                 pi.mode ? "rw" : "ro", pi.start_addr, human_size(pi.total_size).c_str(),
                 human_size(pi.partition_size).c_str(), human_size(pi.used_size).c_str(),
                 human_size(pi.reserved_size).c_str(), unsigned(pi.update_tags), unsigned(pi.version),
                 pi.crc32_enable ? "on" : "off", pi.write_protect ? "on" : "off", pi.crc32, ok);
    }
    for (const partition_view& p : v.partitions) {
        if (!p.fs) continue;
        msg_info("\n%s:\n", partition_name(p.info).c_str());
        print_fs(*p.fs, files);
    }
    if (!v.problems.empty()) {
        msg_info("\n%zu problems (run check for details)\n", v.problems.size());
    }
}

}  // namespace romforge::inspect
