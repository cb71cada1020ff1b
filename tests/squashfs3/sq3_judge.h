// Test-only inspection of a 3.x image, written from the published layout and independent of the
// library's reader: walks the metadata blocks of the inode and directory tables, parses every
// inode in table order, walks every directory listing from the root (see walk_listings), and
// classifies every data and fragment block as zlib, LZMA or stored.
#pragma once

#include <lzma.h>
#include <zlib.h>

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace sq3fix {

inline uint32_t rd16(const std::vector<uint8_t>& b, size_t p) { return b.at(p) | (b.at(p + 1) << 8); }
inline uint32_t rd32(const std::vector<uint8_t>& b, size_t p) { return rd16(b, p) | (rd16(b, p + 2) << 16); }
inline uint64_t rd64(const std::vector<uint8_t>& b, size_t p) {
    return rd32(b, p) | (uint64_t(rd32(b, p + 4)) << 32);
}

inline std::string str_at(const std::vector<uint8_t>& b, size_t p, size_t n) {
    if (p > b.size() || n > b.size() - p) throw std::out_of_range("string outside the table");
    return std::string(b.begin() + p, b.begin() + p + n);
}

struct BlockInfo {
    char kind = '?';             // 'z' zlib, 'l' LZMA, 's' stored
    bool lzma_header_ok = true;  // bytes 9..12 of an LZMA header are zero
    bool marker_ok = true;       // check-data marker present where required
};

struct FileInfo {
    std::string note;
    uint64_t size = 0, start = 0;
    uint32_t fragment = 0xFFFFFFFF, offset = 0;
    std::vector<uint32_t> blocks;
    uint8_t uid_idx = 0, guid_idx = 0;
    uint32_t number = 0;
};

struct Inspect {
    std::string error;  // empty when the walk went through
    uint32_t magic = 0, block_size = 0, inodes = 0;
    uint16_t s_major = 0, s_minor = 0, block_log = 0;
    uint8_t flags = 0, no_uids = 0, no_guids = 0;
    uint64_t bytes_used = 0, inode_start = 0, dir_start = 0, frag_start = 0, lookup_start = 0, uid_start = 0,
             guid_start = 0;
    std::vector<BlockInfo> metadata, data;
    std::vector<FileInfo> files;         // regular file inodes in table order
    std::map<int, int> inode_types;      // type code -> count
    std::vector<uint8_t> guid_of_inode;  // guid index of every inode in table order
    std::vector<uint8_t> uid_of_inode;
    size_t listed = 0;         // directory entries reached from the root
    size_t index_entries = 0;  // long-directory index entries checked
};

inline std::vector<uint8_t> unpack(const std::vector<uint8_t>& src, size_t cap, char& kind, bool& hdr_ok) {
    std::vector<uint8_t> out(cap);
    hdr_ok = true;
    if (!src.empty() && src[0] == 0x5D) {
        kind = 'l';
        hdr_ok = src.size() >= 13 && src[9] == 0 && src[10] == 0 && src[11] == 0 && src[12] == 0;
        uint32_t n = rd32(src, 5);
        lzma_options_lzma o{};
        o.dict_size = rd32(src, 1) < 4096 ? 4096 : rd32(src, 1);
        o.lc = 3;
        o.pb = 2;
        o.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
        o.ext_size_low = n;
        o.ext_size_high = 0;
        lzma_filter f[2] = {{LZMA_FILTER_LZMA1EXT, &o}, {LZMA_VLI_UNKNOWN, nullptr}};
        size_t ip = 13, op = 0;
        if (n > cap ||
            lzma_raw_buffer_decode(f, nullptr, src.data(), &ip, src.size(), out.data(), &op, n) != LZMA_OK)
            return {};
        out.resize(op);
        return out;
    }
    kind = 'z';
    uLongf n = cap;
    if (uncompress(out.data(), &n, src.data(), src.size()) != Z_OK) return {};
    out.resize(n);
    return out;
}

// Decompresses the metadata blocks in [from, to) into one table.
// `starts` receives, for every block, its position relative to `from` (the block part of a
// reference) and where its bytes begin in the table.
inline bool meta_table(const std::vector<uint8_t>& img, uint64_t from, uint64_t to, bool check, Inspect& ins,
                       std::vector<uint8_t>& table, std::map<uint64_t, size_t>& starts) {
    uint64_t pos = from;
    while (pos < to) {
        starts[pos - from] = table.size();
        uint32_t w = rd16(img, pos);
        uint32_t len = w & 0x7FFF;
        BlockInfo bi;
        size_t data = pos + 2;
        if (check) {
            bi.marker_ok = img.at(pos + 2) == 0xFF;
            data++;
        }
        std::vector<uint8_t> stored(img.begin() + data, img.begin() + data + len);
        if (w & 0x8000) {
            bi.kind = 's';
            table.insert(table.end(), stored.begin(), stored.end());
        } else {
            std::vector<uint8_t> out = unpack(stored, 8192, bi.kind, bi.lzma_header_ok);
            if (out.empty()) return false;
            table.insert(table.end(), out.begin(), out.end());
        }
        ins.metadata.push_back(bi);
        pos = data + len;
    }
    return pos == to;
}

struct InodeAt {
    int type = 0;
    uint32_t number = 0;
    // Directories only.
    uint32_t listing_size = 0, offset = 0, start_block = 0, parent = 0;
    struct Index {
        uint32_t index, start_block;
        std::string name;
    };
    std::vector<Index> index;
};

// Table position of a reference (block relative to the table start << 16 | offset); npos when
// the block is not one of the table's.
inline size_t table_pos(const std::map<uint64_t, size_t>& starts, uint64_t block, uint32_t offset) {
    auto it = starts.find(block);
    return it == starts.end() ? std::string::npos : it->second + offset;
}

// The block (relative to the table start) whose bytes hold table position `pos`.
inline uint64_t block_of(const std::map<uint64_t, size_t>& starts, size_t pos) {
    uint64_t b = 0;
    for (const auto& [blk, start] : starts)
        if (start <= pos) b = blk;
    return b;
}

// Walks every listing from the root: 9-byte headers (u8 count - 1, le32 inode block, le32 base
// inode number) of 5-byte entries (le16 offset:13 | type:3, u8 name length - 1, le16 inode number
// delta) and their names. Every entry must lead to an inode of its basic type and number, names
// must ascend within a directory, a subdirectory's parent must be the listing's directory,
// every long-directory index entry must name the first entry of the header at its listing offset
// and that header's block, each listing must end exactly at its stated size, and every inode
// must be reached exactly once. Returns what is wrong, or "".
inline std::string walk_listings(size_t itab_size, const std::map<uint64_t, size_t>& istarts,
                                 const std::map<size_t, InodeAt>& at, const std::vector<uint8_t>& dtab,
                                 const std::map<uint64_t, size_t>& dstarts, uint64_t root_ref, Inspect& ins) {
    auto inode_at = [&](uint64_t block, uint32_t offset) -> const InodeAt* {
        size_t pos = table_pos(istarts, block, offset);
        auto it = pos < itab_size ? at.find(pos) : at.end();
        return it == at.end() ? nullptr : &it->second;
    };
    const InodeAt* root = inode_at(root_ref >> 16, uint32_t(root_ref & 0xFFFF));
    if (!root || (root->type != 1 && root->type != 8)) return "root reference is not a directory inode";
    std::vector<std::pair<const InodeAt*, std::string>> todo = {{root, ""}};
    size_t reached = 1;
    while (!todo.empty()) {
        auto [d, path] = todo.back();
        todo.pop_back();
        if (reached > at.size()) return "listings reach more inodes than the table holds";
        const std::string where = path.empty() ? "/" : path;
        if (d->listing_size < 3) return where + ": listing size below 3";
        size_t start = table_pos(dstarts, d->start_block, d->offset);
        if (start == std::string::npos) return where + ": listing starts outside the directory table";
        size_t end = start + d->listing_size - 3, q = start;
        std::map<size_t, std::pair<uint64_t, std::string>> headers;  // listing offset -> block, first name
        std::string last;
        const std::string overrun = where + ": listing overruns its size";
        while (q < end) {
            if (q + 9 > end) return overrun;
            uint32_t count = dtab.at(q) + 1u, block = rd32(dtab, q + 1), base = rd32(dtab, q + 5);
            size_t hdr = q;
            q += 9;
            for (uint32_t k = 0; k < count; k++) {
                if (q + 5 > end || q + 5 + dtab.at(q + 2) + 1u > end) return overrun;
                uint32_t w = rd16(dtab, q);
                uint32_t len = dtab.at(q + 2) + 1u;
                int32_t delta = int16_t(rd16(dtab, q + 3));
                std::string name = str_at(dtab, q + 5, len);
                q += 5 + len;
                if (k == 0) headers[hdr - start] = {block_of(dstarts, hdr), name};
                std::string p = path + "/" + name;
                if (!last.empty() && !(last < name)) return p + ": names out of order";
                last = name;
                const InodeAt* c = inode_at(block, w & 0x1FFF);
                if (!c) return p + ": no inode at the entry's reference";
                int basic = c->type == 8 ? 1 : c->type == 9 ? 2 : c->type;
                if (int(w >> 13) != basic) return p + ": entry type differs from the inode's";
                if (uint32_t(int64_t(base) + delta) != c->number) return p + ": inode number differs";
                reached++;
                if (basic == 1) {
                    if (c->parent != d->number) return p + ": parent is not the listing's directory";
                    todo.push_back({c, p});
                }
            }
        }
        for (const InodeAt::Index& x : d->index) {
            auto h = headers.find(x.index);
            if (h == headers.end()) return where + ": index entry not at a header";
            if (h->second.first != x.start_block || h->second.second != x.name)
                return where + ": index entry disagrees with its header";
            ins.index_entries++;
        }
    }
    if (reached != at.size())
        return "listings reach " + std::to_string(reached) + " of " + std::to_string(at.size()) + " inodes";
    ins.listed = reached - 1;
    return "";
}

inline Inspect inspect(const std::vector<uint8_t>& img) {
    Inspect ins;
    try {
        ins.magic = rd32(img, 0);
        ins.inodes = rd32(img, 4);
        ins.s_major = uint16_t(rd16(img, 28));
        ins.s_minor = uint16_t(rd16(img, 30));
        ins.block_log = uint16_t(rd16(img, 34));
        ins.flags = img[36];
        ins.no_uids = img[37];
        ins.no_guids = img[38];
        ins.block_size = rd32(img, 51);
        uint32_t fragments = rd32(img, 55);
        ins.bytes_used = rd64(img, 63);
        ins.uid_start = rd64(img, 71);
        ins.guid_start = rd64(img, 79);
        ins.inode_start = rd64(img, 87);
        ins.dir_start = rd64(img, 95);
        ins.frag_start = rd64(img, 103);
        ins.lookup_start = rd64(img, 111);
        bool check = ins.flags & 0x4;
        std::vector<uint8_t> itab, dtab, ftab;
        std::map<uint64_t, size_t> istarts, dstarts, fstarts;
        if (!meta_table(img, ins.inode_start, ins.dir_start, check, ins, itab, istarts))
            return ins.error = "inode table", ins;
        // The directory table runs up to the first fragment-table block (or the index).
        uint64_t dir_end = fragments ? rd64(img, ins.frag_start) : ins.frag_start;
        if (!meta_table(img, ins.dir_start, dir_end, check, ins, dtab, dstarts))
            return ins.error = "directory table", ins;
        if (!meta_table(img, dir_end, ins.frag_start, check, ins, ftab, fstarts))
            return ins.error = "fragment table", ins;
        // Inodes in table order.
        std::map<size_t, InodeAt> at;  // table position -> inode
        size_t p = 0;
        for (uint32_t i = 0; i < ins.inodes; i++) {
            int type = itab.at(p) & 0xF;
            InodeAt& me = at[p];
            me.type = type;
            me.number = rd32(itab, p + 8);
            ins.inode_types[type]++;
            ins.uid_of_inode.push_back(itab.at(p + 2));
            ins.guid_of_inode.push_back(itab.at(p + 3));
            uint32_t number = rd32(itab, p + 8);
            size_t q = p + 12;
            switch (type) {
                case 1: {
                    uint32_t w = rd32(itab, q + 4);
                    me.listing_size = w & 0x7FFFF;
                    me.offset = w >> 19;
                    me.start_block = rd32(itab, q + 8);
                    me.parent = rd32(itab, q + 12);
                    p = q + 16;
                    break;
                }
                case 8: {
                    uint64_t w = rd32(itab, q + 4) | (uint64_t(itab.at(q + 8)) << 32);
                    me.listing_size = uint32_t(w & 0x7FFFFFF);
                    me.offset = uint32_t(w >> 27);
                    me.start_block = rd32(itab, q + 9);
                    uint32_t count = rd16(itab, q + 13);
                    me.parent = rd32(itab, q + 15);
                    q += 19;
                    for (uint32_t k = 0; k < count; k++) {
                        uint32_t len = itab.at(q + 8) + 1u;
                        me.index.push_back({rd32(itab, q), rd32(itab, q + 4), str_at(itab, q + 9, len)});
                        q += 9 + len;
                    }
                    p = q;
                    break;
                }
                case 2:
                case 9: {
                    FileInfo f;
                    f.number = number;
                    f.uid_idx = itab[p + 2];
                    f.guid_idx = itab[p + 3];
                    if (type == 9) q += 4;
                    f.start = rd64(itab, q);
                    f.fragment = rd32(itab, q + 8);
                    f.offset = rd32(itab, q + 12);
                    f.size = type == 2 ? rd32(itab, q + 16) : rd64(itab, q + 16);
                    q += type == 2 ? 20 : 24;
                    uint64_t n = f.fragment != 0xFFFFFFFF ? f.size / ins.block_size
                                                          : (f.size + ins.block_size - 1) / ins.block_size;
                    for (uint64_t k = 0; k < n; k++) f.blocks.push_back(rd32(itab, q + 4 * k));
                    p = q + 4 * n;
                    ins.files.push_back(f);
                    break;
                }
                case 3:
                    p = q + 6 + rd16(itab, q + 4);
                    break;
                case 4:
                case 5:
                    p = q + 6;
                    break;
                case 6:
                case 7:
                    p = q + 4;
                    break;
                default:
                    return ins.error = "inode type " + std::to_string(type), ins;
            }
        }
        if (p != itab.size()) return ins.error = "inode table has trailing bytes", ins;
        std::string bad = walk_listings(itab.size(), istarts, at, dtab, dstarts, rd64(img, 43), ins);
        if (!bad.empty()) return ins.error = "directory listing: " + bad, ins;
        // Data blocks of every file, then the fragment blocks.
        auto classify = [&](uint64_t pos, uint32_t word) {
            BlockInfo bi;
            uint32_t len = word & ~(1u << 24);
            std::vector<uint8_t> stored(img.begin() + pos, img.begin() + pos + len);
            if (word & (1u << 24)) {
                bi.kind = 's';
            } else if (unpack(stored, ins.block_size, bi.kind, bi.lzma_header_ok).empty()) {
                bi.kind = '!';
            }
            ins.data.push_back(bi);
            return len;
        };
        for (const FileInfo& f : ins.files) {
            uint64_t pos = f.start;
            for (uint32_t w : f.blocks)
                if (w) pos += classify(pos, w);
        }
        for (uint32_t k = 0; k < fragments; k++) classify(rd64(ftab, 16 * k), rd32(ftab, 16 * k + 8));
    } catch (const std::out_of_range&) {
        ins.error = "read outside the image";
    }
    return ins;
}

}  // namespace sq3fix
