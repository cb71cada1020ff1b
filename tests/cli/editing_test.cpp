// Editing files inside filesystem partitions through the shell: add keeps the host file's
// permission bits and time, replaces an existing file, stores empty files and names a missing
// directory; ls -l shows what each entry is; a full minifs refuses a file it cannot store whole
// and stays exactly as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "../squashfs/sqfs_test_util.h"
#include "cli/flash_cli_util.h"
#include "support/test_util.h"

namespace romforge::test {
namespace {

// A flash with TABLE at 0 and one filesystem partition P of `size` bytes from 0x10000.
void make_flash(const TempDir& d, const std::string& content, const char* type, uint32_t size,
                const char* name = "img.bin") {
    char line[160];
    std::snprintf(line, sizeof line, "P %s true %s rw 0 1 0x10000 0x%x 0\n", content.c_str(), type, size);
    char head[96];
    std::snprintf(head, sizeof head, "table_version 2\nflash_size 0x%x\ncrc32 true\n", 0x10000 + size);
    write_text(d / "flash.conf", std::string(head) + "TABLE NULL false RAW ro 0 0 0 0x10000 0\n" + line);
    RunResult r = run_romforge({"mkflash", "flash.conf", name}, "", d.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
}

// The ls -l line of one path, or "" when it is not listed.
std::string line_of(const std::string& listing, const std::string& path) {
    size_t at = 0;
    while ((at = listing.find(" " + path, at)) != std::string::npos) {
        size_t end = at + 1 + path.size();
        if (end == listing.size() || listing[end] == '\n' || listing[end] == ' ') {
            size_t start = listing.rfind('\n', at);
            start = start == std::string::npos ? 0 : start + 1;
            while (listing.compare(start, 3, ">> ") == 0) start += 3;
            return listing.substr(start, listing.find('\n', at) - start);
        }
        at = end;
    }
    return "";
}

struct FsCase {
    const char* name;
    const char* type;
    bool stores_mtime;
};
// Shown by gtest and in the test names: the filesystem, never the bytes of the record.
void PrintTo(const FsCase& c, std::ostream* os) { *os << c.name; }

class AddEditing : public ::testing::TestWithParam<FsCase> {
   protected:
    void SetUp() override {
        make_dirs(d / "tree/etc");
        write_text(d / "tree/etc/passwd", "root:x:0:0:root:/root:/bin/sh\n");
        std::string type = GetParam().type;
        std::string content;
        if (type == "CRAMFS") {
            ASSERT_EQ(run_romforge({"mkcramfs", d / "tree", d / "fs.img"}).status, 0);
        } else if (type == "MINIFS") {
            ASSERT_EQ(run_romforge({"mkminifs", "tree", "fs.img"}, "", d.path()).status, 0);
        } else {
            write_text(d / "pack.txt", "dir /etc 0755 0 0\nfile /etc/passwd 0644 0 0 tree/etc/passwd\n");
            ASSERT_FALSE(gensquashfs(SampleTree{d / "pack.txt", d.path()}, d / "fs.img", 65536).empty());
        }
        make_flash(d, "fs.img", GetParam().type, 0x200000);
        write_text(d / "run.sh", "#!/bin/sh\necho run\n");
        chmod((d / "run.sh").c_str(), 0755);
        struct timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
        utimensat(AT_FDCWD, (d / "run.sh").c_str(), times, 0);
        write_text(d / "empty", "");
        write_text(d / "newpasswd", "replaced\n");
    }
    RunResult session(const std::string& input) { return run_romforge({}, input, d.path()); }
    TempDir d;
};

TEST_P(AddEditing, AddKeepsModeReplacesStoresEmptyAndNamesMissingDirectories) {
    RunResult r = session(
        "open img.bin\nadd P/etc/run.sh run.sh\nadd P/etc/passwd newpasswd\nadd P/empty empty\n"
        "add P/nodir/x run.sh\nsave out.bin\n");
    EXPECT_NE(r.err.find("error: P/nodir/x: no directory /nodir in partition P\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("mmap"), std::string::npos) << r.err;
    r = session("open out.bin\nls -l P\ncat P/etc/passwd\n");
    ASSERT_EQ(r.status, 0) << r.err;
    std::string run = line_of(r.out, "/etc/run.sh");
    EXPECT_EQ(run.rfind("-rwxr-xr-x ", 0), 0u) << r.out;
    EXPECT_NE(run.find(" 19 "), std::string::npos) << run;
    if (GetParam().stores_mtime) {
        EXPECT_NE(run.find("2020-09-13 12:26:40"), std::string::npos) << run;
    }
    EXPECT_EQ(line_of(r.out, "/empty").rfind("-rw-r--r-- ", 0), 0u) << r.out;
    EXPECT_NE(line_of(r.out, "/empty").find(" 0 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("replaced\n"), std::string::npos) << r.out;
    EXPECT_EQ(line_of(r.out, "/nodir"), "");
    EXPECT_EQ(line_of(r.out, "/etc").rfind("d", 0), 0u) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Types, AddEditing,
                         ::testing::Values(FsCase{"cramfs", "CRAMFS", false},
                                           FsCase{"squashfs4", "SQUASHFS", true},
                                           FsCase{"minifs", "MINIFS", true}),
                         [](const auto& i) { return std::string(i.param.name); });

// The editing commands on each type, judged by a peer after save: 7zz for cramfs, rdsquashfs for
// squashfs 4.0, our unminifs for minifs (3.x is in the squashfs3 suite).
TEST_P(AddEditing, EditingCommandsAreReadBackByThePeers) {
    write_text(d / "tree/etc/group", "root:x:0:\n");
    std::string type = GetParam().type;
    // Rebuild with etc/group in the tree.
    if (type == "CRAMFS") {
        ASSERT_EQ(run_romforge({"mkcramfs", d / "tree", d / "fs.img"}).status, 0);
    } else if (type == "MINIFS") {
        ASSERT_EQ(run_romforge({"mkminifs", "tree", "fs.img"}, "", d.path()).status, 0);
    } else {
        write_text(d / "pack.txt",
                   "dir /etc 0755 0 0\nfile /etc/passwd 0644 0 0 tree/etc/passwd\n"
                   "file /etc/group 0644 0 0 tree/etc/group\n");
        ASSERT_FALSE(gensquashfs(SampleTree{d / "pack.txt", d.path()}, d / "fs.img", 65536).empty());
    }
    make_flash(d, "fs.img", GetParam().type, 0x200000);
    RunResult r = session(edit_commands("P"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("removed P/etc and 1 entries below it\n"), std::string::npos) << r.out;
    if (type == "CRAMFS") {
        expect_edits_by_seven_zip(d.path());
    } else if (type == "SQUASHFS") {
        ASSERT_TRUE(require_peer("rdsquashfs"));
        RunResult l = run({"rdsquashfs", "-d", d / "part.img"});
        ASSERT_EQ(l.status, 0) << l.err;
        for (const char* line : {"dir newdir 0755 0 0\n", "slink newdir/l1 0777 0 0 /etc/passwd\n",
                                 "slink l2 0777 0 0 newdir/pw\n", "file newdir/run.sh 0755 0 0\n",
                                 "file newdir/pw 0700 100 10\n", "dir newdir/d2/d3 0755 0 0\n",
                                 "file newdir/d2/d3/f 0755 0 0\n"})
            EXPECT_NE(l.out.find(line), std::string::npos) << line << l.out;
        EXPECT_EQ(l.out.find(" etc"), std::string::npos) << l.out;
        RunResult c = run({"rdsquashfs", "-c", "newdir/pw", d / "part.img"});
        EXPECT_EQ(c.out, "root:x:0:0:root:/root:/bin/sh\n");
        // The kernel mounts it and sees the same.
        std::string mp = d / "mnt";
        make_dirs(mp);
        RunResult m = run({"mount", "-t", "squashfs", "-o", "loop,ro", d / "part.img", mp});
        ASSERT_EQ(m.status, 0) << "loop mount needs root: " << m.err;
        struct stat st;
        EXPECT_EQ(lstat((mp + "/newdir/pw").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode, unsigned(S_IFREG | 0700));
        EXPECT_EQ(st.st_uid, 100u);
        EXPECT_EQ(st.st_gid, 10u);
        EXPECT_EQ(read_text(mp + "/newdir/pw"), "root:x:0:0:root:/root:/bin/sh\n");
        EXPECT_EQ(read_text(mp + "/newdir/d2/d3/f"), "#!/bin/sh\necho run\n");
        char target[64] = {};
        EXPECT_EQ(readlink((mp + "/newdir/l1").c_str(), target, sizeof target - 1), 11);
        EXPECT_STREQ(target, "/etc/passwd");
        EXPECT_NE(lstat((mp + "/etc").c_str(), &st), 0);
        run({"umount", mp});
    } else {
        RunResult u = run_romforge({"unminifs", "part.img", "un"}, "", d.path());
        ASSERT_EQ(u.status, 0) << u.out << u.err;
        EXPECT_EQ(read_text(d / "un/newdir/pw"), "root:x:0:0:root:/root:/bin/sh\n");
        EXPECT_EQ(read_text(d / "un/newdir/d2/d3/f"), "#!/bin/sh\necho run\n");
        EXPECT_FALSE(exists(d / "un/etc"));
        // Modes, owners and link targets, as the reopened image lists them.
        r = session("open out.bin\nls -l P\n");
        EXPECT_EQ(line_of(r.out, "/newdir/pw").rfind("-rwx------ 100/10 ", 0), 0u) << r.out;
        EXPECT_NE(line_of(r.out, "/newdir/l1").find("-> /etc/passwd"), std::string::npos) << r.out;
        EXPECT_NE(line_of(r.out, "/l2").find("-> newdir/pw"), std::string::npos) << r.out;
        EXPECT_EQ(line_of(r.out, "/newdir/d2/d3/f").rfind("-rwxr-xr-x ", 0), 0u) << r.out;
    }
}

// A file that does not fit a full minifs partition is refused as a whole: the add reports its
// failure and the sizes, and the listing, the used size and the saved image are those before it.
class FullMinifs : public ::testing::TestWithParam<uint32_t> {};

TEST_P(FullMinifs, RefusedAddLeavesTheDeviceAsItWas) {
    TempDir d;
    const uint32_t size = GetParam();
    make_dirs(d / "tree");
    // Random content does not compress: fill about 85 per cent.
    uint32_t fill = size / 20 * 17, n = 0;
    while (fill) {
        uint32_t part = std::min<uint32_t>(fill, 0x7F0000);
        write_bytes(d / ("tree/f" + std::to_string(n)), pseudo_random(part, n + 1));
        fill -= part;
        ++n;
    }
    char arg[16];
    std::snprintf(arg, sizeof arg, "0x%x", size);
    RunResult r = run_romforge({"mkminifs", "tree", "data.img", arg}, "", d.path());
    ASSERT_EQ(r.status, 0) << r.err;
    make_flash(d, "data.img", "MINIFS", size);
    write_bytes(d / "six.bin", pseudo_random(6000000, 99));

    RunResult before = run_romforge({}, "open img.bin\nls P\nls\nsave before.bin\n", d.path());
    ASSERT_EQ(before.status, 0) << before.err;
    r = run_romforge({}, "open img.bin\nadd P/six.bin six.bin\nls P\nls\nsave after.bin\n", d.path());
    EXPECT_NE(r.err.find("cmd_flash_add execute error, please check.\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("error: not enough space for /six.bin: 6000000 bytes to store, "), std::string::npos)
        << r.err;
    // Same listings (tree and table), same saved bytes.
    std::string without = r.out;
    for (std::string line :
         {"cmd_flash_add execute error, please check.\n", "Not enougth space ErasedBlocks=0\n"})
        for (size_t cut; (cut = without.find(line)) != std::string::npos;) without.erase(cut, line.size());
    // Prompts (where a shell prints them) differ by the add's own.
    auto unprompted = [](std::string t) {
        for (size_t cut; (cut = t.find(">> ")) != std::string::npos;) t.erase(cut, 3);
        return t;
    };
    EXPECT_EQ(unprompted(without), unprompted(before.out));
    EXPECT_TRUE(read_bytes(d / "after.bin") == read_bytes(d / "before.bin"));
    r = run_romforge({}, "open after.bin\nls P\n", d.path());
    EXPECT_EQ(r.out.find("six.bin"), std::string::npos);
    // A batch stops at the refused add with its status; nothing after it runs.
    r = run_romforge({"-b", "-"}, "open img.bin\nadd P/six.bin six.bin\nsave batch.bin\n", d.path());
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_FALSE(exists(d / "batch.bin"));
}

INSTANTIATE_TEST_SUITE_P(Sizes, FullMinifs, ::testing::Values(0x400000u, 0x2000000u),
                         [](const auto& i) { return i.param == 0x400000u ? "4MiB" : "32MiB"; });

}  // namespace
}  // namespace romforge::test

namespace romforge::test {
namespace {

// What a format cannot store as it is is refused at add, chown and ln -s, with a line naming
// it, and the saved image is the one saved without those commands.
TEST(FormatLimits, AreRefusedAndNothingChanges) {
    TempDir d;
    make_dirs(d / "tree/etc");
    write_text(d / "tree/etc/passwd", "root:x:0:0:root:/root:/bin/sh\n");
    ASSERT_EQ(run_romforge({"mkcramfs", d / "tree", d / "c.img"}).status, 0);
    ASSERT_EQ(run_romforge({"mkminifs", "tree", "m.img"}, "", d.path()).status, 0);
    write_bytes(d / "big16", std::vector<uint8_t>(16 * 1024 * 1024, 'x'));
    write_bytes(d / "big8", std::vector<uint8_t>(8 * 1024 * 1024 + 1, 'y'));
    struct Case {
        const char* type;
        const char* image;
        std::string command;
        std::string line;
    } cases[] = {
        {"CRAMFS", "c.img", "add P/big big16",
         "error: P/big: 16777216 bytes, more than the 16777215 bytes a cramfs file holds\n"},
        {"CRAMFS", "c.img", "chown 70000:0 P/etc/passwd",
         "error: P/etc/passwd: owner 70000:0 does not fit cramfs (uid up to 65535, gid up to 255)\n"},
        {"MINIFS", "m.img", "add P/big big8",
         "error: P/big: 8388609 bytes, more than the 8388608 bytes a minifs file holds\n"},
        {"MINIFS", "m.img", "add P/" + std::string(33, 'n') + " tree/etc/passwd",
         "error: P/" + std::string(33, 'n') + ": name of 33 bytes, longer than the 32 bytes minifs stores\n"},
        {"MINIFS", "m.img", "ln -s " + std::string(159, 't') + " P/l",
         "error: P/l: link target of 159 bytes, longer than the 158 bytes minifs stores\n"},
    };
    for (const Case& c : cases) {
        make_flash(d, c.image, c.type, 0x1200000);
        RunResult plain = run_romforge({}, "open img.bin\nsave plain.bin\n", d.path());
        ASSERT_EQ(plain.status, 0) << plain.err;
        RunResult r = run_romforge({}, "open img.bin\n" + c.command + "\nsave edited.bin\n", d.path());
        EXPECT_NE(r.err.find(c.line), std::string::npos) << c.command << "\n" << r.err;
        EXPECT_TRUE(read_bytes(d / "edited.bin") == read_bytes(d / "plain.bin")) << c.command;
    }
}

}  // namespace
}  // namespace romforge::test
