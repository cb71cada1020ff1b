// mkcramfs through the binary, judged by 7zz; and a flash image whose ROOT partition is that
// cramfs image, opened, listed, read, edited, dumped, saved and reopened.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "cramfs/host_tree.h"
#include "support/test_util.h"

namespace romforge::test {
namespace {

void expect_7zz_extracts(const std::string& image, const std::string& outdir,
                         const std::map<std::string, std::string>& want) {
    ASSERT_TRUE(have_program("7zz")) << "7zz (7zip) is needed for this test";
    RunResult l = run({"7zz", "l", "-slt", image});
    ASSERT_EQ(l.status, 0) << l.out << l.err;
    std::vector<std::string> listed, wanted;
    std::istringstream in(l.out);
    bool body = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("----------", 0) == 0) body = true;
        if (body && line.rfind("Path = ", 0) == 0) listed.push_back("/" + line.substr(7));
    }
    std::sort(listed.begin(), listed.end());
    for (auto& [p, _] : want) wanted.push_back(p);
    EXPECT_EQ(listed, wanted);
    RunResult x = run({"7zz", "x", "-y", "-snld", "-o" + outdir, image});
    ASSERT_EQ(x.status, 0) << x.out << x.err;
    EXPECT_EQ(describe_tree(outdir), want);
}

TEST(CramfsCli, MkcramfsImageExtractsWithSevenZip) {
    TempDir t;
    make_sample_tree(t / "src");
    RunResult r = run_romforge({"mkcramfs", t / "src", t / "root.img"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    auto img = read_bytes(t / "root.img");
    ASSERT_GE(img.size(), 4096u);
    EXPECT_EQ(img.size() % 4096, 0u);
    expect_7zz_extracts(t / "root.img", t / "out", describe_tree(t / "src"));
}

// A tar of a tree and the tree itself make the same image: the archive import links the same
// nodes in the same order, shares the same duplicates and keeps links, empty files, empty
// directories and FIFOs as the directory scan does.
TEST(CramfsCli, ArchiveOfATreeMakesTheTreesImage) {
    ASSERT_TRUE(have_program("tar")) << "tar is needed for this test";
    TempDir t;
    make_sample_tree(t / "src");
    ASSERT_EQ(0, mkfifo((t / "src/etc/fifo").c_str(), 0644));
    write_bytes(t / "src/usr/lib/deep/dup_c", pseudo_random(10000, 13));
    RunResult tar = run({"tar", "-cf", t / "src.tar", "-C", t / "src", "."});
    ASSERT_EQ(tar.status, 0) << tar.err;
    RunResult d = run_romforge({"mkcramfs", t / "src", t / "dir.img"});
    ASSERT_EQ(d.status, 0) << d.err;
    RunResult a = run_romforge({"mkcramfs", t / "src.tar", t / "tar.img"});
    ASSERT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(a.err, "");
    EXPECT_TRUE(read_bytes(t / "dir.img") == read_bytes(t / "tar.img"));
}

TEST(CramfsCli, MkcramfsErrors) {
    TempDir t;
    RunResult u = run_romforge({"mkcramfs", t / "src"});
    EXPECT_EQ(u.err,
              "mkcramfs: wrong number of arguments (usage: mkcramfs <directory> <image file>)\n"
              "\tusage not right, please see help\n");
    EXPECT_EQ(u.status, 2);

    RunResult missing = run_romforge({"mkcramfs", t / "nope", t / "img"});
    EXPECT_NE(missing.status, 0);
    EXPECT_EQ(missing.err.rfind(t / "nope" + ": ", 0), 0u) << missing.err;
    EXPECT_FALSE(exists(t / "img"));

    // A name that does not fit the 252-byte name field ends the build with status 1: a line that
    // names the limit, then the historic message.
    make_dirs(t / "src");
    std::string name(253, 'n');
    write_text(t / "src" + "/" + name, "x");
    RunResult longname = run_romforge({"mkcramfs", t / "src", t / "img"});
    EXPECT_EQ(longname.status, 1);
    EXPECT_EQ(longname.err,
              "mkcramfs: " + t / "src/" + name +
                  ": name of 253 bytes exceeds the cramfs limit of 252 bytes\n" +
                  "Very long (253 bytes) filename `" + name +
                  "' found.\n Please increase MAX_INPUT_NAMELEN in mkcramfs and recompile.  Exiting.\n");
}

// A build that fails leaves an existing output as it was (the image is written to a temporary
// beside it and renamed into place only once whole).
TEST(CramfsCli, FailedBuildKeepsTheExistingOutput) {
    TempDir t;
    write_text(t / "img", "previous image");
    // 101 non-empty directories pending in one listing: builders that keep a fixed stack of them
    // give up in the middle of writing the image.
    for (int i = 0; i < 101; ++i) {
        make_dirs(t / ("src/d" + std::to_string(i)));
        write_text(t / ("src/d" + std::to_string(i) + "/f"), "x");
    }
    RunResult r = run_romforge({"mkcramfs", t / "src", t / "img"});
    if (r.status != 0) {
        EXPECT_EQ(read_text(t / "img"), "previous image") << r.err;
    } else {
        EXPECT_EQ(read_bytes(t / "img").size() % 4096, 0u);
    }
    RunResult missing = run_romforge({"mkcramfs", t / "nope", t / "img"});
    EXPECT_NE(missing.status, 0);
    if (r.status != 0) {
        EXPECT_EQ(read_text(t / "img"), "previous image");
    }
}

// BOOT raw at 0, TABLE at 0x8000, ROOT cramfs from 0x10000 to the end of a 2 MiB flash.
class CramfsFlash : public ::testing::Test {
   protected:
    void SetUp() override {
        make_sample_tree(d / "src");
        ASSERT_EQ(run_romforge({"mkcramfs", d / "src", d / "root.img"}).status, 0);
        write_bytes(d / "boot.bin", pseudo_random(0x100, 4));
        write_text(d / "flash.conf",
                   "table_version 2\n"
                   "flash_size 0x200000\n"
                   "crc32 true\n"
                   "BOOT  boot.bin true  RAW    ro 0 0 0       0x8000 0\n"
                   "TABLE NULL     false RAW    ro 0 0 0x8000  auto   auto\n"
                   "ROOT  root.img true  CRAMFS rw 1 2 0x10000 auto   0\n");
        RunResult r = run_romforge({"mkflash", "flash.conf", "flash.bin"}, "", d.path());
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    RunResult session(const std::string& input) { return run_romforge_merged({}, input, d.path()); }
    // The ROOT partition's bytes, as dumppar writes them.
    void dump_root(const std::string& image, const std::string& out) {
        RunResult r = session("open " + image + "\ndumppar ROOT " + out + "\n");
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }

    TempDir d;
};

TEST_F(CramfsFlash, ListReadEditDumpSaveReopen) {
    RunResult ls = session("open flash.bin\nls ROOT\n");
    ASSERT_EQ(ls.status, 0) << ls.err;
    EXPECT_NE(ls.out.find("|-- etc\n"), std::string::npos) << ls.out;
    EXPECT_NE(ls.out.find("|   |-- init.d\n|   |   `-- rcS\t\t(20)\n"), std::string::npos) << ls.out;
    EXPECT_NE(ls.out.find("`-- usr\n"), std::string::npos) << ls.out;

    RunResult cat = session("open flash.bin\ncat ROOT/etc/init.d/rcS\n");
    EXPECT_NE(cat.out.find("#!/bin/sh\necho boot\n\n"), std::string::npos) << cat.out;

    write_text(d / "new.conf", "added through the shell\n");
    RunResult edit = session(
        "open flash.bin\n"
        "add ROOT/etc/new.conf new.conf\n"
        "rm ROOT/usr/lib/deep\n"
        "rm ROOT//Upper\n"
        "save edited.bin\n");
    ASSERT_EQ(edit.status, 0) << edit.out << edit.err;
    EXPECT_EQ(edit.out.find("execute error"), std::string::npos) << edit.out;

    RunResult again = session("open edited.bin\ncat ROOT/etc/new.conf\nls ROOT\ndump dumped\n");
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("added through the shell\n"), std::string::npos) << again.out;
    EXPECT_EQ(again.out.find("deep"), std::string::npos) << again.out;
    EXPECT_EQ(again.out.find("Upper"), std::string::npos) << again.out;

    auto want = describe_tree(d / "src");
    for (auto it = want.begin(); it != want.end();)
        it = (it->first.rfind("/usr/lib/deep", 0) == 0 || it->first == "/Upper") ? want.erase(it)
                                                                                 : std::next(it);
    want["/etc/new.conf"] = file_summary(read_bytes(d / "new.conf"));
    // The dump holds directories, files and symbolic links.
    EXPECT_EQ(describe_tree(d / "dumped/ROOT"), want);
    EXPECT_TRUE(exists(d / "dumped/BIN.ROOT"));

    // The saved partition is a cramfs image that 7zz still reads, links included.
    dump_root("edited.bin", "root_part.bin");
    expect_7zz_extracts(d / "root_part.bin", d / "x", want);
}

TEST_F(CramfsFlash, DamagedRootPartitionIsReportedNotFatal) {
    auto img = read_bytes(d / "flash.bin");
    // Point the root directory's first entry at a listing past the end of the partition.
    const size_t root = 0x10000;
    img[root + 76 + 8] = 0xFF;
    img[root + 76 + 9] = 0xFF;
    img[root + 76 + 10] = 0xFF;
    write_bytes(d / "bad.bin", img);
    RunResult r = session("open bad.bin\nls ROOT\ncat ROOT/etc/init.d/rcS\nquit\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_LT(r.status, 128);  // no signal
}

}  // namespace
}  // namespace romforge::test
