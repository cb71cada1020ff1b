// romforge as build scripts drive it, through the binary: exit statuses of one-shot commands,
// the flags, unknown words, batch mode (-b), one command on an image (-i/-o) and get.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "romforge/version.h"
#include "support/test_util.h"

namespace romforge::test {
namespace {

namespace fs = std::filesystem;

// Both the version flags and the `version` command print these two lines. They are compared
// exactly, so the double space before the first date counts; the flags put a line with
// ROMFORGE_VERSION_STRING in front.
const char* const kVersion =
    "romforge private version:v2.6.1  --20171226\n"
    "romforge branch version:v1.9-dev --20180523\n";

// An image with a file of kBigSize bytes (and a small one) in a cramfs ROOT, a squashfs 4.0 APP
// and a minifs DATA partition, built once per suite by our own builders and mkflash.
template <size_t kBigSize>
class ImageFixture : public ::testing::Test {
   protected:
    // Builds the template image that SetUp copies for each test. An ASSERT here returns from this
    // function only, which is why SetUp checks that img.bin exists before it uses the directory.
    static void SetUpTestSuite() {
        tpl = new TempDir;
        big = new std::vector<uint8_t>(pseudo_random(kBigSize, 77));
        // One tree feeds all three builders, so ROOT, APP and DATA hold the same files and a test
        // can expect the same bytes from each partition.
        make_dirs(*tpl / "tree/etc");
        write_bytes(*tpl / "tree/big.bin", *big);
        write_text(*tpl / "tree/etc/passwd", "root:x:0:0\n");
        write_bytes(*tpl / "boot.bin", pseudo_random(256, 1));
        // Each command names its source and output relative to the template directory, where
        // mkflash later finds the images under the names flash.conf gives.
        for (const std::vector<std::string>& cmd :
             std::vector<std::vector<std::string>>{{"mkcramfs", "tree", "root.cramfs"},
                                                   {"mksqfs", "tree", "app.sqfs"},
                                                   {"mkminifs", "tree", "data.img"}}) {
            RunResult r = run_romforge(cmd, "", tpl->path());
            ASSERT_EQ(r.status, 0) << cmd[0] << r.err;
        }
        // Room for the big file in each filesystem partition; DATA's start is 64 KiB aligned.
        const unsigned part = kBigSize > (1u << 20) ? 0x600000 : 0x40000;
        // The three %x values are the flash size and the starts of APP and DATA, in the order of
        // the lines below. With the 4096-byte file, part is 0x40000: ROOT starts at 0x20000, APP
        // at 0x60000, DATA at 0xa0000, and the flash is 0x120000 bytes. With the 5 MiB file, part
        // is 0x600000, which puts APP at 0x620000, DATA at 0xc20000 and the end at 0x1820000.
        char conf[1024];
        std::snprintf(conf, sizeof conf,
                      "table_version 2\n"
                      "flash_size 0x%x\n"
                      "crc32 true\n"
                      "BOOT  boot.bin    true  RAW      ro 0 0 0     0x10000 0\n"
                      "TABLE NULL        false RAW      ro 0 0 0x10000 auto auto\n"
                      "ROOT  root.cramfs true  CRAMFS   ro 0 0 0x20000 auto 0\n"
                      "APP   app.sqfs    true  SQUASHFS ro 0 0 0x%x auto 0\n"
                      "DATA  data.img    false MINIFS   rw 0 0 0x%x auto 0\n",
                      0x20000 + 4 * part, 0x20000 + part, 0x20000 + 2 * part);
        write_text(*tpl / "flash.conf", conf);
        RunResult r = run_romforge({"mkflash", "flash.conf", "img.bin"}, "", tpl->path());
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // Clearing the pointers after the delete leaves nothing dangling between suites, and a
    // repeated run allocates and builds again.
    static void TearDownTestSuite() {
        delete tpl;
        delete big;
        tpl = nullptr;
        big = nullptr;
    }
    // Every test works on its own copy, so one that saves back to img.bin cannot change what the
    // next one sees. Only these files are copied: a test that needs the source tree has to make
    // one itself.
    void SetUp() override {
        ASSERT_TRUE(exists(*tpl / "img.bin")) << "the image was not built";
        for (const char* f : {"img.bin", "flash.conf", "boot.bin", "root.cramfs", "app.sqfs", "data.img"})
            fs::copy_file(*tpl / f, d / f);
        // The content tests add to an image. It ends in a newline, and `cat` prints one more,
        // hence the "a new file\n\n" expected further down.
        write_text(d / "x.txt", "a new file\n");
    }
    // Runs the binary with the test's directory as its working directory, so arguments and
    // messages can use bare file names. `input` becomes standard input.
    RunResult rf(const std::vector<std::string>& args, const std::string& input = "") {
        return run_romforge(args, input, d.path());
    }

    // Static members of a template exist once per instantiation, so the 4096-byte suite and the 5
    // MiB suite each have their own template directory and reference bytes. Both are set in
    // SetUpTestSuite and must only be read by tests.
    static inline TempDir* tpl = nullptr;
    static inline std::vector<uint8_t>* big = nullptr;
    // googletest constructs a new fixture object for each test, which gives each one a fresh
    // directory.
    TempDir d;
};

// A small file keeps the image small, since most tests here start the binary several times and
// rewrite the whole image.
class Scripting : public ImageFixture<4096> {};
// get is shown on files larger than any single read of the filesystems.
class ScriptingGet : public ImageFixture<(5u << 20)> {};

// Every one-shot command on success, on a usage error and on a real failure.
TEST_F(Scripting, OneShotExitStatuses) {
    // An output directory that already exists, which makes `unminifs data.img taken` fail with 1
    // while the same command into the new name `out` succeeds.
    make_dirs(d / "taken");
    // A readable file that is no flash image: split, release, unrelease and -i must fail on its
    // content and not on a missing file.
    write_bytes(d / "plain.bin", pseudo_random(100, 2));
    // The cases run in order in one directory and some depend on earlier ones: split reads the
    // m.merge that merge wrote, and unrelease undoes the release just before it. Status 2 means
    // the words were wrong, such as a missing argument or one too many; status 1 means a
    // well-formed command that could not be carried out. `ls` alone gives 2 as it has no image,
    // `ls NOPE` gives 1.
    struct Case {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"help"}, 0},
        {{"version"}, 0},
        {{"mkflash", "flash.conf", "new.bin"}, 0},
        {{"mkflash", "flash.conf"}, 2},
        {{"mkflash", "missing.conf", "new2.bin"}, 1},
        {{"mkflash", "flash.conf", "nodir/new.bin"}, 1},
        {{"mkcramfs", "x.txt"}, 2},
        {{"mkcramfs", "nothere", "c.img"}, 1},
        {{"mkminifs", "nothere", "m.img"}, 1},
        {{"unminifs", "data.img", "out"}, 0},
        {{"unminifs", "data.img"}, 2},
        {{"unminifs", "data.img", "taken"}, 1},
        {{"merge", "flash.conf", "m"}, 0},
        {{"merge", "flash.conf"}, 2},
        {{"merge", "missing.conf", "m2"}, 1},
        {{"split", "m.merge", "sp"}, 0},
        {{"split"}, 2},
        {{"split", "plain.bin"}, 1},
        {{"release", "img.bin", "v1"}, 0},
        {{"release", "plain.bin", "v1"}, 1},
        {{"unrelease", "img.bin"}, 0},
        {{"unrelease", "plain.bin"}, 1},
        {{"ls"}, 2},
        {{"-i", "img.bin", "ls", "ROOT"}, 0},
        {{"-i", "img.bin", "ls", "NOPE"}, 1},
        {{"-i", "img.bin", "ls", "a", "b"}, 2},
        {{"-i", "img.bin", "cat", "ROOT/etc/passwd"}, 0},
        {{"-i", "img.bin", "cat", "ROOT/etc/nope"}, 1},
        {{"-i", "img.bin", "cat"}, 2},
        {{"-i", "img.bin", "dumppar", "BOOT", "boot.out"}, 0},
        {{"-i", "img.bin", "dumppar", "NOPE", "n.out"}, 1},
        {{"-i", "img.bin", "dump", "dumped"}, 0},
        {{"-i", "img.bin", "dump", "x.txt/sub"}, 1},
        {{"-i", "img.bin", "-o", "o1.bin", "add", "ROOT/etc/x", "x.txt"}, 0},
        {{"-i", "img.bin", "-o", "o2.bin", "add", "ROOT/etc/x", "nothere.txt"}, 1},
        {{"-i", "img.bin", "-o", "o3.bin", "add", "ROOT/etc/x"}, 2},
        {{"-i", "img.bin", "-o", "o4.bin", "rm", "ROOT/etc/passwd"}, 0},
        {{"-i", "img.bin", "-o", "o5.bin", "rm", "NOPE/x"}, 1},
        {{"-i", "img.bin", "-o", "o6.bin", "partition", "BOOT", "x.txt"}, 0},
        {{"-i", "img.bin", "-o", "o7.bin", "partition", "BOOT", "nothere"}, 1},
        {{"-i", "img.bin", "-o", "o8.bin", "clear", "NOPE"}, 1},
        {{"-i", "img.bin", "save", "copy.bin"}, 0},
        {{"-i", "img.bin", "save", "nodir/copy.bin"}, 1},
        {{"-i", "missing.bin", "ls"}, 1},
        {{"-i", "plain.bin", "ls"}, 1},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& a : c.args) line += a + " ";
        RunResult r = rf(c.args);
        // EXPECT and not ASSERT, so one wrong status still lets the remaining cases run; the
        // joined command line tells which case it was.
        EXPECT_EQ(r.status, c.status) << line << "\n" << r.out << r.err;
        // Standard error is checked for failures only; what a successful command prints there is
        // left open.
        if (c.status != 0) {
            EXPECT_NE(r.err, "") << line << ": a failure says what failed";
        }
    }
    EXPECT_FALSE(exists(d / "new2.bin"));
    // Outputs of the failed editing cases, whether the failure was in the arguments (o3.bin) or in
    // the edit itself: the image is written only after the edit has succeeded.
    for (const char* f : {"o2.bin", "o3.bin", "o5.bin", "o7.bin", "o8.bin"}) EXPECT_FALSE(exists(d / f)) << f;
}

TEST_F(Scripting, MessagesSayWhatFailed) {
    // Large enough to be searched for a partition table, yet holding none, so the message is about
    // the missing table.
    write_bytes(d / "junk.bin", pseudo_random(4096, 3));
    // `err` is the whole of standard error, so an extra line fails the case too. Failure messages
    // print args[2], the command word after "-i IMAGE", so every case needs at least three
    // arguments.
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"-i", "junk.bin", "ls"}, "junk.bin: no partition table found\n"},
        {{"-i", "img.bin", "cat", "ROOT/nope"}, "error: ROOT/nope: no such file or directory\n"},
        {{"-i", "img.bin", "get", "ROOT/etc", "o"}, "get: ROOT/etc: is a directory\n"},
        {{"-i", "img.bin", "get", "BOOT/x", "o"}, "error: BOOT: RAW partition, no filesystem\n"},
        {{"-i", "img.bin", "get", "NOPE/x", "o"}, "error: NOPE/x: no partition named NOPE\n"},
        {{"-i", "img.bin", "ls", "NOPE"}, "error: NOPE: no partition named NOPE\n"},
        {{"-i", "img.bin", "rm", "NOPE/x"}, "error: NOPE/x: no partition named NOPE\n"},
        {{"-i", "img.bin", "rm", "ROOT/etc/nothere"}, "error: ROOT/etc/nothere: no such file or directory\n"},
        {{"-i", "img.bin", "ls", "BOOT"}, "error: BOOT: RAW partition, no filesystem\n"},
        {{"-i", "img.bin", "save", "nodir/copy.bin"},
         "error: No such file or directory\ncmd_flash_save execute error, please check.\n"
         "nodir/copy.bin: the image could not be saved\n"},
    };
    for (const Case& c : cases) {
        RunResult r = rf(c.args);
        EXPECT_EQ(r.err, c.err) << c.args[2];
        EXPECT_EQ(r.status, 1) << c.args[2];
    }
}

// A content file that cannot be read fails the build and writes nothing; an existing output stays.
TEST_F(Scripting, MissingContentFileIsAnError) {
    // The replacement is padded with a space to the same 11 characters as "root.cramfs", so only
    // the file name differs and the columns of that line stay where they were. The name occurs
    // once in the file.
    std::string conf = read_text(d / "flash.conf");
    conf.replace(conf.find("root.cramfs"), 11, "nofile.bin ");
    write_text(d / "bad.conf", conf);
    RunResult r = rf({"mkflash", "bad.conf", "new.bin"});
    EXPECT_EQ(r.status, 1);
    // A search and not an equality, because only this line of the output matters here; the
    // configuration names the file without a directory and the message shows it as ./nofile.bin.
    EXPECT_NE(r.err.find("No such file or directory: ./nofile.bin\n"), std::string::npos) << r.err;
    EXPECT_FALSE(exists(d / "new.bin"));

    // The same failing build aimed at a name that is already taken: the old content must survive,
    // so the output may not be opened for truncation before the contents have been read.
    write_text(d / "old.bin", "previous");
    EXPECT_EQ(rf({"mkflash", "bad.conf", "old.bin"}).status, 1);
    EXPECT_EQ(read_text(d / "old.bin"), "previous");
    // merge takes a base name and writes NAME.merge, so that is the file that must not appear.
    r = rf({"merge", "bad.conf", "m"});
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(exists(d / "m.merge"));
}

// Configuration mistakes through mkflash: status 1, file:line and the word, no image written.
TEST_F(Scripting, ConfigurationMistakes) {
    const std::string a = "A NULL false RAW ro 0 0 0 0x10000\n";
    struct Case {
        std::string conf;
        std::string message;
    } cases[] = {
        {a + "B NULL false FAT ro 0 0 0x10000 0\n", "c.conf:2: unknown filesystem type \"FAT\"\n"},
        {a + "B NULL false RAW ro 0 0 12Q 0\n", "c.conf:2: not a number: \"12Q\"\n"},
        {a + "B NULL false RAW ro 0 0 0x10000 1.5M\n", "c.conf:2: not a number: \"1.5M\"\n"},
        {a + "ROOTFS_A NULL false RAW ro 0 0 0x10000 0\n",
         "c.conf:2: partition name longer than 7 characters: \"ROOTFS_A\"\n"},
        {a + "A NULL false RAW ro 0 0 0x10000 0\n", "c.conf:2: second partition named \"A\"\n"},
        {a + "B NULL false RAW wr 0 0 0x10000 0\n", "c.conf:2: unknown mode (ro or rw): \"wr\"\n"},
        {"# layout\nflashsize 0x20000\n" + a, "c.conf:2: unknown key \"flashsize\"\n"},
    };
    for (const Case& c : cases) {
        write_text(d / "c.conf", c.conf);
        RunResult r = rf({"mkflash", "c.conf", "c.bin"});
        EXPECT_EQ(r.status, 1) << c.conf;
        // mkflash adds its own closing line after the message from the configuration reader, and
        // nothing else may be printed.
        EXPECT_EQ(r.err, c.message + "mkflash error.\n") << c.conf;
        EXPECT_FALSE(exists(d / "c.bin")) << c.conf;
    }
}

TEST_F(Scripting, FlagsAndUnknownWords) {
    for (const char* flag : {"-h", "--help"}) {
        // The "help" on standard input is bait: if the flag fell through to the interactive shell,
        // the shell would read it and act on it. The exact comparison for -V below would show that
        // at once.
        RunResult r = rf({flag}, "help\n");
        EXPECT_EQ(r.status, 0) << flag;
        // rfind with position 0 can match only at the very start, so this tests that the output
        // begins with the usage line.
        EXPECT_EQ(r.out.rfind("usage: romforge ", 0), 0u) << r.out;
        for (const char* want :
             {"romforge -b FILE", "romforge -i IMAGE [-o OUT] COMMAND ARGS...",
              "\tget <flash filename> <local file>\n", "\tmkflash <conf file>", "exit status"})
            EXPECT_NE(r.out.find(want), std::string::npos) << want;
        EXPECT_EQ(r.err, "");
    }
    for (const char* flag : {"-V", "--version"}) {
        RunResult r = rf({flag}, "help\n");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, std::string("romforge ") + ROMFORGE_VERSION_STRING + "\n" + kVersion);
    }
    // A suggestion is given only for a word close to a known one: "mkflsh" lacks one letter,
    // "--versoin" has two swapped and "HELP" differs in case, while "-x" and "--frobnicate"
    // resemble nothing and get none. Options and commands point to different help.
    struct {
        const char* word;
        std::string err;
    } unknown[] = {
        {"mkflsh",
         "romforge: unknown command \"mkflsh\"; did you mean mkflash? (romforge help lists them)\n"},
        {"-x", "romforge: unknown option \"-x\" (romforge --help shows the usage)\n"},
        {"--frobnicate", "romforge: unknown option \"--frobnicate\" (romforge --help shows the usage)\n"},
        {"--versoin",
         "romforge: unknown option \"--versoin\"; did you mean --version? (romforge --help shows the "
         "usage)\n"},
        {"HELP", "romforge: unknown command \"HELP\"; did you mean help? (romforge help lists them)\n"},
    };
    for (const auto& u : unknown) {
        RunResult r = rf({u.word, "a", "b"}, "help\n");  // standard input is never read
        EXPECT_EQ(r.status, 2) << u.word;
        EXPECT_EQ(r.out, "") << u.word;
        EXPECT_EQ(r.err, u.err);
    }
    // Abbreviations still run their command; an exact word always runs its own.
    EXPECT_EQ(rf({"he", "ls"}).out, "\tls <partition>\n");
    // The same abbreviation rule holds for the command after -i, here "ge" for get.
    EXPECT_EQ(rf({"-i", "img.bin", "ge", "ROOT/etc/passwd", "pw"}).status, 0);
    EXPECT_EQ(read_text(d / "pw"), "root:x:0:0\n");
}

TEST_F(Scripting, BatchOpensEditsSavesAndReopens) {
    // Comment lines, empty lines and lines of blanks are skipped. Opening out.bin again before the
    // two cat commands makes them read the saved file and not the edited image still in memory.
    write_text(d / "edit.rf",
               "# edit the image\n"
               "\n"
               "open img.bin\n"
               "   \n"
               "add ROOT/etc/x x.txt\n"
               "add DATA/x x.txt\n"
               "rm ROOT/etc/passwd\n"
               "version\n"
               "save out.bin\n"
               "open out.bin\n"
               "cat ROOT/etc/x\n"
               "cat DATA/x\n");
    RunResult r = rf({"-b", "edit.rf"});
    EXPECT_EQ(r.status, 0) << r.err;
    // open, add, rm and save print nothing, so the output is the version text followed by the two
    // files, each with the newline that cat adds.
    EXPECT_EQ(r.out, std::string(kVersion) + "a new file\n\na new file\n\n");
    EXPECT_EQ(r.err, "");
    // The removal was made in the same batch, and has to be in the saved file as well.
    r = rf({"-i", "out.bin", "cat", "ROOT/etc/passwd"});
    EXPECT_EQ(r.status, 1);

    // From standard input, as in the README.
    r = rf({"-b", "-"}, "open img.bin\nadd ROOT/etc/y x.txt\nsave b.bin\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    r = rf({"-i", "b.bin", "get", "ROOT/etc/y", "y"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_text(d / "y"), "a new file\n");
}

// A command that fails on a layout error ends only itself: the edits before it are saved after.
TEST_F(Scripting, SessionsOutliveAFailingBuild) {
    // The flash ends at 0x10000 but B starts at 0x20000, so the layout is impossible although each
    // line reads correctly by itself.
    write_text(d / "bad.conf",
               "flash_size 0x10000\nA NULL false RAW ro 0 0 0 0x1000\nB NULL false RAW ro 0 0 0x20000 0\n");
    const std::string script = "open img.bin\nrm ROOT/etc/passwd\nmkflash bad.conf x.bin\nsave s.bin\n";
    RunResult r = rf({}, script);
    // A shell reading commands from a pipe ends with 0 even though one of them failed; the same
    // script under -b below ends with 1.
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("please check."), std::string::npos) << r.err;
    EXPECT_FALSE(exists(d / "x.bin"));
    // ASSERT, because the next check expects a failing status and a missing s.bin would give that
    // for the wrong reason.
    ASSERT_TRUE(exists(d / "s.bin"));
    EXPECT_EQ(rf({"-i", "s.bin", "cat", "ROOT/etc/passwd"}).status, 1);
    // In a batch the failing build stops it with its status.
    r = rf({"-b", "-"}, script);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("romforge: line 3: mkflash bad.conf x.bin failed\n"), std::string::npos) << r.err;
}

TEST_F(Scripting, BatchStopsAtTheFirstFailure) {
    struct Case {
        std::string script;
        int status;
        std::string err_tail;
    } cases[] = {
        {"# first\nopen missing.bin\nopen img.bin\nsave after.bin\n", 1,
         "romforge: line 2: open missing.bin failed\n"},
        {"open img.bin\n\nls a b\nsave after.bin\n", 2, "romforge: line 3: ls a b failed\n"},
        {"open img.bin\nfrobnicate\nsave after.bin\n", 2,
         "not found command: frobnicate\nromforge: line 2: frobnicate failed\n"},
        {"open img.bin\nadd ROOT/etc/x nothere.txt\nsave after.bin\n", 1,
         "romforge: line 2: add ROOT/etc/x nothere.txt failed\n"},
    };
    for (const Case& c : cases) {
        RunResult r = rf({"-b", "-"}, c.script);
        EXPECT_EQ(r.status, c.status) << c.script;
        // Without this check a shorter output would make the subtraction below wrap around, and
        // substr would throw instead of reporting the text. Only the tail is compared, as the
        // failing command prints its own message first.
        ASSERT_GE(r.err.size(), c.err_tail.size()) << r.err;
        EXPECT_EQ(r.err.substr(r.err.size() - c.err_tail.size()), c.err_tail) << r.err;
        EXPECT_FALSE(exists(d / "after.bin")) << c.script;
    }
    // A script that cannot be opened is a failure (1); -b with no script named is a usage error
    // (2).
    RunResult r = rf({"-b", "nothere.rf"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("nothere.rf"), std::string::npos);
    EXPECT_EQ(rf({"-b"}).status, 2);
}

TEST_F(Scripting, OneCommandOnAnImage) {
    // Kept to show, byte for byte, that neither the reading commands nor an edit with -o touches
    // the source image.
    const std::vector<uint8_t> before = read_bytes(d / "img.bin");
    // Reading commands change nothing.
    RunResult r = rf({"-i", "img.bin", "ls", "ROOT"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("big.bin"), std::string::npos) << r.out;
    r = rf({"-i", "img.bin", "cat", "ROOT/etc/passwd"});
    // Two newlines: the first belongs to the file, the second is added by cat.
    EXPECT_EQ(r.out, "root:x:0:0\n\n");
    EXPECT_EQ(read_bytes(d / "img.bin"), before);

    // An editing command with -o writes OUT and leaves the source as it was.
    r = rf({"-i", "img.bin", "-o", "b.bin", "add", "ROOT/etc/x", "x.txt"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_bytes(d / "img.bin"), before);
    EXPECT_EQ(rf({"-i", "b.bin", "cat", "ROOT/etc/x"}).out, "a new file\n\n");

    // Without -o it saves back to the image.
    r = rf({"-i", "img.bin", "rm", "ROOT/etc/passwd"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(read_bytes(d / "img.bin"), before);
    EXPECT_EQ(rf({"-i", "img.bin", "cat", "ROOT/etc/passwd"}).status, 1);
    // Removing one file rewrites the image, so the other file in ROOT is read back to show that it
    // came through whole.
    EXPECT_EQ(rf({"-i", "img.bin", "get", "ROOT/big.bin", "big"}).status, 0);
    EXPECT_TRUE(read_bytes(d / "big") == *big);

    // A failed edit saves nothing.
    const std::vector<uint8_t> now = read_bytes(d / "img.bin");
    EXPECT_EQ(rf({"-i", "img.bin", "add", "NOPE/x", "x.txt"}).status, 1);
    EXPECT_EQ(read_bytes(d / "img.bin"), now);

    // Each part of the form is required: -i with an image but no command, -i with no image, and -o
    // without -i are all usage errors.
    EXPECT_EQ(rf({"-i", "img.bin"}).status, 2);
    EXPECT_EQ(rf({"-i"}).status, 2);
    EXPECT_EQ(rf({"-o", "x.bin", "ls"}).status, 2);
}

TEST_F(ScriptingGet, GetWritesFilesExactly) {
    for (const char* part : {"ROOT", "APP", "DATA"}) {
        // One output name serves both reads of a partition. The 5 MiB file is written first and
        // the 11-byte one over it, so any leftover of the longer content would show.
        std::string out = std::string(part) + ".big";
        RunResult r = rf({"-i", "img.bin", "get", std::string(part) + "/big.bin", out});
        EXPECT_EQ(r.status, 0) << part << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(read_bytes(d / out) == *big) << part;
        r = rf({"-i", "img.bin", "get", std::string(part) + "/etc/passwd", out});
        EXPECT_EQ(r.status, 0) << part;
        EXPECT_EQ(read_text(d / out), "root:x:0:0\n") << part;  // replaced whole, no newline added
    }
    // A symbolic link standing at the target is not written through.
    write_text(d / "victim", "keep");
    // The link is relative and resolves inside the test's directory, to the file just written.
    ASSERT_EQ(symlink("victim", (d / "link").c_str()), 0);
    RunResult r = rf({"-i", "img.bin", "get", "ROOT/etc/passwd", "link"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "get: link is a symbolic link, not written\n");
    EXPECT_EQ(read_text(d / "victim"), "keep");
    // A failed get leaves an existing file alone.
    write_text(d / "old", "old");
    EXPECT_EQ(rf({"-i", "img.bin", "get", "ROOT/nope", "old"}).status, 1);
    EXPECT_EQ(read_text(d / "old"), "old");
}

// At a terminal the long commands show one updating line on standard error, counting what
// they do (files for the builders and export, partitions for the jobs over a whole image) and
// ending with the final counts; without one they print nothing more than before.
TEST_F(Scripting, ProgressOnlyAtATerminal) {
    // `script` gives the command a pseudo-terminal: -c names the command, -e passes on its exit
    // status, -q drops the start and end notes, and the transcript goes to /dev/null. Both output
    // streams of the command arrive through that terminal, so everything is looked for in r.out.
    const std::string bin = romforge_bin();
    struct Case {
        std::string command;
        std::string what;
        std::string unit;
        long count;  // the final count, or 0 for any above zero
    } cases[] = {
        {bin + " mkcramfs tree p.cramfs", "mkcramfs", "files", 2},
        {bin + " mkminifs tree p.minifs", "mkminifs", "files", 2},
        {bin + " mksqfs tree p.sqfs", "mksqfs", "files", 2},
        {bin + " -i img.bin export ROOT p.tar", "export", "files", 0},
        {bin + " mkflash flash.conf p.bin", "mkflash", "partitions", 0},
        {bin + " -i img.bin dump p.dump", "dump", "partitions", 0},
        {bin + " -i img.bin -o q.bin add ROOT/etc/x x.txt", "save", "partitions", 0},
    };
    // The fixture's tree is not copied into the test's directory. This one holds two files,
    // big.bin and etc/small, which is the final count of 2 expected from the three builders;
    // directories are not counted.
    make_dirs(d / "tree/etc");
    write_bytes(d / "tree/big.bin", pseudo_random(300000, 5));
    write_text(d / "tree/etc/small", "small");
    for (const Case& c : cases) {
        RunResult r = run({"script", "-qec", c.command, "/dev/null"}, "", d.path());
        ASSERT_EQ(r.status, 0) << "script (bsdutils) runs the command under a pseudo-terminal: " << c.command
                               << r.out << r.err;
        // Each update returns to column 0 with \r and clears to the end of the line with ESC [K
        // before drawing. The search runs backwards, so it finds the last drawing, the one with
        // the final counts.
        std::string line = "\r\033[K" + c.what + ": ";
        size_t at = r.out.rfind(line);
        ASSERT_NE(at, std::string::npos) << c.command << "\n" << r.out;
        long n = std::strtol(r.out.c_str() + at + line.size(), nullptr, 10);
        // Takes the text between the prefix and the next \r; searching from at + 1 skips the \r
        // that opens this same line. For mkflash the prefix is 4 + 7 + 2 = 13 characters: found at
        // 100 with the next \r at 140, the text starts at 113 and is 27 long.
        std::string last = r.out.substr(at + line.size(), r.out.find('\r', at + 1) - at - line.size());
        if (c.count)
            EXPECT_EQ(n, c.count) << c.command << ": " << last;
        else
            EXPECT_GT(n, 0) << c.command << ": " << last;
        EXPECT_NE(last.find(" " + c.unit + ", "), std::string::npos) << c.command << ": " << last;
        EXPECT_NE(last.find(" s"), std::string::npos) << last;
        // The line is erased at the end.
        EXPECT_EQ(r.out.substr(r.out.rfind('\r')), "\r\033[K") << r.out;
    }
    // A layout error that ends the command while the line is shown exits with its status.
    write_text(d / "bad.conf",
               "flash_size 0x10000\nA NULL false RAW ro 0 0 0 0x1000\nB NULL false RAW ro 0 0 0x20000 0\n");
    RunResult bad = run({"script", "-qec", bin + " mkflash bad.conf bad.bin", "/dev/null"}, "", d.path());
    EXPECT_EQ(bad.status, 1) << bad.out;
    EXPECT_NE(bad.out.find("please check."), std::string::npos) << bad.out;
    // The error erased the line before it was printed: it starts a line of its own.
    size_t e = bad.out.find("bad.conf:3: ");
    ASSERT_NE(e, std::string::npos) << bad.out;
    size_t erased = bad.out.rfind("\r\033[K", e);
    ASSERT_NE(erased, std::string::npos) << bad.out;
    // The erase sequence is 4 characters long. From its end to the message there may be only
    // carriage returns and newlines, so no remains of the progress text stand before the error.
    EXPECT_EQ(bad.out.find_first_not_of("\r\n", erased + 4), e) << bad.out;
    EXPECT_FALSE(exists(d / "bad.bin"));

    // The same kinds of command with no terminal on standard error: not even an erase sequence may
    // reach a build log.
    RunResult r = rf({"mkcramfs", "tree", "p2.cramfs"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
    r = rf({"-i", "img.bin", "-o", "q2.bin", "add", "ROOT/etc/x", "x.txt"});
    EXPECT_EQ(r.err, "");
}

// At a terminal: the prompt, line editing input, quoted words, and quitting with unsaved edits
// asks once.
TEST_F(Scripting, InteractiveShellAtATerminal) {
    // Returns what the terminal showed, echoed input and shell output together. The check is an
    // EXPECT because ASSERT cannot be used in a function that returns a value.
    auto at_terminal = [&](const std::string& input) {
        RunResult r = run({"script", "-qec", romforge_bin(), "/dev/null"}, input, d.path());
        EXPECT_EQ(r.status, 0) << "script (bsdutils) runs the shell under a pseudo-terminal" << r.err;
        return r.out;
    };
    // The first quit is refused since the removal is unsaved. `help ls` shows that the shell is
    // still running, and the second quit is accepted although another command came between. Lines
    // end in \r\n because the terminal translates newlines.
    std::string out = at_terminal("open img.bin\nrm ROOT/etc/passwd\nquit\nhelp ls\nquit\n");
    EXPECT_NE(
        out.find(
            ">> quit\r\nunsaved changes; quit again to discard\r\n>> help ls\r\n\tls <partition>\r\n>> quit"),
        std::string::npos)
        << out;
    // Saved edits, or none at all, quit at once.
    out = at_terminal("open img.bin\nrm ROOT/etc/passwd\nsave s.bin\nquit\nhelp ls\n");
    EXPECT_EQ(out.find("unsaved changes"), std::string::npos) << out;
    // `help ls` follows the quit in the input. Its output, which differs from the typed words,
    // must be absent, since the shell had already left.
    EXPECT_EQ(out.find("\tls <partition>"), std::string::npos) << out;
    // A double-quoted word keeps its spaces.
    write_text(d / "my file", "spaced\n");
    // Quotes may start inside a word: ROOT/etc/"a b" is one argument with the quotes removed. The
    // check afterwards passes the name as a single process argument and needs none.
    out = at_terminal("open img.bin\nadd ROOT/etc/\"a b\" \"my file\"\nsave q.bin\nquit\n");
    EXPECT_EQ(out.find("error"), std::string::npos) << out;
    EXPECT_EQ(rf({"-i", "q.bin", "cat", "ROOT/etc/a b"}).out, "spaced\n\n");
}

// The manual page renders without a warning and names every command of the table.
TEST(ManPage, RendersCleanAndNamesEveryCommand) {
    const std::string page = source_dir() + "/man/romforge.1";
    // -ww turns on all warnings and -z suppresses the formatted page, so what is left on standard
    // error is diagnostics alone.
    RunResult g = run({"groff", "-man", "-Tutf8", "-ww", "-z", page});
    ASSERT_EQ(g.status, 0) << "groff is needed to check the manual page: " << g.err;
    EXPECT_EQ(g.err, "");
    // The options after -P go to the terminal driver and turn off bold, underlining and
    // overstriking. Otherwise control characters would sit between the letters and a plain search
    // for a name would miss it.
    RunResult text = run({"groff", "-man", "-Tascii", "-P", "-cbou", page});
    ASSERT_EQ(text.status, 0);
    RunResult help = run_romforge({"help"});
    size_t pos = 0;
    // In the help text a tab comes before each command, and the name runs up to a space, a newline
    // or a slash. From "\tls <partition>\n" the loop takes "ls" and goes on after that tab.
    for (size_t tab; (tab = help.out.find('\t', pos)) != std::string::npos; pos = tab + 1) {
        size_t end = help.out.find_first_of(" \n/", tab + 1);
        std::string word = help.out.substr(tab + 1, end - tab - 1);
        // These two are not required to be in the manual page.
        if (word == "exit" || word == "tmpdebug") continue;
        EXPECT_NE(text.out.find(word), std::string::npos) << word;
    }
    for (const char* section : {"MODES AND FLAGS", "FLASH.CONF", "EXIT STATUS", "FILES"})
        EXPECT_NE(text.out.find(section), std::string::npos) << section;
}

// The memory budget of a load can be set for the command from the environment.
TEST(LoadBudgetEnvironment, SetsTheBudgetOfTheImagesTheCommandOpens) {
    TempDir d;
    make_dirs(d / "tree");
    // Incompressible: a loaded cramfs costs the size of its image, not of its expanded files.
    write_bytes(d / "tree/noise", pseudo_random(2u << 20, 5));
    ASSERT_EQ(run_romforge({"mkcramfs", "tree", "root.cramfs"}, "", d.path()).status, 0);
    // ROOT gets 0x220000 bytes, 2 MiB plus 128 KiB, because the 2 MiB of noise does not shrink and
    // the filesystem needs some room of its own.
    write_text(d / "flash.conf",
               "flash_size auto\nTABLE NULL false RAW ro 0 0 0 0x10000 0\n"
               "ROOT root.cramfs true CRAMFS ro 0 0 auto 0x220000 0\n");
    ASSERT_EQ(run_romforge({"mkflash", "flash.conf", "x.bin", "unchanged_fs"}, "", d.path()).status, 0);
    // `env` sets the variable for this child process only, so the test's own environment stays as
    // it was. The value is in MiB: 1 becomes the 1048576 bytes named in the message, less than the
    // 2 MiB file needs, while 8 is enough.
    RunResult open =
        run({"env", "ROMFORGE_LOAD_BUDGET_MB=1", romforge_bin(), "-i", "x.bin", "ls"}, "", d.path());
    EXPECT_NE(open.err.find("memory budget of 1048576 bytes"), std::string::npos) << open.err;
    open = run({"env", "ROMFORGE_LOAD_BUDGET_MB=8", romforge_bin(), "-i", "x.bin", "ls"}, "", d.path());
    EXPECT_EQ(open.err.find("memory budget"), std::string::npos) << open.err;
    // A value that is not a number is reported even by -V, which opens no image, so the variable
    // is checked at startup and not at the first load.
    open = run({"env", "ROMFORGE_LOAD_BUDGET_MB=lots", romforge_bin(), "-V"}, "", d.path());
    EXPECT_NE(open.err.find("ROMFORGE_LOAD_BUDGET_MB=\"lots\" is not a size in MiB"), std::string::npos);
}

}  // namespace
}  // namespace romforge::test
