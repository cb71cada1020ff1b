// Extended attributes through archives: export writes them as pax records that GNU tar and
// bsdtar restore, the builders read them back, squashfs 4.0 keeps them, and the formats that
// have none say once per partition that they drop them.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "../interop/host_tree_util.h"
#include "../squashfs/sqfs_test_util.h"
#include "archive/archive_tree.h"
#include "common/message.h"
#include "support/test_util.h"

using namespace romforge;
using namespace romforge::test;

namespace {

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

struct Collect {
    std::string text;
    Collect() {
        set_msg_sink([](void* ctx, msg_level, const char* t) { static_cast<Collect*>(ctx)->text += t; },
                     this);
    }
    ~Collect() { set_msg_sink(nullptr, nullptr); }
};

archive_node file_node(const std::string& content, std::vector<archive_xattr> xattrs) {
    archive_node n;
    n.mode = S_IFREG | 0644;
    n.data = std::make_shared<std::vector<uint8_t>>(bytes(content));
    n.xattrs = std::move(xattrs);
    return n;
}

const archive_node* find(const archive_node& root, const std::string& path) {
    const archive_node* found = nullptr;
    archive_walk(root, [&](const std::string& p, const archive_node& n) {
        if (p == path) found = &n;
    });
    return found;
}

// What the writer stores comes back unchanged: binary values with NUL bytes, an empty value, a
// value of the largest size Linux allows, attributes of the root and of a directory; a hard
// link carries the attributes of its inode. Only SCHILY.xattr records are written.
TEST(ArchiveXattr, WrittenAsPaxRecordsAndReadBack) {
    TempDir tmp;
    const std::vector<archive_xattr> file_attrs = {
        {"security.capability", bytes(std::string("\x01\0\0\x02\0\x04\0\0", 8) + std::string(12, '\0'))},
        {"security.selinux", bytes(std::string("system_u:object_r:bin_t:s0", 27))},
        {"trusted.big", std::vector<uint8_t>(archive_xattr_value_max, 0xA5)},
        {"user.empty", {}}};
    archive_node root;
    root.mode = S_IFDIR | 0755;
    root.xattrs = {{"security.selinux", bytes("system_u:object_r:root_t:s0")}};
    archive_node dir;
    dir.mode = S_IFDIR | 0700;
    dir.xattrs = {{"user.dir", bytes("d")}};
    archive_node file = file_node("#!/bin/sh\n", file_attrs);
    {
        archive_writer w;
        ASSERT_TRUE(w.open(tmp / "a.tar"));
        ASSERT_TRUE(w.add("./", root));
        ASSERT_TRUE(w.add("bin/", dir));
        ASSERT_TRUE(w.add("bin/sh", file));
        ASSERT_TRUE(w.add("bin/ash", file, "bin/sh"));
        ASSERT_TRUE(w.close());
    }
    std::string raw = read_text(tmp / "a.tar");
    EXPECT_NE(raw.find("SCHILY.xattr.security.capability="), std::string::npos);
    EXPECT_EQ(raw.find("LIBARCHIVE.xattr"), std::string::npos);

    archive_node back;
    ASSERT_TRUE(archive_read_tree(tmp / "a.tar", back));
    EXPECT_EQ(back.xattrs, root.xattrs);
    ASSERT_TRUE(find(back, "bin") && find(back, "bin/sh") && find(back, "bin/ash"));
    EXPECT_EQ(find(back, "bin")->xattrs, dir.xattrs);
    EXPECT_EQ(find(back, "bin/sh")->xattrs, file_attrs);
    EXPECT_EQ(find(back, "bin/ash")->xattrs, file_attrs);
}

struct LimitCase {
    const char* what;
    std::vector<std::pair<std::string, std::string>> attrs;  // in the order written
    uint64_t max_content;
    std::string result;  // the attributes read ("name=value;") or the message
};

// Attributes as an archive states them: the last of two records of one name holds, names are
// put in byte order, and what goes past Linux's limits or the archive's content bound is
// refused with the entry's name.
TEST(ArchiveXattr, ReadWithinLimits) {
    const LimitCase cases[] = {
        {"names in byte order, the last record of a name holds",
         {{"user.b", "1"}, {"security.a", "2"}, {"user.b", "3"}},
         1000,
         "security.a=2;user.b=3;"},
        {"a name over 255 bytes",
         {{"user." + std::string(251, 'n'), "v"}},
         1000,
         "archive: entry \"f\" has an extended attribute name over 255 bytes\n"},
        {"a value over 64 KiB",
         {{"user.v", std::string(archive_xattr_value_max + 1, 'v')}},
         1 << 20,
         "archive: entry \"f\" has an extended attribute value over 64 KiB\n"},
        {"attributes count against the content bound",
         {{"user.v", std::string(600, 'v')}},
         500,
         "archive: entry \"f\" takes the archive's content over its limit\n"},
    };
    TempDir tmp;
    for (const LimitCase& c : cases) {
        struct archive* a = archive_write_new();
        archive_write_set_format_pax(a);
        archive_write_set_format_option(a, "pax", "xattrheader", "SCHILY");
        ASSERT_EQ(archive_write_open_filename(a, (tmp / "a.tar").c_str()), ARCHIVE_OK);
        struct archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, "f");
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_size(e, 0);
        for (auto& [n, v] : c.attrs) archive_entry_xattr_add_entry(e, n.c_str(), v.data(), v.size());
        ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK) << c.what;
        archive_entry_free(e);
        archive_write_close(a);
        archive_write_free(a);

        archive_node root;
        archive_read_options o;
        o.max_content = c.max_content;
        Collect msgs;
        std::string got;
        if (archive_read_tree(tmp / "a.tar", root, o)) {
            for (const archive_xattr& x : find(root, "f")->xattrs)
                got += x.name + "=" + std::string(x.value.begin(), x.value.end()) + ";";
        } else {
            got = msgs.text;
        }
        EXPECT_EQ(got, c.result) << c.what;
    }
}

// A flash holding one filesystem image.
void make_flash(const std::string& dir, const std::string& image) {
    write_text(dir + "/flash.conf",
               "table_version 2\nflash_size 0x400000\nblock_size 0x10000\ncrc32 true\n"
               "write_protect false\nzlibmode false\n"
               "TABLE table.bin false RAW ro 0 1 0 0x10000 0\n"
               "FS " +
                   image + " true SQUASHFS ro 1 2 auto 0x300000 0\n");
    RunResult r = run_romforge({"mkflash", "flash.conf", "flash.bin", "unchanged_fs"}, "", dir);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
}

// Every attribute below `dir` as getfattr prints them (hex values), with paths relative to it,
// one block per file in path order (getfattr walks in the directory's order).
std::string host_xattrs(const std::string& dir) {
    RunResult r = run({"getfattr", "-h", "-R", "-d", "-m", "-", "-e", "hex", "."}, "", dir);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> blocks;
    for (size_t at = 0; at < r.out.size();) {
        size_t end = r.out.find("\n\n", at);
        end = end == std::string::npos ? r.out.size() : end + 2;
        blocks.push_back(r.out.substr(at, end - at));
        at = end;
    }
    std::sort(blocks.begin(), blocks.end());
    std::string s;
    for (const std::string& b : blocks) s += b;
    return s;
}

// Attributes set on a host tree, every namespace, on the root, a directory, files (one with
// hard links) and a symbolic link.
void set_host_xattrs(const std::string& src) {
    struct Attr {
        const char* path;
        const char* name;
        std::string value;
    } attrs[] = {{"", "security.selinux", std::string("system_u:object_r:root_t:s0", 28)},
                 {"/etc", "user.dir", "d"},
                 {"/etc/passwd", "security.selinux", "system_u:object_r:etc_t:s0"},
                 {"/etc/passwd", "user.note", "hello"},
                 {"/etc/init.d/rcS", "security.capability",
                  std::string("\x01\0\0\x02\0\x04\0\0", 8) + std::string(12, '\0')},
                 {"/etc/init.d/rcS", "trusted.big", std::string(3000, 'b')},
                 {"/link", "trusted.link", "l"}};
    for (const Attr& a : attrs)
        ASSERT_EQ(lsetxattr((src + a.path).c_str(), a.name, a.value.data(), a.value.size(), 0), 0)
            << a.path << " " << std::strerror(errno);
}

// A peer's image with attributes -> export -> GNU tar and bsdtar restore them on the host; the
// archive as content of a flash.conf -> mkflash -> the squashfs partition holds the peer's
// attributes (as rdsquashfs lists them), as do mksqfs from the archive, from the archives GNU
// tar and bsdtar make, and the host tree as content; cramfs and minifs partitions built from
// the archive say once each that they drop them.
TEST(ArchiveXattr, PeerImageThroughExportAndFlashConf) {
    ASSERT_TRUE(require_peer("gensquashfs") && require_peer("rdsquashfs") && require_peer("getfattr") &&
                require_peer("tar") && require_peer("bsdtar"));
    TempDir tmp;
    std::string src = tmp / "src";
    make_dirs(src);
    make_host_tree(src, false);
    set_host_xattrs(src);
    RunResult g = run({"gensquashfs", "-D", src, "-x", "-k", "-q", "-f", tmp / "peer.sqfs"});
    ASSERT_EQ(g.status, 0) << g.err;
    make_flash(tmp.path(), "peer.sqfs");
    RunResult r = run_romforge({}, "open flash.bin\nexport FS a.tar\n", tmp.path());
    ASSERT_EQ(r.err, "");

    std::string want = host_xattrs(src);
    ASSERT_NE(want.find("security.capability=0x01000002"), std::string::npos) << want;
    for (std::vector<std::string> tool : {std::vector<std::string>{"tar", "--xattrs", "--xattrs-include=*"},
                                          std::vector<std::string>{"bsdtar", "--xattrs"}}) {
        std::string out = tmp / ("x_" + tool[0]);
        make_dirs(out);
        tool.insert(tool.end(), {"-xpf", tmp / "a.tar", "-C", out});
        RunResult x = run(tool);
        ASSERT_EQ(x.status, 0) << tool[0] << x.err;
        EXPECT_EQ(x.err, "") << tool[0];
        EXPECT_EQ(host_xattrs(out), want) << tool[0];
    }

    write_text(tmp / "flash.conf",
               "table_version 2\nflash_size 0x800000\nblock_size 0x10000\ncrc32 true\n"
               "write_protect false\nzlibmode false\n"
               "TABLE table.bin false RAW ro 0 1 0 0x10000 0\n"
               "ROOT a.tar true CRAMFS ro 1 2 auto 0x100000 0\n"
               "APP a.tar true SQUASHFS ro 1 2 auto 0x100000 0\n"
               "HOST src true SQUASHFS ro 1 2 auto 0x100000 0\n"
               "DATA a.tar false MINIFS rw 0 0 auto auto 0x10000\n");
    r = run_romforge({"mkflash", "flash.conf", "new.bin"}, "", tmp.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err,
              "ROOT: extended attributes are not kept by cramfs\n"
              "DATA: extended attributes are not kept by minifs\n"
              "DATA: owners and times are not kept by minifs\n");
    r = run_romforge({}, "open new.bin\ndumppar APP app.img\ndumppar HOST host.img\n", tmp.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    r = run_romforge({"mksqfs", "a.tar", "direct.img"}, "", tmp.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Archives the peers make of the host tree: GNU tar writes SCHILY.xattr records, bsdtar both
    // kinds for every attribute.
    ASSERT_EQ(run({"tar", "--xattrs", "--xattrs-include=*", "-C", src, "-cf", tmp / "gnu.tar", "."}).status,
              0);
    ASSERT_EQ(run({"bsdtar", "--xattrs", "--format", "pax", "-C", src, "-cf", tmp / "bsd.tar", "."}).status,
              0);
    for (const char* a : {"gnu", "bsd"}) {
        r = run_romforge({"mksqfs", std::string(a) + ".tar", std::string(a) + ".img"}, "", tmp.path());
        ASSERT_EQ(r.status, 0) << a << r.err;
        EXPECT_EQ(r.err, "") << a;
    }
    ASSERT_EQ(run({"rdsquashfs", "-x", "/etc/hard", tmp / "peer.sqfs"}).out,
              "security.selinux=system_u:object_r:etc_t:s0\nuser.note=hello\n");
    for (const char* p : {"/", "/etc", "/etc/passwd", "/etc/hard", "/etc/init.d/rcS", "/link", "/zero"}) {
        std::string peer = run({"rdsquashfs", "-x", p, tmp / "peer.sqfs"}).out;
        EXPECT_EQ(run({"rdsquashfs", "-x", p, tmp / "app.img"}).out, peer) << p;
        EXPECT_EQ(run({"rdsquashfs", "-x", p, tmp / "direct.img"}).out, peer) << p;
        EXPECT_EQ(run({"rdsquashfs", "-x", p, tmp / "host.img"}).out, peer) << p;
        EXPECT_EQ(run({"rdsquashfs", "-x", p, tmp / "gnu.img"}).out, peer) << p;
        EXPECT_EQ(run({"rdsquashfs", "-x", p, tmp / "bsd.img"}).out, peer) << p;
    }
    // The kernel shows the host tree's attributes in the partition mkflash built.
    std::string mnt = tmp / "mnt";
    make_dirs(mnt);
    RunResult m = run({"mount", "-t", "squashfs", "-o", "loop,ro", tmp / "app.img", mnt});
    ASSERT_EQ(m.status, 0) << "loop mount needs root: " << m.err;
    EXPECT_EQ(host_xattrs(mnt), want);
    run({"umount", mnt});

    // Builders whose format keeps no attributes say so, once each.
    const struct {
        std::vector<std::string> args;
        std::string err;
    } dropping[] = {
        {{"mkcramfs", "a.tar", "c.img"}, "a.tar: extended attributes are not kept by cramfs\n"},
        {{"mkminifs", "a.tar", "m.img"},
         "a.tar: extended attributes are not kept by minifs\na.tar: owners and times are not kept by "
         "minifs\n"},
        {{"mksqfs", "a.tar", "v3.img", "-3"}, "a.tar: extended attributes are not kept by squashfs 3.x\n"},
        {{"mksqfs", "src", "v3h.img", "-3"}, "src: extended attributes are not kept by squashfs 3.x\n"},
        {{"mkcramfs", "src", "ch.img"}, "src: extended attributes are not kept by cramfs\n"},
        {{"mkminifs", "src", "mh.img"},
         "src: owners and times are not kept by minifs\nsrc: extended attributes are not kept by minifs\n"},
        {{"mksqfs", "acl", "acl.img"},
         "acl: extended attributes outside the user, trusted and security namespaces are not kept by "
         "squashfs\n"},
    };
    // A POSIX ACL is a system.* attribute, which squashfs has no namespace code for.
    make_dirs(tmp / "acl");
    write_text(tmp / "acl/f", "x");
    ASSERT_EQ(run({"setfacl", "-m", "u:1234:r", tmp / "acl/f"}).status, 0);
    for (const auto& d : dropping) {
        r = run_romforge(d.args, "", tmp.path());
        EXPECT_EQ(r.status, 0) << d.args[1] << r.err;
        EXPECT_EQ(r.err, d.err);
    }
}

// squashfs 4.0 has codes for three namespaces only: others are named as dropped, once.
TEST(ArchiveXattr, NamespacesSquashfsCannotHoldAreAnnounced) {
    TempDir tmp;
    archive_node root;
    root.mode = S_IFDIR | 0755;
    {
        archive_writer w;
        ASSERT_TRUE(w.open(tmp / "a.tar"));
        ASSERT_TRUE(w.add("./", root));
        ASSERT_TRUE(
            w.add("f", file_node("x", {{"system.posix_acl_access", bytes("acl")}, {"user.a", bytes("1")}})));
        ASSERT_TRUE(w.add("g", file_node("y", {{"other.b", bytes("2")}})));
        ASSERT_TRUE(w.close());
    }
    RunResult r = run_romforge({"mksqfs", "a.tar", "a.img"}, "", tmp.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err,
              "a.tar: extended attributes outside the user, trusted and security namespaces are not kept by "
              "squashfs\n");
}

}  // namespace
