// scan: a blob of random bytes with a flash image, a cramfs, a squashfs 4.0, a squashfs 3.x and
// a minifs image embedded at odd offsets gives exactly those, at their offsets and sizes, and
// --extract writes each as its own file with our names; 64 MiB of random bytes gives nothing.
#include <algorithm>
#include <filesystem>

#include "inspect/inspect.h"
#include "inspect/inspect_fixture.h"
#include "squashfs3/sq3_gen.h"

namespace romforge::test {
namespace {

namespace fs = std::filesystem;

struct Embedded {
    std::string kind;
    size_t offset;
    std::vector<uint8_t> bytes;
};

class Scan : public ExampleImage {
   protected:
    // Random filler of `n` bytes between the images (odd lengths keep every image unaligned).
    static void filler(std::vector<uint8_t>& blob, size_t n, uint32_t seed) {
        std::vector<uint8_t> r = pseudo_random(n, seed);
        blob.insert(blob.end(), r.begin(), r.end());
    }
    std::vector<Embedded> parts() {
        std::vector<uint8_t> sq3 =
            sq3gen::make_image(sq3gen::dir("", {sq3gen::file("motd", std::string(3000, 'x')),
                                                sq3gen::dir("etc", {sq3gen::file("hostname", "stb\n")})}),
                               sq3gen::Options{})
                .bytes;
        return {
            {"flash-v2", 0, *image},
            {"cramfs", 0, read_bytes(*ex / "gen/rootfs.cramfs")},
            {"squashfs-4.0", 0, read_bytes(*ex / "gen/appfs.squashfs")},
            {"squashfs-3.x", 0, sq3},
            {"minifs", 0, read_bytes(*ex / "gen/data.minifs")},
        };
    }
    std::vector<uint8_t> blob(std::vector<Embedded>& items) {
        std::vector<uint8_t> b;
        uint32_t seed = 11;
        for (Embedded& e : items) {
            filler(b, 4097 + 2 * seed, seed);
            ++seed;
            e.offset = b.size();
            b.insert(b.end(), e.bytes.begin(), e.bytes.end());
        }
        filler(b, 3001, 99);
        return b;
    }
};

TEST_F(Scan, FindsEveryEmbeddedImageAndNothingElse) {
    std::vector<Embedded> items = parts();
    std::vector<uint8_t> b = blob(items);
    std::vector<inspect::finding> found = inspect::scan_buffer(b.data(), b.size());
    ASSERT_EQ(found.size(), items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        SCOPED_TRACE(items[i].kind);
        EXPECT_EQ(found[i].kind, items[i].kind);
        EXPECT_EQ(found[i].offset, items[i].offset);
        // Squashfs images are padded after bytes_used; the finding is what the superblock covers.
        if (items[i].kind.rfind("squashfs", 0) == 0)
            EXPECT_LE(found[i].size, items[i].bytes.size());
        else
            EXPECT_EQ(found[i].size, items[i].bytes.size());
        EXPECT_FALSE(found[i].summary.empty());
    }
}

TEST_F(Scan, ExtractWritesEachFindingUnderOurNames) {
    std::vector<Embedded> items = parts();
    std::vector<uint8_t> b = blob(items);
    write_bytes(d / "dump.bin", b);
    RunResult r = run_romforge({"scan", "dump.bin", "--extract", "out"}, "", d.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("5 found in dump.bin"), std::string::npos) << r.out;
    // One carved file per top-level finding (what they hold goes into directories beside them).
    size_t files = 0;
    for (auto& e : fs::directory_iterator(d / "out")) files += e.is_regular_file();
    EXPECT_EQ(files, items.size());
    for (const Embedded& e : items) {
        char name[64];
        std::snprintf(name, sizeof name, "0x%08zx.%s.bin", e.offset, e.kind.c_str());
        SCOPED_TRACE(name);
        ASSERT_TRUE(exists(d / ("out/" + std::string(name)))) << r.out;
        std::vector<uint8_t> got = read_bytes(d / ("out/" + std::string(name)));
        ASSERT_LE(got.size(), e.bytes.size());
        EXPECT_TRUE(std::equal(got.begin(), got.end(), e.bytes.begin()));
    }
    // The extracted flash image is an image again.
    char name[64];
    std::snprintf(name, sizeof name, "out/0x%08zx.flash-v2.bin", items[0].offset);
    EXPECT_EQ(run_romforge({"check", name}, "", d.path()).status, 0);
    // What they hold is unpacked: each filesystem's tree, and the flash image's partitions, whose
    // filesystems are unpacked in turn (the squashfs file appears both ways).
    size_t channels = 0;
    for (const auto& e : fs::recursive_directory_iterator(d / "out"))
        if (e.path().filename() == "channels.txt") {
            ++channels;
            EXPECT_EQ(read_text(e.path()).substr(0, 12), "channel 0 tu") << e.path();
        }
    EXPECT_EQ(channels, 2u);
    for (size_t i = 1; i < items.size(); ++i) {
        char dir[64];
        std::snprintf(dir, sizeof dir, "out/0x%08zx.%s", items[i].offset, items[i].kind.c_str());
        size_t n = 0;
        for (const auto& e : fs::recursive_directory_iterator(d / dir)) n += e.is_regular_file();
        EXPECT_GT(n, 0u) << dir;
    }
    // An existing file is never replaced.
    r = run_romforge({"scan", "dump.bin", "--extract", "out"}, "", d.path());
    EXPECT_NE(r.status, 0);
}

TEST_F(Scan, RandomDataGivesNoFinding) {
    std::vector<uint8_t> b = pseudo_random(64u << 20, 12345);
    EXPECT_TRUE(inspect::scan_buffer(b.data(), b.size()).empty());
}

// A damaged image is not reported as found: the readers judge each candidate. (Its pages, each
// a zlib stream of its own, may still be.)
TEST_F(Scan, DamagedCandidatesAreNotReported) {
    std::vector<uint8_t> cram = read_bytes(*ex / "gen/rootfs.cramfs");
    cram[100] ^= 0xFF;  // inside the listing; the image CRC no longer holds
    std::vector<uint8_t> b = pseudo_random(10001, 5);
    b.insert(b.end(), cram.begin(), cram.end());
    for (const inspect::finding& f : inspect::scan_buffer(b.data(), b.size())) EXPECT_NE(f.kind, "cramfs");
}

}  // namespace
}  // namespace romforge::test
