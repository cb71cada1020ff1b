// Entry names a hostile image may hold: ".", "..", "/", empty, with a "/" inside, or twice in one
// directory. Each is an error of the image: check calls the partition DAMAGED and names the
// entry, dump and export fail with a message and never write it to the host or to an archive,
// and no walk follows it round the tree. The images are made by our builders and then patched.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace romforge::test {
namespace {

// A flash of 4 MiB: TABLE at 0, the filesystem partition P (no partition CRC, so the patched
// names are the one problem) from 0x10000 to the end.
std::vector<uint8_t> make_flash(const TempDir& d, const std::string& content, const char* type) {
    write_text(d / "flash.conf", std::string("table_version 2\nflash_size 0x400000\ncrc32 true\n"
                                             "TABLE NULL false RAW ro 0 0 0 0x10000 0\n"
                                             "P ") +
                                     content + " false " + type + " rw 0 1 0x10000 0x3F0000 0\n");
    RunResult r = run_romforge({"mkflash", "flash.conf", "img.bin"}, "", d.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return read_bytes(d / "img.bin");
}

// Replaces every occurrence of `from` (in the partition area) by `to`, NUL-padded to its length;
// the count of places patched.
size_t patch_name(std::vector<uint8_t>& img, const std::string& from, const std::string& to) {
    std::string padded = to;
    padded.resize(from.size(), '\0');
    size_t n = 0;
    for (auto it = img.begin() + 0x10000;
         (it = std::search(it, img.end(), from.begin(), from.end())) != img.end();
         it += long(from.size()), ++n)
        std::copy(padded.begin(), padded.end(), it);
    return n;
}

std::vector<std::string> tar_members(const std::string& dir, const std::string& archive) {
    RunResult r = run({"tar", "tf", archive}, "", dir);
    std::vector<std::string> out;
    size_t at = 0;
    while (at < r.out.size()) {
        size_t nl = r.out.find('\n', at);
        if (nl == std::string::npos) nl = r.out.size();
        out.push_back(r.out.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

struct Case {
    std::string type;      // partition type
    std::string file;      // the host file the builder stores
    std::string original;  // bytes of the built image that hold its name
    std::string patched;   // what the image says instead (NUL-padded to the same length)
    std::string named;     // what check's report must name
};

class HostileNames : public ::testing::TestWithParam<Case> {};

TEST_P(HostileNames, AreDamageNeverWrittenAndNeverWalked) {
    const Case& c = GetParam();
    TempDir d;
    make_dirs(d / "tree/etc/sub");
    write_text(d / "tree/etc/keep", "kept\n");
    write_text(d / "tree/etc/sub/deep", "deep\n");
    write_text(d / ("tree/etc/" + c.file), "patched\n");
    std::string builder = c.type == "CRAMFS" ? "mkcramfs" : c.type == "MINIFS" ? "mkminifs" : "mksqfs";
    ASSERT_EQ(run_romforge({builder, "tree", "p.img"}, "", d.path()).status, 0);
    std::vector<uint8_t> img = make_flash(d, "p.img", c.type.c_str());
    size_t patched = patch_name(img, c.original, c.patched);
    // minifs keeps a copy of a header in each page it was written to; the others hold it once.
    if (c.type == "MINIFS")
        ASSERT_GE(patched, 1u);
    else
        ASSERT_EQ(patched, 1u);
    if (c.type == "CRAMFS") {
        // The cramfs image carries a CRC of itself: made right again, so the name is what is wrong.
        uint32_t size = uint32_t(img[0x10004]) | uint32_t(img[0x10005]) << 8 | uint32_t(img[0x10006]) << 16 |
                        uint32_t(img[0x10007]) << 24;
        fix_crc(img, 0x10000 + 32, 0x10000, 0x10000 + size);
    }
    write_bytes(d / "bad.bin", img);

    RunResult r = run_romforge({"check", "bad.bin"}, "", d.path());
    EXPECT_NE(r.out.find("DAMAGED"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find(c.named), std::string::npos) << r.out << r.err;

    r = run_romforge({"-i", "bad.bin", "dump", "out"}, "", d.path());
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("error: partition P is damaged ("), std::string::npos) << r.err;
    EXPECT_TRUE(exists(d / "out/P/etc/keep"));
    EXPECT_EQ(read_text(d / "out/P/etc/sub/deep"), "deep\n");
    EXPECT_FALSE(exists(d / "zz"));
    EXPECT_FALSE(exists(d / "out/zz"));

    r = run_romforge({"-i", "bad.bin", "export", "P", "p.tar"}, "", d.path());
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("export: P is damaged ("), std::string::npos) << r.err;
    std::vector<std::string> members = tar_members(d.path(), "p.tar");
    EXPECT_NE(std::find(members.begin(), members.end(), "etc/keep"), members.end());
    for (const std::string& m : members) {
        EXPECT_EQ(m.find(".."), std::string::npos) << m;
        EXPECT_EQ(m.find("//"), std::string::npos) << m;
        EXPECT_NE(m, "etc/zz");
    }
    // The listings and the inspection walk stop at the tree's end too; a listing of a damaged
    // partition is salvage, said and not a success.
    r = run_romforge({"-i", "bad.bin", "ls", "-l", "P"}, "", d.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("partition P is damaged"), std::string::npos) << r.err;
    EXPECT_LT(run_romforge({"inspect", "bad.bin", "--files"}, "", d.path()).status, 128);
    EXPECT_LT(run_romforge({"diff", "bad.bin", "img.bin"}, "", d.path()).status, 128);
}

// A squashfs name is found by its size field (one less than its length, two bytes) before it.
// Its entry's type (2: a file) comes before that.
std::string sq(const std::string& name) {
    return std::string("\x02\0", 2) + char(name.size() - 1) + '\0' + name;
}

const Case kCases[] = {
    {"CRAMFS", "zzzzzzzz", "zzzzzzzz", "..", "entry \"..\" in /etc"},
    {"CRAMFS", "zzzzzzzz", "zzzzzzzz", ".", "entry \".\" in /etc"},
    {"CRAMFS", "zzzzzzzz", "zzzzzzzz", "/", "entry \"/\" in /etc"},
    {"CRAMFS", "zzzzzzzz", "zzzzzzzz", "a/b", "entry \"a/b\" in /etc"},
    {"CRAMFS", "zzzzzzzz", "zzzzzzzz", "../../zz", "entry \"../../zz\" in /etc"},
    {"CRAMFS", "zzzz", "zzzz", "keep", "entry \"keep\" in /etc appears twice"},
    {"CRAMFS", "zzzzzzzz", "zzzzzzzz", "", "entry without a name in /etc"},
    {"SQUASHFS", "Q", sq("Q"), sq("/"), "entry \"/\" in /etc"},
    {"SQUASHFS", "QQ", sq("QQ"), sq(".."), "entry \"..\" in /etc"},
    {"SQUASHFS", "zzzzzzzz", "zzzzzzzz", "../../zz", "entry \"../../zz\" in /etc"},
    {"SQUASHFS", "kzzz", "kzzz", "keep", "entry \"keep\" in /etc appears twice"},
    {"MINIFS", "zzzzzzzz", "zzzzzzzz", "", "entry \"\" in /etc"},
    {"MINIFS", "zzzzzzzz", "zzzzzzzz", "/", "entry \"/\" in /etc"},
    {"MINIFS", "zzzzzzzz", "zzzzzzzz", "../../zz", "entry \"../../zz\" in /etc"},
    {"MINIFS", "zzzz", "zzzz", "keep", "entry \"keep\" in /etc appears twice"},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.type << " " << c.named; }

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    return info.param.type + "_" + std::to_string(info.index);
}

INSTANTIATE_TEST_SUITE_P(Images, HostileNames, ::testing::ValuesIn(kCases), case_name);

}  // namespace
}  // namespace romforge::test
