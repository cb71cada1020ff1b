// Extended attributes shown to people: ls -l marks the entries that have them with '@' (lines
// of other entries unchanged), ls -l@ lists them below their entry, inspect lists them in its
// text and JSON forms and diff names changed ones; formats without attributes show none. The C
// API and its listxattr/getxattr pair.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "flash/fs_entries.h"
#include "romforge/romforge.h"
#include "support/test_util.h"

namespace romforge::test {
namespace {

// Builds one small host tree with extended attributes, packs it as both squashfs and cramfs into
// one flash image, and checks every route by which the attributes reach a user. make_image writes
// that image into a fresh temporary directory, so the tests share no files; each then runs the
// command-line tool there, or loads the image through the C API. The squashfs partition SQ has
// attributes to show, while the cramfs partition CR holds the same entries and serves as the case
// without them. Expected sizes, times and attribute bytes all follow from make_image, so a change
// there must be carried into each test.
std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Covers the choice between quoted text and hex. Printable values are quoted, with quotes and
// backslashes escaped, and a single closing NUL is still text, shown as \000. A tab, other control
// bytes or a second closing NUL turn the whole value into hex, so "two" plus two NULs becomes
// 0x74776f0000.
TEST(XattrText, ValuesShowAsGetfattrShowsThem) {
    const struct {
        std::string value;
        std::string text;
    } cases[] = {
        {"hello", "\"hello\""},
        {std::string("system_u:object_r:bin_t:s0\0", 27), "\"system_u:object_r:bin_t:s0\\000\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"", "\"\""},
        {std::string("\x01\0\0\x02", 4), "0x01000002"},
        {"tab\there", "0x7461620968657265"},
        {std::string("two\0\0", 5), "0x74776f0000"},
    };
    for (const auto& c : cases) EXPECT_EQ(fs_xattr_value_text(bytes(c.value)), c.text) << c.text;
}

// Gives the path itself, not a link's target, a fixed time: 1600000000 is 2020-09-13 12:26:40 UTC,
// the time the ls listings expect.
void set_time(const std::string& path) {
    struct timespec ts[2] = {{1600000000, 0}, {1600000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A flash with a squashfs 4.0 partition made from a host tree with attributes, and a cramfs
// partition of the same tree.
void make_image(const TempDir& tmp) {
    std::string src = tmp / "src";
    make_dirs(src + "/bin");
    write_text(src + "/bin/sh", "#!\n");
    // chmod is not subject to the umask, so the listings can rely on rwxr-xr-x.
    chmod((src + "/bin/sh").c_str(), 0755);
    write_text(src + "/plain", "plain");
    // The explicit length keeps the embedded NULs, which would otherwise end the string at its
    // first byte: 8 bytes plus 12 zeros give the 20 that inspect reports.
    const std::string cap = std::string("\x01\0\0\x02\0\x04\0\0", 8) + std::string(12, '\0');
    // The text has 26 characters; length 27 takes in the literal's own terminator, so the stored
    // value ends in a NUL.
    const std::string label("system_u:object_r:bin_t:s0", 27);
    // Fails here if the temporary directory's filesystem takes no user attributes; the security
    // ones below also need privileges.
    ASSERT_EQ(lsetxattr((src + "/bin").c_str(), "user.dir", "d", 1, 0), 0) << std::strerror(errno);
    ASSERT_EQ(lsetxattr((src + "/bin/sh").c_str(), "security.capability", cap.data(), cap.size(), 0), 0);
    ASSERT_EQ(lsetxattr((src + "/bin/sh").c_str(), "security.selinux", label.data(), label.size(), 0), 0);
    // Runs after all writes, because creating an entry updates its directory's modification time.
    // The empty string stands for the root of the tree.
    for (const char* p : {"/bin/sh", "/plain", "/bin", ""}) set_time(src + p);
    RunResult r = run_romforge({"mksqfs", src, "a.sqfs"}, "", tmp.path());
    ASSERT_EQ(r.status, 0) << r.err;
    r = run_romforge({"mkcramfs", src, "a.cramfs"}, "", tmp.path());
    ASSERT_EQ(r.status, 0) << r.err;
    write_text(tmp / "flash.conf",
               "table_version 2\nflash_size 0x400000\nblock_size 0x10000\ncrc32 true\n"
               "write_protect false\nzlibmode false\n"
               "TABLE table.bin false RAW ro 0 1 0 0x10000 0\n"
               "SQ a.sqfs true SQUASHFS ro 1 2 auto 0x100000 0\n"
               "CR a.cramfs true CRAMFS ro 1 2 auto 0x100000 0\n");
    r = run_romforge({"mkflash", "flash.conf", "flash.bin", "unchanged_fs"}, "", tmp.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
}

TEST(XattrDisplay, LsMarksAndListsThem) {
    TempDir tmp;
    make_image(tmp);
    // With no arguments the tool takes its commands from the second parameter, one per line.
    RunResult r = run_romforge({}, "open flash.bin\nls -l SQ\nls -l@ SQ\nls -l@ CR\n", tmp.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string marked =
        "drwxr-xr-x@ 0/0          0 2020-09-13 12:26:40 /bin\n"
        "-rwxr-xr-x@ 0/0          3 2020-09-13 12:26:40 /bin/sh\n"
        "-rw-r--r-- 0/0          5 2020-09-13 12:26:40 /plain\n";
    const std::string listed =
        "drwxr-xr-x@ 0/0          0 2020-09-13 12:26:40 /bin\n"
        "    user.dir=\"d\"\n"
        "-rwxr-xr-x@ 0/0          3 2020-09-13 12:26:40 /bin/sh\n"
        "    security.capability=0x0100000200040000000000000000000000000000\n"
        "    security.selinux=\"system_u:object_r:bin_t:s0\\000\"\n"
        "-rw-r--r-- 0/0          5 2020-09-13 12:26:40 /plain\n";
    const std::string cramfs =
        "drwxr-xr-x 0/0          0                   - /bin\n"
        "-rwxr-xr-x 0/0          3                   - /bin/sh\n"
        "-rw-r--r-- 0/0          5                   - /plain\n";
    // Searching for the three listings joined together also proves their order and that nothing is
    // printed between them.
    EXPECT_NE(r.out.find(marked + listed + cramfs), std::string::npos) << r.out;
}

TEST(XattrDisplay, InspectListsThem) {
    TempDir tmp;
    make_image(tmp);
    RunResult r = run_romforge({"inspect", "flash.bin", "--files"}, "", tmp.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // Attribute lines are indented by 66 spaces. The newline after the path in the searches below
    // keeps /bin from matching /bin/sh.
    const std::string indent(66, ' ');
    EXPECT_NE(r.out.find("  /bin\n" + indent + "user.dir=\"d\"\n"), std::string::npos) << r.out;
    EXPECT_NE(
        r.out.find("  /bin/sh\n" + indent + "security.capability=0x01000002000400000000000000000000000000" +
                   "00\n" + indent + "security.selinux=\"system_u:object_r:bin_t:s0\\000\"\n"),
        std::string::npos)
        << r.out;

    r = run_romforge({"inspect", "flash.bin", "--json", "--files"}, "", tmp.path());
    ASSERT_EQ(r.status, 0) << r.err;
    nlohmann::json doc = nlohmann::json::parse(r.out);
    std::map<std::string, nlohmann::json> sq, cr;
    for (const auto& p : doc["partitions"]) {
        // Everything not named SQ goes to cr, but partitions whose filesystem is null are skipped,
        // which leaves the files of CR.
        auto& into = p["name"] == "SQ" ? sq : cr;
        if (p["filesystem"].is_null()) continue;
        for (const auto& f : p["filesystem"]["files"]) into[f["path"]] = f["xattrs"];
    }
    // Four entries: the root, /bin, /bin/sh and /plain.
    ASSERT_EQ(sq.size(), 4u);
    // An empty array means the format can hold attributes but this entry has none; the cramfs
    // entries below give null instead.
    EXPECT_EQ(sq["/"], nlohmann::json::array());
    EXPECT_EQ(sq["/plain"], nlohmann::json::array());
    EXPECT_EQ(sq["/bin"], nlohmann::json::parse(R"([{"name":"user.dir","size":1,"text":"d","hex":"64"}])"));
    // A value that is not text has a null text field. For the label, size and hex count the
    // closing NUL (27 bytes, hex ending in 00), while text drops it.
    EXPECT_EQ(sq["/bin/sh"], nlohmann::json::parse(R"([
        {"name":"security.capability","size":20,"text":null,
         "hex":"0100000200040000000000000000000000000000"},
        {"name":"security.selinux","size":27,"text":"system_u:object_r:bin_t:s0",
         "hex":"73797374656d5f753a6f626a6563745f723a62696e5f743a733000"}])"));
    // Without this count the loop below would pass on an empty map.
    ASSERT_EQ(cr.size(), 4u);
    for (auto& [path, xs] : cr) EXPECT_TRUE(xs.is_null()) << path;
}

// diff names an entry whose attributes changed, with both sets.
TEST(XattrDisplay, DiffNamesChangedAttributes) {
    TempDir tmp;
    // Pins build timestamps for both images, so that the removed attribute is the only difference
    // left to report.
    setenv("SOURCE_DATE_EPOCH", "1700000000", 1);
    make_image(tmp);
    // Removing an attribute leaves the modification time alone, so set_time need not run again.
    ASSERT_EQ(lremovexattr((tmp / "src/bin/sh").c_str(), "security.capability"), 0);
    // Replaces a.sqfs only; flash.bin already holds the old contents, and a.cramfs goes into b.bin
    // as it was.
    RunResult r = run_romforge({"mksqfs", "src", "a.sqfs"}, "", tmp.path());
    ASSERT_EQ(r.status, 0) << r.err;
    r = run_romforge({"mkflash", "flash.conf", "b.bin", "unchanged_fs"}, "", tmp.path());
    unsetenv("SOURCE_DATE_EPOCH");
    ASSERT_EQ(r.status, 0) << r.err;
    r = run_romforge({"diff", "flash.bin", "b.bin"}, "", tmp.path());
    // Status 1 reports that differences were found, not that the run failed.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "SQ /bin/sh: metadata xattrs security.capability=0x0100000200040000000000000000000000000000 "
              "security.selinux=\"system_u:object_r:bin_t:s0\\000\" -> "
              "security.selinux=\"system_u:object_r:bin_t:s0\\000\"\n"
              "1 difference\n");
}

// The C API hands them out as listxattr(2) and getxattr(2) do.
TEST(XattrApi, ListAndGetAsTheSystemCallsDo) {
    TempDir tmp;
    make_image(tmp);
    flash* image = flash_load_bin((tmp / "flash.bin").c_str());
    ASSERT_NE(image, nullptr);
    // Each name is followed by a NUL: 19 + 1 and 16 + 1 make 37 bytes.
    const std::string names("security.capability\0security.selinux\0", 37);
    // A null buffer of size 0 asks for the size needed.
    EXPECT_EQ(romforge_listxattr(image, "SQ/bin/sh", nullptr, 0), int64_t(names.size()));
    char list[64];
    ASSERT_EQ(romforge_listxattr(image, "SQ/bin/sh", list, sizeof list), int64_t(names.size()));
    EXPECT_EQ(std::string(list, names.size()), names);
    // Ten bytes cannot hold the 37, and the call fails rather than returning a shortened list.
    EXPECT_EQ(romforge_listxattr(image, "SQ/bin/sh", list, 10), -1);
    EXPECT_EQ(romforge_last_error_code(), ROMFORGE_ERR_ARGUMENT);
    // Having no attributes is not an error, whether the entry lacks them or, as with CR, the
    // format does.
    EXPECT_EQ(romforge_listxattr(image, "SQ/plain", list, sizeof list), 0);
    EXPECT_EQ(romforge_listxattr(image, "CR/bin/sh", list, sizeof list), 0);

    char value[64];
    EXPECT_EQ(romforge_getxattr(image, "SQ/bin", "user.dir", nullptr, 0), 1);
    ASSERT_EQ(romforge_getxattr(image, "SQ/bin", "user.dir", value, sizeof value), 1);
    EXPECT_EQ(value[0], 'd');
    ASSERT_EQ(romforge_getxattr(image, "SQ/bin/sh", "security.selinux", value, sizeof value), 27);
    // Compares all 27 bytes, closing NUL included.
    EXPECT_EQ(std::string(value, 27), std::string("system_u:object_r:bin_t:s0", 27));
    // An unknown attribute and a missing path give the same error code; a null name is an argument
    // error.
    EXPECT_EQ(romforge_getxattr(image, "SQ/bin/sh", "user.none", value, sizeof value), -1);
    EXPECT_EQ(romforge_last_error_code(), ROMFORGE_ERR_NOT_FOUND);
    EXPECT_EQ(romforge_getxattr(image, "SQ/missing", "user.dir", value, sizeof value), -1);
    EXPECT_EQ(romforge_last_error_code(), ROMFORGE_ERR_NOT_FOUND);
    EXPECT_EQ(romforge_getxattr(image, "SQ/bin", nullptr, value, sizeof value), -1);
    EXPECT_EQ(romforge_last_error_code(), ROMFORGE_ERR_ARGUMENT);
    flash_free(image);
}

}  // namespace
}  // namespace romforge::test
