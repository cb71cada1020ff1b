// mkminifs / unminifs through the binary, and a flash image holding a minifs DATA partition
// edited through the shell.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "support/test_util.h"

namespace romforge::test {
namespace {

// Relative path -> "D" for a directory, "F" + bytes for a file.
std::map<std::string, std::string> snapshot(const std::string& root) {
    // Paths become sorted keys, so two trees compare equal whatever order the host lists their
    // directories in. Empty directories count too, because a directory has an entry of its own.
    std::map<std::string, std::string> out;
    for (auto& e : std::filesystem::recursive_directory_iterator(root)) {
        std::string rel = std::filesystem::relative(e.path(), root);
        // The leading letter keeps a file whose content is "D" apart from a directory: it is
        // stored as "FD". Both is_directory() and the read follow symbolic links, so a link to a
        // file is recorded with its target's bytes.
        out[rel] = e.is_directory() ? "D" : "F" + read_text(e.path());
    }
    return out;
}

TEST(MinifsCli, TreeRoundTrip) {
    TempDir d;
    make_dirs(d / "tree/a/b/c");
    make_dirs(d / "tree/empty");
    make_dirs(d / "tree/a/b/empty");
    // The sizes run from an empty file through the three values around 500 to 3 MiB and 5 bytes,
    // so neither an empty file nor an odd tail may be lost.
    for (size_t s : {size_t(0), size_t(1), size_t(499), size_t(500), size_t(501), size_t(8192), size_t(10000),
                     size_t(3 * 1024 * 1024 + 5)}) {
        // The same size is written twice: once as pseudo-random bytes, which hardly compress, and
        // below as a run of one letter, which compresses very well. The seed depends on the size,
        // so the random files differ and a mix-up between them would show.
        write_bytes(d / ("tree/f" + std::to_string(s)), pseudo_random(s, uint32_t(s) + 1));
        write_bytes(d / ("tree/a/b/c/z" + std::to_string(s)), std::vector<uint8_t>(s, 'z'));
    }
    RunResult r = run_romforge({"mkminifs", "tree", "t.img"}, "", d.path());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    // Whatever the tree adds up to, the image must end on a 64 KiB boundary.
    EXPECT_EQ(read_bytes(d / "t.img").size() % 65536, 0u);
    r = run_romforge({"unminifs", "t.img", "back"}, "", d.path());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(snapshot(d / "back"), snapshot(d / "tree"));

    // An existing directory is refused and left as it is.
    r = run_romforge({"unminifs", "t.img", "back"}, "", d.path());
    EXPECT_EQ(r.err, "error: dir [back] already exist!\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(snapshot(d / "back"), snapshot(d / "tree"));
}

// The smallest useful tree: six bytes of content plus a directory without entries. The image may
// not spill into a second 64 KiB block, and the empty directory must still come back.
TEST(MinifsCli, OneSmallFileAndAnEmptyDirectoryMakeOneBlock) {
    TempDir d;
    make_dirs(d / "tree/empty");
    write_text(d / "tree/hello.txt", "hello\n");
    RunResult r = run_romforge({"mkminifs", "tree", "one.img"}, "", d.path());
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(read_bytes(d / "one.img").size(), 65536u);
    r = run_romforge({"unminifs", "one.img", "out"}, "", d.path());
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(snapshot(d / "out"), snapshot(d / "tree"));
}

TEST(MinifsCli, SizesAndArguments) {
    TempDir d;
    make_dirs(d / "tree");
    write_text(d / "tree/x", "x");
    RunResult r = run_romforge({"mkminifs", "tree", "ok.img", "0x1410000"}, "", d.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_bytes(d / "ok.img").size(), 65536u);
    r = run_romforge({"mkminifs", "tree", "bad.img", "0x1408000"}, "", d.path());
    EXPECT_EQ(r.err,
              "mkminifs: a size of 21,004,288 bytes is not a multiple of 64 KiB (65,536)\n"
              "the size must align in 64K!!!\n"
              "mkminifs: the size must be a multiple of 64 KiB (usage: mkminifs <directory> <image file>)\n"
              "\tusage not right, please see help\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_FALSE(exists(d / "bad.img"));
    r = run_romforge({"mkminifs", "tree"}, "", d.path());
    EXPECT_EQ(r.err,
              "mkminifs: wrong number of arguments (usage: mkminifs <directory> <image file>)\n"
              "\tusage not right, please see help\n");
    r = run_romforge({"unminifs", "ok.img"}, "", d.path());
    EXPECT_EQ(r.err,
              "unminifs: wrong number of arguments (usage: unminifs <image file> <directory>)\n"
              "\tusage not right, please see help\n");
    EXPECT_EQ(r.status, 2);
    // An image of 0x20000 bytes unpacks over 20 MiB of erased storage.
    auto img = read_bytes(d / "ok.img");
    img.resize(0x20000, 0xFF);
    write_bytes(d / "two.img", img);
    r = run_romforge({"unminifs", "two.img", "two"}, "", d.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_text(d / "two/x"), "x");
}

// The image's root holds the given directory's contents however its path is written, and a
// host symbolic link becomes a minifs link.
TEST(MinifsCli, TheDirectoryBecomesTheRootWhateverItsPath) {
    TempDir d;
    make_dirs(d / "a/b/tree/etc");
    write_text(d / "a/b/tree/etc/app.conf", "x=1\n");
    // The link target is relative, so it resolves inside etc and the image must carry the text
    // "app.conf" rather than a host path.
    ASSERT_EQ(symlink("app.conf", (d / "a/b/tree/etc/conf").c_str()), 0);
    // The link is missing here on purpose, since it is checked separately and removed from the
    // snapshot before the comparison.
    std::map<std::string, std::string> want{{"etc", "D"}, {"etc/app.conf", "Fx=1\n"}};
    int n = 0;
    // One directory is spelled three ways: relative, with a leading "./" and a trailing slash, and
    // absolute. None of these prefixes may appear inside the image.
    for (const std::string& path : {std::string("a/b/tree"), std::string("./a/b/tree/"), d / "a/b/tree"}) {
        // The counter goes up in the second initialiser, after the first has used it, so the first
        // round writes t0.img and out0, the next t1.img and out1.
        std::string img = "t" + std::to_string(n) + ".img", out = "out" + std::to_string(n++);
        RunResult r = run_romforge({"mkminifs", path, img}, "", d.path());
        ASSERT_EQ(r.status, 0) << path << r.out << r.err;
        r = run_romforge({"unminifs", img, out}, "", d.path());
        ASSERT_EQ(r.status, 0) << r.out;
        // The link comes back as a link, or is named by unpackers that leave links out.
        std::error_code ec;
        // With an error code passed in, a missing link gives an empty path instead of an
        // exception, so the comparison is just false and the printed message is tried next.
        bool linked = std::filesystem::read_symlink(d / (out + "/etc/conf"), ec) == "app.conf";
        EXPECT_TRUE(linked || r.out.find("<link path: app.conf") != std::string::npos) << r.out;
        auto got = snapshot(d / out);
        // Where the link was restored, snapshot() followed it and recorded "Fx=1\n"; where it was
        // left out there is no such key, and erasing it does nothing.
        got.erase("etc/conf");
        EXPECT_EQ(got, want) << path;
    }
    // Run from the parent directory, the path is the bare name "tree". Comparing raw bytes with
    // the first image is stricter than comparing unpacked trees.
    RunResult r = run_romforge({"mkminifs", "tree", "t.img"}, "", d / "a/b");
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(read_bytes(d / "a/b/t.img"), read_bytes(d / "t0.img"));
}

// A tree that cannot be stored whole gives no image: every entry left out is named with its
// reason, the status is 1, and an existing output stays as it was.
TEST(MinifsCli, RefusesTreesItCannotStoreWhole) {
    TempDir d;
    write_text(d / "old.img", "previous image");
    make_dirs(d / "names");
    write_text(d / "names/ok", "1");
    write_text(d / ("names/" + std::string(33, 'n')), "2");
    make_dirs(d / "big");
    write_bytes(d / "big/huge.bin", pseudo_random(8 * 1024 * 1024 + 1, 3));
    make_dirs(d / "full");
    for (int i = 0; i < 3; ++i)
        write_bytes(d / ("full/f" + std::to_string(i)), pseudo_random(600000, uint32_t(i)));
    // More entries than two blocks have header pages for: each one that finds no page is named,
    // from a directory and from an archive alike.
    make_dirs(d / "many");
    for (int i = 0; i < 400; ++i) write_text(d / ("many/e" + std::to_string(1000 + i)), "");
    ASSERT_EQ(run({"tar", "cf", "many.tar", "-C", "many", "."}, "", d.path()).status, 0);
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> named;
    } cases[] = {
        {{"mkminifs", "names", "old.img"},
         {"error: names/" + std::string(33, 'n') + ": name of 33 bytes, longer than 32, not stored\n"}},
        {{"mkminifs", "big", "old.img"},
         {"error: big/huge.bin: 8388609 bytes, more than the 8388608 bytes a minifs file holds, not "
          "stored\n"}},
        {{"mkminifs", "full", "old.img", "0x100000"},
         {"error: full/f1: 600000 bytes do not fit", "error: full/f2: "}},
        {{"mkminifs", "many", "old.img", "0x20000"}, {"error: many/e1399: cannot be created, not stored\n"}},
        {{"mkminifs", "many.tar", "old.img", "0x20000"}, {"error: e1399: cannot be created, not stored\n"}},
    };
    for (const Case& c : cases) {
        RunResult r = run_romforge(c.args, "", d.path());
        EXPECT_EQ(r.status, 1) << c.args[1] << r.out << r.err;
        for (const std::string& line : c.named) EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("error: mkminifs: " + c.args[1] + " cannot be stored whole, no image written\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(read_text(d / "old.img"), "previous image") << c.args[1];
    }
}

// A 4 MiB flash image: BOOT, TABLE, and a 2 MiB DATA partition holding a minifs image.
class MinifsPartition : public ::testing::Test {
   protected:
    // The order matters: data.img and boot.bin must exist before mkflash reads them through
    // flash.conf. DATA covers 0x20000 up to 0x220000, well inside the 0x400000 bytes of flash.
    void SetUp() override {
        make_dirs(d / "tree/sub");
        make_dirs(d / "tree/empty");
        write_text(d / "tree/hello.txt", "hello from minifs");
        write_bytes(d / "tree/sub/data.bin", pseudo_random(20000, 3));
        ASSERT_EQ(run_romforge({"mkminifs", "tree", "data.img"}, "", d.path()).status, 0);
        write_bytes(d / "boot.bin", pseudo_random(256, 1));
        write_text(d / "flash.conf",
                   "table_version 2\n"
                   "flash_size 0x400000\n"
                   "crc32 true\n"
                   "BOOT  boot.bin true  RAW    ro 0 0 0        0x10000  0\n"
                   "TABLE NULL     false RAW    ro 0 0 0x10000  auto     auto\n"
                   "DATA  data.img true  MINIFS rw 0 0 0x20000  0x200000 0\n");
        RunResult r = run_romforge({"mkflash", "flash.conf", "img.bin"}, "", d.path());
        ASSERT_EQ(r.status, 0) << r.out;
        write_text(d / "local.txt", "added through the shell");
        write_bytes(d / "second.bin", pseudo_random(70000, 4));
    }
    // Without arguments the program takes its commands from standard input. Each call is a new
    // process, so edits reach a later session only through a saved image.
    RunResult session(const std::string& input) { return run_romforge_merged({}, input, d.path()); }
    TempDir d;
};

TEST_F(MinifsPartition, ListReadAddRemoveSaveReopen) {
    RunResult r = session("open img.bin\nls DATA\ncat DATA/hello.txt\n");
    ASSERT_EQ(r.status, 0) << r.out;
    // The number in parentheses is the file's length: "hello from minifs" has 17 characters.
    EXPECT_NE(r.out.find("|-- hello.txt\t\t(17)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("`-- data.bin\t\t(20000)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("hello from minifs\n"), std::string::npos) << r.out;

    // Both saves happen in one session: out.bin is written after the add and the remove, out2.bin
    // after one more add. The second must therefore hold both rounds of edits.
    r = session(
        "open img.bin\nadd DATA/new.txt local.txt\nrm DATA/sub/data.bin\nsave out.bin\n"
        "add DATA/sub/second.bin second.bin\nsave out2.bin\n");
    ASSERT_EQ(r.status, 0) << r.out;

    r = session("open out2.bin\nls DATA\ncat DATA/new.txt\ndump dumped\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("added through the shell\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("data.bin"), std::string::npos) << r.out;
    // The dump is checked as well as the listing, because a shell session can end with status 0
    // although one of its commands failed.
    EXPECT_EQ(read_text(d / "dumped/DATA/new.txt"), "added through the shell");
    EXPECT_EQ(read_text(d / "dumped/DATA/hello.txt"), "hello from minifs");
    EXPECT_EQ(read_bytes(d / "dumped/DATA/sub/second.bin"), pseudo_random(70000, 4));
    EXPECT_TRUE(std::filesystem::is_directory(d / "dumped/DATA/empty"));
    EXPECT_FALSE(exists(d / "dumped/DATA/sub/data.bin"));
    // The first save holds the first round of changes only.
    r = session("open out.bin\ndump first\n");
    EXPECT_EQ(read_text(d / "first/DATA/new.txt"), "added through the shell");
    EXPECT_FALSE(exists(d / "first/DATA/sub/second.bin"));
}

// Replacing or clearing a mounted DATA partition must take effect: the device is mounted
// again over the new bytes, so the next save does not write the old tree back.
TEST_F(MinifsPartition, ClearAndReplaceReachTheSavedImage) {
    make_dirs(d / "other");
    write_text(d / "other/only.txt", "the replacement tree");
    ASSERT_EQ(run_romforge({"mkminifs", "other", "other.img"}, "", d.path()).status, 0);

    // The cleared image is opened again in a new process below, so what is tested is the saved
    // bytes and not the state of this session.
    RunResult r = session("open img.bin\nclear DATA\nsave cleared.bin\n");
    ASSERT_EQ(r.status, 0) << r.out;
    r = session("open cleared.bin\ndump cleared\n");
    EXPECT_FALSE(exists(d / "cleared/DATA/hello.txt")) << r.out;

    // The add comes after the replacement, so more.txt has to land beside only.txt. Finding
    // hello.txt in the result would mean the save had used the old tree.
    r = session("open img.bin\npartition DATA other.img\nadd DATA/more.txt local.txt\nsave replaced.bin\n");
    ASSERT_EQ(r.status, 0) << r.out;
    r = session("open replaced.bin\ndump replaced\n");
    EXPECT_EQ(read_text(d / "replaced/DATA/only.txt"), "the replacement tree") << r.out;
    EXPECT_EQ(read_text(d / "replaced/DATA/more.txt"), "added through the shell");
    EXPECT_FALSE(exists(d / "replaced/DATA/hello.txt"));
}

}  // namespace
}  // namespace romforge::test

namespace romforge::test {
namespace {

// A partition larger than the few MiB of a mapped image a pass keeps resident: files written
// by an edit live in pages the process owns, and reading the rest of the partition, which lets
// the file's own pages go again, must never lose them.
TEST(MinifsMapped, EditsSurviveReadsAcrossTheWholePartition) {
    TempDir d;
    make_dirs(d / "tree");
    for (int i = 0; i < 14; ++i)
        write_bytes(d / ("tree/f" + std::to_string(i)), pseudo_random(700000, uint32_t(i + 1)));
    ASSERT_EQ(run_romforge({"mkminifs", "tree", "data.img", "0xC00000"}, "", d.path()).status, 0);
    write_text(d / "flash.conf",
               "table_version 2\nflash_size 0xC10000\ncrc32 true\n"
               "TABLE NULL false RAW ro 0 0 0 0x10000 0\n"
               "P data.img true MINIFS rw 0 1 0x10000 0xC00000 0\n");
    ASSERT_EQ(run_romforge({"mkflash", "flash.conf", "img.bin"}, "", d.path()).status, 0);
    write_bytes(d / "local.bin", pseudo_random(30000, 99));
    // The new file's pages are among the last of the partition; the reads end at its start.
    std::string script = "open img.bin\nadd P/new.bin local.bin\n";
    for (int i = 13; i >= 0; --i) script += "get P/f" + std::to_string(i) + " got" + std::to_string(i) + "\n";
    script += "get P/new.bin new.out\nsave out.bin\n";
    RunResult r = run_romforge({}, script, d.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(read_bytes(d / "new.out"), pseudo_random(30000, 99));
    for (int i = 0; i < 14; ++i)
        EXPECT_EQ(read_bytes(d / ("got" + std::to_string(i))), pseudo_random(700000, uint32_t(i + 1))) << i;
    r = run_romforge({"-i", "out.bin", "get", "P/new.bin", "again.out"}, "", d.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(read_bytes(d / "again.out"), pseudo_random(30000, 99));
}

}  // namespace
}  // namespace romforge::test
