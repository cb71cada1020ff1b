// The recognisers of the box's own formats: flash partition tables (the image around them),
// merge containers, cramfs, squashfs (4.0, 3.x and the LZMA variant, either byte order) and
// minifs. These rows stay thin: what a superblock claims comes from the format modules' probes
// (squashfs_probe, cramfs_probe, minifs_probe_*), the structure is judged by their loaders, and
// with --deep by the full reads of fs_read.h (every file decoded). Unpacking goes through the
// modules' dump functions into a ConfinedDir.
//
// The loaders use process-wide state and print: these rows are serial, and every call into a
// reader runs guarded (inspect/guard.h).
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/bytes.h"
#include "common/confined.h"
#include "common/message.h"
#include "cramfs/cramfs.h"
#include "cramfs/cramfs_probe.h"
#include "flash/flash.h"
#include "flash/table.h"
#include "inspect/fs_read.h"
#include "inspect/guard.h"
#include "inspect/inspect.h"
#include "inspect/scan_recognisers.h"
#include "minifs/format.h"
#include "minifs/minifs.h"
#include "minifs/minifs_core.h"
#include "minifs/probe.h"
#include "squashfs/probe.h"
#include "squashfs/squashfs.h"

namespace romforge::inspect {

namespace {

// A name for a host file made from a name found in the input: printable, no separators, never
// "." or "..", prefixed by its position so two entries never share one.
std::string host_name(unsigned index, const std::string& raw) {
    std::string n;
    for (char c : raw.substr(0, 64))
        n += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.') ? c : '_';
    char b[16];
    std::snprintf(b, sizeof b, "%02u.", index);
    return b + (n.empty() ? std::string("unnamed") : n);
}

bool write_piece(const ConfinedDir& dir, const std::string& name, const uint8_t* p, size_t n,
                 unpack_result& r) {
    if (!dir.write_file(name, p, n)) {
        msg_error("error: %s: %s\n", dir.child_path(name).c_str(), std::strerror(errno));
        ++r.failures;
        return false;
    }
    r.bytes += n;
    ++r.files;
    return true;
}

// ---- flash image ----------------------------------------------------------------------------

// A flash image around the table at `off`: the image starts at the table's offset minus the
// TABLE partition's start address and ends with its last partition. Accepted when the table
// decodes, its CRC holds (current revisions), and the layout found from the image start is
// this table, with no overlapping partitions (a dump may end early).
bool try_flash(const uint8_t* data, size_t size, uint64_t off, int version, finding& f) {
    uint32_t tsize = version == 2 ? table_v2.size : table_v1.size;
    if (size - off < tsize) return false;
    partition_table t{};
    int rc = -1;
    guarded_result g = run_guarded([&] {
        rc = version == 2 ? flash_table_v2_read(&t, data + off, tsize)
                          : flash_table_read(&t, data + off, tsize);
    });
    if (!g.ok || rc != 0 || t.count == 0 || t.count > FLASH_MAX_PARTITIONS) return false;
    uint64_t table_start = UINT64_MAX, end = 0;
    for (int i = 0; i < t.count; ++i) {
        const partition_info& pi = t.tables[i];
        if (strncasecmp(pi.name, "TABLE", sizeof pi.name) == 0) table_start = pi.start_addr;
        end = std::max<uint64_t>(end, uint64_t(pi.start_addr) + pi.total_size);
    }
    if (table_start == UINT64_MAX || table_start > off) return false;
    uint64_t start = off - table_start;
    uint64_t avail = std::min<uint64_t>(end, size - start);
    image_view v = view_image(data + start, size_t(avail), false, false);
    if (!v.is_flash || v.table_offset != table_start || v.table_version != version) return false;
    // The table and its layout must hold; damage inside partitions (a CRC, a filesystem) is
    // for check to report, not a reason to miss the image.
    for (const problem& p : v.problems)
        if (p.partition == "TABLE" || p.what.find("overlaps") != std::string::npos) return false;
    f.offset = start;
    f.size = std::min(end, avail);
    f.size_exact = avail >= end;
    f.kind = version == 2 ? "flash-v2" : "flash-v1";
    f.expand = scan_expand::flash;
    std::string names;
    for (const partition_view& p : v.partitions) names += (names.empty() ? "" : " ") + partition_name(p.info);
    f.summary = "partition table v" + std::to_string(version) + " (revision " +
                std::to_string(int(t.version)) + ") at +" + std::to_string(table_start) + ", " +
                count_word(v.partitions.size(), "partition", "partitions") + " (" + names + "), " +
                human_size(end) + (avail < end ? ", cut short in this file" : "");
    return true;
}

bool flash_v1_probe(const probe_input& in, finding& f) { return try_flash(in.data, in.size, in.off, 1, f); }
bool flash_v2_probe(const probe_input& in, finding& f) { return try_flash(in.data, in.size, in.off, 2, f); }

// Every partition's bytes present in the image, as its own file.
bool flash_unpack(const uint8_t* p, size_t n, const ConfinedDir& dir, uint64_t budget, unpack_result& r) {
    image_view v = view_image(p, n, false, false);
    if (!v.is_flash) {
        r.error = "not a flash image";
        return false;
    }
    uint64_t total = 0;
    for (const partition_view& pv : v.partitions) total += pv.avail;
    if (total > budget) {
        r.error = "budget";
        return false;
    }
    for (const partition_view& pv : v.partitions)
        write_piece(dir, host_name(unsigned(pv.table_index), partition_name(pv.info)), pv.data,
                    size_t(pv.avail), r);
    return r.failures == 0;
}

// ---- merge container ------------------------------------------------------------------------

constexpr size_t kMergeHead = 12, kMergeEntry = 264;

// The header, then N entries whose sub-files follow one another from the end of the entries.
bool merge_layout(const uint8_t* p, uint64_t avail, uint32_t& n, uint64_t& end) {
    if (avail < kMergeHead) return false;
    int32_t count = int32_t(get_le32(p + 8));
    if (count < 1 || count > 4096 || kMergeHead + uint64_t(count) * kMergeEntry > avail) return false;
    n = uint32_t(count);
    end = kMergeHead + uint64_t(n) * kMergeEntry;
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* e = p + kMergeHead + uint64_t(i) * kMergeEntry;
        if (e[0] == 0 || !std::memchr(e, 0, 256)) return false;
        uint64_t start = get_le32(e + 256), len = get_le32(e + 260);
        if (start != end || len > avail - start) return false;
        end = start + len;
    }
    return true;
}

bool merge_probe(const probe_input& in, finding& f) {
    const uint8_t* p = in.data + in.off;
    uint32_t n;
    uint64_t end;
    if (!merge_layout(p, in.size - in.off, n, end)) return false;
    std::string names;
    for (uint32_t i = 0; i < n && i < 8; ++i)
        names += (i ? " " : "") + field_text(p + kMergeHead + uint64_t(i) * kMergeEntry, 48);
    f.offset = in.off;
    f.size = end;
    f.kind = "merge";
    f.expand = scan_expand::merge;
    f.summary = "merge container, " + count_word(n, "sub-file", "sub-files") + " (" + names +
                (n > 8 ? " ..." : "") + "), " + human_size(end);
    return true;
}

bool merge_unpack(const uint8_t* p, size_t size, const ConfinedDir& dir, uint64_t budget, unpack_result& r) {
    uint32_t n;
    uint64_t end;
    if (!merge_layout(p, size, n, end)) {
        r.error = "not a merge container";
        return false;
    }
    if (end > budget) {
        r.error = "budget";
        return false;
    }
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* e = p + kMergeHead + uint64_t(i) * kMergeEntry;
        write_piece(dir, host_name(i, field_text(e, 256)), p + get_le32(e + 256), get_le32(e + 260), r);
    }
    return r.failures == 0;
}

// ---- cramfs ---------------------------------------------------------------------------------

uint64_t cramfs_content_bytes(const entry* e, int depth) {
    uint64_t n = 0;
    for (const entry* c = e->child; c && depth < 256; c = c->next)
        n += S_ISREG(c->mode) || S_ISLNK(c->mode) ? c->size : cramfs_content_bytes(c, depth + 1);
    return n;
}

bool cramfs_row(const probe_input& in, finding& f) {
    const uint8_t* p = in.data + in.off;
    cramfs_probe_info ci;
    if (!cramfs_probe(p, in.size - in.off, true, ci)) return false;
    if (ci.readable) {
        if (in.deep) {
            // The full read: every listing and every page must hold.
            std::vector<problem> probs;
            fs_summary s = read_cramfs(p, ci.size, probs);
            if (!s.loaded || !probs.empty()) return false;
        } else {
            entry* root = nullptr;
            run_guarded([&] { root = cramfs_load_memory(p, ci.size); });
            bool ok = root && !cramfs_damage(root);
            if (root) run_guarded([&] { cramfs_free(root); });
            if (!ok) return false;
        }
    }
    f.offset = in.off;
    f.size = ci.size;
    f.kind = "cramfs";
    f.expand = ci.readable ? scan_expand::filesystem : scan_expand::none;
    f.summary = std::string("cramfs, ") + (ci.big_endian ? "big-endian, " : "") +
                count_word(ci.files, "file", "files") + ", " + human_size(ci.size) +
                (ci.has_crc ? ", with image CRC" : "") + (ci.readable ? "" : " (not read by this system)");
    return true;
}

bool cramfs_unpack(const uint8_t* p, size_t n, const ConfinedDir& dir, uint64_t budget, unpack_result& r) {
    entry* root = nullptr;
    run_guarded([&] { root = cramfs_load_memory(p, uint32_t(std::min<size_t>(n, 0xFFFFFFFFu))); });
    if (!root) {
        r.error = "the image does not load";
        return false;
    }
    std::unique_ptr<entry, void (*)(entry*)> guard(root, cramfs_free);
    uint64_t bytes = cramfs_content_bytes(root, 0);
    if (bytes > budget) {
        r.error = "budget";
        return false;
    }
    dump_report rep;
    int rc = -1;
    run_guarded([&] { rc = cramfs_dump(root, dir, rep); });
    r.bytes = bytes;
    r.failures = rep.failures + (rc < 0 && rep.failures == 0);
    return rc >= 0;
}

// ---- squashfs -------------------------------------------------------------------------------

uint64_t squashfs_content_bytes(const squashfs_entry* e, int depth) {
    uint64_t n = 0;
    for (const squashfs_entry* c = e->child; c && depth < 256; c = c->next) {
        uint16_t t = c->stbuf.st_mode & SQFS_IFMT;
        n += t == SQFS_IFREG   ? squashfs_file_size(c)
             : t == SQFS_IFDIR ? squashfs_content_bytes(c, depth + 1)
                               : 0;
    }
    return n;
}

bool squashfs_row(const probe_input& in, finding& f) {
    const uint8_t* p = in.data + in.off;
    squashfs_probe_info si;
    if (!squashfs_probe(p, in.size - in.off, si)) return false;
    if (si.readable) {
        if (in.deep) {
            std::vector<problem> probs;
            fs_summary s = read_squashfs(p, size_t(si.bytes_used), probs);
            if (!s.loaded || !probs.empty()) return false;
        } else {
            squashfs_entry* root = nullptr;
            run_guarded([&] { root = squashfs_load_memory(p, size_t(si.bytes_used), nullptr, true); });
            bool ok = root && (!root->image || root->image->damage.empty());
            if (root) run_guarded([&] { squashfs_free(root); });
            if (!ok) return false;
        }
    }
    f.offset = in.off;
    f.size = si.bytes_used;
    f.kind = si.major == 4 ? "squashfs-4.0" : "squashfs-3.x";
    f.expand = si.readable ? scan_expand::filesystem : scan_expand::none;
    f.summary = "squashfs " + std::to_string(si.major) + "." + std::to_string(si.minor) + ", " +
                (si.big_endian ? "big-endian, " : "") + count_word(si.inodes, "inode", "inodes") +
                ", block size " + human_size(si.block_size) + ", " + human_size(si.bytes_used) +
                (si.readable ? "" : " (not read by this system)");
    return true;
}

bool squashfs_unpack(const uint8_t* p, size_t n, const ConfinedDir& dir, uint64_t budget, unpack_result& r) {
    squashfs_entry* root = nullptr;
    run_guarded([&] { root = squashfs_load_memory(p, n, nullptr, true); });
    if (!root) {
        r.error = "the image does not load";
        return false;
    }
    std::unique_ptr<squashfs_entry, void (*)(squashfs_entry*)> guard(root, squashfs_free);
    uint64_t bytes = squashfs_content_bytes(root, 0);
    if (bytes > budget) {
        r.error = "budget";
        return false;
    }
    dump_report rep;
    int rc = -1;
    run_guarded([&] { rc = squashfs_dump(root, dir, rep); });
    r.bytes = bytes;
    r.failures = rep.failures + (rc < 0 && rep.failures == 0);
    return rc >= 0;
}

// ---- minifs ---------------------------------------------------------------------------------

bool minifs_pre(const uint8_t* p, size_t avail) {
    return avail >= size_t(MINIFS_PAGE_BYTES) && minifs_probe_head_page(p);
}

// Mounted over a private copy with a few erased blocks after it: an image cut to its written
// blocks leaves the mount no room to work in. The device borrows `copy`.
minifs_device* minifs_mount_copy(const uint8_t* p, uint64_t blocks, std::vector<uint8_t>& copy) {
    copy.assign(size_t(blocks + 4 * MINIFS_BLOCK_BYTES), 0xFF);
    std::memcpy(copy.data(), p, size_t(blocks));
    minifs_device* dev = nullptr;
    guarded_result g = run_guarded([&] { dev = minifs_mount("", "/", copy.data(), copy.size(), nullptr); });
    if (dev && (!g.ok || !dev->root)) {
        run_guarded([&] { minifs_umount(dev); });
        dev = nullptr;
    }
    return dev;
}

uint64_t minifs_content_bytes(minifs_Object* dir, int depth) {
    uint64_t n = 0;
    list_head* head = &dir->variant.dirVariant.children;
    size_t seen = 0;
    for (list_head* l = head->next; l != head && seen < 1000000 && depth < 256; l = l->next, ++seen) {
        minifs_Object* o = minifs_sibling_object(l);
        n += minifs_is_dir(o)    ? minifs_content_bytes(o, depth + 1)
             : minifs_is_file(o) ? o->variant.fileVariant.fileSize
                                 : 0;
    }
    return n;
}

bool minifs_row(const probe_input& in, finding& f) {
    const uint8_t* p = in.data + in.off;
    // The image runs while blocks look like minifs; trailing erased blocks are the free end of
    // the flash, mounted with it but not counted as found.
    minifs_probe_extent e = minifs_probe_blocks(p, in.size - in.off);
    if (e.written == 0) return false;
    std::vector<uint8_t> copy;
    minifs_device* dev = minifs_mount_copy(p, e.blocks, copy);
    if (!dev) return false;
    size_t objects = 0;
    std::string problem;
    guarded_result g = run_guarded([&] {
        list_head* head = &dev->root->variant.dirVariant.children;
        for (list_head* l = head->next; l != head && objects < 1000000; l = l->next) ++objects;
        if (in.deep) problem = minifs_check(dev);
    });
    run_guarded([&] { minifs_umount(dev); });
    if (!g.ok || objects == 0 || !problem.empty()) return false;
    f.offset = in.off;
    f.size = e.written;
    f.kind = "minifs";
    f.expand = scan_expand::filesystem;
    f.summary = "minifs, " + count_word(objects, "entry", "entries") + " in its root, " +
                human_size(e.written) + " written of " + human_size(e.blocks);
    return true;
}

bool minifs_unpack(const uint8_t* p, size_t n, const ConfinedDir& dir, uint64_t budget, unpack_result& r) {
    std::vector<uint8_t> copy;
    uint64_t blocks = (uint64_t(n) / MINIFS_BLOCK_BYTES) * MINIFS_BLOCK_BYTES;
    minifs_device* dev = blocks ? minifs_mount_copy(p, blocks, copy) : nullptr;
    if (!dev) {
        r.error = "the image does not mount";
        return false;
    }
    uint64_t bytes = 0;
    run_guarded([&] { bytes = minifs_content_bytes(dev->root, 0); });
    int rc = -1;
    dump_report rep;
    if (bytes <= budget) run_guarded([&] { rc = minifs_dump(dev, dir, "/", rep); });
    run_guarded([&] { minifs_umount(dev); });
    if (bytes > budget) {
        r.error = "budget";
        return false;
    }
    r.bytes = bytes;
    r.failures = rep.failures + (rc < 0 && rep.failures == 0);
    return rc >= 0;
}

}  // namespace

void add_box_recognisers(std::vector<recogniser>& rows) {
    using namespace std::string_view_literals;
    const uint8_t S = ROW_SERIAL, O = ROW_OPAQUE, A = ROW_ABSORBS_OWN, F = ROW_FIRST;
    // Partition tables are big-endian: the magics as they stand in the bytes.
    static const uint8_t t1[4] = {uint8_t(table_v1.magic >> 24), uint8_t(table_v1.magic >> 16),
                                  uint8_t(table_v1.magic >> 8), uint8_t(table_v1.magic)};
    static const uint8_t t2[4] = {uint8_t(table_v2.magic >> 24), uint8_t(table_v2.magic >> 16),
                                  uint8_t(table_v2.magic >> 8), uint8_t(table_v2.magic)};
    auto sv = [](const uint8_t* m) { return std::string_view(reinterpret_cast<const char*>(m), 4); };
    rows.push_back(
        {"flash", sv(t1), 0, uint8_t(S | F | A), scan_expand::flash, nullptr, flash_v1_probe, flash_unpack});
    rows.push_back(
        {"flash", sv(t2), 0, uint8_t(S | F | A), scan_expand::flash, nullptr, flash_v2_probe, flash_unpack});
    rows.push_back({"merge", "mergebin"sv, 0, 0, scan_expand::merge, nullptr, merge_probe, merge_unpack});
    for (std::string_view m : {"\x45\x3d\xcd\x28"sv, "\x28\xcd\x3d\x45"sv})
        rows.push_back(
            {"cramfs", m, 0, uint8_t(S | O), scan_expand::filesystem, nullptr, cramfs_row, cramfs_unpack});
    for (std::string_view m : {"hsqs"sv, "sqsh"sv, "shsq"sv, "qshs"sv})
        rows.push_back({"squashfs", m, 0, uint8_t(S | O), scan_expand::filesystem, nullptr, squashfs_row,
                        squashfs_unpack});
    // minifs has no magic: a header page opens with its 0xFF flag and a name; the search takes
    // the flag byte followed by anything but 0x00 or 0xFF.
    rows.push_back({"minifs", "\xff"sv, 0, uint8_t(S | O), scan_expand::filesystem, minifs_pre, minifs_row,
                    minifs_unpack});
}

}  // namespace romforge::inspect
