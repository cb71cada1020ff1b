// Test-only inspection of a 3.x image, written from the published layout and independent of the
// library's reader: walks the metadata blocks of the inode and directory tables, parses every
// inode in table order, and classifies every data and fragment block as zlib, LZMA or stored.
#pragma once

#include <lzma.h>
#include <zlib.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sq3fix {

// Takes a whole image in memory and gathers what it finds in one Inspect result. Control starts in
// inspect(), which reads the superblock, has meta_table() join each run of metadata blocks into
// one contiguous table, then steps through the inodes. The block words collected there are needed
// afterwards to find the data blocks, which unpack() decodes only to learn how they are
// compressed. The little-endian readers go through at(), so a read past the end throws, and
// inspect() turns that into an error text.
inline uint32_t rd16(const std::vector<uint8_t>& b, size_t p) { return b.at(p) | (b.at(p + 1) << 8); }
inline uint32_t rd32(const std::vector<uint8_t>& b, size_t p) { return rd16(b, p) | (rd16(b, p + 2) << 16); }
inline uint64_t rd64(const std::vector<uint8_t>& b, size_t p) {
    // Widening before the shift matters: shifting a 32-bit value by 32 would be undefined.
    return rd32(b, p) | (uint64_t(rd32(b, p + 4)) << 32);
}

struct BlockInfo {
    // A data block that fails to unpack ends up as '!'; a metadata block that fails stops the walk
    // and is not recorded.
    char kind = '?';             // 'z' zlib, 'l' LZMA, 's' stored
    bool lzma_header_ok = true;  // bytes 9..12 of an LZMA header are zero
    bool marker_ok = true;       // check-data marker present where required
};

struct FileInfo {
    std::string note;
    uint64_t size = 0, start = 0;
    // A fragment of 0xFFFFFFFF means the file has no tail in a fragment block.
    uint32_t fragment = 0xFFFFFFFF, offset = 0;
    // One size word per block: bit 24 marks a stored block, the lower bits give the on-disk
    // length, and 0 is a hole.
    std::vector<uint32_t> blocks;
    uint8_t uid_idx = 0, guid_idx = 0;
    uint32_t number = 0;
};

struct Inspect {
    // When set, the fields filled before the failure keep their values.
    std::string error;  // empty when the walk went through
    uint32_t magic = 0, block_size = 0, inodes = 0;
    uint16_t s_major = 0, s_minor = 0, block_log = 0;
    uint8_t flags = 0, no_uids = 0, no_guids = 0;
    uint64_t bytes_used = 0, inode_start = 0, dir_start = 0, frag_start = 0, lookup_start = 0, uid_start = 0,
             guid_start = 0;
    // Data holds the file blocks in inode order, then the fragment blocks; holes get no entry.
    std::vector<BlockInfo> metadata, data;
    std::vector<FileInfo> files;         // regular file inodes in table order
    std::map<int, int> inode_types;      // type code -> count
    std::vector<uint8_t> guid_of_inode;  // guid index of every inode in table order
    std::vector<uint8_t> uid_of_inode;
};

// Chooses the decoder by the first byte: 0x5D is the LZMA property byte (2 * 5 + 0) * 9 + 3, and a
// zlib header cannot start with it because its low four bits must be 8. An empty result means
// failure, so a block that decodes to nothing counts as failed too.
inline std::vector<uint8_t> unpack(const std::vector<uint8_t>& src, size_t cap, char& kind, bool& hdr_ok) {
    std::vector<uint8_t> out(cap);
    hdr_ok = true;
    if (!src.empty() && src[0] == 0x5D) {
        kind = 'l';
        // The header is 1 property byte, 4 of dictionary size and 8 of unpacked size. Nonzero
        // upper size bytes are only reported; decoding goes on with the low 32 bits.
        hdr_ok = src.size() >= 13 && src[9] == 0 && src[10] == 0 && src[11] == 0 && src[12] == 0;
        uint32_t n = rd32(src, 5);
        lzma_options_lzma o{};
        // 4096 is the smallest dictionary size liblzma defines.
        o.dict_size = rd32(src, 1) < 4096 ? 4096 : rd32(src, 1);
        o.lc = 3;
        o.pb = 2;
        // Lets streams with and without an end marker decode, though the size is given.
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
inline bool meta_table(const std::vector<uint8_t>& img, uint64_t from, uint64_t to, bool check, Inspect& ins,
                       std::vector<uint8_t>& table) {
    uint64_t pos = from;
    while (pos < to) {
        uint32_t w = rd16(img, pos);
        // The top bit marks a stored block: 0x8010 means 16 bytes, not compressed.
        uint32_t len = w & 0x7FFF;
        BlockInfo bi;
        // The length leaves out the marker byte. With checking on, a block at 200 of length 50 has
        // its data at 203 and the next block at 253.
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
    // Fails when the last block runs past the end; an empty range succeeds with an empty table.
    return pos == to;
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
        if (!meta_table(img, ins.inode_start, ins.dir_start, check, ins, itab))
            return ins.error = "inode table", ins;
        // The directory table runs up to the first fragment-table block (or the index).
        uint64_t dir_end = fragments ? rd64(img, ins.frag_start) : ins.frag_start;
        if (!meta_table(img, ins.dir_start, dir_end, check, ins, dtab))
            return ins.error = "directory table", ins;
        // Without fragments both bounds are equal, so this adds nothing.
        if (!meta_table(img, dir_end, ins.frag_start, check, ins, ftab))
            return ins.error = "fragment table", ins;
        // Inodes in table order.
        size_t p = 0;
        // Inodes carry no total length, so each case must leave p exactly at the next one; a wrong
        // step misreads all that follow.
        for (uint32_t i = 0; i < ins.inodes; i++) {
            int type = itab.at(p) & 0xF;
            ins.inode_types[type]++;
            ins.uid_of_inode.push_back(itab.at(p + 2));
            ins.guid_of_inode.push_back(itab.at(p + 3));
            uint32_t number = rd32(itab, p + 8);
            size_t q = p + 12;
            switch (type) {
                case 1:
                    p = q + 16;
                    break;
                case 8: {
                    uint32_t count = rd16(itab, q + 13);
                    q += 19;
                    // Index entries hold 8 fixed bytes, a length byte storing the name length
                    // minus one, and the name: "abc" takes 9 + 2 + 1 = 12 bytes.
                    for (uint32_t k = 0; k < count; k++) q += 9 + itab.at(q + 8) + 1;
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
                    // A tail in a fragment has no block word. With 131072-byte blocks, a
                    // 300000-byte file has 2 words if its tail is in a fragment, otherwise 3.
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
        // Catches an inode count that disagrees with the table's real length.
        if (p != itab.size()) return ins.error = "inode table has trailing bytes", ins;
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
            // Only the first block's position is recorded, so later ones come from adding up
            // on-disk lengths. Holes occupy no bytes and must not move the position.
            for (uint32_t w : f.blocks)
                if (w) pos += classify(pos, w);
        }
        // Each 16-byte entry starts with a 64-bit position, followed by a size word coded like a
        // file block's.
        for (uint32_t k = 0; k < fragments; k++) classify(rd64(ftab, 16 * k), rd32(ftab, 16 * k + 8));
    } catch (const std::out_of_range&) {
        ins.error = "read outside the image";
    }
    return ins;
}

}  // namespace sq3fix
