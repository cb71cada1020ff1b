// Our rebuilds of peer-made images, judged by the peers: rdsquashfs and 7zz list and unpack them
// to exactly the tree we wrote, and sqfsdiff finds no content difference against the original.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <sstream>

#include "../squashfs/sqfs_test_util.h"
#include "common/bytes.h"
#include "host_tree_util.h"
#include "squashfs/state.h"

using namespace romforge;
using namespace romforge::test;

namespace {

std::map<std::string, std::string> seven_zip_items(const std::string& image) {
    RunResult r = run({"7zz", "l", "-slt", image});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::map<std::string, std::string> items;
    std::istringstream in(r.out);
    std::string line, path, attrs;
    bool body = false;
    while (std::getline(in, line)) {
        if (line == "----------") body = true;
        if (!body) continue;
        if (line.rfind("Path = ", 0) == 0) path = line.substr(7);
        for (const char* key :
             {"Size = ", "Modified = ", "Mode = ", "User ID = ", "Group ID = ", "Folder = "})
            if (line.rfind(key, 0) == 0) attrs += line + ";";
        if (line.empty() && !path.empty()) {
            items[path] = attrs;
            path.clear();
            attrs.clear();
        }
    }
    if (!path.empty()) items[path] = attrs;
    return items;
}

// sqfsdiff output may only name directories we write in the extended form by rule (more than
// 256 entries); anything else is a real difference.
void expect_no_content_difference(const std::string& peer, const std::string& ours,
                                  const std::vector<std::string>& extended_dirs) {
    RunResult r = run({"sqfsdiff", "-T", "-a", peer, "-b", ours});
    std::istringstream in(r.out);
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
        lines++;
        bool allowed = false;
        for (const auto& d : extended_dirs) allowed |= line == d + " has an extended type";
        EXPECT_TRUE(allowed) << line;
    }
    EXPECT_EQ(r.status, lines ? 1 : 0) << r.out << r.err;
}

struct PeerRebuild : ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(PeerRebuild, PeersReadOurImageAsTheirs) {
    const std::vector<std::string>& opts = GetParam();
    uint32_t bs = uint32_t(std::stoul(opts[0]));
    std::vector<std::string> extra(opts.begin() + 1, opts.end());
    TempDir tmp;
    SampleTree t = make_sample_tree(tmp.path(), bs);
    auto peer = gensquashfs(t, tmp / "peer.sqfs", bs, extra);
    ASSERT_FALSE(peer.empty());
    testing::internal::CaptureStdout();
    Tree root(load(peer));
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(root);
    auto ours = rebuild(root.get());
    ASSERT_FALSE(ours.empty());
    write_bytes(tmp / "ours.sqfs", ours);
    // A second rebuild differs only in mkfs_time.
    auto second = rebuild(root.get());
    ASSERT_EQ(second.size(), ours.size());
    std::memcpy(second.data() + 8, ours.data() + 8, 4);
    EXPECT_TRUE(second == ours);
    ASSERT_TRUE(require_peer("rdsquashfs") && require_peer("sqfsdiff") && require_peer("7zz"));

    // Block size, compressor, flags (less the check-data bit) and the options block are kept.
    EXPECT_EQ(get_le32(ours.data() + 12), bs);
    EXPECT_EQ(get_le16(ours.data() + 20), get_le16(peer.data() + 20));
    EXPECT_EQ(get_le16(ours.data() + 24), get_le16(peer.data() + 24) & ~0x4);
    if (get_le16(peer.data() + 24) & 0x400) {
        size_t n = 2 + (get_le16(peer.data() + 96) & 0x7FFF);
        EXPECT_TRUE(std::equal(peer.begin() + 96, peer.begin() + 96 + long(n), ours.begin() + 96));
    }

    expect_no_content_difference(tmp / "peer.sqfs", tmp / "ours.sqfs", {});

    // Names, types, modes, owners, link targets and device numbers.
    RunResult dp = run({"rdsquashfs", "-d", tmp / "peer.sqfs"}),
              dq = run({"rdsquashfs", "-d", tmp / "ours.sqfs"});
    EXPECT_EQ(dq.status, 0) << dq.err;
    EXPECT_EQ(dq.out, dp.out);
    // The hard link is still one inode with two names.
    RunResult h1 = run({"rdsquashfs", "-s", "/hard", tmp / "ours.sqfs"});
    RunResult h2 = run({"rdsquashfs", "-s", "/small", tmp / "ours.sqfs"});
    EXPECT_NE(h1.out.find("Hard link count: 2"), std::string::npos) << h1.out;
    auto number = [](const std::string& s) {
        return s.substr(s.find("Inode number:"),
                        s.find('\n', s.find("Inode number:")) - s.find("Inode number:"));
    };
    EXPECT_EQ(number(h1.out), number(h2.out));
    // Directories have the inode form and link count the peer gave them.
    auto line_of = [](const std::string& s, const char* key) {
        size_t at = s.find(key);
        return at == std::string::npos ? std::string() : s.substr(at, s.find('\n', at) - at);
    };
    for (const char* dir : {"/", "/many", "/a/b"}) {
        RunResult sp = run({"rdsquashfs", "-s", dir, tmp / "peer.sqfs"}),
                  so = run({"rdsquashfs", "-s", dir, tmp / "ours.sqfs"});
        EXPECT_EQ(line_of(so.out, "Hard link count:"), line_of(sp.out, "Hard link count:")) << dir;
        EXPECT_EQ(line_of(so.out, "Inode type:"), line_of(sp.out, "Inode type:")) << dir;
    }

    // Unpacked by rdsquashfs: every regular file holds what was packed.
    RunResult u = run({"rdsquashfs", "-q", "-u", "/", "-p", tmp / "rd", tmp / "ours.sqfs"});
    EXPECT_EQ(u.status, 0) << u.err;
    std::istringstream pack(read_text(t.pack));
    std::string line;
    int files = 0;
    while (std::getline(pack, line)) {
        std::istringstream w(line);
        std::string kind, path, mode, uid, gid, host;
        w >> kind >> path >> mode >> uid >> gid >> host;
        if (kind != "file") continue;
        files++;
        EXPECT_TRUE(read_bytes(tmp / ("rd" + path)) == read_bytes(t.files + "/" + host)) << path;
    }
    EXPECT_GT(files, 300);

    // 7zz lists the same items with the same sizes, modes, owners and times, and extracts the
    // same contents; it has no lz4.
    if (std::find(extra.begin(), extra.end(), "lz4") != extra.end()) return;
    EXPECT_EQ(seven_zip_items(tmp / "ours.sqfs"), seven_zip_items(tmp / "peer.sqfs"));
    RunResult x = run({"7zz", "x", "-y", "-o" + (tmp / "7z"), tmp / "ours.sqfs"});
    EXPECT_NE(x.status, 255) << x.err;  // 7zz refuses the dangling "../" link, as for the peer image
    for (const char* p :
         {"/a/b/c/deep.txt", "/one_block_plus", "/sparse", "/dup2", "/hard", "/many/entry_123"})
        EXPECT_TRUE(read_bytes(tmp / ("7z" + std::string(p))) == read_bytes(tmp / ("rd" + std::string(p))))
            << p;
}

INSTANTIATE_TEST_SUITE_P(
    Peer, PeerRebuild,
    ::testing::Values(std::vector<std::string>{"4096"}, std::vector<std::string>{"131072"},
                      std::vector<std::string>{"1048576", "-T"},
                      std::vector<std::string>{"131072", "-X", "dictsize=65536,x86", "-e"},
                      // Every other compressor, with its defaults and with options of its own.
                      std::vector<std::string>{"4096", "-c", "gzip"},
                      std::vector<std::string>{"1048576", "-c", "gzip", "-X",
                                               "level=5,window=12,filtered,rle"},
                      std::vector<std::string>{"131072", "-c", "lzo"},
                      std::vector<std::string>{"4096", "-c", "lzo", "-X", "algorithm=lzo1x_1,level=0"},
                      std::vector<std::string>{"131072", "-c", "lz4"},
                      std::vector<std::string>{"1048576", "-c", "lz4", "-X", "hc"},
                      std::vector<std::string>{"4096", "-c", "zstd"},
                      std::vector<std::string>{"131072", "-c", "zstd", "-X", "level=5"},
                      std::vector<std::string>{"131072", "-c", "lzma"},
                      std::vector<std::string>{"4096", "-c", "lzma"}),
    // The arguments, letters and digits kept: a name that stays the same from build to build.
    [](const ::testing::TestParamInfo<std::vector<std::string>>& info) {
        std::string name;
        for (const std::string& a : info.param)
            for (char c : (name.empty() ? "" : "_") + a)
                name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

TEST(SquashfsPeerEdit, EditedTreeIsWhatThePeersSee) {
    TempDir tmp;
    SampleTree t = make_sample_tree(tmp.path(), 131072, false);
    auto peer = gensquashfs(t, tmp / "peer.sqfs", 131072);
    testing::internal::CaptureStdout();
    Tree root(load(peer));
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(root);
    ASSERT_EQ(squashfs_rm(root.get(), "/a"), 0);
    ASSERT_EQ(squashfs_rm(root.get(), "/dup1"), 0);
    ASSERT_TRUE(squashfs_mkdir(root.get(), "/etc"));
    std::string conf = "key=value\n";
    ASSERT_TRUE(squashfs_add_buffer(root.get(), "/etc/app.conf",
                                    reinterpret_cast<const uint8_t*>(conf.data()), conf.size()));
    write_bytes(tmp / "ours.sqfs", rebuild(root.get()));
    ASSERT_TRUE(require_peer("rdsquashfs"));
    RunResult d = run({"rdsquashfs", "-d", tmp / "ours.sqfs"});
    EXPECT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(d.out.find("dir a "), std::string::npos);
    EXPECT_EQ(d.out.find("file dup1 "), std::string::npos);
    EXPECT_NE(d.out.find("file dup2 0644 0 0"), std::string::npos);
    EXPECT_NE(d.out.find("dir etc 0775 0 0"), std::string::npos) << d.out;
    EXPECT_NE(d.out.find("file etc/app.conf 0644 0 0"), std::string::npos) << d.out;
    RunResult c = run({"rdsquashfs", "-c", "/etc/app.conf", tmp / "ours.sqfs"});
    EXPECT_EQ(c.out, conf);
    RunResult c2 = run({"rdsquashfs", "-c", "/dup2", tmp / "ours.sqfs"});
    EXPECT_TRUE(std::vector<uint8_t>(c2.out.begin(), c2.out.end()) == read_bytes(t.files + "/_dup2"));
}

TEST(SquashfsPeerRebuild, NosparseFileStaysWithoutHoles) {
    TempDir tmp;
    SampleTree t = make_sample_tree(tmp.path(), 4096, false);
    write_text(tmp / "sort.txt", "0 [nosparse] sparse\n");
    auto peer = gensquashfs(t, tmp / "peer.sqfs", 4096, {"-S", tmp / "sort.txt"});
    ASSERT_FALSE(peer.empty());
    testing::internal::CaptureStdout();
    Tree root(load(peer));
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(root);
    write_bytes(tmp / "ours.sqfs", rebuild(root.get()));
    ASSERT_TRUE(require_peer("rdsquashfs") && require_peer("sqfsdiff"));
    RunResult sp = run({"rdsquashfs", "-s", "/sparse", tmp / "peer.sqfs"}),
              so = run({"rdsquashfs", "-s", "/sparse", tmp / "ours.sqfs"});
    ASSERT_NE(sp.out.find("Inode type: file"), std::string::npos) << sp.out;
    EXPECT_NE(so.out.find("Inode type: file"), std::string::npos) << so.out;
    expect_no_content_difference(tmp / "peer.sqfs", tmp / "ours.sqfs", {});
}

// Extended attributes of every namespace, on every kind of node, with a set shared by two files
// and a value long enough for the peer to store it once, out of line: loaded onto the tree and
// written back so that rdsquashfs and the kernel list the same attributes as for the peer image.
TEST(SquashfsPeerRebuild, ExtendedAttributesComeBack) {
    TempDir tmp;
    std::string src = tmp / "src";
    make_dirs(src);
    make_host_tree(src);
    std::string big(600, 'c');
    std::string set = "user.note=\"hello\"\nsecurity.selinux=\"system_u:object_r:bin_t:s0\"\ntrusted.big=\"" +
                      big + "\"\n\n";
    write_text(tmp / "xattr.txt",
               "# file: etc/passwd\n" + set + "# file: etc/init.d/rcS\n" + set +
                   "# file: etc/init.d/big\nsecurity.capability=0x0100000200200000000000000000000000000000\n"
                   "trusted.big=\"" +
                   big +
                   "\"\n\n"
                   "# file: etc\nuser.dir=\"d\"\n\n"
                   "# file: link\nsecurity.selinux=\"system_u:object_r:link_t:s0\"\n\n"
                   "# file: dev/console\nuser.dev=\"c\"\n\n"
                   "# file: dev/fifo\nuser.fifo=\"f\"\n");
    ASSERT_TRUE(require_peer("gensquashfs"));
    RunResult g =
        run({"gensquashfs", "-D", src, "-A", tmp / "xattr.txt", "-k", "-q", "-f", tmp / "peer.sqfs"});
    ASSERT_EQ(g.status, 0) << g.err;
    testing::internal::CaptureStdout();
    Tree root(load(read_bytes(tmp / "peer.sqfs")));
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(root);
    squashfs_entry* rcs = squashfs_find(root.get(), "/etc/init.d/rcS");
    ASSERT_TRUE(rcs);
    auto bytes = [](const std::string& t) { return std::vector<uint8_t>(t.begin(), t.end()); };
    std::vector<squashfs_xattr> want = {{"security.selinux", bytes("system_u:object_r:bin_t:s0")},
                                        {"trusted.big", bytes(big)},
                                        {"user.note", bytes("hello")}};
    std::vector<squashfs_xattr> got = rcs->xattrs;
    std::sort(got.begin(), got.end(), [](auto& x, auto& y) { return x.name < y.name; });
    EXPECT_TRUE(got == want);
    EXPECT_EQ(squashfs_find(root.get(), "/dev/fifo")->xattrs.size(), 1u);
    EXPECT_TRUE(squashfs_find(root.get(), "/zero")->xattrs.empty());

    write_bytes(tmp / "ours.sqfs", rebuild(root.get()));
    ASSERT_TRUE(require_peer("rdsquashfs") && require_peer("sqfsdiff"));
    expect_no_content_difference(tmp / "peer.sqfs", tmp / "ours.sqfs", {});
    const char* paths[] = {"/etc/passwd",     "/etc/hard", "/etc/init.d/rcS",
                           "/etc/init.d/big", "/etc",      "/link",
                           "/dev/console",    "/dev/fifo", "/zero"};
    for (const char* p : paths) {
        RunResult xp = run({"rdsquashfs", "-x", p, tmp / "peer.sqfs"}),
                  xo = run({"rdsquashfs", "-x", p, tmp / "ours.sqfs"});
        EXPECT_EQ(xo.status, 0) << p << xo.err;
        EXPECT_EQ(xo.out, xp.out) << p;
    }
    RunResult dp = run({"rdsquashfs", "-d", tmp / "peer.sqfs"}),
              dq = run({"rdsquashfs", "-d", tmp / "ours.sqfs"});
    EXPECT_EQ(dq.out, dp.out);

    // The kernel lists the same attributes through getfattr.
    ASSERT_TRUE(require_peer("getfattr"));
    std::string mp = tmp / "mp", mo = tmp / "mo";
    make_dirs(mp);
    make_dirs(mo);
    RunResult m1 = run({"mount", "-t", "squashfs", "-o", "loop,ro", tmp / "peer.sqfs", mp});
    ASSERT_EQ(m1.status, 0) << "loop mount needs root: " << m1.err;
    RunResult m2 = run({"mount", "-t", "squashfs", "-o", "loop,ro", tmp / "ours.sqfs", mo});
    EXPECT_EQ(m2.status, 0) << m2.err;
    for (const char* p : paths) {
        RunResult gp = run({"getfattr", "-h", "-d", "-m", "-", "-e", "hex", mp + p});
        RunResult go = run({"getfattr", "-h", "-d", "-m", "-", "-e", "hex", mo + p});
        // The first line names the file, under each mount point.
        auto body = [](const std::string& t) {
            return t.find('\n') == std::string::npos ? t : t.substr(t.find('\n'));
        };
        EXPECT_EQ(body(go.out), body(gp.out)) << p;
        if (std::string(p) == "/etc/init.d/big") {
            EXPECT_NE(go.out.find("security.capability=0x01"), std::string::npos) << go.out;
        }
    }
    run({"umount", mp});
    run({"umount", mo});
}

// An edited peer image rebuilt twice: once copying the stored blocks of the files that did not
// change, once compressing everything again. The peers see the same tree in both, and the copied
// files' blocks are the peer's own bytes.
TEST(SquashfsPeerEdit, CopiedBlocksGiveWhatAFullRebuildGives) {
    TempDir tmp;
    SampleTree t = make_sample_tree(tmp.path(), 4096, false);
    auto peer = gensquashfs(t, tmp / "peer.sqfs", 4096, {"-X", "level=1"});  // a level we do not use
    ASSERT_FALSE(peer.empty());
    auto edited = [&](bool copy) {
        squashfs_state().copy_blocks = copy;
        testing::internal::CaptureStdout();
        Tree root(load(peer));
        testing::internal::GetCapturedStdout();
        squashfs_state().copy_blocks = true;
        EXPECT_TRUE(root);
        if (!root) return std::vector<uint8_t>();
        std::vector<uint8_t> added = pseudo_random(10240, 11);
        squashfs_entry* e = squashfs_add_buffer(root.get(), "/added", added.data(), added.size());
        EXPECT_TRUE(e);
        if (e) e->stbuf.st_mtime_s = 1600000000;  // both builds give it the same time
        EXPECT_EQ(squashfs_rm(root.get(), "/dup1"), 0);
        return rebuild(root.get());
    };
    std::vector<uint8_t> copied = edited(true), full = edited(false);
    write_bytes(tmp / "copied.sqfs", copied);
    write_bytes(tmp / "full.sqfs", full);
    ASSERT_TRUE(require_peer("rdsquashfs") && require_peer("sqfsdiff") && require_peer("7zz"));
    expect_no_content_difference(tmp / "full.sqfs", tmp / "copied.sqfs", {});
    RunResult df = run({"rdsquashfs", "-d", tmp / "full.sqfs"}),
              dc = run({"rdsquashfs", "-d", tmp / "copied.sqfs"});
    EXPECT_EQ(dc.status, 0) << dc.err;
    EXPECT_EQ(dc.out, df.out);
    RunResult x = run({"7zz", "t", tmp / "copied.sqfs"});
    EXPECT_NE(x.status, 255) << x.out;  // 7zz refuses the dangling "../" link, as for the peer image
    EXPECT_EQ(x.out.find("Data Error"), std::string::npos) << x.out;

    // The unchanged file's blocks in the new image are the peer's bytes; its block list too.
    testing::internal::CaptureStdout();
    Tree a(load(peer)), b(load(copied));
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(a && b);
    for (const char* path : {"/one_block_plus", "/sparse", "/text"}) {
        const squashfs_entry* pa = squashfs_find(a.get(), path);
        const squashfs_entry* pb = squashfs_find(b.get(), path);
        ASSERT_TRUE(pa && pb && pa->stored && pb->stored) << path;
        EXPECT_EQ(pb->stored->words, pa->stored->words) << path;
        uint64_t len = 0;
        for (uint32_t w : pa->stored->words) len += w & 0xFFFFFF;
        EXPECT_TRUE(std::equal(peer.begin() + long(pa->stored->start),
                               peer.begin() + long(pa->stored->start + len),
                               copied.begin() + long(pb->stored->start)))
            << path;
    }
    // A small file's tail stays at its place in a copy of its fragment block.
    const squashfs_entry* sa = squashfs_find(a.get(), "/small");
    const squashfs_entry* sb = squashfs_find(b.get(), "/small");
    ASSERT_TRUE(sa && sb && sa->stored && sb->stored && sa->stored->has_fragment && sb->stored->has_fragment);
    EXPECT_EQ(sb->stored->frag_offset, sa->stored->frag_offset);
    EXPECT_EQ(sb->stored->frag_word, sa->stored->frag_word);
    uint32_t flen = sa->stored->frag_word & 0xFFFFFF;
    EXPECT_TRUE(std::equal(peer.begin() + long(sa->stored->frag_start),
                           peer.begin() + long(sa->stored->frag_start + flen),
                           copied.begin() + long(sb->stored->frag_start)));
}

}  // namespace

namespace {

// Near-copies of a tree: files that differ only in their first byte keep their tail ends. Those
// tails are packed once and shared, as the peer does, so the rebuild of the peer's image has the
// peer's fragment count and no content difference.
TEST(SquashfsPeerRebuild, SharedTailsOfNearCopiesArePackedOnce) {
    ASSERT_TRUE(require_peer("gensquashfs") && require_peer("sqfsdiff"));
    TempDir tmp;
    for (int copy = 0; copy < 3; ++copy) {
        std::string dir = tmp / ("src/copy" + std::to_string(copy));
        make_dirs(dir);
        for (int i = 0; i < 12; ++i) {
            auto bytes = pseudo_random(size_t(131072 * (i % 3) + 1000 + 977 * i), uint32_t(i + 1));
            for (size_t k = 0; k < bytes.size(); k += 2) bytes[k] = 'a';  // compressible
            bytes[0] = uint8_t('0' + copy);
            write_bytes(dir + "/f" + std::to_string(i), bytes);
        }
    }
    RunResult g = run({"gensquashfs", "-D", tmp / "src", "-c", "xz", "-q", "-f", tmp / "peer.sqfs"});
    ASSERT_EQ(g.status, 0) << g.err;
    auto peer = read_bytes(tmp / "peer.sqfs");
    testing::internal::CaptureStdout();
    Tree root(load(peer));
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(root);
    auto ours = rebuild(root.get());
    write_bytes(tmp / "ours.sqfs", ours);
    ASSERT_GE(peer.size(), 96u);
    ASSERT_GE(ours.size(), 96u);
    // Files under a block are three copies of distinct bytes; the tails of the larger ones are
    // the same in every copy.
    EXPECT_EQ(get_le32(&ours[16]), get_le32(&peer[16]));  // fragment count
    expect_no_content_difference(tmp / "peer.sqfs", tmp / "ours.sqfs", {});
}

}  // namespace
