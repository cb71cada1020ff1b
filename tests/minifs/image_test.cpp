// Host trees in, images out, export, listing, and the mkminifs / unminifs handlers.
#include <unistd.h>

#include <map>

#include "common/util.h"
#include "minifs_test_util.h"
#include "shell/handlers.h"

namespace romforge::test {
namespace {

// Runs in a directory and goes back afterwards: host trees are named relative to it, as the
// handlers expect.
struct InDir {
    // The member initializer runs before the constructor body, so it holds the directory in force
    // before the change.
    std::string old = std::filesystem::current_path();
    explicit InDir(const std::string& d) { std::filesystem::current_path(d); }
    // In the tests an InDir is declared after its TempDir and so destroyed first: the process has
    // left the temporary directory by the time that object goes.
    ~InDir() { std::filesystem::current_path(old); }
};

// Relative path -> "D" for a directory or the file's bytes prefixed with "F".
std::map<std::string, std::string> snapshot(const std::string& root) {
    // Directory iteration has no fixed order; the map sorts by path, so two snapshots compare
    // equal whatever order the host returns entries in.
    std::map<std::string, std::string> out;
    for (auto& e : std::filesystem::recursive_directory_iterator(root)) {
        // Keys are relative to the root, so trees under different directories can be compared.
        // Permission bits are not recorded, so equal snapshots say nothing about modes.
        std::string rel = std::filesystem::relative(e.path(), root);
        if (e.is_directory())
            out[rel] = "D";
        else
            out[rel] = "F" + read_text(e.path());
    }
    return out;
}

// Calls a handler as a command line would. The arguments are taken by value because handlers want
// writable char pointers; argv points into those strings and is good only until the call returns.
// It holds exactly argc entries, with no null pointer after them.
int call(cmd_func f, std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    return f(int(argv.size()), argv.data());
}

TEST(MinifsImage, EmptyTreeGivesAnEmptyImage) {
    TempDir t;
    InDir in(t.path());
    make_dirs("empty");
    EXPECT_EQ(call(cmd_mkminifs, {"mkminifs", "empty", "e.img"}), 0);
    // Existence is checked apart from the size, so that zero bytes means an empty file was written
    // and not that none was.
    ASSERT_TRUE(exists("e.img"));
    EXPECT_EQ(read_bytes("e.img").size(), 0u);
}

TEST(MinifsImage, SmallFileAndEmptyDirectoryFitOneBlock) {
    TempDir t;
    InDir in(t.path());
    make_dirs("tree/sub");
    write_text("tree/hello.txt", "hello, box\n");
    chmod("tree/hello.txt", 0664);
    ASSERT_EQ(call(cmd_mkminifs, {"mkminifs", "tree", "one.img"}), 0);
    auto img = read_bytes("one.img");
    // One block is 128 pages of 512 bytes, each 500 bytes of data followed by 12 bytes of tags.
    ASSERT_EQ(img.size(), 65536u);
    int liveHeaders = 0, liveData = 0;
    for (size_t p = 0; p < 128; ++p) {
        // Pages count from 0 here, so the tags of p = 2 start at 2 * 512 + 500 = 1524.
        minifs_PageTags tg = minifs_decode_tags(&img[p * 512 + 500]);
        // Erased pages carry the unused id, and replaced ones have their status cleared from 0xFF.
        // Skipping both leaves the current pages, where chunk 0 is an object's header and higher
        // numbers are file data.
        if (tg.objectId == MINIFS_UNUSED_OBJECT_ID || tg.pageStatus != 0xFF) continue;
        (tg.chunkId == 0 ? liveHeaders : liveData)++;
    }
    // One header each for sub and hello.txt; the root has none on the medium. The 11 bytes of text
    // fit in a single data chunk.
    EXPECT_EQ(liveHeaders, 2);
    EXPECT_EQ(liveData, 1);
    // Mounted over 20 MiB of erased storage and dumped, it gives the tree back.
    Disk d(20 * MiB, false);
    // The copy must come before the mount, which scans the pages to build its objects; that is why
    // the Disk was created unmounted.
    std::copy(img.begin(), img.end(), d.mem.begin());
    d.mount();
    make_dirs("out");
    // The result counts the exported objects, here the file and the directory, without the root.
    EXPECT_EQ(minifs_dump(d.dev, "out", "/"), 2);
    EXPECT_EQ(snapshot("out"), snapshot("tree"));
}

TEST(MinifsImage, RoundTripThroughTheHandlers) {
    TempDir t;
    InDir in(t.path());
    make_dirs("tree/a/b/c");
    make_dirs("tree/empty");
    make_dirs("tree/a/empty2");
    // A page stores 500 bytes of file data, so 499, 500 and 501 fall on either side of a chunk
    // boundary and 0 needs no chunk at all. The largest, 3,145,745 bytes, is 6291 full chunks and
    // a last one of 245.
    size_t sizes[] = {0, 1, 499, 500, 501, 8192, 10000, 3 * MiB + 17};
    for (size_t s : sizes) {
        write_bytes("tree/f" + std::to_string(s), pseudo_random(s, uint32_t(s + 1)));
        // The fill byte is the size cut to 8 bits: 500 gives 244 and 8192 gives 0.
        write_bytes("tree/a/b/c/g" + std::to_string(s), std::vector<uint8_t>(s, uint8_t(s)));
    }
    // 0x1410000 is 321 blocks of 64 KiB, one more than 20 MiB, so a size that is aligned but not a
    // whole number of MiB is accepted.
    ASSERT_EQ(call(cmd_mkminifs, {"mkminifs", "tree", "t.img", "0x1410000"}), 0);
    EXPECT_EQ(read_bytes("t.img").size() % 65536, 0u);
    ASSERT_EQ(call(cmd_unminifs, {"unminifs", "t.img", "back"}), 0);
    EXPECT_EQ(snapshot("back"), snapshot("tree"));
    // 20 MiB + 32 KiB is refused.
    std::string out = captured([&] {
        EXPECT_EQ(call(cmd_mkminifs, {"mkminifs", "tree", "u.img", "0x1408000"}), CMD_USAGE);
    });
    EXPECT_EQ(out,
              "mkminifs: a size of 21,004,288 bytes is not a multiple of 64 KiB (65,536)\n"
              "the size must align in 64K!!!\n\tusage not right, please see help\n");
    EXPECT_FALSE(exists("u.img"));
    // With the image name missing, only the usage line is printed, without a message about the
    // size.
    out = captured([&] { EXPECT_EQ(call(cmd_mkminifs, {"mkminifs", "tree"}), CMD_USAGE); });
    EXPECT_EQ(out, "\tusage not right, please see help\n");
    // An existing directory is never touched.
    out = captured([&] { EXPECT_EQ(call(cmd_unminifs, {"unminifs", "t.img", "back"}), CMD_FAILED); });
    EXPECT_EQ(out, "error: dir [back] already exist!\n");
    EXPECT_EQ(snapshot("back"), snapshot("tree"));
}

// minifs uses at most 1024 blocks (64 MiB): a larger device gives the same image, and its RAM
// disk holds only the blocks that can be used.
TEST(MinifsImage, DevicesPastTheUsableBlocksGiveTheSameImage) {
    TempDir t;
    InDir in(t.path());
    make_dirs("tree/d");
    for (int i = 0; i < 6; ++i)
        write_bytes("tree/d/f" + std::to_string(i), pseudo_random(size_t(300000 + 777 * i), uint32_t(i + 3)));
    // The three sizes are 1024, 2048 and 8192 blocks: the first is exactly the usable limit, the
    // others lie beyond it.
    ASSERT_EQ(call(cmd_mkminifs, {"mkminifs", "tree", "64.img", "0x4000000"}), 0);
    ASSERT_EQ(call(cmd_mkminifs, {"mkminifs", "tree", "128.img", "0x8000000"}), 0);
    ASSERT_EQ(call(cmd_mkminifs, {"mkminifs", "tree", "512.img", "0x20000000"}), 0);
    auto img = read_bytes("64.img");
    // Without this, three empty images would also compare equal.
    ASSERT_FALSE(img.empty());
    EXPECT_EQ(read_bytes("128.img"), img);
    EXPECT_EQ(read_bytes("512.img"), img);

    minifs_device* dev = minifs_mount("", "/", nullptr, size_t(512) << 20, nullptr);
    ASSERT_TRUE(dev);
    // No buffer and no init function were passed, so the mount made its own RAM disk, and self
    // points to that disk's record.
    auto* rd = static_cast<ramdisk_Device*>(dev->self);
    // block_count describes the whole device, 512 MiB / 64 KiB = 8192, while EndBlock is the last
    // block in use. Blocks count from 1, so EndBlock is also the number of blocks the memory must
    // hold.
    EXPECT_EQ(dev->block_count, 8192);
    EXPECT_EQ(rd->memBlocks, dev->EndBlock);
    EXPECT_EQ(rd->size, size_t(dev->EndBlock) * 65536);
    minifs_umount(dev);
}

TEST(MinifsImage, UnminifsOfAnUnalignedOrMissingImage) {
    TempDir t;
    InDir in(t.path());
    Disk d(20 * MiB);
    minifs_mkdir(d.dev, "/x", 0775);
    std::vector<uint8_t> img;
    minifs_mmap(d.dev, img);
    // 131,072 - 100 = 130,972 bytes, so the file ends inside its second block. The filler is 0xFF,
    // the value of erased flash, so the added pages read as unused.
    img.resize(0x20000 - 100, 0xFF);
    write_bytes("odd.img", img);
    // Misalignment only draws a warning: the handler still returns 0 and the directory is
    // extracted.
    std::string out = captured([&] { EXPECT_EQ(call(cmd_unminifs, {"unminifs", "odd.img", "o"}), 0); });
    EXPECT_EQ(out, "warning: minfis image file ought to be align in 64K\n");
    EXPECT_TRUE(is_directory("o/x"));
    out = captured([&] { EXPECT_EQ(call(cmd_unminifs, {"unminifs", "missing.img", "m"}), CMD_FAILED); });
    // rfind with position 0 matches only at the start, so this is a prefix test that leaves the
    // rest of the second line open.
    EXPECT_EQ(
        out.rfind("unminifs: cannot read missing.img: No such file or directory\nerror: cmd_unminifs ", 0),
        0u)
        << out;
}

// The given directory's contents become the image's root however its path is written; host
// links become minifs links (never followed).
TEST(MinifsImage, LoadPutsTheDirectoryAtTheRoot) {
    TempDir t;
    InDir in(t.path());
    make_dirs("a/b/tree/etc");
    write_text("a/b/tree/etc/app.conf", "x=1\n");
    symlink("/etc/passwd", "a/b/tree/etc/link");
    // Two unlike modes, set explicitly and so independent of the umask, show that the image takes
    // them from the host and not from a default.
    chmod("a/b/tree/etc", 0700);
    chmod("a/b/tree/etc/app.conf", 0751);
    for (const std::string& path : {std::string("a/b/tree/"), std::string("a/b/tree"),
                                    std::string("./a/b/tree"), t.path() + "/a/b/tree"}) {
        // A new device for each spelling, so that objects loaded in an earlier pass cannot satisfy
        // the checks of this one.
        Disk d(20 * MiB);
        EXPECT_EQ(minifs_load(d.dev, path.c_str(), 1), 0) << path;
        EXPECT_EQ(minifs_exists(d.dev, "/etc/app.conf"), 1) << path;
        // minifs_exists answers 1 for found and 2 for not found, so both results are nonzero and
        // must be compared by value.
        EXPECT_EQ(minifs_exists(d.dev, "/tree"), 2) << path;
        minifs_Object* link = minifs_FindObjectByName(d.dev, "/etc/link");
        ASSERT_NE(link, nullptr) << path;
        EXPECT_EQ(link->Header.type, uint32_t(MINIFS_OBJECT_TYPE_SYMLINK));
        EXPECT_STREQ(link->Header.alias, "/etc/passwd");
        // Permission bits as the host has them.
        EXPECT_EQ(minifs_FindObjectByName(d.dev, "/etc")->Header.yst_mode, 0700u);
        EXPECT_EQ(minifs_FindObjectByName(d.dev, "/etc/app.conf")->Header.yst_mode, 0751u);
    }
    Disk e(20 * MiB);
    // With 0 as the last argument the path is kept as given, so the tree appears below /a/b/tree
    // instead of at the root.
    EXPECT_EQ(minifs_load(e.dev, "a/b/tree", 0), 0);
    EXPECT_EQ(minifs_exists(e.dev, "/a/b/tree/etc/app.conf"), 1);
    Disk f(20 * MiB);
    EXPECT_EQ(minifs_load(f.dev, "nothere", 1), -1);
}

TEST(MinifsImage, ListingFormat) {
    Disk d(20 * MiB);
    minifs_mkdir(d.dev, "/a", 0775);
    ASSERT_TRUE(put_file(d.dev, "/a/b", pseudo_random(42, 1)));
    ASSERT_TRUE(put_file(d.dev, "/c", pseudo_random(7, 1)));
    std::string out = captured([&] { minifs_ls(minifs_root(d.dev), 0); });
    // The newest child is listed first, so c comes before a. The last entry of a directory gets
    // the corner mark, and whatever lies below it is indented with spaces.
    EXPECT_EQ(out, "|-- c\t\t(7)\n`-- a\n    `-- b\t\t(42)\n");
    minifs_mkdir(d.dev, "/d", 0775);
    minifs_mkdir(d.dev, "/d/e", 0775);
    minifs_symlink(d.dev, "/a/b", "/d/e/l");
    out = captured([&] { minifs_ls(minifs_root(d.dev), 0); });
    // Now d is not the last entry, so a bar runs down beside its children. A link's size is the
    // length of its target, 4 for /a/b.
    EXPECT_EQ(out, "|-- d\n|   `-- e\n|       `-- l\t\t(4)\n|-- c\t\t(7)\n`-- a\n    `-- b\t\t(42)\n");
}

TEST(MinifsExport, LinksSpecialTypesAndExistingDirectories) {
    TempDir t;
    Disk d(20 * MiB);
    minifs_mkdir(d.dev, "/dir", 0775);
    ASSERT_TRUE(put_file(d.dev, "/dir/f", pseudo_random(10, 1)));
    minifs_symlink(d.dev, "/dir/f", "/ln");
    // Three objects are written: dir, the file in it and the link.
    std::string out = captured([&] { EXPECT_EQ(minifs_dump(d.dev, t.path().c_str(), "/"), 3); });
    EXPECT_EQ(out, "");
    char target[64];
    ssize_t n = readlink((t / "ln").c_str(), target, sizeof target);
    // readlink adds no terminator, so the string below is built from the length. The target is
    // stored text and is not rewritten to point into the export directory.
    ASSERT_EQ(n, 6);
    EXPECT_EQ(std::string(target, 6), "/dir/f");
    // Dumping again enters the directory already there, replaces the file and keeps its own link.
    out = captured([&] { EXPECT_EQ(minifs_dump(d.dev, t.path().c_str(), "/"), 3); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(minifs_dump(d.dev, t.path().c_str(), "/nothing"), -1);
    minifs_Object* hl = minifs_CreateNewObjectByName(d.dev, "/hard", MINIFS_OBJECT_TYPE_HARDLINK, 0, 0, 0664,
                                                     minifs_FindObjectByName(d.dev, "/dir/f"), nullptr);
    ASSERT_NE(hl, nullptr);
    TempDir t2;
    // One object of a type that cannot be exported turns the result of the whole dump into -1.
    out = captured([&] { EXPECT_EQ(minifs_dump(d.dev, t2.path().c_str(), "/"), -1); });
    EXPECT_EQ(out, "minifs unsupport type now!\n");
}

TEST(MinifsExport, OverwrittenFilesAreTruncatedAndUnsafeNamesSkipped) {
    TempDir t;
    // The export goes one level below the temporary directory, so anything written through a
    // parent name would show up in the listing at the end.
    make_dirs(t / "target");
    // The old file is longer than the new one: without truncation, 4900 of its bytes would remain
    // after the first 100.
    write_bytes(t / "target/f", pseudo_random(5000, 9));
    Disk d(20 * MiB);
    ASSERT_TRUE(put_file(d.dev, "/f", pseudo_random(100, 1)));
    ASSERT_TRUE(put_file(d.dev, "/..", pseudo_random(10, 2)));
    ASSERT_TRUE(put_file(d.dev, "/.", pseudo_random(10, 2)));
    // Paths are split at slashes, so no path can create this name; the object is made as xy and
    // its header in memory is then overwritten.
    minifs_Object* slash =
        minifs_CreateNewObjectByName(d.dev, "/xy", MINIFS_OBJECT_TYPE_FILE, 0, 0, 0664, nullptr, nullptr);
    std::strcpy(slash->Header.name, "x/y");  // as a damaged image could name it
    // Only f is counted. The skipped objects are reported newest first and do not make the dump
    // fail.
    std::string out = captured([&] { EXPECT_EQ(minifs_dump(d.dev, (t / "target").c_str(), "/"), 1); });
    EXPECT_EQ(out,
              "warning: skip object with unsafe name [x/y]\nwarning: skip object with unsafe name [.]\n"
              "warning: skip object with unsafe name [..]\n");
    EXPECT_EQ(read_bytes(t / "target/f"), pseudo_random(100, 1));
    std::vector<std::string> names;
    list_directory(t.path(), names);
    EXPECT_EQ(names, std::vector<std::string>{"target"});
}

TEST(MinifsImage, MkimgAndMmapGiveTheSameBytes) {
    TempDir t;
    Disk d(20 * MiB);
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(put_file(d.dev, "/f" + std::to_string(i), pseudo_random(3000, i)));
    // Removing every other file leaves deleted pages between live ones, so both writers have to
    // deal with a device that has a history.
    for (int i = 0; i < 40; i += 2) minifs_rmfile(d.dev, ("/f" + std::to_string(i)).c_str());
    std::vector<uint8_t> mem;
    ASSERT_TRUE(minifs_mmap(d.dev, mem));
    ASSERT_EQ(minifs_mkimg(d.dev, (t / "x.img").c_str()), 0);
    EXPECT_EQ(read_bytes(t / "x.img"), mem);
    EXPECT_EQ(minifs_mkimg(d.dev, (t / "no/such/dir.img").c_str()), -1);
    // No temporary file is left in the working directory.
    InDir in(t.path());
    ASSERT_TRUE(minifs_mmap(d.dev, mem));
    std::vector<std::string> names;
    list_directory(".", names);
    // The listing also shows that the failed minifs_mkimg above left nothing in this directory.
    EXPECT_EQ(names, std::vector<std::string>{"x.img"});
}

}  // namespace
}  // namespace romforge::test

namespace romforge::test {
namespace {

TEST(MinifsPaths, RenameLinksAndPageMap) {
    Disk d(20 * MiB);
    minifs_mkdir(d.dev, "/dir", 0775);
    // 1200 bytes take three chunks of 500, 500 and 200, which the page map below walks through.
    ASSERT_TRUE(put_file(d.dev, "/f", pseudo_random(1200, 1)));
    EXPECT_EQ(minifs_rename(d.dev, "/f", "/dir/g"), 0);
    EXPECT_EQ(minifs_rename(d.dev, "/missing", "/dir/h"), -1);
    EXPECT_EQ(minifs_rename(d.dev, "/dir", "/dir/g/x"), -1);     // not under a file
    EXPECT_EQ(minifs_rename(d.dev, "/dir", "/dir/inside"), -1);  // not below itself
    EXPECT_EQ(minifs_symlink(d.dev, "/dir/g", "/ln"), 0);
    char target[8];
    // The filler makes the byte after the copied part visible: with a size of 4, only /dir of the
    // target /dir/g is copied.
    std::memset(target, 'x', sizeof target);
    EXPECT_EQ(minifs_readlink(d.dev, "/ln", target, 4), 0);
    EXPECT_EQ(std::string(target, 5), "/dirx");       // not terminated when the target fills the size
    EXPECT_EQ(minifs_mkdir(d.dev, "/dir", 0775), 0);  // already there
    EXPECT_EQ(minifs_mkdir(d.dev, "/no/such", 0775), -1);
    // The remount rebuilds every object from the pages in the buffer, so the checks that follow
    // see what reached the medium. Object pointers obtained before it are no longer valid and must
    // be looked up again.
    d.umount();
    d.mount();
    EXPECT_EQ(get_file(d.dev, "/dir/g"), pseudo_random(1200, 1));
    EXPECT_EQ(minifs_exists(d.dev, "/f"), 2);
    EXPECT_EQ(minifs_FindObjectByName(d.dev, "/ln")->Header.yst_mode, 0644u);
    minifs_Object* g = minifs_FindObjectByName(d.dev, "/dir/g");
    std::string want;
    int prevBlock = -1;
    // Chunks of file data count from 1, and the lookup gives no positive page past the last one,
    // which ends the loop.
    for (int c = 1; minifs_FindPageInFile(g, c, nullptr) > 0; ++c) {
        int page = minifs_FindPageInFile(g, c, nullptr), block = minifs_FindBlock(d.dev, page);
        char buf[64];
        std::snprintf(buf, sizeof buf, "%3d -> %3d/%d\t", c, page, block);
        // A new line starts whenever the block changes. The initial -1 matches no block, so the
        // text begins with a line break too.
        if (block != prevBlock) want += "\n";
        prevBlock = block;
        want += buf;
    }
    // Guards the comparison below: the expected text must hold at least the first chunk.
    EXPECT_EQ(want.rfind("\n  1 -> ", 0), 0u);
    std::string out = captured([&] { EXPECT_EQ(minifs_finfo(d.dev, "/dir/g"), 1); });
    EXPECT_EQ(out, want);
    EXPECT_EQ(minifs_finfo(d.dev, "/none"), 0);
    // A directory that still holds a file is removed together with it. Success is 1 here, unlike
    // the 0 of minifs_mkdir and minifs_rename.
    EXPECT_EQ(minifs_rmdir(d.dev, "/dir"), 1);
    EXPECT_EQ(minifs_exists(d.dev, "/dir/g"), 2);
}

}  // namespace
}  // namespace romforge::test
