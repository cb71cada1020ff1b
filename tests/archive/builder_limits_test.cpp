// What each builder's format cannot store, from an archive and from a host directory: the entry
// is named with the limit, the status is 1 and no image is written; what just fits is built.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "support/test_util.h"

using namespace romforge::test;

namespace {

// Runs one builder command per row of a table and checks what it does with a source holding a
// single entry. Each row becomes a test of its own: the test turns the row into a pax archive
// through write_archive, or into a host directory, then passes that path to the builder. Exit
// status, presence of the image and, for refusals, one line of standard error are compared with
// the row. Nothing is shared between rows, since each test works in its own temporary directory.
enum class Entry { device, file };

struct Limit {
    const char* what;
    std::vector<std::string> builder;  // command and, after the two paths, its options
    bool from_archive;
    Entry entry;
    std::string name;
    // Rows are filled by position, so the four numbers before the status are major, minor, uid and
    // gid in that order. The owner numbers reach only an archive; the directory branch of the test
    // ignores them, so a row about owners needs from_archive set.
    uint32_t major = 0, minor = 0, uid = 0, gid = 0;
    int status;
    std::string message;  // a line of standard error ("@" stands for the source path)
};

// Each is one byte over a name limit: 252 for cramfs, 32 for minifs. They stand before the table
// because its initializer reads them, and objects in one file are initialized in order.
const std::string long253(253, 'n'), long33(33, 'm');

// Refused values would change if cut to the field: minor 70000 keeps 112 in 8 bits, owner 70000
// keeps 4464 in 16 bits, group 300 keeps 44 in 8 bits. The rows that fit sit on the edge, 255:255
// for 8-bit fields and 4095:1048575 for 12 and 20 bits, and 4096 is the first major past it.
const Limit limits[] = {
    {"sq3_archive_wide_minor",
     {"mksqfs", "-3"},
     true,
     Entry::device,
     "d",
     254,
     70000,
     0,
     0,
     1,
     "squashfs: d: device 254:70000 does not fit squashfs 3.x's 8-bit major and minor numbers"},
    {"sq3_dir_wide_minor",
     {"mksqfs", "-3"},
     false,
     Entry::device,
     "d",
     254,
     70000,
     0,
     0,
     1,
     "squashfs: @/d: device 254:70000 does not fit squashfs 3.x's 8-bit major and minor numbers"},
    {"sq3_archive_widest",
     {"mksqfs", "-3"},
     true,
     Entry::device,
     "d",
     4095,
     1048575,
     0,
     0,
     1,
     "squashfs: d: device 4095:1048575 does not fit squashfs 3.x's 8-bit major and minor numbers"},
    {"sq3_archive_fits", {"mksqfs", "-3"}, true, Entry::device, "d", 255, 255, 0, 0, 0, ""},
    {"sq4_archive_widest_fits", {"mksqfs"}, true, Entry::device, "d", 4095, 1048575, 0, 0, 0, ""},
    {"sq4_archive_wide_major",
     {"mksqfs"},
     true,
     Entry::device,
     "d",
     4096,
     0,
     0,
     0,
     1,
     "squashfs: d: device 4096:0 does not fit squashfs's 12-bit major and 20-bit minor numbers"},
    {"cramfs_archive_wide_minor",
     {"mkcramfs"},
     true,
     Entry::device,
     "d",
     254,
     70000,
     0,
     0,
     1,
     "mkcramfs: d: device 254:70000 does not fit cramfs's 8-bit major and minor numbers"},
    {"cramfs_dir_wide_minor",
     {"mkcramfs"},
     false,
     Entry::device,
     "d",
     254,
     70000,
     0,
     0,
     1,
     "mkcramfs: @/d: device 254:70000 does not fit cramfs's 8-bit major and minor numbers"},
    {"cramfs_archive_fits", {"mkcramfs"}, true, Entry::device, "d", 255, 255, 0, 0, 0, ""},
    {"cramfs_archive_long_name",
     {"mkcramfs"},
     true,
     Entry::file,
     long253,
     0,
     0,
     0,
     0,
     1,
     "mkcramfs: " + long253 + ": name of 253 bytes exceeds the cramfs limit of 252 bytes"},
    {"cramfs_dir_long_name",
     {"mkcramfs"},
     false,
     Entry::file,
     long253,
     0,
     0,
     0,
     0,
     1,
     "mkcramfs: @/" + long253 + ": name of 253 bytes exceeds the cramfs limit of 252 bytes"},
    {"cramfs_archive_wide_owner",
     {"mkcramfs"},
     true,
     Entry::file,
     "u",
     0,
     0,
     70000,
     0,
     1,
     "mkcramfs: u: owner 70000 does not fit cramfs's 16-bit owner field"},
    {"cramfs_archive_wide_group",
     {"mkcramfs"},
     true,
     Entry::file,
     "g",
     0,
     0,
     0,
     300,
     1,
     "mkcramfs: g: group 300 does not fit cramfs's 8-bit group field"},
    {"minifs_archive_long_name",
     {"mkminifs"},
     true,
     Entry::file,
     long33,
     0,
     0,
     0,
     0,
     1,
     "error: " + long33 + ": name of 33 bytes, longer than 32, not stored"},
    {"minifs_dir_long_name",
     {"mkminifs"},
     false,
     Entry::file,
     long33,
     0,
     0,
     0,
     0,
     1,
     "error: @/" + long33 + ": name of 33 bytes, longer than 32, not stored"},
    {"minifs_archive_device",
     {"mkminifs"},
     true,
     Entry::device,
     "d",
     1,
     3,
     0,
     0,
     1,
     "error: d: not a file, directory or symbolic link, not stored"},
};

// Pax is used because a plain ustar header cannot hold a 253-byte name without a slash. A failed
// ASSERT here leaves only this function, so the caller has to check for it.
void write_archive(const std::string& path, const Limit& l) {
    struct archive* a = archive_write_new();
    archive_write_set_format_pax(a);
    ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, l.name.c_str());
    archive_entry_set_perm(e, 0644);
    archive_entry_set_uid(e, l.uid);
    archive_entry_set_gid(e, l.gid);
    archive_entry_set_mtime(e, 0, 0);
    if (l.entry == Entry::device) {
        archive_entry_set_filetype(e, AE_IFCHR);
        archive_entry_set_rdevmajor(e, l.major);
        archive_entry_set_rdevminor(e, l.minor);
        archive_entry_set_size(e, 0);
        archive_write_header(a, e);
    } else {
        archive_entry_set_filetype(e, AE_IFREG);
        // The size goes into the header, so it is set before the header is written and must equal
        // the one byte of data that follows.
        archive_entry_set_size(e, 1);
        archive_write_header(a, e);
        archive_write_data(a, "x", 1);
    }
    archive_entry_free(e);
    archive_write_close(a);
    archive_write_free(a);
}

class BuilderLimits : public ::testing::TestWithParam<Limit> {};

TEST_P(BuilderLimits, RefusedWithTheEntryAndTheLimit) {
    const Limit& l = GetParam();
    TempDir tmp;
    std::string source = tmp / "src";
    if (l.from_archive) {
        source = tmp / "src.tar";
        write_archive(source, l);
        // Stops the test when write_archive failed, as the builder would otherwise run on a source
        // that was not written.
        if (HasFatalFailure()) return;
    } else {
        make_dirs(source);
        if (l.entry == Entry::device) {
            // Only directory rows with a device are skipped for ordinary users. In an archive a
            // device is just header fields, so those rows run without root.
            if (::geteuid() != 0) GTEST_SKIP() << "device nodes need root";
            ASSERT_EQ(::mknod((source + "/" + l.name).c_str(), S_IFCHR | 0644, makedev(l.major, l.minor)), 0);
        } else {
            write_text(source + "/" + l.name, "x");
        }
    }
    std::vector<std::string> args = {l.builder[0], source, tmp / "out.img"};
    // Options go after both paths: {"mksqfs", "-3"} runs as mksqfs, source, out.img, -3.
    args.insert(args.end(), l.builder.begin() + 1, l.builder.end());
    RunResult r = run_romforge(args);
    EXPECT_EQ(r.status, l.status) << r.err;
    // Checks both directions: a status of 0 must leave an image, and a refusal must leave none.
    EXPECT_EQ(exists(tmp / "out.img"), l.status == 0);
    if (l.message.empty()) return;
    std::string line = l.message;
    // For a directory row "@/d" becomes the full path of the source followed by "/d". Archive rows
    // have no "@" and name the entry as stored.
    if (size_t at = line.find('@'); at != std::string::npos) line.replace(at, 1, source);
    // The added newline pins the end of the message, so extra text after it fails, while other
    // lines around it are accepted.
    EXPECT_NE(r.err.find(line + "\n"), std::string::npos) << r.err;
}

// The row's first field becomes the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(All, BuilderLimits, ::testing::ValuesIn(limits),
                         [](const ::testing::TestParamInfo<Limit>& i) { return std::string(i.param.what); });

}  // namespace
