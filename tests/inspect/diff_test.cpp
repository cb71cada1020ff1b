// diff through the binary: an image and its copy with one file changed in ROOT, one removed in
// APP and one partition resized give exactly those differences, in both forms; an image that
// differs only in its squashfs creation time reports exactly that; same images give 0, a file
// that is no image gives 2.
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "inspect/inspect_fixture.h"

namespace romforge::test {
namespace {

using nlohmann::json;

// Splits on newlines without keeping them. A final newline adds no empty element, so the tests can
// compare the whole output with a plain list, and an extra, missing or reordered line fails.
std::vector<std::string> lines_of(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// The image is shared by the whole suite, so each test changes a copy of it; the directory d is
// new for each test.
class Diff : public ExampleImage {
   protected:
    // The edited copy: /etc/version replaced in ROOT and /etc/player.conf removed from APP by a
    // shell session (with the APP creation time kept), then ROOT shrunk in the table.
    std::vector<uint8_t> edited() {
        write_bytes(d / "b.bin", *image);
        write_text(d / "version.txt", "romforge 2\n");
        std::string mtime = std::to_string(le32_at(*image, part("APP").start + 8));
        // The shell session inherits this variable, so the squashfs it rebuilds for APP carries
        // the old creation time, read from byte 8 of the superblock. With another time the diff
        // would report an mkfs_time change as well.
        setenv("SOURCE_DATE_EPOCH", mtime.c_str(), 1);
        RunResult r = run_romforge({},
                                   "open b.bin\nrm ROOT/etc/version\nadd ROOT/etc/version version.txt\n"
                                   "rm APP/etc/player.conf\nsave b.bin\nquit\n",
                                   d.path());
        // Unset at once, so that later runs started from this process don't inherit the fixed
        // time.
        unsetenv("SOURCE_DATE_EPOCH");
        // EXPECT, not ASSERT: a fatal assertion can't be used in a function that returns a value.
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        std::vector<uint8_t> b = read_bytes(d / "b.bin");
        // An entry begins with its NUL-terminated name and holds the big-endian total size at byte
        // 8. Only that field changes, from 0x100000 to 0xF0000; the start addresses stay, so no
        // other partition differs in the table.
        for (unsigned i = 0; i < b.at(kTable + 4); ++i)
            if (std::string(reinterpret_cast<const char*>(&b[kTable + 5 + 28 * i])) == "ROOT")
                put_be32(b, kTable + 5 + 28 * i + 8, 0xF0000);
        // The partition contents are untouched here, so only the table CRC has to be renewed.
        fix_table_crc(b);
        return b;
    }
};

TEST_F(Diff, SameImagesAreStatusZero) {
    write_bytes(d / "a.bin", *image);
    RunResult r = run_on(*image, {"diff", "a.bin", "img.bin"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "the images are the same\n");
}

TEST_F(Diff, EditedCopyGivesExactlyItsDifferences) {
    write_bytes(d / "a.bin", *image);
    std::vector<uint8_t> b = edited();
    // The resized table exists only in memory until run_on writes it over the b.bin that the
    // session saved.
    RunResult r = run_on(b, {"diff", "a.bin", "b.bin"}, "b.bin");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // The new version file, "romforge 2" and a newline, is 11 bytes. Removing and adding the same
    // path counts as one content change.
    EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{
                                   "table: ROOT resized total_size 0x100000 -> 0xf0000",
                                   "ROOT /etc/version: content size 27 -> 11",
                                   "APP /etc/player.conf: removed",
                                   "3 differences",
                               }))
        << r.out;

    r = run_romforge({"diff", "a.bin", "b.bin", "--json"}, "", d.path());
    EXPECT_EQ(r.status, 1) << r.err;
    json doc = json::parse(r.out);
    EXPECT_EQ(doc.at("same"), false);
    std::set<std::string> got;
    // Each difference becomes one string. The table entry has an empty path, hence the two spaces
    // after ROOT below, and a null field becomes "-".
    for (const json& x : doc.at("differences"))
        got.insert(x.at("scope").get<std::string>() + " " + x.at("partition").get<std::string>() + " " +
                   x.at("path").get<std::string>() + " " + x.at("what").get<std::string>() + " " +
                   (x.at("field").is_null() ? "-" : x.at("field").get<std::string>()));
    EXPECT_EQ(got,
              (std::set<std::string>{"table ROOT  resized total_size", "file ROOT /etc/version content size",
                                     "file APP /etc/player.conf removed -"}));
}

TEST_F(Diff, OnlyTheSquashfsCreationTimeDiffers) {
    std::vector<uint8_t> b = *image;
    size_t at = part("APP").start + 8;
    uint32_t t = le32_at(*image, at) + 3600;  // stored little-endian
    for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(t >> (8 * i));
    // The superblock lies under APP's partition CRC, so that CRC and the table's change too, yet
    // the diff is expected to list only the time.
    fix_crcs(b);
    write_bytes(d / "a.bin", *image);
    RunResult r = run_on(b, {"diff", "a.bin", "b.bin"}, "b.bin");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(lines_of(r.out),
              (std::vector<std::string>{"APP: filesystem mkfs_time " + std::to_string(le32_at(*image, at)) +
                                            " -> " + std::to_string(t),
                                        "1 difference"}))
        << r.out;
}

TEST_F(Diff, RawPartitionsGiveByteRanges) {
    std::vector<uint8_t> b = *image;
    size_t k = part("KERNEL").start;
    // The neighbouring bytes 0x10 and 0x11 join into one range of 2, while 0x400 stands alone.
    // Offsets count from the partition start, not from the image start.
    b[k + 0x10] ^= 1;
    b[k + 0x11] ^= 1;
    b[k + 0x400] ^= 1;
    fix_crcs(b);
    write_bytes(d / "a.bin", *image);
    RunResult r = run_on(b, {"diff", "a.bin", "b.bin"}, "b.bin");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("KERNEL: changed 2 changed byte ranges: 0x10 (2 bytes), 0x400 (1 bytes)"),
              std::string::npos)
        << r.out;
}

TEST_F(Diff, NotAnImageIsStatusTwo) {
    // At 4096 bytes the file ends well before 0x20000, where the example's table sits.
    write_bytes(d / "junk.bin", pseudo_random(4096, 3));
    RunResult r = run_on(*image, {"diff", "img.bin", "junk.bin"});
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("not a flash image"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace romforge::test
