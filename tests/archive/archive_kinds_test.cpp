// Archives of every kind the common tools write, read as the tool itself extracts them: one host
// tree (a file with two names, a script, an owner, a symbolic link, a private directory, a file
// that is only a hole and one with data between holes) archived by GNU tar and bsdtar in each
// format, imported, and compared entry by entry with the tool's own extraction: type, content,
// holes, permission bits, owners, times and which names are one inode. The squashfs image built
// from each import stores the holes as holes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "../squashfs/sqfs_test_util.h"
#include "archive/archive_build.h"
#include "archive/archive_tree.h"
#include "squashfs/mkfs.h"
#include "support/test_util.h"

using namespace romforge;
using namespace romforge::test;
namespace fs = std::filesystem;

namespace {

struct Kind {
    const char* name;
    std::vector<std::string> create;  // the archiving command, before "-cf ARCHIVE -C DIR ."
    std::vector<std::string> extract;
    bool sparse;      // the format stores holes
    bool hard_links;  // the format stores link identity
};

const Kind kinds[] = {
    {"gnu_tar_gnu", {"tar", "--format=gnu", "-S"}, {"tar", "-xpf"}, true, true},
    {"gnu_tar_pax00", {"tar", "--format=posix", "-S", "--sparse-version=0.0"}, {"tar", "-xpf"}, true, true},
    {"gnu_tar_pax01", {"tar", "--format=posix", "-S", "--sparse-version=0.1"}, {"tar", "-xpf"}, true, true},
    {"gnu_tar_pax10", {"tar", "--format=posix", "-S", "--sparse-version=1.0"}, {"tar", "-xpf"}, true, true},
    // ustar has no sparse form (GNU tar refuses -S with it): holes travel as zeros.
    {"gnu_tar_ustar", {"tar", "--format=ustar"}, {"tar", "-xpf"}, false, true},
    {"bsdtar_default", {"bsdtar"}, {"bsdtar", "-xpf"}, true, true},
    {"bsdtar_pax", {"bsdtar", "--format", "pax"}, {"bsdtar", "-xpf"}, true, true},
    {"bsdtar_newc", {"bsdtar", "--format", "newc"}, {"bsdtar", "-xpf"}, false, true},
    {"bsdtar_odc", {"bsdtar", "--format", "odc"}, {"bsdtar", "-xpf"}, false, true},
    {"bsdtar_zip", {"bsdtar", "--format", "zip"}, {"bsdtar", "-xpf"}, false, false},
};

constexpr uint64_t kHoleSize = 1 << 20;
constexpr uint64_t kMixedSize = 600 << 10, kMixedData = 256 << 10, kMixedDataLen = 4096;

void make_tree(const std::string& dir) {
    make_dirs(dir + "/d");
    write_text(dir + "/f", "hello\n");
    write_text(dir + "/run.sh", "#!/bin/sh\n");
    ASSERT_EQ(::chmod((dir + "/run.sh").c_str(), 0755), 0);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown((dir + "/run.sh").c_str(), 1234, 567), 0);
    }
    ASSERT_EQ(::link((dir + "/f").c_str(), (dir + "/d/f2").c_str()), 0);
    ASSERT_EQ(::symlink("f", (dir + "/link").c_str()), 0);
    write_bytes(dir + "/hole", {});
    ASSERT_EQ(::truncate((dir + "/hole").c_str(), kHoleSize), 0);
    int fd = ::open((dir + "/mixed").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> data = pseudo_random(kMixedDataLen, 9);
    ASSERT_EQ(::pwrite(fd, data.data(), data.size(), kMixedData), ssize_t(data.size()));
    ASSERT_EQ(::ftruncate(fd, kMixedSize), 0);
    ::close(fd);
    struct timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
    for (const char* name : {"f", "run.sh", "hole", "mixed"})
        ASSERT_EQ(::utimensat(AT_FDCWD, (dir + "/" + name).c_str(), times, 0), 0);
    ASSERT_EQ(::chmod((dir + "/d").c_str(), 0700), 0);
}

// The holes of a host file, as its filesystem reports them ([start, end) pairs).
std::vector<std::pair<uint64_t, uint64_t>> host_holes(const std::string& path) {
    std::vector<std::pair<uint64_t, uint64_t>> holes;
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return holes;
    struct stat st;
    ::fstat(fd, &st);
    off_t size = st.st_size, at = 0;
    while (at < size) {
        off_t h = ::lseek(fd, at, SEEK_HOLE);
        if (h < 0 || h >= size) break;
        off_t d = ::lseek(fd, h, SEEK_DATA);
        if (d < 0) d = size;
        holes.push_back({uint64_t(h), uint64_t(d)});
        at = d;
    }
    ::close(fd);
    return holes;
}

// The holes of an imported file: what its extents leave out.
std::vector<std::pair<uint64_t, uint64_t>> node_holes(const archive_node& n) {
    std::vector<std::pair<uint64_t, uint64_t>> holes;
    if (!n.sparse) return holes;
    uint64_t size = n.data ? n.data->size() : 0, at = 0;
    for (const archive_extent& x : n.extents) {
        if (x.offset > at) holes.push_back({at, x.offset});
        at = x.offset + x.length;
    }
    if (at < size) holes.push_back({at, size});
    return holes;
}

const archive_node* lookup(const archive_node& root, const std::string& path) {
    const archive_node* found = nullptr;
    archive_walk(root, [&](const std::string& p, const archive_node& n) {
        if (p == path) found = &n;
    });
    return found;
}

class ArchiveKinds : public ::testing::TestWithParam<Kind> {};

TEST_P(ArchiveKinds, ImportMatchesTheToolsOwnExtraction) {
    const Kind& k = GetParam();
    if (!require_peer(k.create[0])) return;
    TempDir tmp;
    make_tree(tmp / "src");
    if (HasFatalFailure()) return;
    // The host keeps the holes of a truncated file: only then can extraction show them.
    const bool host_sparse = !host_holes(tmp / "src/hole").empty();
    std::vector<std::string> create = k.create;
    for (const std::string& a : std::vector<std::string>{"-cf", tmp / "x.ar", "-C", tmp / "src", "."})
        create.push_back(a);
    RunResult made = run(create);
    ASSERT_EQ(made.status, 0) << made.err;
    make_dirs(tmp / "out");
    std::vector<std::string> extract = k.extract;
    for (const std::string& a : std::vector<std::string>{tmp / "x.ar", "-C", tmp / "out"})
        extract.push_back(a);
    RunResult got = run(extract);
    ASSERT_EQ(got.status, 0) << got.err;

    archive_node root;
    ASSERT_TRUE(archive_read_tree(tmp / "x.ar", root));
    size_t ours = 0;
    archive_walk(root, [&](const std::string&, const archive_node&) { ++ours; });
    size_t theirs = 0;
    std::map<ino_t, uint32_t> inode_of;  // extracted inode -> our inode (0: own)
    for (const auto& it : fs::recursive_directory_iterator(tmp / "out")) {
        ++theirs;
        std::string rel = it.path().lexically_relative(tmp / "out").string();
        SCOPED_TRACE(rel);
        const archive_node* n = lookup(root, rel);
        ASSERT_NE(n, nullptr);
        struct stat st;
        ASSERT_EQ(::lstat(it.path().c_str(), &st), 0);
        EXPECT_EQ(n->mode, uint32_t(st.st_mode)) << std::oct << n->mode << " " << st.st_mode;
        EXPECT_EQ(n->uid, st.st_uid);
        EXPECT_EQ(n->gid, st.st_gid);
        if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) {
            EXPECT_EQ(n->mtime, int64_t(st.st_mtime));
        }
        if (S_ISLNK(st.st_mode)) {
            EXPECT_EQ(n->link_target, fs::read_symlink(it.path()).string());
        }
        if (!S_ISREG(st.st_mode)) continue;
        std::vector<uint8_t> want = read_bytes(it.path());
        std::vector<uint8_t> have = n->data ? *n->data : std::vector<uint8_t>();
        EXPECT_TRUE(have == want) << have.size() << " bytes, extraction " << want.size();
        // Names are one inode exactly when the extraction made them one.
        auto [seen, fresh] = inode_of.emplace(st.st_ino, n->inode);
        if (!fresh) {
            EXPECT_TRUE(n->inode != 0 && seen->second == n->inode);
        }
        if (st.st_nlink == 1) {
            EXPECT_EQ(n->inode, 0u);
        }
        // Holes: ours where the tool made them, none where the format has none.
        bool hole_file = rel == "hole" || rel == "mixed";
        EXPECT_EQ(n->sparse, hole_file && k.sparse && host_sparse);
        if (host_sparse && hole_file && k.sparse) {
            EXPECT_EQ(node_holes(*n), host_holes(it.path()));
        }
    }
    EXPECT_EQ(ours, theirs);
    if (k.hard_links) {
        EXPECT_NE(lookup(root, "d/f2")->inode, 0u);
    }

    // squashfs stores every whole block of a hole as a hole.
    squashfs_mkfs_options o;
    o.workers = 1;
    squashfs_entry* tree = squashfs_tree_from_archive(root, o);
    ASSERT_NE(tree, nullptr);
    std::vector<uint8_t> image;
    ASSERT_TRUE(squashfs_build_image(tree, o, image));
    squashfs_free(tree);
    squashfs_entry* loaded = squashfs_load_memory(image.data(), image.size());
    ASSERT_NE(loaded, nullptr);
    const squashfs_entry* hole = squashfs_find(loaded, "/hole");
    const squashfs_entry* mixed = squashfs_find(loaded, "/mixed");
    ASSERT_TRUE(hole && hole->stored && mixed && mixed->stored);
    EXPECT_EQ(hole->stored->words, std::vector<uint32_t>(kHoleSize / o.block_size, 0u));
    ASSERT_GE(mixed->stored->words.size(), 4u);
    for (size_t i = 0; i < mixed->stored->words.size(); ++i)
        EXPECT_EQ(mixed->stored->words[i] == 0, i != kMixedData / o.block_size) << i;
    EXPECT_EQ(squashfs_node_bytes(mixed), *lookup(root, "mixed")->data);
    squashfs_free(loaded);
}

INSTANTIATE_TEST_SUITE_P(All, ArchiveKinds, ::testing::ValuesIn(kinds),
                         [](const ::testing::TestParamInfo<Kind>& i) { return std::string(i.param.name); });

// A hard-link group in cpio newc: the bytes come with the last name, the first names are empty.
// Every builder stores the bytes under every name.
TEST(ArchiveKinds, NewcHardLinkBytesReachEveryName) {
    if (!require_peer("bsdtar") || !require_peer("rdsquashfs") || !require_peer("7zz")) return;
    TempDir tmp;
    make_dirs(tmp / "t");
    write_text(tmp / "t/a", "data\n");
    ASSERT_EQ(::link((tmp / "t/a").c_str(), (tmp / "t/b").c_str()), 0);
    ASSERT_EQ(run({"bsdtar", "--format", "newc", "-cf", tmp / "h.cpio", "-C", tmp / "t", "."}).status, 0);
    ASSERT_EQ(run_romforge({"mksqfs", tmp / "h.cpio", tmp / "h.sqfs"}).status, 0);
    ASSERT_EQ(run_romforge({"mkcramfs", tmp / "h.cpio", tmp / "h.cram"}).status, 0);
    ASSERT_EQ(run_romforge({"mkminifs", tmp / "h.cpio", tmp / "h.mfs"}).status, 0);
    ASSERT_EQ(run_romforge({"unminifs", tmp / "h.mfs", tmp / "m"}).status, 0);
    for (const char* name : {"a", "b"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(run({"rdsquashfs", "-c", std::string("/") + name, tmp / "h.sqfs"}).out, "data\n");
        EXPECT_EQ(run({"7zz", "e", "-so", tmp / "h.cram", name}).out, "data\n");
        EXPECT_EQ(read_text(tmp / "m/" + name), "data\n");
    }
}

// A member that is only a hole imports into every builder (it was refused as truncated).
TEST(ArchiveKinds, MemberThatIsOnlyAHoleImports) {
    if (!require_peer("tar") || !require_peer("rdsquashfs")) return;
    TempDir tmp;
    make_dirs(tmp / "t");
    write_bytes(tmp / "t/s", {});
    ASSERT_EQ(::truncate((tmp / "t/s").c_str(), 1 << 20), 0);
    ASSERT_EQ(run({"tar", "-S", "-cf", tmp / "s.tar", "-C", tmp / "t", "."}).status, 0);
    for (const char* cmd : {"mksqfs", "mkcramfs", "mkminifs"}) {
        RunResult r = run_romforge({cmd, tmp / "s.tar", tmp / (std::string(cmd) + ".img")});
        EXPECT_EQ(r.status, 0) << cmd << ": " << r.err;
    }
    RunResult s = run({"rdsquashfs", "-s", "/s", tmp / "mksqfs.img"});
    EXPECT_NE(s.out.find("Sparse: 1048576"), std::string::npos) << s.out;
}

}  // namespace
