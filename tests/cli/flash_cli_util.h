// Helpers of the end-to-end flash tests: decoding the partition table of a built image by hand
// (big-endian fields at their fixed offsets) and reading slices of files.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/test_util.h"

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

// The ways a filesystem partition is damaged in the tests: bytes changed at an offset of its
// content (data or metadata), or the content's tail erased (a cut image).
struct Damage {
    const char* name;
    size_t offset;  // into the partition's used bytes; for `cut`, where the erased tail starts
    bool cut;
};

// Writes `bad` (an image whose table is at 0) with partition `part` damaged as `how` says, opens
// it, tries to add, remove and save through the shell, and checks what the rule for damaged
// filesystems promises: open names the partition in one line, the edits are refused with a
// message, and the saved partition holds exactly the bytes that were loaded.
inline void expect_damaged_kept(const std::string& dir, const std::vector<uint8_t>& img, const std::string& part,
                                const std::string& victim, const Damage& how) {
    std::vector<uint8_t> bad = img;
    TableEntry e;
    for (const TableEntry& t : decode_table(img, 0, true))
        if (t.name == part) e = t;
    ASSERT_EQ(e.name, part);
    ASSERT_LT(how.offset, e.used) << how.name;
    if (how.cut)
        std::fill(bad.begin() + long(e.start + how.offset), bad.begin() + long(e.start + e.used), 0xFF);
    else
        for (size_t i = 0; i < 4 && how.offset + i < e.used; ++i) bad[e.start + how.offset + i] ^= 0x5A;
    write_bytes(dir + "/bad.bin", bad);
    write_text(dir + "/local.txt", "new content\n");
    RunResult r = run_romforge({}, "open bad.bin\nadd " + part + "/new.txt local.txt\nrm " + part + "/" + victim +
                                       "\nsave saved.bin\n", dir);
    EXPECT_LT(r.status, 128) << how.name;
    // The notice at open: ours, or the loader's own line naming the partition.
    EXPECT_TRUE(r.err.find("error: partition " + part + " is damaged (") != std::string::npos ||
                r.err.rfind(part + ": ", 0) == 0)
        << how.name << r.err;
    EXPECT_NE(r.err.find("error: partition " + part + " is damaged, " + part + "/new.txt not changed\n"),
              std::string::npos)
        << how.name << r.err;
    EXPECT_NE(r.err.find("error: partition " + part + " is damaged, " + part + "/" + victim + " not changed\n"),
              std::string::npos)
        << how.name << r.err;
    std::vector<uint8_t> saved = read_bytes(dir + "/saved.bin");
    ASSERT_GE(saved.size(), size_t(e.start) + e.total) << how.name;
    EXPECT_TRUE(slice(saved, e.start, e.total) == slice(bad, e.start, e.total)) << how.name;
    for (const TableEntry& t : decode_table(saved, 0, true))
        if (t.name == part) {
            EXPECT_EQ(t.used, e.used) << how.name;
            EXPECT_EQ(t.crc, e.crc) << how.name;
        }
}

}  // namespace romforge::test
