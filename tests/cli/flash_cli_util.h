// Helpers of the end-to-end flash tests: decoding the partition table of a built image by hand
// (big-endian fields at their fixed offsets) and reading slices of files.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace romforge::test {

inline uint32_t be32_at(const std::vector<uint8_t>& b, size_t off) {
    return (uint32_t(b.at(off)) << 24) | (uint32_t(b.at(off + 1)) << 16) | (uint32_t(b.at(off + 2)) << 8) |
           uint32_t(b.at(off + 3));
}
inline uint32_t le32_at(const std::vector<uint8_t>& b, size_t off) {
    return uint32_t(b.at(off)) | (uint32_t(b.at(off + 1)) << 8) | (uint32_t(b.at(off + 2)) << 16) |
           (uint32_t(b.at(off + 3)) << 24);
}

inline uint32_t crc_of(const std::vector<uint8_t>& b) { return uint32_t(crc32(0, b.data(), uInt(b.size()))); }

inline std::vector<uint8_t> slice(const std::vector<uint8_t>& b, size_t off, size_t len) {
    return std::vector<uint8_t>(b.begin() + long(off), b.begin() + long(off + len));
}

// One entry of a table as stored.
struct TableEntry {
    std::string name;
    uint32_t total = 0, used = 0, reserved = 0, start = 0, crc = 0;
    uint16_t version = 0;
    int type = 0;
};

// Decodes the table found at `at` in an image: version 2 when `v2`, else version 1.
inline std::vector<TableEntry> decode_table(const std::vector<uint8_t>& img, size_t at, bool v2) {
    std::vector<TableEntry> out;
    unsigned count = img.at(at + 4);
    size_t esize = v2 ? 28 : 24, vers = v2 ? 677 : 293, crcs = v2 ? 817 : 413;
    for (unsigned i = 0; i < count; ++i) {
        size_t e = at + 5 + esize * i;
        TableEntry t;
        t.name = std::string(reinterpret_cast<const char*>(&img.at(e)));
        t.total = be32_at(img, e + 8);
        t.used = be32_at(img, e + 12);
        if (v2) t.reserved = be32_at(img, e + 16);
        t.start = be32_at(img, e + (v2 ? 20 : 16));
        t.type = img.at(e + (v2 ? 24 : 20));
        t.crc = be32_at(img, at + crcs + 4 * i);
        t.version = uint16_t((img.at(at + vers + 2 * i) << 8) | img.at(at + vers + 2 * i + 1));
        out.push_back(t);
    }
    return out;
}

}  // namespace romforge::test
