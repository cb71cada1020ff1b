// The shell through the real binary: one-command forms and exit statuses, the interactive
// loop's line handling, help output, and the commands that end the process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/test_util.h"

namespace romforge::test {
namespace {

// Runs the built binary and compares its exit status and output with exact text. A command goes in
// either as program arguments, for the one-command form, or as input lines for the interactive
// loop. run_romforge keeps the two output streams apart, while run_romforge_merged returns them as
// one text, where error lines and results can be checked in order. The help and version texts are
// shared by the tests, so a wording change, even to the spelling "namme", has to be made here and
// in the binary together.
const char* const kFullHelp =
    "\thelp [cmd]\n"
    "\tmkcramfs <directory> <image file>\n"
    "\tmkminifs <directory> <image file>\n"
    "\tmkflash <conf file> <flash file> [unchanged_fs]\n"
    "\tunminifs <image file> <directory>\n"
    "\topen <flash image file name>\n"
    "\trm <flash filename>\n"
    "\tls <partition>\n"
    "\tadd <flash filename> <local filename>\n"
    "\tcat <filename>\n"
    "\tsave <filename>\n"
    "\tdump <directory>\n"
    "\tdumppar <partition namme> <filename>\n"
    "\tdefaultdb <default_db.db>\n"
    "\tkeymap <keymap.xml>\n"
    "\tpartition <partition namme> <logo.bin>\n"
    "\tdbtodef\n"
    "\tlocaldbtodef <local dir>\n"
    "\tdbcopy <db dir>\n"
    "\tdb2def <db dir> <default file>\n"
    "\tdatareset\n"
    "\tshowlang\n"
    "\tsetlang <language list>\n"
    "\ttmpdebug : for tmp debug\n"
    "\tversion : get romforge version\n"
    "\tinfo : get romforge compilation info\n"
    "\trelease <bin file> <release string>\n"
    "\tunrelease <bin file>\n"
    "\tmerge <conf file> <merge file name>\n"
    "\tsplit <.merge file> [output dir]\n"
    "\tclear <partition name>\n"
    "\tmksqfs <directory|archive> <image file> [options]\n"
    "\texport <partition> <archive file>\n"
    "\tcheck [image file]\n"
    "\tinspect [image file] [--json] [--files]\n"
    "\tdiff <image A> <image B> [--json]\n"
    "\tscan <file> [--extract DIR] [--json] [--svg FILE] [--deep]\n"
    "\tmap [image file] <out.svg>\n"
    "\tmkdir <flash path>\n"
    "\tln -s <target> <flash path>\n"
    "\tsymlink <target> <flash path>\n"
    "\tchmod <octal mode> <flash path>\n"
    "\tchown <uid>:<gid> <flash path>\n"
    "\tmv <flash path> <flash path>\n"
    "\tget <flash filename> <local file>\n"
    "\tshowrelease [bin file]\n"
    "\tquit/exit/q\n"
    "\texit status: 0 done, 1 failed, 2 usage error or unknown command\n";

const char* const kVersion =
    "romforge private version:v2.6.1  --20171226\n"
    "romforge branch version:v1.9-dev --20180523\n";

struct HelpCase {
    std::vector<std::string> args;
    std::string out;
    std::string err;  // an unknown command is a usage error (status 2)
};

TEST(ShellHelp, OneCommandForms) {
    // The command word itself may be shortened, as "h" for "help" in the last row. A name in the
    // wrong case earns a suggestion, but "du", a mere prefix, does not.
    const HelpCase cases[] = {
        {{"help"}, kFullHelp, ""},
        {{"help", "dump"}, "\tdump <directory>\n", ""},
        {{"help", "dumppar"}, "\tdumppar <partition namme> <filename>\n", ""},
        // No abbreviation in help's argument.
        {{"help", "du"}, "", "help: du: no such command\nno such command\n"},
        {{"help", "Dump"}, "", "help: Dump: no such command; did you mean dump?\nno such command\n"},
        {{"help", "dump", "ls"}, kFullHelp, ""},  // more than one argument lists everything
        {{"h", "clear"}, "\tclear <partition name>\n", ""},
    };
    for (const HelpCase& c : cases) {
        RunResult r = run_romforge(c.args);
        // A row has no status of its own: an empty err means 0, anything else 2.
        EXPECT_EQ(r.status, c.err.empty() ? 0 : 2) << c.args[0];
        EXPECT_EQ(r.out, c.out) << c.args.size();
        EXPECT_EQ(r.err, c.err);
    }
}

// One interactive session: input is everything typed, out the merged output expected, and name
// tells the rows apart when a check fails.
struct LoopCase {
    const char* name;
    std::string input;
    std::string out;
};

TEST(ShellLoop, LineHandling) {
    // Long enough to expose a split line: in "help dump", 300 blanks, "help ls", the second help
    // starts at offset 309, and a reader that cut the line within the blanks would run it as a
    // command of its own and print the ls line.
    const std::string pad(300, ' ');
    // Rows that test ending put "help ls" after the ending word, so an empty out proves that the
    // loop stopped before running it.
    const LoopCase cases[] = {
        {"end of input ends the loop", "", ""},
        {"blank lines are ignored", "   \n\n \t \n", ""},
        {"a run of spaces is one separator", "help   dump\n", "\tdump <directory>\n"},
        {"leading and trailing blanks are trimmed", "  \thelp ls \t\n", "\tls <partition>\n"},
        {"a tab stays inside its word", "help\tdump\n",
         "help\tdump: unknown command\nnot found command: help\tdump\n"},
        {"a tab inside an argument", "help du\tmp\n",
         "help: du\tmp: no such command; did you mean dump?\nno such command\n"},
        {"unknown command", "frobnicate a b\n",
         "frobnicate: unknown command\nnot found command: frobnicate\n"},
        {"lookup is case-sensitive", "HELP\n",
         "HELP: unknown command; did you mean help?\nnot found command: HELP\n"},
        {"exit ends the loop", "exit\nhelp ls\n", ""},
        {"EXIT in capitals ends the loop", "EXIT\nhelp ls\n", ""},
        {"Quit ends the loop", "Quit\nhelp ls\n", ""},
        {"Q ends the loop", "  Q  \nhelp ls\n", ""},
        {"exit must be the whole line", "exit now\nq\n", "exit: unknown command\nnot found command: exit\n"},
        {"no final newline", "help ls", "\tls <partition>\n"},
        {"a long line is read whole", "help" + pad + "dump" + pad + "\nhelp ls\n",
         "\tdump <directory>\n\tls <partition>\n"},
        {"a long line is one command, not two", "help dump" + pad + "help ls\n", "\thelp [cmd]\n"},
        {"double quotes keep spaces in a word", "help \"du mp\"\n",
         "help: du mp: no such command; did you mean dump?\nno such command\n"},
        {"quotes vanish from the word", "help \"du\"mp\n", "\tdump <directory>\n"},
        {"an unterminated quote runs nothing", "help \"dump\n", "unterminated quote\n"},
        {"version goes on", "version\nhelp ls\n", std::string(kVersion) + "\tls <partition>\n"},
    };
    for (const LoopCase& c : cases) {
        RunResult r = run_romforge_merged({}, c.input);
        // Zero is right for the unknown commands too: a failed line does not set the loop's exit
        // status.
        EXPECT_EQ(r.status, 0) << c.name;
        // An expected text that starts with the first help line stands for the whole list. The row
        // with "help dump" and "help ls" on one line gets there because help then has three
        // arguments: dump, help and ls.
        if (c.out.rfind("\thelp [cmd]\n", 0) == 0)
            EXPECT_EQ(r.out, kFullHelp) << c.name;
        else
            EXPECT_EQ(r.out, c.out) << c.name;
    }
}

TEST(ShellLoop, ErrorLinesGoToStandardError) {
    RunResult r = run_romforge({}, "frobnicate\nls\nhelp ls\n");
    EXPECT_EQ(r.out, "\tls <partition>\n");
    // The usage line follows the refusal on the same stream. It belongs to the loop; the
    // one-command form of ls leaves it out.
    EXPECT_EQ(r.err,
              "frobnicate: unknown command\nnot found command: frobnicate\nopen a file first\n\tusage: ls "
              "<partition>\n");
}

TEST(ShellLoop, FullHelpInteractively) {
    RunResult r = run_romforge({}, "help\n");
    EXPECT_EQ(r.out, kFullHelp);
}

TEST(ShellStartup, LsWithoutImageIsAUsageError) {
    RunResult r = run_romforge({"ls"});
    EXPECT_EQ(r.err, "open a file first\n");  // no usage text in the one-command form
    EXPECT_EQ(r.status, 2);
    r = run_romforge({"l", "ROOT"});
    EXPECT_EQ(r.err, "open a file first\n");
    EXPECT_EQ(r.status, 2);
}

TEST(ShellStartup, UsageLineGivesTwo) {
    struct {
        std::vector<std::string> args;
        std::string usage;
    } cases[] = {
        {{"mkflash"}, "mkflash <conf file> <flash file> [unchanged_fs]"},
        {{"mkflash", "only.conf"}, "mkflash <conf file> <flash file> [unchanged_fs]"},
        {{"merge", "a.conf"}, "merge <conf file> <merge file name>"},
        {{"split"}, "split <.merge file> [output dir]"},
        {{"get", "A/b"}, ""},
    };
    for (const auto& c : cases) {
        RunResult r = run_romforge(c.args);
        // The get row lacks its second argument too, but the missing image is reported before the
        // count is checked, so its usage field stays empty and unused.
        EXPECT_EQ(r.err, c.args[0] == "get" ? "open a file first\n"
                                            : c.args[0] + ": wrong number of arguments (usage: " + c.usage +
                                                  ")\n\tusage not right, please see help\n")
            << c.args[0];
        EXPECT_EQ(r.out, "") << c.args[0];
        EXPECT_EQ(r.status, 2) << c.args[0];
    }
}

TEST(ShellLoop, MinusOnePrintsTheUsageText) {
    // The ls refusal is followed by its usage line, while rm and add, given their arguments, print
    // the refusal alone.
    RunResult r = run_romforge_merged({}, "ls\nrm a/b\nadd a b\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "open a file first\n\tusage: ls <partition>\n"
              "open a file first\n"
              "open a file first\n");
}

TEST(ShellStartup, ProgramNameNamesTheCommand) {
    TempDir dir;
    for (const char* name : {"help", "he"}) {
        // The last part of the path the binary is started by serves as the command word, so a link
        // called help acts as help and he as its abbreviation. That makes dump the first argument,
        // not the command.
        std::string link = dir / name;
        ASSERT_EQ(symlink(romforge_bin().c_str(), link.c_str()), 0);
        RunResult r = run({link, "dump"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "running " + link + "\n\tdump <directory>\n");
    }
}

TEST(ShellEnds, VersionAndInfoPrintAndTheSessionGoesOn) {
    RunResult r = run_romforge({"version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kVersion);

    r = run_romforge({}, "version\nhelp ls\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string(kVersion) + "\tls <partition>\n");

    r = run_romforge({}, "info\nhelp ls\n");
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(r.out.rfind("forgeinfo version: v2.6.1  --20171226 \n", 0), 0u) << r.out;
    const char* prefixes[] = {
        "forgeinfo compiler version: ", "forgeinfo platform: ", "forgeinfo complier para: "};
    // The walk starts after the version line; pos stays at the beginning of the next unchecked
    // line.
    size_t pos = r.out.find('\n') + 1;
    for (const char* p : prefixes) {
        size_t end = r.out.find('\n', pos);
        // Going on with npos would make end + 1 wrap to 0 and restart the walk at the top.
        ASSERT_NE(end, std::string::npos) << r.out;
        std::string line = r.out.substr(pos, end - pos);
        EXPECT_EQ(line.rfind(p, 0), 0u) << line;
        // The extra one is the closing blank. The platform prefix has 20 characters, so a line of
        // 21 has an empty value and 22 is the least that passes.
        EXPECT_GT(line.size(), std::string(p).size() + 1) << line;  // carries a value
        EXPECT_EQ(line.back(), ' ') << line;
        pos = end + 1;
    }
    EXPECT_EQ(r.out.substr(pos), "\tls <partition>\n") << "the session goes on after the four lines";
}

TEST(ShellTmpdebug, RoundTripsTestBin) {
    TempDir dir;
    std::vector<uint8_t> data = pseudo_random(5000, 7);
    data.resize(200000, 0);  // the zero tail packs far better than ten to one
    write_bytes(dir / "test.bin", data);
    // The command is given no names: it reads test.bin from the working directory and leaves
    // test.bin.zlib and a.bin there, so it has to run inside the temporary directory.
    RunResult r = run_romforge({"tmpdebug"}, "", dir.path());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(read_bytes(dir / "a.bin"), data);
    // The packed length depends on the compressor, so it is taken from the file written and then
    // required in both messages.
    std::string packed_len = std::to_string(read_bytes(dir / "test.bin.zlib").size());
    EXPECT_EQ(r.out,
              "file(test.bin) st.st_size=200000\n"
              "compress success, src_len=200000, dst_len=" +
                  packed_len +
                  ".\n"
                  "decompress success, src_len=" +
                  packed_len + ", dst_len=200000.\n");

    // A second directory is needed because the first still holds test.bin. A missing input is a
    // failure, 1, not a usage error, 2.
    TempDir empty;
    r = run_romforge({"tmpdebug"}, "", empty.path());
    EXPECT_EQ(r.err, "file(test.bin) get stat failed.\n");
    EXPECT_EQ(r.status, 1);
}

}  // namespace
}  // namespace romforge::test
