// Images that mksqfs builds from a host directory, judged by peers: rdsquashfs describes the
// same tree as it does for gensquashfs's image of that directory, the kernel mounts it and shows
// the source's bytes, modes, owners, times and link targets, 7zz tests it, and the 3.x variant
// is unpacked by 7zz to the same names and bytes.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "../squashfs/sqfs_test_util.h"
#include "common/bytes.h"
#include "host_tree_util.h"

using namespace romforge::test;

namespace {

std::string describe_image(const std::string& image) {
    RunResult r = run({"rdsquashfs", "-d", image});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

TEST(Mksqfs, PeersSeeTheSourceTree) {
    ASSERT_TRUE(require_peer("rdsquashfs") && require_peer("gensquashfs") && require_peer("7zz"));
    TempDir tmp;
    std::string src = tmp / "src";
    make_dirs(src);
    make_host_tree(src);
    RunResult r = run_romforge({"mksqfs", src, tmp / "ours.sqfs"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    RunResult g = run({"gensquashfs", "-D", src, "-c", "xz", "-k", "-q", "-f", tmp / "peer.sqfs"});
    ASSERT_EQ(g.status, 0) << g.err;
    std::string ours = describe_image(tmp / "ours.sqfs");
    EXPECT_NE(ours.find("slink etc/abs 0777 5 6 /absolute/elsewhere"), std::string::npos) << ours;
    EXPECT_EQ(ours, describe_image(tmp / "peer.sqfs"));
    RunResult t = run({"7zz", "t", tmp / "ours.sqfs"});
    EXPECT_EQ(t.status, 0) << t.out;

    // The kernel shows exactly the source tree; the two names of one host inode are one inode.
    std::string mnt = tmp / "mnt";
    make_dirs(mnt);
    RunResult m = run({"mount", "-t", "squashfs", "-o", "loop,ro", tmp / "ours.sqfs", mnt});
    ASSERT_EQ(m.status, 0) << "loop mount needs root: " << m.err;
    EXPECT_EQ(join_desc(describe_host(mnt)), join_desc(describe_host(src)));
    struct stat a, b;
    ASSERT_EQ(lstat((mnt + "/etc/passwd").c_str(), &a), 0);
    ASSERT_EQ(lstat((mnt + "/etc/hard").c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_EQ(a.st_nlink, 2u);
    run({"umount", mnt});
}

TEST(Mksqfs, LzmaVariantUnpacksToTheSameTree) {
    ASSERT_TRUE(require_peer("7zz"));
    TempDir tmp;
    std::string src = tmp / "src";
    // 7zz refuses links that leave the tree, so this tree's links stay inside.
    make_dirs(src + "/etc/init.d");
    make_dirs(src + "/empty");
    write_text(src + "/etc/passwd", "root:x:0:0::/root:/bin/sh\n");
    write_bytes(src + "/etc/init.d/big", pseudo_random(300000, 7));
    write_bytes(src + "/zero", {});
    ASSERT_EQ(symlink("passwd", (src + "/etc/link").c_str()), 0);
    ASSERT_EQ(link((src + "/etc/passwd").c_str(), (src + "/etc/hard").c_str()), 0);
    RunResult r = run_romforge({"mksqfs", src, tmp / "v3.sqfs", "-3", "-b", "64K"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    RunResult x = run({"7zz", "x", "-y", "-o" + tmp / "out", tmp / "v3.sqfs"});
    ASSERT_EQ(x.status, 0) << x.out;
    host_desc_options o{false, false, false, false};
    auto want = describe_host(src, o), got = describe_host(tmp / "out", o);
    // Permission bits come out as 7zz's umask leaves them; names, types, bytes and targets stay.
    for (auto* m : {&want, &got})
        for (auto& [k, v] : *m) v = v.substr(0, 1) + (v[0] == 'd' ? "" : v.substr(v.find(' ', 2)));
    EXPECT_EQ(join_desc(got), join_desc(want));
}

// One output for any worker count and, with SOURCE_DATE_EPOCH, for any time of day; the stored
// times are that value, and newer file times are lowered to it.
TEST(Mksqfs, ReproducibleWithSourceDateEpoch) {
    TempDir tmp;
    std::string src = tmp / "src";
    make_dirs(src);
    make_host_tree(src, false);
    for (int i = 0; i < 40; i++)
        write_bytes(src + "/f" + std::to_string(i), pseudo_random(70000, uint32_t(i)));
    setenv("SOURCE_DATE_EPOCH", "1700000000", 1);
    RunResult a = run_romforge({"mksqfs", src, tmp / "a.sqfs", "-j", "1"});
    utimensat(AT_FDCWD, (src + "/f3").c_str(), nullptr, 0);  // touched after the first build
    RunResult b = run_romforge({"mksqfs", src, tmp / "b.sqfs", "-j", "7"});
    unsetenv("SOURCE_DATE_EPOCH");
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    auto ia = read_bytes(tmp / "a.sqfs");
    EXPECT_TRUE(ia == read_bytes(tmp / "b.sqfs"));
    ASSERT_GT(ia.size(), 12u);
    EXPECT_EQ(uint32_t(ia[8] | ia[9] << 8 | ia[10] << 16 | uint32_t(ia[11]) << 24), 1700000000u);
    ASSERT_TRUE(require_peer("rdsquashfs"));
    RunResult s = run({"rdsquashfs", "-s", "/f3", tmp / "a.sqfs"});
    EXPECT_NE(s.out.find("(1700000000)"), std::string::npos) << s.out;
    s = run({"rdsquashfs", "-s", "/etc/passwd", tmp / "a.sqfs"});
    EXPECT_NE(s.out.find("(1600000000)"), std::string::npos) << s.out;  // older times kept
}

TEST(Mksqfs, OptionsAndRefusals) {
    TempDir tmp;
    std::string src = tmp / "src";
    make_dirs(src);
    write_text(src + "/a", "a\n");
    ASSERT_EQ(chown((src + "/a").c_str(), 1000, 100), 0);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"mksqfs", src, tmp / "o", "-b", "3000"},
         1,
         "mksqfs: -b 3000: block size must be a power of two between 4096 and 1048576\n"},
        {{"mksqfs", src, tmp / "o", "-b", "2M"},
         1,
         "mksqfs: -b 2M: block size must be a power of two between 4096 and 1048576\n"},
        {{"mksqfs", src, tmp / "o", "-c", "nope"}, 1, "mksqfs: -c nope: compressor nope is not available\n"},
        {{"mksqfs", tmp / "missing", tmp / "o"},
         1,
         "mksqfs: " + tmp / "missing" + ": No such file or directory\n"},
        {{"mksqfs", src}, -1, "mksqfs: no image file given"},
        {{"mksqfs", src, tmp / "o", "--bogus"}, -1, "mksqfs: unknown option --bogus"},
    };
    for (const Case& c : cases) {
        RunResult r = run_romforge(c.args);
        if (c.status < 0) {  // a usage fault: the reason with the usage, then the usage-not-right line
            EXPECT_EQ(r.status, 2) << c.args.back();
            EXPECT_EQ(r.err, c.err +
                                 " (usage: mksqfs <directory|archive> <image file> [options])\n"
                                 "\tusage not right, please see help\n")
                << c.args.back();
        } else {
            EXPECT_EQ(r.status, c.status) << c.args.back();
            EXPECT_EQ(r.err, c.err) << c.args.back();
        }
        EXPECT_EQ(r.out, "") << c.args.back();
        EXPECT_FALSE(exists(tmp / "o")) << c.args.back();
    }
    RunResult r =
        run_romforge({"mksqfs", src, tmp / "o", "-b", "4K", "--no-fragments", "--exportable", "--all-root"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(require_peer("rdsquashfs"));
    RunResult s = run({"rdsquashfs", "-c", "/a", tmp / "o"});
    EXPECT_EQ(s.out, "a\n");
    EXPECT_NE(describe_image(tmp / "o").find("file a 0644 0 0"), std::string::npos);
}

// Each compressor, with its defaults and with options: the same options block as gensquashfs
// stores for the same choice, the same tree for rdsquashfs, and the source's bytes through the
// kernel (which has every compressor but lzma) and 7zz (which has every one but lz4).
TEST(Mksqfs, EveryCompressorAndItsOptions) {
    ASSERT_TRUE(require_peer("rdsquashfs") && require_peer("gensquashfs") && require_peer("7zz"));
    TempDir tmp;
    std::string src = tmp / "src";
    make_dirs(src);
    make_host_tree(src);
    std::string mnt = tmp / "mnt";
    make_dirs(mnt);
    struct Case {
        std::string name, options;
    } cases[] = {{"gzip", ""}, {"gzip", "level=4,window=10,huffman"},
                 {"lzo", ""},  {"lzo", "level=3"},
                 {"lz4", ""},  {"lz4", "hc"},
                 {"zstd", ""}, {"zstd", "level=19"},
                 {"lzma", ""}, {"xz", "dictsize=32K,arm"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " " + c.options);
        std::vector<std::string> args = {"mksqfs", src, tmp / "ours.sqfs", "-c", c.name};
        std::vector<std::string> peer_args = {"gensquashfs",    "-D", src, "-c", c.name, "-k", "-q", "-f",
                                              tmp / "peer.sqfs"};
        if (!c.options.empty()) {
            args.insert(args.end(), {"-X", c.options});
            peer_args.insert(peer_args.end(), {"-X", c.options});
        }
        RunResult r = run_romforge(args);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        RunResult g = run(peer_args);
        ASSERT_EQ(g.status, 0) << g.err;
        auto ours = read_bytes(tmp / "ours.sqfs"), peer = read_bytes(tmp / "peer.sqfs");
        EXPECT_EQ(romforge::get_le16(ours.data() + 20), romforge::get_le16(peer.data() + 20));
        uint16_t flags = romforge::get_le16(ours.data() + 24);
        EXPECT_EQ(flags & 0x400, romforge::get_le16(peer.data() + 24) & 0x400);
        if (flags & 0x400) {
            size_t n = 2 + (romforge::get_le16(peer.data() + 96) & 0x7FFF);
            EXPECT_TRUE(std::equal(peer.begin() + 96, peer.begin() + 96 + long(n), ours.begin() + 96));
        }
        EXPECT_EQ(describe_image(tmp / "ours.sqfs"), describe_image(tmp / "peer.sqfs"));
        if (c.name != "lz4") {
            RunResult t = run({"7zz", "t", tmp / "ours.sqfs"});
            EXPECT_EQ(t.status, 0) << t.out;
        }
        if (c.name != "lzma") {
            RunResult m = run({"mount", "-t", "squashfs", "-o", "loop,ro", tmp / "ours.sqfs", mnt});
            ASSERT_EQ(m.status, 0) << "loop mount needs root: " << m.err;
            EXPECT_EQ(join_desc(describe_host(mnt)), join_desc(describe_host(src)));
            run({"umount", mnt});
        }
    }
    RunResult bad = run_romforge({"mksqfs", src, tmp / "o", "-c", "zstd", "-X", "level=40"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "mksqfs: -X level=40: zstd: bad value for 'level'\n");
    EXPECT_FALSE(exists(tmp / "o"));
}

// Extended attributes of the host tree (every namespace, links included) come into the image:
// rdsquashfs lists what it lists for gensquashfs -x, and the kernel what the host has.
TEST(Mksqfs, HostExtendedAttributesAreKept) {
    ASSERT_TRUE(require_peer("rdsquashfs") && require_peer("gensquashfs") && require_peer("getfattr"));
    TempDir tmp;
    std::string src = tmp / "src";
    make_dirs(src);
    make_host_tree(src, false);
    struct Attr {
        const char* path;
        const char* name;
        std::string value;
    } attrs[] = {{"/etc/passwd", "security.selinux", "system_u:object_r:etc_t:s0"},
                 {"/etc/passwd", "user.note", "hello"},
                 {"/etc/init.d/rcS", "security.capability",
                  std::string("\x01\0\0\x02\0\x04\0\0", 8) + std::string(12, '\0')},
                 {"/etc/init.d/rcS", "trusted.big", std::string(3000, 'b')},
                 {"/etc", "user.dir", "d"},
                 {"/link", "trusted.link", "l"},
                 {"", "security.selinux", "system_u:object_r:root_t:s0"}};
    for (const Attr& a : attrs)
        ASSERT_EQ(lsetxattr((src + a.path).c_str(), a.name, a.value.data(), a.value.size(), 0), 0)
            << a.path << " " << std::strerror(errno);
    RunResult r = run_romforge({"mksqfs", src, tmp / "ours.sqfs"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    RunResult g = run({"gensquashfs", "-D", src, "-x", "-k", "-q", "-f", tmp / "peer.sqfs"});
    ASSERT_EQ(g.status, 0) << g.err;
    for (const char* p : {"/", "/etc/passwd", "/etc/hard", "/etc/init.d/rcS", "/etc", "/link", "/zero"}) {
        RunResult xp = run({"rdsquashfs", "-x", p, tmp / "peer.sqfs"}),
                  xo = run({"rdsquashfs", "-x", p, tmp / "ours.sqfs"});
        EXPECT_EQ(xo.out, xp.out) << p;
    }
    std::string mnt = tmp / "mnt";
    make_dirs(mnt);
    RunResult m = run({"mount", "-t", "squashfs", "-o", "loop,ro", tmp / "ours.sqfs", mnt});
    ASSERT_EQ(m.status, 0) << "loop mount needs root: " << m.err;
    for (const char* p : {"", "/etc/passwd", "/etc/init.d/rcS", "/etc", "/link"}) {
        RunResult h = run({"getfattr", "-h", "-d", "-m", "-", "-e", "hex", src + p});
        RunResult k = run({"getfattr", "-h", "-d", "-m", "-", "-e", "hex", mnt + p});
        auto body = [](const std::string& t) {
            return t.find('\n') == std::string::npos ? t : t.substr(t.find('\n'));
        };
        EXPECT_EQ(body(k.out), body(h.out)) << p;
        EXPECT_NE(body(k.out).find("="), std::string::npos) << p;
    }
    run({"umount", mnt});
}

}  // namespace
