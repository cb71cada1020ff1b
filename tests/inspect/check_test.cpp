// check through the binary: the sound example passes; each kind of damage gives exit 1 with the
// damaged partition and the problem named; a file that is no flash image gives exit 2; the
// image is never written.
#include <cstring>
#include <functional>
#include <sstream>

#include "inspect/inspect_fixture.h"

namespace romforge::test {
namespace {

// Offset in the image of the first minifs page of DATA whose tag satisfies `pred`
// (chunk id, object id, page bytes).
size_t minifs_page(const std::vector<uint8_t>& img, const TableEntry& data,
                   const std::function<bool(uint32_t, const uint8_t*)>& pred) {
    for (size_t o = data.start; o + 512 <= size_t(data.start) + data.total; o += 512) {
        uint32_t chunk = le32_at(img, o + 500) & 0xFFFFF, obj = le32_at(img, o + 504) & 0x3FFFF;
        if (obj != 0x3FFFF && pred(chunk, &img[o])) return o;
    }
    throw std::runtime_error("page not found");
}

// Lines of `out` that report a problem of partition `part`.
std::vector<std::string> problems_of(const std::string& out, const std::string& part) {
    std::vector<std::string> r;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("problem: " + part + " ", 0) == 0 || line.rfind("problem: " + part + ":", 0) == 0)
            r.push_back(line);
    return r;
}

class Check : public ExampleImage {};

TEST_F(Check, SoundImagePasses) {
    RunResult r = run_on(*image, {"check", "img.bin"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("summary: 6 partitions, 0 damaged, 0 problems: sound"), std::string::npos) << r.out;
    for (const char* p : {"ROOT     CRAMFS", "APP      SQUASHFS", "DATA     MINIFS"})
        EXPECT_NE(r.out.find(p), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("DAMAGED"), std::string::npos) << r.out;
}

TEST_F(Check, NotAFlashImageIsStatusTwo) {
    RunResult r = run_on(pseudo_random(300000, 7), {"check", "img.bin"});
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("not a flash image"), std::string::npos) << r.err;
    r = run_romforge({"check", "missing.bin"}, "", d.path());
    EXPECT_EQ(r.status, 2) << r.err;
}

struct Damage {
    const char* name;
    const char* partition;  // partition named in the problem line
    const char* what;       // text in that line
    // Corrupts the image (the table and example are given for finding places).
    std::function<void(std::vector<uint8_t>&)> apply;
};

TEST_F(Check, EachDamageIsFoundAndNamed) {
    const TableEntry &kernel = part("KERNEL"), &root = part("ROOT"), &app = part("APP"), &data = part("DATA");
    uint32_t cram_size = le32_at(*image, root.start + 4);
    uint64_t inode_table = le32_at(*image, app.start + 64);
    size_t data_page = minifs_page(*image, data, [](uint32_t chunk, const uint8_t*) { return chunk == 1; });
    size_t sat_header = minifs_page(*image, data, [](uint32_t chunk, const uint8_t* p) {
        return chunk == 0 && std::memcmp(p + 1, "sat.db", 7) == 0;
    });
    const Damage cases[] = {
        {"table CRC", "TABLE", "partition table CRC mismatch", [](auto& b) { b[kTable + 0x200] ^= 0x5A; }},
        {"partition CRC", "KERNEL", "partition CRC mismatch", [&](auto& b) { b[kernel.start + 100] ^= 1; }},
        {"cramfs data", "ROOT", "cramfs:",
         [&](auto& b) {
             b[root.start + cram_size - 40] ^= 0xFF;
             fix_crcs(b);
         }},
        {"cramfs metadata", "ROOT", "cramfs:",
         [&](auto& b) {
             b[root.start + 70] ^= 0x10;
             fix_crcs(b);
         }},
        {"squashfs data", "APP", "squashfs",
         [&](auto& b) {
             b[app.start + 96 + 300] ^= 0xFF;
             fix_crcs(b);
         }},
        {"squashfs metadata", "APP", "squashfs",
         [&](auto& b) {
             b[app.start + inode_table + 10] ^= 0xFF;
             fix_crcs(b);
         }},
        {"minifs data", "DATA", "minifs:", [&](auto& b) { b[data_page + 5] ^= 0xFF; }},
        {"minifs metadata", "DATA", "/home/stb/sat.db", [&](auto& b) { b[sat_header + 65] ^= 0x40; }},
        {"truncated image", "DATA", "reaches past the end", [](auto& b) { truncate_to(b, 0x300000); }},
        {"table points past the end", "DATA", "reaches past the end",
         [&](auto& b) {
             for (unsigned i = 0; i < b[kTable + 4]; ++i)
                 if (std::string(reinterpret_cast<const char*>(&b[kTable + 5 + 28 * i])) == "DATA")
                     put_be32(b, kTable + 5 + 28 * i + 8, 0x800000);
             fix_table_crc(b);
         }},
    };
    for (const Damage& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> img = *image;
        c.apply(img);
        RunResult r = run_on(img, {"check", "img.bin"});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        std::vector<std::string> lines = problems_of(r.out, c.partition);
        bool named = false;
        for (const std::string& l : lines) named |= l.find(c.what) != std::string::npos;
        EXPECT_TRUE(named) << r.out;
        EXPECT_NE(r.out.find("NOT sound"), std::string::npos) << r.out;
        EXPECT_EQ(read_bytes(d / "img.bin"), img) << "check wrote to the image";
    }
}

// The interactive form checks the image that is open.
TEST_F(Check, WorksOnTheCurrentImage) {
    write_bytes(d / "img.bin", *image);
    RunResult r = run_romforge({}, "open img.bin\ncheck\nquit\n", d.path());
    EXPECT_NE(r.out.find("0 problems: sound"), std::string::npos) << r.out << r.err;
}

}  // namespace
}  // namespace romforge::test
