// Helpers of the end-to-end flash tests: decoding the partition table of a built image by hand
// (big-endian fields at their fixed offsets) and reading slices of files.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "flash/table.h"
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
inline void expect_damaged_kept(const std::string& dir, const std::vector<uint8_t>& img,
                                const std::string& part, const std::string& victim, const Damage& how) {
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
    RunResult r = run_romforge(
        {},
        "open bad.bin\nadd " + part + "/new.txt local.txt\nrm " + part + "/" + victim + "\nsave saved.bin\n",
        dir);
    EXPECT_LT(r.status, 128) << how.name;
    // The notice at open: ours, or the loader's own line naming the partition.
    EXPECT_TRUE(r.err.find("error: partition " + part + " is damaged (") != std::string::npos ||
                r.err.rfind(part + ": ", 0) == 0)
        << how.name << r.err;
    EXPECT_NE(r.err.find("error: partition " + part + " is damaged, " + part + "/new.txt not changed\n"),
              std::string::npos)
        << how.name << r.err;
    EXPECT_NE(
        r.err.find("error: partition " + part + " is damaged, " + part + "/" + victim + " not changed\n"),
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

// Gives partition `part` of a version 2 image whose table is at 0 the CRC of its bytes as they
// are now, as if the damage had been there when the image was made.
inline void restamp_crc(std::vector<uint8_t>& img, const std::string& part) {
    partition_table t{};
    ASSERT_EQ(flash_table_v2_read(&t, img.data(), 1024), 0);
    for (int i = 0; i < t.count; ++i)
        if (part == t.tables[i].name)
            t.tables[i].crc32 = crc_of(slice(img, t.tables[i].start_addr, t.tables[i].used_size));
    ASSERT_EQ(flash_table_v2_write(&t, img.data(), 1024), 0);
}

// Damage to the stored data of one file (`damaged`) of partition `part`, whose filesystem reads
// contents when they are asked for. The rule is the same for every format: with the partition's
// CRC left as it was, the partition is named damaged at open; with a CRC that matches the damage,
// reading the file finds it. Either way reading that file fails naming it, `readable` still reads
// (as `readable_text`, for salvage), edits are refused from then on, and the save keeps the
// partition's bytes and stored CRC exactly as loaded.
inline void expect_data_damage_refuses_edits(const std::string& dir, const std::vector<uint8_t>& img,
                                             const std::string& part, const std::string& damaged,
                                             const std::string& readable, const std::string& readable_text,
                                             size_t offset) {
    TableEntry e;
    for (const TableEntry& t : decode_table(img, 0, true))
        if (t.name == part) e = t;
    ASSERT_EQ(e.name, part);
    ASSERT_LT(offset + 4, e.used);
    for (bool stale_crc : {true, false}) {
        std::vector<uint8_t> bad = img;
        for (size_t i = 0; i < 4; ++i) bad[e.start + offset + i] ^= 0x5A;
        if (!stale_crc) restamp_crc(bad, part);
        write_bytes(dir + "/bad.bin", bad);
        write_text(dir + "/local.txt", "new content\n");
        RunResult r = run_romforge({},
                                   "open bad.bin\ncat " + part + "/" + damaged + "\ncat " + part + "/" +
                                       readable + "\nadd " + part + "/new.txt local.txt\nsave saved.bin\n",
                                   dir);
        EXPECT_EQ(r.err.find("warning: partition " + part + ": stored CRC") != std::string::npos, stale_crc)
            << r.err;
        EXPECT_NE(r.err.find(damaged + ": damaged data"), std::string::npos) << r.err;
        EXPECT_NE(r.out.find(readable_text), std::string::npos) << r.out;
        EXPECT_NE(r.err.find("error: partition " + part + " is damaged, " + part + "/new.txt not changed"),
                  std::string::npos)
            << r.err;
        std::vector<uint8_t> saved = read_bytes(dir + "/saved.bin");
        ASSERT_GE(saved.size(), size_t(e.start) + e.total);
        EXPECT_TRUE(slice(saved, e.start, e.total) == slice(bad, e.start, e.total)) << stale_crc;
        uint32_t stored = 0;
        for (const TableEntry& t : decode_table(bad, 0, true))
            if (t.name == part) stored = t.crc;
        for (const TableEntry& t : decode_table(saved, 0, true)) {
            if (t.name == part) {
                EXPECT_EQ(t.crc, stored) << stale_crc;
            }
        }
        r = run_romforge({"-i", "saved.bin", "cat", part + "/" + damaged}, "", dir);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.err.find("damaged data"), std::string::npos) << r.err;
    }
}

inline std::string edit_commands(const std::string& part) {
    const std::string P = part + "/";
    return "open img.bin\nmkdir " + P + "newdir\nsymlink /etc/passwd " + P + "newdir/l1\nln -s newdir/pw " +
           P + "l2\nadd " + P + "newdir/run.sh run.sh\nchmod 700 " + P + "etc/passwd\nchown 100:10 " + P +
           "etc/passwd\nmv " + P + "etc/passwd " + P + "newdir/pw\nmkdir " + P + "d2\nmkdir " + P +
           "d2/d3\nadd " + P + "d2/d3/f run.sh\nmv " + P + "d2 " + P + "newdir\nrm " + P +
           "etc\nsave out.bin\ndumppar " + part + " part.img\n";
}

// 7zz's listing of an image: path -> mode text ("-rwx------").
inline std::map<std::string, std::string> seven_zip_modes(const std::string& image) {
    std::map<std::string, std::string> out;
    RunResult l = run({"7zz", "l", "-slt", image});
    EXPECT_EQ(l.status, 0) << l.out << l.err;
    std::string path;
    size_t at = 0;
    while (at < l.out.size()) {
        size_t end = l.out.find('\n', at);
        if (end == std::string::npos) end = l.out.size();
        std::string line = l.out.substr(at, end - at);
        if (line.rfind("Path = ", 0) == 0) path = line.substr(7);
        if (line.rfind("Mode = ", 0) == 0) out[path] = line.substr(7);
        at = end + 1;
    }
    return out;
}

// What 7zz must list after edit_commands: modes of the edited entries, and no etc.
inline void expect_edits_by_seven_zip(const std::string& dir) {
    ASSERT_TRUE(have_program("7zz")) << "7zz (7zip) is needed for this test";
    auto modes = seven_zip_modes(dir + "/part.img");
    std::map<std::string, std::string> want{{"newdir", "drwxr-xr-x"},       {"newdir/l1", "lrwxrwxrwx"},
                                            {"l2", "lrwxrwxrwx"},           {"newdir/run.sh", "-rwxr-xr-x"},
                                            {"newdir/pw", "-rwx------"},    {"newdir/d2", "drwxr-xr-x"},
                                            {"newdir/d2/d3", "drwxr-xr-x"}, {"newdir/d2/d3/f", "-rwxr-xr-x"}};
    for (const auto& [path, mode] : want) EXPECT_EQ(modes[path], mode) << path;
    for (const auto& [path, mode] : modes) EXPECT_NE(path.rfind("etc", 0), 0u) << path;
    RunResult x = run({"7zz", "x", "-y", "-snld", "-o" + dir + "/x", dir + "/part.img"});
    ASSERT_EQ(x.status, 0) << x.out << x.err;
    EXPECT_EQ(read_text(dir + "/x/newdir/pw"), "root:x:0:0:root:/root:/bin/sh\n");
    EXPECT_EQ(read_text(dir + "/x/newdir/d2/d3/f"), "#!/bin/sh\necho run\n");
}

}  // namespace romforge::test
