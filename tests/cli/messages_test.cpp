// What the command says when something fails: one table of command lines, the status each
// ends with and the words its standard error must hold (the reason in the user's terms and the
// line the command has always printed); completion through the hidden complete command; and
// the command table against help, the README and the manual page.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace romforge::test {
namespace {

// A 1 MiB image: TABLE, ROOT (cramfs, 64 KiB), DATA (minifs, 256 KiB) and the rest RAW.
class Messages : public ::testing::Test {
   protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        const TempDir& d = *dir_;
        make_dirs(d / "tree/etc");
        write_text(d / "tree/etc/motd", "hello\n");
        write_bytes(d / "big.bin", pseudo_random(300000, 7));
        write_text(d / "kernel.bin", "kernel");
        ASSERT_EQ(run_romforge({"mkcramfs", "tree", "root.cramfs"}, "", d.path()).status, 0);
        ASSERT_EQ(run_romforge({"mkminifs", "tree", "data.minifs", "0x40000"}, "", d.path()).status, 0);
        const std::string layout =
            "TABLE NULL false RAW ro 0 0 0 0x10000\n"
            "ROOT root.cramfs true CRAMFS ro 0 0 0x10000 0x10000\n"
            "DATA data.minifs false MINIFS rw 0 0 0x20000 0x40000\n";
        write_text(d / "flash.conf", "flash_size 0x100000\ncrc32 true\n" + layout +
                                         "KERNEL kernel.bin true RAW ro 0 0 0x60000 0\n");
        ASSERT_EQ(run_romforge({"mkflash", "flash.conf", "img.bin"}, "", d.path()).status, 0);
        std::vector<uint8_t> img = read_bytes(d / "img.bin");
        img.resize(0x30000);
        write_bytes(d / "trunc.bin", img);
        ASSERT_EQ(::link((d / "img.bin").c_str(), (d / "same.svg").c_str()), 0);

        write_text(d / "kernal.conf",
                   "flash_size 0x100000\n" + layout + "KERNEL kernal.bin true RAW ro 0 0 0x60000 0\n");
        write_text(d / "crc23.conf", "flash_size 0x100000\ncrc23 true\n" + layout);
        write_text(d / "version3.conf", "table_version 3\n" + layout);
        write_text(d / "yes.conf", "flash_size 0x100000\ncrc32 yes\n" + layout);
        write_text(d / "crcword.conf", "TABLE NULL maybe RAW ro 0 0 0 0x10000\n");
        write_text(d / "align.conf",
                   "TABLE NULL false RAW ro 0 0 0 0x10000\nA NULL false RAW ro 0 0 0x10000 0x8000\n"
                   "M NULL false MINIFS rw 0 0 0x18000 0x10000\n");
        write_text(
            d / "order.conf",
            "flash_size 0x100000\nA NULL false RAW ro 0 0 0x20000 0\nB NULL false RAW ro 0 0 0x10000 0\n");
        write_text(
            d / "fit.conf",
            "flash_size 0x100000\nA big.bin false RAW ro 0 0 0 0x10000\nB NULL false RAW ro 0 0 0x10000 0\n");
        // An absolute content path is used as it is, not joined to the configuration's directory.
        make_dirs(d / "sub");
        write_text(d / "sub/abs.conf", "TABLE NULL false RAW ro 0 0 0 0x10000\nK " + (d / "kernel.bin") +
                                           " true RAW ro 0 0 0x10000 0x10000\n");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static TempDir* dir_;
};
TempDir* Messages::dir_ = nullptr;

struct MessageCase {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> err;          // each on standard error, none on standard output
    std::vector<std::string> absent = {};  // on neither
};

TEST_F(Messages, EveryFailureSaysWhatFailedAndWhy) {
    const std::string usage_line = "\tusage not right, please see help\n";
    const MessageCase cases[] = {
        // Editing: the partition, the path, the sizes, before the historic line.
        {{"-i", "img.bin", "add", "ROOT/big", "big.bin"},
         1,
         {"ROOT: ", " bytes do not fit the partition's 65,536\n", "error: partition_update(",
          "save execute error, please check.\n"}},
        {{"-i", "img.bin", "add", "KERNEL/x", "big.bin"},
         1,
         {"error: KERNEL: RAW partition, no filesystem\ncmd_flash_add execute error, please check.\n"}},
        {{"-i", "img.bin", "add", "ROOT/motd.txt", "motd.txt"},
         1,
         {"error: motd.txt: No such file or directory\ncmd_flash_add execute error, please check.\n"}},
        {{"-i", "img.bin", "add", "DATA/big", "big.bin"},
         1,
         {"Not enougth space ErasedBlocks=", "error: not enough space for /big: 300000 bytes to store"}},
        {{"-i", "img.bin", "partition", "NOPE", "big.bin"},
         1,
         {"partition: NOPE: no such partition\ncmd_partition execute error, please check.\n"}},
        {{"-i", "img.bin", "clear", "ROTO"}, 1, {"clear: ROTO: no such partition; did you mean ROOT?\n"}},
        // Usage errors print the command's usage; option errors name the option.
        {{"-i", "img.bin", "add", "ROOT/x"},
         2,
         {"add: wrong number of arguments (usage: add <flash filename> <local filename>)\n" + usage_line}},
        {{"-i", "img.bin", "ls", "-x", "ROOT"}, 2, {"ls: unknown option -x (usage: ls <partition>)\n"}},
        {{"mksqfs", "--frobnicate"}, 2, {"mksqfs: unknown option --frobnicate (usage: mksqfs ", usage_line}},
        {{"mksqfs", "tree", "o.sqfs", "--no-fragment"}, 2, {"did you mean --no-fragments?"}},
        {{"mksqfs", "tree", "o.sqfs", "-j"}, 2, {"mksqfs: option -j needs a value"}},
        {{"mksqfs", "tree", "o.sqfs", "-j", "0"}, 2, {"mksqfs: option -j: 0 workers, 1 to 1024 allowed"}},
        {{"mksqfs", "tree", "o.sqfs", "-b", "3000"},
         1,
         {"mksqfs: -b 3000: block size must be a power of two"}},
        {{"mksqfs", "nothere", "o.sqfs"}, 1, {"mksqfs: nothere: No such file or directory\n"}},
        {{"mkminifs", "tree", "m.img", "0x1000"}, 2, {"4,096 bytes is not a multiple of 64 KiB"}},
        {{"unminifs", "missing.img", "u"},
         1,
         {"unminifs: cannot read missing.img: No such file or directory\n"}},
        {{"inspect", "img.bin", "--jsno"}, 2, {"inspect: unknown option --jsno; did you mean --json?\n"}},
        {{"help", "nosuch"}, 2, {"help: nosuch: no such command\nno such command\n"}},
        {{"mkfalsh", "a", "b"}, 2, {"unknown command \"mkfalsh\"; did you mean mkflash?"}},
        {{"--versoin"}, 2, {"unknown option \"--versoin\"; did you mean --version?"}},
        // Configurations: file:line, the partition and the word.
        {{"mkflash", "kernal.conf", "o.bin"},
         1,
         {"kernal.conf:5: KERNEL: content ./kernal.bin: No such file or directory\n",
          "No such file or directory: ./kernal.bin\n", "mkflash error.\n"}},
        {{"mkflash", "crc23.conf", "o.bin"}, 1, {"crc23.conf:2: unknown key \"crc23\"; did you mean crc32?"}},
        {{"mkflash", "version3.conf", "o.bin"},
         1,
         {"version3.conf:1: table_version 3: only 0, 1 and 2 exist\n"}},
        {{"mkflash", "yes.conf", "o.bin"}, 1, {"yes.conf:2: crc32: \"yes\" is not true or false\n"}},
        {{"mkflash", "crcword.conf", "o.bin"},
         1,
         {"crcword.conf:1: CRC column: \"maybe\" is not true or false\n"}},
        {{"mkflash", "align.conf", "o.bin"},
         1,
         {"align.conf:3: M: a minifs partition must start at a multiple of 65,536 bytes; 0x18000 is not one\n"
          "minifs start address must be aligned 64K\n"}},
        {{"mkflash", "order.conf", "o.bin"},
         1,
         {"order.conf:3: B starts at 0x10000, not after A (0x20000)",
          "please check the config of order.conf"}},
        {{"mkflash", "fit.conf", "o.bin"},
         1,
         {"fit.conf:2: A: 300,000 bytes of content do not fit the partition's"}},
        {{"mkflash", "nothere.conf", "o.bin"},
         1,
         {"nothere.conf: No such file or directory\nerror: can't open file \"nothere.conf\"!\n"}},
        {{"mkflash", "sub/abs.conf", "abs.bin"}, 0, {}},
        // A damaged image says what is wrong once.
        {{"-i", "trunc.bin", "ls"},
         1,
         {"error: partition DATA (START = 0x20000, TOTAL size = 0x40000) reaches past the end of the image"},
         {"no partition table found"}},
        // Guard rails: no output over the image being read; map writes SVG only.
        {{"-i", "img.bin", "get", "ROOT/etc/motd", "img.bin"},
         1,
         {"error: get: img.bin is the file being read; not overwritten\n"}},
        {{"-i", "img.bin", "dumppar", "ROOT", "img.bin"}, 1, {"dumppar: img.bin is the file being read"}},
        {{"-i", "img.bin", "export", "ROOT", "img.bin"}, 1, {"export: img.bin is the file being read"}},
        {{"map", "img.bin", "same.svg"}, 1, {"map: same.svg is the file being read"}},
        {{"map", "img.bin", "map.png"}, 1, {"error: map writes SVG: map.png does not end in .svg\n"}},
        {{"mkcramfs", "big.bin", "big.bin"}, 1, {"mkcramfs: big.bin is the file being read"}},
        {{"-i", "img.bin", "save", "img.bin"}, 0, {}},
        {{"showrelease", "img.bin"}, 1, {}},
    };
    const TempDir& d = *dir_;
    for (const MessageCase& c : cases) {
        std::string line;
        for (const std::string& a : c.args) line += (line.empty() ? "" : " ") + a;
        RunResult r = run_romforge(c.args, "", d.path());
        EXPECT_EQ(r.status, c.status) << line << "\n" << r.err;
        if (c.status == 0 && c.err.empty()) {
            EXPECT_EQ(r.err, "") << line;
        }
        for (const std::string& w : c.err) {
            EXPECT_NE(r.err.find(w), std::string::npos) << line << ": wants \"" << w << "\" in\n" << r.err;
            EXPECT_EQ(r.out.find(w), std::string::npos) << line << ": \"" << w << "\" on standard output";
        }
        for (const std::string& w : c.absent)
            EXPECT_EQ((r.out + r.err).find(w), std::string::npos) << line << ":\n" << r.err;
    }
    // The image read by the refused commands is unchanged, and the absolute path was found.
    EXPECT_EQ(run_romforge({"check", "img.bin"}, "", d.path()).status, 0);
    EXPECT_TRUE(exists(d / "abs.bin"));
}

TEST_F(Messages, QuietDropsInfoLinesButNotErrorsOrReports) {
    const TempDir& d = *dir_;
    RunResult loud = run_romforge({"mkflash", "flash.conf", "q1.bin"}, "", d.path());
    RunResult quiet = run_romforge({"-q", "mkflash", "flash.conf", "q2.bin"}, "", d.path());
    EXPECT_EQ(quiet.status, 0);
    EXPECT_NE(loud.out, "");
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(read_bytes(d / "q1.bin"), read_bytes(d / "q2.bin"));
    RunResult listing = run_romforge({"-q", "-i", "img.bin", "ls"}, "", d.path());
    EXPECT_NE(listing.out.find("Partition Count"), std::string::npos) << listing.out;
    RunResult failed = run_romforge({"-q", "mkflash", "kernal.conf", "q3.bin"}, "", d.path());
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.err.find("kernal.conf:5: KERNEL"), std::string::npos) << failed.err;
}

TEST_F(Messages, ReleaseStringIsShownAndInspected) {
    const TempDir& d = *dir_;
    ASSERT_EQ(run_romforge({"mkflash", "flash.conf", "rel.bin"}, "", d.path()).status, 0);
    RunResult none = run_romforge({"showrelease", "rel.bin"}, "", d.path());
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, "rel.bin: no release string\n");
    ASSERT_EQ(run_romforge({"release", "rel.bin", "V2.1 build 9"}, "", d.path()).status, 0);
    RunResult shown = run_romforge({"showrelease", "rel.bin"}, "", d.path());
    EXPECT_EQ(shown.status, 0);
    EXPECT_EQ(shown.out, "V2.1 build 9\n");
    EXPECT_EQ(run_romforge({"-i", "rel.bin", "showrelease"}, "", d.path()).out, "V2.1 build 9\n");
    EXPECT_NE(run_romforge({"inspect", "rel.bin"}, "", d.path()).out.find("Release: V2.1 build 9\n"),
              std::string::npos);
    RunResult json = run_romforge({"inspect", "rel.bin", "--json"}, "", d.path());
    EXPECT_NE(json.out.find("\"release\": {\n    \"crc_ok\": true,\n    \"string\": \"V2.1 build 9\"\n  }"),
              std::string::npos)
        << json.out;
    EXPECT_NE(run_romforge({"inspect", "img.bin", "--json"}, "", d.path()).out.find("\"release\": null"),
              std::string::npos);
}

TEST_F(Messages, VersionFlagStartsWithTheVersionInTheUsualForm) {
    RunResult r = run_romforge({"-V"});
    EXPECT_EQ(r.out.rfind("romforge ", 0), 0u);
    EXPECT_TRUE(
        std::regex_search(r.out, std::regex("^romforge [0-9]+\\.[0-9]+\\.[0-9]+\nromforge private version")))
        << r.out;
}

// Completion: what the hidden command offers in each place of a command line.
TEST_F(Messages, CompletionOffersWordsOptionsAndPathsInsideTheImage) {
    const TempDir& d = *dir_;
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"complete", "mkf"}, "mkflash\n"},
        {{"complete", "--after", "sh"}, "showlang\nshowrelease\n"},
        {{"complete", "--after", "mksqfs", "--ex"}, "--exportable\n"},
        {{"complete", "--after", "help", "unm"}, "unminifs\n"},
        {{"complete", "--after", "open", "tr"}, "tree/\ntrunc.bin\n"},
        {{"complete", "--after", "open", "tree/"}, "tree/etc/\n"},
        {{"-i", "img.bin", "complete", "R"}, "ROOT/\n"},
        {{"-i", "img.bin", "complete", ""}, "DATA/\nKERNEL\nROOT/\nTABLE\n"},
        {{"-i", "img.bin", "complete", "ROOT/etc/m"}, "ROOT/etc/motd\n"},
        {{"-i", "img.bin", "complete", "--after", "ls", "-l", "D"}, "DATA/\n"},
        {{"-i", "img.bin", "complete", "--after", "get", "ROOT/etc/motd", "kern"},
         "kernal.conf\nkernel.bin\n"},
        {{"-i", "img.bin", "complete", "--after", "mv", "ROOT/etc/motd", "ROOT/e"}, "ROOT/etc/\n"},
        {{"-i", "nothere.bin", "complete", "R"}, ""},
    };
    for (const Case& c : cases) {
        RunResult r = run_romforge(c.args, "", d.path());
        EXPECT_EQ(r.status, 0) << c.args.back();
        EXPECT_EQ(r.out, c.out) << c.args.back();
        EXPECT_EQ(r.err, "") << c.args.back();
    }
    // The hidden command is not one of the listed commands.
    EXPECT_EQ(run_romforge({"help"}).out.find("complete"), std::string::npos);
    // The bash script asks it for paths inside the image given by -i.
    std::string script = source_dir() + "/completion/romforge.bash";
    std::string bin_dir = romforge_bin().substr(0, romforge_bin().rfind('/'));
    RunResult b = run({"bash", "-c",
                       "PATH=\"" + bin_dir + ":$PATH\"; source \"" + script +
                           "\"; COMP_WORDS=(romforge -i img.bin cat ROOT/etc/); COMP_CWORD=4; _romforge; "
                           "printf '%s\\n' \"${COMPREPLY[@]}\"; COMP_WORDS=(romforge mks); COMP_CWORD=1; "
                           "_romforge; printf '%s\\n' \"${COMPREPLY[@]}\""},
                      "", d.path());
    EXPECT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(b.out, "ROOT/etc/motd\nmksqfs\n");
}

std::string text_of(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

size_t count_of(const std::string& text, const std::regex& re) {
    return size_t(std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()));
}

// Every command of the table is listed once in help, once in the README's command table and has
// one entry in the manual page.
TEST(CommandDocs, EveryCommandOnceInHelpReadmeAndManPage) {
    RunResult help = run_romforge({"help"});
    std::vector<std::string> words;
    std::istringstream lines(help.out);
    for (std::string l; std::getline(lines, l);) {
        if (l.empty() || l[0] != '\t') continue;
        std::string w = l.substr(1, l.find_first_of(" /", 1) - 1);
        if (w != "quit" && w != "exit") words.push_back(w);
    }
    ASSERT_GT(words.size(), 40u);
    const std::string readme = text_of(source_dir() + "/README.md");
    const std::string man = text_of(source_dir() + "/man/romforge.1");
    for (const std::string& w : words) {
        EXPECT_EQ(count_of(help.out, std::regex("(^|\n)\t" + w + "( |\n)")), 1u) << w;
        EXPECT_EQ(count_of(readme, std::regex("\n\\| " + w + " \\| `")), 1u) << w << " in README.md";
        // An entry: ".TP" and then a line whose first word (after the font macro) is the command.
        EXPECT_EQ(count_of(man, std::regex("\n\\.TP\n\\.B[IR]? \"?" + w + "[ \"\n]")), 1u)
            << w << " in romforge.1";
    }
}

}  // namespace
}  // namespace romforge::test
