// scan: partition tables and filesystems at any offset of a raw file (a flash chip dump, a
// firmware blob). One pass looks for the magics; only the candidates it finds are handed to the
// real readers, and only those they accept are reported. minifs has no magic: its candidates
// are places where a written header page (object header and tag) could start, validated by
// mounting what follows.
//
// Findings inside a found flash image (its partitions) or inside another found image are not
// listed separately: the flash tables are taken first, the filesystems then in offset order.
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/bytes.h"
#include "cramfs/cramfs.h"
#include "cramfs/cramfs_format.h"
#include "flash/flash.h"
#include "flash/table.h"
#include "inspect/fs_read.h"
#include "inspect/guard.h"
#include "inspect/inspect.h"
#include "minifs/format.h"
#include "minifs/minifs.h"
#include "minifs/minifs_core.h"
#include "squashfs/format4.h"
#include "squashfs/sq3_format.h"
#include "squashfs/squashfs.h"

namespace romforge::inspect {

namespace {

struct candidate {
    uint64_t offset;
    int kind;  // 0 flash table v1, 1 v2, 2 cramfs, 3 squashfs, 4 minifs
};

std::string count_word(uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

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
    f.size = end;
    f.kind = version == 2 ? "flash-v2" : "flash-v1";
    std::string names;
    for (const partition_view& p : v.partitions) {
        std::string n(p.info.name, strnlen(p.info.name, sizeof p.info.name));
        for (char& c : n)
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '?';
        names += (names.empty() ? "" : " ") + n;
    }
    f.summary = "partition table v" + std::to_string(version) + " (revision " +
                std::to_string(int(t.version)) + ") at +" + std::to_string(table_start) + ", " +
                count_word(v.partitions.size(), "partition", "partitions") + " (" + names + "), " +
                human_size(end) + (avail < end ? ", cut short in this file" : "");
    return true;
}

bool try_cramfs(const uint8_t* data, size_t size, uint64_t off, finding& f) {
    size_t rest = size - off;
    if (rest < CRAMFS_SUPER_SIZE || std::memcmp(data + off + 16, CRAMFS_SIGNATURE, 16) != 0) return false;
    cramfs_super su = cramfs_decode_super(data + off);
    if (su.size < CRAMFS_SUPER_SIZE || su.size > rest) return false;
    // The full read: the image CRC, every listing and every page must hold.
    std::vector<problem> probs;
    fs_summary s = read_cramfs(data + off, su.size, probs);
    if (!s.loaded || !probs.empty()) return false;
    f.offset = off;
    f.size = su.size;
    f.kind = "cramfs";
    f.summary = "cramfs, " + count_word(su.fsid.files, "file", "files") + ", " + human_size(su.size) +
                ((su.flags & 1) ? ", with image CRC" : "");
    return true;
}

bool try_squashfs(const uint8_t* data, size_t size, uint64_t off, finding& f) {
    size_t rest = size - off;
    if (rest < sqfs3::SUPER_SIZE) return false;
    const uint8_t* p = data + off;
    uint16_t major = get_le16(p + 28), minor = get_le16(p + 30);
    uint64_t used = 0;
    uint32_t inodes = get_le32(p + 4), block = 0;
    if (major == 4 && minor == 0 && get_le32(p) == sqfs4::MAGIC) {
        used = get_le64(p + 40);
        block = get_le32(p + 12);
    } else if (major == 3 && get_le32(p) == sqfs3::MAGIC) {
        used = get_le64(p + 63);
        block = get_le32(p + 51);
    } else {
        return false;
    }
    if (used < sqfs4::SUPER_SIZE || used > rest) return false;
    std::vector<problem> probs;
    fs_summary s = read_squashfs(p, size_t(used), probs);
    if (!s.loaded || !probs.empty()) return false;
    f.offset = off;
    f.size = used;
    f.kind = major == 4 ? "squashfs-4.0" : "squashfs-3.x";
    f.summary = "squashfs " + std::to_string(major) + "." + std::to_string(minor) + ", " +
                count_word(inodes, "inode", "inodes") + ", block size " + human_size(block) + ", " +
                human_size(used);
    return true;
}

// The first page of a minifs image: a live header page of chunk 0 whose object header is
// complete and names a known object type.
bool minifs_head_page(const uint8_t* p) {
    const uint8_t* tag = p + MINIFS_DATA_BYTES;
    uint32_t t0 = get_le32(tag), t1 = get_le32(tag + 4);
    if ((t0 & 0xFFFFF) != 0 || (t0 >> 22) != MINIFS_HEADER_BYTE_COUNT) return false;
    uint32_t id = t1 & 0x3FFFF;
    if (id == MINIFS_UNUSED_OBJECT_ID || id == 0) return false;
    if (tag[8] != 0xFF || tag[9] != 0xFF || tag[10] != 0xFF || tag[11] != 0xFF) return false;
    if (p[0] != MINIFS_FLAG_COMPLETE || p[1] == 0 || p[1] == 0xFF) return false;
    if (std::memchr(p + 1, 0, MINIFS_NAME_FIELD) == nullptr) return false;
    uint32_t type = get_le32(p + 68);
    return type >= 1 && type <= 5;
}

// A block of a minifs image: its first page is written (tag padding bytes 0xFF and an object
// id), or the block is erased (its first page all 0xFF). 0 for neither, 1 written, 2 erased.
int minifs_block_kind(const uint8_t* b) {
    const uint8_t* tag = b + MINIFS_DATA_BYTES;
    if (tag[10] == 0xFF && tag[11] == 0xFF && (get_le32(tag + 4) & 0x3FFFF) != MINIFS_UNUSED_OBJECT_ID)
        return 1;
    for (int i = 0; i < MINIFS_PAGE_BYTES; ++i)
        if (b[i] != 0xFF) return 0;
    return 2;
}

bool try_minifs(const uint8_t* data, size_t size, uint64_t off, finding& f) {
    // The image runs while blocks look like minifs; trailing erased blocks are the free end of
    // the flash, mounted with it but not counted as found.
    uint64_t n = 0, written = 0;
    for (int k; off + n + MINIFS_BLOCK_BYTES <= size && (k = minifs_block_kind(data + off + n)) != 0;) {
        n += MINIFS_BLOCK_BYTES;
        if (k == 1) written = n;
    }
    if (written == 0) return false;
    // Mounted over a private copy with a few erased blocks after it: an image cut to its written
    // blocks leaves the mount no room to work in.
    std::vector<uint8_t> copy(size_t(n + 4 * MINIFS_BLOCK_BYTES), 0xFF);
    std::memcpy(copy.data(), data + off, size_t(n));
    minifs_device* dev = nullptr;
    size_t objects = 0;
    guarded_result g = run_guarded([&] {
        dev = minifs_mount("", "/", copy.data(), copy.size(), nullptr);
        if (!dev || !dev->root) return;
        list_head* head = &dev->root->variant.dirVariant.children;
        for (list_head* l = head->next; l != head && objects < 1000000; l = l->next) ++objects;
    });
    bool ok = dev && g.ok && objects > 0;
    if (dev) run_guarded([&] { minifs_umount(dev); });
    if (!ok) return false;
    f.offset = off;
    f.size = written;
    f.kind = "minifs";
    f.summary = "minifs, " + count_word(objects, "entry", "entries") + " in its root, " +
                human_size(written) + " written of " + human_size(n);
    return true;
}

}  // namespace

std::vector<finding> scan_buffer(const uint8_t* data, size_t size) {
    std::vector<candidate> cands;
    if (size >= 4) {
        // The magic search: one 32-bit load per offset, compared against the five magics.
        const uint32_t t1 = table_v1.magic, t2 = table_v2.magic;
        for (size_t i = 0; i + 4 <= size; ++i) {
            uint32_t le = get_le32(data + i);
            if (le == CRAMFS_MAGIC)
                cands.push_back({i, 2});
            else if (le == sqfs4::MAGIC || le == sqfs3::MAGIC)
                cands.push_back({i, 3});
            else {
                uint32_t be = __builtin_bswap32(le);
                if (be == t1)
                    cands.push_back({i, 0});
                else if (be == t2)
                    cands.push_back({i, 1});
            }
            // minifs has no magic: a header page opens with its 0xFF flag and a name, and ends
            // with the tag's four 0xFF bytes; the full look is only taken where the first holds.
            if (data[i] == 0xFF && size - i >= size_t(MINIFS_PAGE_BYTES) && data[i + 1] != 0 &&
                data[i + 1] != 0xFF && minifs_head_page(data + i))
                cands.push_back({i, 4});
            // Bound the work a hostile input can cause: the magics repeated at every offset.
            if (cands.size() > 100000) break;
        }
    }
    std::vector<finding> found;
    auto inside = [&](uint64_t off) {
        for (const finding& f : found)
            if (off >= f.offset && off < f.offset + std::max<uint64_t>(f.size, 1)) return true;
        return false;
    };
    for (const candidate& c : cands) {
        if (c.kind > 1 || inside(c.offset)) continue;
        finding f;
        if (try_flash(data, size, c.offset, c.kind + 1, f) && !inside(f.offset)) found.push_back(f);
    }
    std::stable_sort(cands.begin(), cands.end(),
                     [](const candidate& a, const candidate& b) { return a.offset < b.offset; });
    for (const candidate& c : cands) {
        if (c.kind <= 1 || inside(c.offset)) continue;
        finding f;
        bool ok = c.kind == 2   ? try_cramfs(data, size, c.offset, f)
                  : c.kind == 3 ? try_squashfs(data, size, c.offset, f)
                                : try_minifs(data, size, c.offset, f);
        if (ok) found.push_back(f);
    }
    std::sort(found.begin(), found.end(),
              [](const finding& a, const finding& b) { return a.offset < b.offset; });
    return found;
}

std::string finding_file_name(const finding& f) {
    char b[64];
    std::snprintf(b, sizeof b, "0x%08llx.%s.bin", static_cast<unsigned long long>(f.offset), f.kind.c_str());
    return b;
}

}  // namespace romforge::inspect
