// Archives as the lossless interchange: hostile archives read safely (names normalised or refused
// with a message, nothing written to the host), export writes what GNU tar and bsdtar unpack to
// the source tree, and export then rebuild gives the same tree for every filesystem type.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <functional>

#include "../interop/host_tree_util.h"
#include "../squashfs/sqfs_test_util.h"
#include "archive/archive_tree.h"
#include "common/message.h"
#include "support/test_util.h"

using namespace romforge;
using namespace romforge::test;

namespace {

// One member to write. A non-empty hardlink makes it a hard link to that name, and data_or_target
// is then not written as content.
struct Entry {
    std::string name;
    unsigned type;  // AE_IF*
    // Content for AE_IFREG, link target for AE_IFLNK, unused for directories.
    std::string data_or_target;
    std::string hardlink;
};

// Writes an archive holding exactly these entries, names as given (libarchive keeps them).
void write_archive(const std::string& path, const std::vector<Entry>& entries) {
    struct archive* a = archive_write_new();
    archive_write_set_format_pax(a);
    ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
    for (const Entry& e : entries) {
        struct archive_entry* ae = archive_entry_new();
        archive_entry_set_pathname(ae, e.name.c_str());
        archive_entry_set_filetype(ae, e.type);
        // The fixed 0640 lets the tests tell a listed member from a directory the reader had to
        // add itself, which shows 0755.
        archive_entry_set_perm(ae, 0640);
        archive_entry_set_uid(ae, 7);
        archive_entry_set_mtime(ae, 1500000000, 0);
        if (!e.hardlink.empty()) archive_entry_set_hardlink(ae, e.hardlink.c_str());
        if (e.type == AE_IFLNK) archive_entry_set_symlink(ae, e.data_or_target.c_str());
        // Only a regular file that is not a hard link carries bytes; the size must be set before
        // the header is written, since the format stores it there.
        size_t size = e.type == AE_IFREG && e.hardlink.empty() ? e.data_or_target.size() : 0;
        archive_entry_set_size(ae, la_int64_t(size));
        archive_write_header(a, ae);
        if (size) archive_write_data(a, e.data_or_target.data(), size);
        archive_entry_free(ae);
    }
    archive_write_close(a);
    archive_write_free(a);
}

// One line per node: path, octal mode with type bits, inode number, then content after "=" and
// link target after "->". A hard link named g reads as "g 100640 1 =data", and inode 0 marks a
// file with a single name.
std::string listing(const archive_node& root) {
    std::string s;
    archive_walk(root, [&](const std::string& path, const archive_node& n) {
        char buf[64];
        std::snprintf(buf, sizeof buf, " %06o %u", unsigned(n.mode), unsigned(n.inode));
        s += path + buf;
        // An empty file is expected without the "=" part, as d/f in the cases below shows, so its
        // data pointer is null.
        if (n.data) s += " =" + std::string(n.data->begin(), n.data->end());
        if (!n.link_target.empty()) s += " ->" + n.link_target;
        s += "\n";
    });
    return s;
}

// Gathers message text for as long as it lives. It has to be created before the call under test,
// and text grows until the test clears it.
struct Collect {
    std::string text;
    Collect() {
        // The sink is a plain function pointer, so the lambda captures nothing and finds the
        // object through ctx. The object must therefore stay at its address while registered.
        set_msg_sink([](void* ctx, msg_level, const char* t) { static_cast<Collect*>(ctx)->text += t; },
                     this);
    }
    // Unregisters before the object goes away, so that no later message is appended to a dead
    // string.
    ~Collect() { set_msg_sink(nullptr, nullptr); }
};

struct HostileCase {
    const char* what;
    std::vector<Entry> entries;
    bool ok;
    std::string result;  // the listing when read, else the message
};

// Each case compares the full listing on success or the exact message on refusal. In the first,
// "/etc//passwd" becomes etc/passwd, and the missing parent etc appears as 040755. In the second,
// d shows 040640 because the member listed after its child replaces the directory added for it. In
// the third, both link names normalise, so g finds f and shares its inode and bytes.
TEST(ArchiveRead, HostileNamesAreNormalisedOrRefused) {
    const HostileCase cases[] = {
        {"absolute and dotted names are normalised",
         {{"/etc//passwd", AE_IFREG, "x", ""}, {"./a/./b", AE_IFLNK, "/abs/target", ""}},
         true,
         "a 040755 0\na/b 120640 0 ->/abs/target\netc 040755 0\netc/passwd 100640 0 =x\n"},
        {"a directory listed after its children takes its own status",
         {{"d/f", AE_IFREG, "", ""}, {"d/", AE_IFDIR, "", ""}},
         true,
         "d 040640 0\nd/f 100640 0\n"},
        {"hard links are one inode",
         {{"f", AE_IFREG, "data", ""}, {"/g", AE_IFREG, "", "./f"}},
         true,
         "f 100640 1 =data\ng 100640 1 =data\n"},
        {"a name with .. is refused",
         {{"../outside", AE_IFREG, "x", ""}},
         false,
         "archive: entry \"../outside\" leaves the tree (\"..\")\n"},
        {"a .. inside a name is refused",
         {{"a/../../b", AE_IFREG, "x", ""}},
         false,
         "archive: entry \"a/../../b\" leaves the tree (\"..\")\n"},
        {"a name met twice is refused",
         {{"f", AE_IFREG, "1", ""}, {"./f", AE_IFREG, "2", ""}},
         false,
         "archive: entry \"./f\" appears twice in the archive\n"},
        {"an entry below a file is refused",
         {{"f", AE_IFREG, "1", ""}, {"f/g", AE_IFREG, "2", ""}},
         false,
         "archive: entry \"f/g\" lies below an entry that is not a directory\n"},
        {"a hard link out of the tree is refused",
         {{"g", AE_IFREG, "", "../../etc/shadow"}},
         false,
         "archive: entry \"g\" is a hard link that leaves the tree\n"},
        {"a hard link to nothing earlier is refused",
         {{"g", AE_IFREG, "", "later"}, {"later", AE_IFREG, "x", ""}},
         false,
         "archive: entry \"g\" is a hard link to no earlier file of the archive\n"},
        {"the root as a file is refused",
         {{"./.", AE_IFREG, "x", ""}},
         false,
         "archive: entry \"./.\" names the root but is not a directory\n"},
    };
    TempDir tmp;
    for (const HostileCase& c : cases) {
        std::string path = tmp / "a.tar";
        write_archive(path, c.entries);
        // The refusal must come from reading the names: a hostile archive is still recognised as
        // an archive.
        ASSERT_TRUE(is_archive_file(path)) << c.what;
        // Tree and message sink are new for each case, so no nodes or text are left over from the
        // one before.
        archive_node root;
        Collect msgs;
        bool ok = archive_read_tree(path, root);
        EXPECT_EQ(ok, c.ok) << c.what;
        EXPECT_EQ(ok ? listing(root) : msgs.text, c.result) << c.what;
    }
}

TEST(ArchiveRead, RecognisedByContentNotByName) {
    TempDir tmp;
    // Random bytes under an archive's name, an archive under a neutral name and a directory with
    // an archive suffix: only the second may be recognised.
    write_bytes(tmp / "image.tar", pseudo_random(4096, 3));
    write_archive(tmp / "tree.bin", {{"f", AE_IFREG, "x", ""}});
    make_dirs(tmp / "dir.tar");
    EXPECT_FALSE(is_archive_file(tmp / "image.tar"));
    EXPECT_TRUE(is_archive_file(tmp / "tree.bin"));
    EXPECT_FALSE(is_archive_file(tmp / "dir.tar"));
    EXPECT_FALSE(is_archive_file(tmp / "missing"));
    // A truncated archive is a failure with a message, never a partial tree.
    write_archive(tmp / "big.tar", {{"f", AE_IFREG, std::string(20000, 'x'), ""}});
    auto bytes = read_bytes(tmp / "big.tar");
    // The first 5000 bytes hold the member's header and the start of its 20000 bytes of content,
    // so the name is known and the failure comes while reading the data.
    truncate_to(bytes, 5000);
    write_bytes(tmp / "cut.tar", bytes);
    archive_node root;
    Collect msgs;
    EXPECT_FALSE(archive_read_tree(tmp / "cut.tar", root));
    EXPECT_NE(msgs.text.find("archive: cannot read \"f\""), std::string::npos) << msgs.text;
}

TEST(ArchiveRead, ContentIsBounded) {
    TempDir tmp;
    write_archive(tmp / "a.tar",
                  {{"f", AE_IFREG, std::string(600, 'x'), ""}, {"g", AE_IFREG, std::string(600, 'y'), ""}});
    archive_node root;
    Collect msgs;
    archive_read_options o;
    // The first file brings the total to 600 and fits; the second would make it 1200, so the
    // message names g.
    o.max_content = 1000;
    EXPECT_FALSE(archive_read_tree(tmp / "a.tar", root, o));
    EXPECT_EQ(msgs.text, "archive: entry \"g\" takes the archive's content over its limit\n");
    archive_read_options few;
    few.max_entries = 1;
    // The sink appends, so the text is emptied before the next exact comparison.
    msgs.text.clear();
    EXPECT_FALSE(archive_read_tree(tmp / "a.tar", root, few));
    EXPECT_EQ(msgs.text, "archive: entry \"g\" takes the archive over its limit of entries\n");
}

// Paths are bounded as on the host, and all paths together as well, so a deep tree of short names
// (whose paths cost memory with the square of its depth) is refused early and cheaply; the
// directories an archive leaves out count as entries.
TEST(ArchiveRead, PathsAndDepthAreBounded) {
    // Builds paths on both sides of the limit of 4095 bytes. The deep one has 100000 one-letter
    // parts and 99999 slashes, 199999 bytes in all.
    TempDir tmp;
    std::string deep;
    for (int i = 0; i < 100000; ++i) deep += i ? "/a" : "a";
    std::string longest(4095, 'p');
    // Slashes at 255, 511 and so on up to 3839 split the path into 16 parts of 255 bytes: 16 * 255
    // + 15 = 4095. No part exceeds the usual limit for a file name, so only the total length is
    // tested.
    for (size_t at = 255; at < longest.size(); at += 256) longest[at] = '/';
    write_archive(tmp / "deep.tar", {{deep, AE_IFREG, "x", ""}});
    write_archive(tmp / "limit.tar", {{longest, AE_IFREG, "x", ""}});
    // The prefix "q/" makes the path 4097 bytes long.
    write_archive(tmp / "over.tar", {{"q/" + longest, AE_IFREG, "x", ""}});
    write_archive(tmp / "chains.tar", {{"b/c/d/e", AE_IFREG, "x", ""}, {"f/g/h/i", AE_IFREG, "y", ""}});
    archive_node root;
    Collect msgs;
    EXPECT_FALSE(archive_read_tree(tmp / "deep.tar", root));
    // The message quotes only the first 256 bytes of the name, so a huge path cannot flood the
    // output.
    EXPECT_EQ(msgs.text, "archive: entry \"" + deep.substr(0, 256) + "...\" has a path over 4095 bytes\n");
    EXPECT_TRUE(archive_read_tree(tmp / "limit.tar", root));
    msgs.text.clear();
    EXPECT_FALSE(archive_read_tree(tmp / "over.tar", root));
    EXPECT_NE(msgs.text.find("has a path over 4095 bytes"), std::string::npos) << msgs.text;
    archive_read_options few;
    // The first member counts as four entries, b, b/c, b/c/d and b/c/d/e. The second adds f and
    // f/g to reach six, and f/g/h is the seventh. Counting only the two listed members would stay
    // below the limit.
    few.max_entries = 6;
    msgs.text.clear();
    EXPECT_FALSE(archive_read_tree(tmp / "chains.tar", root, few));
    EXPECT_EQ(msgs.text, "archive: entry \"f/g/h/i\" takes the archive over its limit of entries\n");
    archive_read_options short_paths;
    short_paths.max_path_bytes = 20;  // b, b/c, b/c/d, b/c/d/e: 16 bytes; f and f/g go over
    msgs.text.clear();
    EXPECT_FALSE(archive_read_tree(tmp / "chains.tar", root, short_paths));
    EXPECT_EQ(msgs.text, "archive: entry \"f/g/h/i\" takes the archive's paths over their limit\n");
}

// The builders take a hostile archive's refusal as their failure and write nothing anywhere.
TEST(ArchiveBuild, HostileArchiveBuildsNothing) {
    TempDir tmp;
    make_dirs(tmp / "work");
    // The good member comes first, so the refusal arrives after something has already been
    // accepted, and still no image may appear.
    write_archive(tmp / "evil.tar", {{"ok", AE_IFREG, "x", ""}, {"../../escaped", AE_IFREG, "x", ""}});
    for (const char* cmd : {"mksqfs", "mkcramfs", "mkminifs"}) {
        // The builders run inside work with a relative output name, which is why out.img is looked
        // for there.
        RunResult r = run_romforge({cmd, tmp / "evil.tar", "out.img"}, "", tmp / "work");
        EXPECT_NE(r.status, 0) << cmd;
        EXPECT_NE(r.err.find("archive: entry \"../../escaped\" leaves the tree"), std::string::npos)
            << cmd << r.err;
        EXPECT_FALSE(exists(tmp / "work/out.img")) << cmd;
    }
    EXPECT_FALSE(exists(tmp / "escaped"));
}

// A flash holding one filesystem image, for export.
void make_flash(const std::string& dir, const std::string& type, const std::string& image) {
    // The image name is relative to dir, because mkflash runs there. The result is dir/flash.bin
    // with the image in partition FS, the name that export_fs and the ls test use.
    write_text(dir + "/flash.conf",
               "table_version 2\nflash_size 0x400000\nblock_size 0x10000\ncrc32 true\n"
               "write_protect false\nzlibmode false\n"
               "TABLE table.bin false RAW ro 0 1 0 0x10000 0\n"
               "FS " +
                   image + " true " + type + " ro 1 2 auto 0x300000 0\n");
    RunResult r = run_romforge({"mkflash", "flash.conf", "flash.bin", "unchanged_fs"}, "", dir);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
}

// Gives the commands as input text instead of arguments, so that opening the flash and exporting
// from it happen in one run.
RunResult export_fs(const std::string& dir, const std::string& flash, const std::string& archive) {
    return run_romforge({}, "open " + flash + "\nexport FS " + archive + "\n", dir);
}

std::string tar_listing(const std::string& archive) {
    // GNU tar detects the compression when it lists a file, so the same call serves .tar.gz and
    // .tar.xz. The verbose form includes modes, owners, sizes, times and link targets, which makes
    // comparing two listings a check of the metadata too.
    RunResult r = run({"tar", "-tvf", archive});
    // ASSERT cannot be used in a function that returns a value, so a failure is recorded here and
    // the test goes on.
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

// What the round trip may expect of one filesystem type. MINIFS has both flags false, so it is
// tested without special files and compared by listing only.
struct RoundTrip {
    const char* type;
    const char* builder;
    bool specials;    // the format stores device nodes and fifos
    bool same_bytes;  // the rebuilt image equals the one built from the directory
};
// Shown by gtest and in the test names: the filesystem, never the bytes of the record.
void PrintTo(const RoundTrip& c, std::ostream* os) { *os << c.type; }

class ExportRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

// directory -> image -> export -> rebuild from the archive -> export: the two exports list the
// same tree, and where the builder is deterministic the two images are the same bytes.
TEST_P(ExportRoundTrip, RebuildFromTheExportGivesTheSameTree) {
    const RoundTrip& c = GetParam();
    ASSERT_TRUE(require_peer("tar"));
    TempDir tmp;
    std::string src = tmp / "src";
    make_dirs(src);
    make_host_tree(src, false);
    if (c.specials) {
        make_dirs(src + "/dev");
        // Making device nodes needs root rights; without them the test fails here and does not
        // skip.
        ASSERT_EQ(mknod((src + "/dev/console").c_str(), S_IFCHR | 0600, makedev(5, 1)), 0);
        ASSERT_EQ(mknod((src + "/dev/sda1").c_str(), S_IFBLK | 0660, makedev(8, 1)), 0);
        ASSERT_EQ(mkfifo((src + "/dev/fifo").c_str(), 0644), 0);
    }
    // The programs started below inherit this variable. Both builds have to see the same value, or
    // a time stamp taken from the clock could make the images differ.
    setenv("SOURCE_DATE_EPOCH", "1700000000", 1);
    RunResult r = run_romforge({c.builder, src, "a.img"}, "", tmp.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    make_flash(tmp.path(), c.type, "a.img");
    // The two exports use different compression on purpose: the tree must not depend on it, and
    // both suffixes get tested.
    r = export_fs(tmp.path(), "flash.bin", "a.tar.gz");
    ASSERT_EQ(r.err, "");
    r = run_romforge({c.builder, "a.tar.gz", "b.img"}, "", tmp.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string b = tmp / "b";
    make_dirs(b);
    // The second image gets the name of the first but its own directory, so its flash.conf,
    // flash.bin and archive do not overwrite those of the first pass.
    ASSERT_EQ(std::rename((tmp / "b.img").c_str(), (b + "/a.img").c_str()), 0);
    make_flash(b, c.type, "a.img");
    r = export_fs(b, "flash.bin", "b.tar.xz");
    unsetenv("SOURCE_DATE_EPOCH");
    ASSERT_EQ(r.err, "");
    std::string first = tar_listing(tmp / "a.tar.gz");
    // Checks one known entry first, because two listings that were both empty would also be equal.
    // It also shows that an absolute link target is kept as written.
    EXPECT_NE(first.find("etc/abs -> /absolute/elsewhere"), std::string::npos) << first;
    EXPECT_EQ(tar_listing(b + "/b.tar.xz"), first);
    if (c.same_bytes) {
        // Comparing inside EXPECT_TRUE keeps a failure from printing both images.
        EXPECT_TRUE(read_bytes(b + "/a.img") == read_bytes(tmp / "a.img"));
    }
}

INSTANTIATE_TEST_SUITE_P(EveryFilesystem, ExportRoundTrip,
                         ::testing::Values(RoundTrip{"CRAMFS", "mkcramfs", true, true},
                                           RoundTrip{"SQUASHFS", "mksqfs", true, true},
                                           RoundTrip{"MINIFS", "mkminifs", false, false}),
                         [](const auto& info) { return std::string(info.param.type); });

// What GNU tar and bsdtar make of a squashfs export: the source tree, entry for entry (owners,
// modes, times, link targets, device numbers, one inode for hard links); sockets cannot be
// archived and are skipped with a warning.
TEST(Export, TarAndBsdtarUnpackTheSourceTree) {
    ASSERT_TRUE(require_peer("tar") && require_peer("bsdtar"));
    TempDir tmp;
    std::string src = tmp / "src";
    make_dirs(src);
    make_host_tree(src);
    RunResult r = run_romforge({"mksqfs", src, "a.img"}, "", tmp.path());
    ASSERT_EQ(r.status, 0) << r.err;
    make_flash(tmp.path(), "SQUASHFS", "a.img");
    r = export_fs(tmp.path(), "flash.bin", "a.tar");
    // The exact text proves that the socket is the only thing the export complains about.
    EXPECT_EQ(r.err, "export: FS/dev/sock is a socket, which an archive cannot hold: skipped\n");
    host_desc_options no_sockets;
    // Sockets are left out of both descriptions, since the source tree still has one and the
    // unpacked tree cannot.
    no_sockets.sockets = false;
    for (const char* tool : {"tar", "bsdtar"}) {
        std::string out = tmp / (std::string("x_") + tool);
        make_dirs(out);
        // The -p option restores the stored modes without applying the umask, which would
        // otherwise make the trees differ.
        RunResult x = run({tool, "-xpf", tmp / "a.tar", "-C", out});
        ASSERT_EQ(x.status, 0) << tool << x.err;
        EXPECT_EQ(join_desc(describe_host(out, no_sockets)), join_desc(describe_host(src, no_sockets)))
            << tool;
        struct stat a, b;
        ASSERT_EQ(lstat((out + "/etc/passwd").c_str(), &a), 0);
        ASSERT_EQ(lstat((out + "/etc/hard").c_str(), &b), 0);
        // Equal inode numbers show that the archive carried the second name as a hard link and not
        // as another copy.
        EXPECT_EQ(a.st_ino, b.st_ino) << tool;
    }
    RunResult g = run({"tar", "-tf", tmp / "a.tar"}), s = run({"bsdtar", "-tf", tmp / "a.tar"});
    // Both tools must also read the same names in the same order from the archive.
    EXPECT_EQ(g.out, s.out);
}

// Covers a partition with raw content, a wrong use of the command, and an export before any file
// is open.
TEST(Export, RefusesWhatHoldsNoFilesystem) {
    TempDir tmp;
    write_bytes(tmp / "raw.bin", pseudo_random(1000, 1));
    write_text(tmp / "flash.conf",
               "table_version 2\nflash_size 0x400000\nblock_size 0x10000\ncrc32 true\n"
               "write_protect false\nzlibmode false\n"
               "TABLE table.bin false RAW ro 0 1 0 0x10000 0\n"
               "FS raw.bin true RAW ro 1 2 auto 0x10000 0\n");
    ASSERT_EQ(run_romforge({"mkflash", "flash.conf", "flash.bin"}, "", tmp.path()).status, 0);
    // The commands go in as one script. Messages from more than one of them are expected, so a
    // failed command must not end the run.
    RunResult r =
        run_romforge({}, "open flash.bin\nexport FS x.tar\nexport NOPE x.tar\nexport FS\n", tmp.path());
    EXPECT_NE(r.err.find("export: FS is not a cramfs, squashfs or minifs partition\n"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("usage not right"), std::string::npos);
    EXPECT_FALSE(exists(tmp / "x.tar"));
    // Without a preceding open the command has no flash to read; given as arguments, it has to
    // show this in the exit status as well.
    r = run_romforge({"export", "FS", "x.tar"}, "", tmp.path());
    EXPECT_EQ(r.err, "open a file first\n");
    EXPECT_EQ(r.status, 2);
}

struct SparseExport {
    const char* type;
    const char* builder;
};

class ExportSparse : public ::testing::TestWithParam<SparseExport> {};

// A file that is mostly zeros leaves as a sparse member (its 2 MiB do not fill the archive), a
// script keeps its 0755, a valid UTF-8 name is not marked binary while a name that is not UTF-8
// is; GNU tar extracts the same bytes, with the holes as holes.
TEST_P(ExportSparse, HolesStayHolesAndNamesStayUtf8) {
    const SparseExport& c = GetParam();
    ASSERT_TRUE(require_peer("tar"));
    TempDir tmp;
    std::string src = tmp / "src";
    make_dirs(src);
    // 2 MiB of zeros with 4096 random bytes at offset 1 MiB, so there is a hole on each side of
    // the data.
    std::vector<uint8_t> big(2 << 20, 0);
    std::vector<uint8_t> middle = pseudo_random(4096, 3);
    std::copy(middle.begin(), middle.end(), big.begin() + (1 << 20));
    write_bytes(src + "/big", big);
    write_text(src + "/run.sh", "#!/bin/sh\n");
    ASSERT_EQ(chmod((src + "/run.sh").c_str(), 0755), 0);
    // The bytes c3 a9 form one valid UTF-8 character, while ff can never occur in UTF-8. The pair
    // tests both sides of the name check.
    write_text(src + "/caf\xc3\xa9", "utf8");
    write_text(src + "/bin\xff", "binary");
    RunResult r = run_romforge({c.builder, src, "a.img"}, "", tmp.path());
    ASSERT_EQ(r.status, 0) << r.err;
    make_flash(tmp.path(), c.type, "a.img");
    r = export_fs(tmp.path(), "flash.bin", "x.tar");
    ASSERT_EQ(r.status, 0) << r.err;
    // The archive is an uncompressed .tar, so its size and header records can be checked directly
    // in the raw bytes.
    std::string raw = read_text(tmp / "x.tar");
    // The limit is 262144 bytes, while the file written out in full would need 2097152.
    EXPECT_LT(raw.size(), 256u << 10);
    // This record marks GNU tar's sparse format 1.x in a pax header.
    EXPECT_NE(raw.find("GNU.sparse.major=1"), std::string::npos);
    size_t binary = raw.find("hdrcharset=BINARY");
    EXPECT_NE(binary, std::string::npos);
    // The search resumes just past the first match, so a second hdrcharset record, such as one for
    // the UTF-8 name, makes the test fail.
    EXPECT_EQ(raw.find("hdrcharset", binary + 1), std::string::npos) << "only the name that is not UTF-8";
    make_dirs(tmp / "out");
    RunResult x = run({"tar", "-xpf", tmp / "x.tar", "-C", tmp / "out"});
    ASSERT_EQ(x.status, 0) << x.err;
    EXPECT_EQ(read_bytes(tmp / "out/big"), big);
    EXPECT_EQ(read_text(tmp / "out/caf\xc3\xa9"), "utf8");
    EXPECT_EQ(read_text(tmp / "out/bin\xff"), "binary");
    struct stat st;
    ASSERT_EQ(stat((tmp / "out/run.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(stat((tmp / "out/big").c_str(), &st), 0);
    // st_blocks counts units of 512 bytes. Fully allocated, the file would take 2 MiB; with its
    // holes kept it needs little more than the 4096 data bytes, well below the 1 MiB bound.
    EXPECT_LT(uint64_t(st.st_blocks) * 512, uint64_t(1) << 20) << "extracted with its holes";
    // Any other suffix is refused, and nothing is written.
    r = export_fs(tmp.path(), "flash.bin", "x.zip");
    EXPECT_NE(r.err.find("archive: cannot write x.zip: unknown archive suffix \".zip\""), std::string::npos)
        << r.err;
    EXPECT_FALSE(exists(tmp / "x.zip"));
}

INSTANTIATE_TEST_SUITE_P(All, ExportSparse,
                         ::testing::Values(SparseExport{"SQUASHFS", "mksqfs"},
                                           SparseExport{"CRAMFS", "mkcramfs"},
                                           SparseExport{"MINIFS", "mkminifs"}),
                         [](const ::testing::TestParamInfo<SparseExport>& i) {
                             // gtest allows only letters, digits and underscores in test names,
                             // and the builder names meet that.
                             return std::string(i.param.builder);
                         });

struct LongListing {
    const char* type;
    const char* builder;
    const char* time;  // what a stored time of 0 shows
};

class LsLong : public ::testing::TestWithParam<LongListing> {};

// `ls -l` shows a stored time of 0 as the date it is (cramfs stores none: "-") and names with
// control bytes as `ls -b` does, one entry per line.
TEST_P(LsLong, TimeZeroIsADateAndControlBytesAreEscaped) {
    const LongListing& c = GetParam();
    TempDir tmp;
    // The archive is written by hand because write_archive gives its members a time of 1500000000,
    // and this test needs a time of 0.
    struct archive* a = archive_write_new();
    archive_write_set_format_pax(a);
    ASSERT_EQ(archive_write_open_filename(a, (tmp / "t.tar").c_str()), ARCHIVE_OK);
    // One name has a newline and the other a tab and the byte 01, so both short escapes and the
    // octal form are covered.
    for (const char* name : {"a\nb", "t\tab\x01"}) {
        struct archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, name);
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_mtime(e, 0, 0);
        archive_entry_set_size(e, 0);
        archive_write_header(a, e);
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
    RunResult r = run_romforge({c.builder, "t.tar", "a.img"}, "", tmp.path());
    ASSERT_EQ(r.status, 0) << r.err;
    make_flash(tmp.path(), c.type, "a.img");
    r = run_romforge({}, "open flash.bin\nls -l FS\n", tmp.path());
    // The time column is 19 characters wide, the length of a full date and time, and is aligned to
    // the right: "-" gets 18 spaces in front and a date gets none.
    std::string when = std::string(19 - std::strlen(c.time), ' ') + c.time;
    // The expected text contains a backslash and the letter n, followed by a real newline, so an
    // unescaped name that broke the line would not match.
    EXPECT_NE(r.out.find(when + " /a\\nb\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(when + " /t\\tab\\001\n"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(All, LsLong,
                         ::testing::Values(LongListing{"SQUASHFS", "mksqfs", "1970-01-01 00:00:00"},
                                           LongListing{"MINIFS", "mkminifs", "1970-01-01 00:00:00"},
                                           LongListing{"CRAMFS", "mkcramfs", "-"}),
                         [](const ::testing::TestParamInfo<LongListing>& i) {
                             return std::string(i.param.builder);
                         });

}  // namespace
