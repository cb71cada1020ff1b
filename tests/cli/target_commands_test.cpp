// The target-data commands through the binary on a small image made in the test: a cramfs ROOT
// (language list, key map) and a minifs DATA holding the channel databases. Also the tools on
// an image built from a configuration, through the library.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cli/target_test_util.h"
#include "flash/flash_internal.h"
#include "flash/tools.h"
#include "romforge/romforge.h"
#include "shell/handlers.h"
#include "shell/session.h"
#include "support/test_util.h"

namespace romforge::test {
namespace {

namespace fs = std::filesystem;

// An 8 MiB image: BOOT, TABLE, ROOT (cramfs of root/), DATA (minifs of data/ to the end).
class TargetImage : public ::testing::Test {
   protected:
    void SetUp() override {
        make_dirs(d / "root/dvb/theme/language");
        make_dirs(d / "root/etc");
        write_text(d / "root/dvb/theme/language/language", "en\nde\n");
        write_text(d / "root/dvb/theme/keymap.xml", "<keymap old/>");
        write_text(d / "root/etc/hostname", "box\n");
        write_bytes(d / "boot.bin", pseudo_random(512, 1));
        write_text(d / "flash.conf",
                   "table_version 2\n"
                   "flash_size 0x800000\n"
                   "crc32 true\n"
                   "BOOT  boot.bin   true  RAW    ro 0 0 0       0x10000  0\n"
                   "TABLE NULL       false RAW    ro 0 0 auto    0x10000  0\n"
                   "ROOT  root.img   true  CRAMFS ro 0 0 auto    0x100000 0\n"
                   "DATA  data.img   false MINIFS rw 0 0 auto    auto     0\n");
    }

    // Builds img.bin with the DATA files given (path inside DATA -> bytes).
    void build(const std::map<std::string, std::vector<uint8_t>>& data_files) {
        make_dirs(d / "data");
        for (auto& [path, bytes] : data_files) {
            make_dirs(fs::path(d / ("data/" + path)).parent_path());
            write_bytes(d / ("data/" + path), bytes);
        }
        ASSERT_EQ(run_romforge({"mkcramfs", "root", "root.img"}, "", d.path()).status, 0);
        ASSERT_EQ(run_romforge({"mkminifs", "data", "data.img"}, "", d.path()).status, 0);
        RunResult r = run_romforge({"mkflash", "flash.conf", "img.bin"}, "", d.path());
        ASSERT_EQ(r.status, 0) << r.out;
    }
    void build_standard() {
        build({{"home/stb/sat.db", sat}, {"home/stb/tp.db", tp}, {"home/stb/prog.db", prog}});
    }

    RunResult session(const std::string& input) {
        return run_romforge_merged({}, "open img.bin\n" + input, d.path());
    }
    // Runs the commands, saves, and unpacks the saved ROOT into dir/ROOT.
    std::map<std::string, std::string> root_after(const std::string& cmds, const std::string& dir = "after") {
        RunResult r = session(cmds + "save out.bin\n");
        EXPECT_EQ(r.status, 0);
        r = run_romforge({}, "open out.bin\ndump " + dir + "\n", d.path());
        return tree_of(d / (dir + "/ROOT"));
    }

    TempDir d;
    std::vector<uint8_t> sat = pseudo_random(300, 11), tp = pseudo_random(200, 12),
                         prog = pseudo_random(900, 13);
};

std::string F(const std::vector<uint8_t>& b) { return "F" + std::string(b.begin(), b.end()); }

TEST_F(TargetImage, DbcopyFindsTheDatabasesAtTheRootOrUnderHomeStb) {
    for (bool at_root : {false, true}) {
        SCOPED_TRACE(at_root ? "at the root" : "under /home/stb");
        fs::remove_all(d / "data");
        std::string dir = at_root ? "" : "home/stb/";
        build({{dir + "sat.db", sat}, {dir + "tp.db", tp}, {dir + "prog.db", prog}});
        fs::remove_all(d / "out");
        make_dirs(d / "out");
        RunResult r = session("dbcopy out\n");
        EXPECT_EQ(r.out, "dbcopy to directory(out)\n");
        EXPECT_EQ(read_bytes(d / "out/sat.db"), sat);
        EXPECT_EQ(read_bytes(d / "out/tp.db"), tp);
        EXPECT_EQ(read_bytes(d / "out/prog.db"), prog);
    }
}

TEST_F(TargetImage, DbcopyDirectoriesAndFailures) {
    build({{"home/stb/sat.db", {}}, {"home/stb/tp.db", tp}, {"home/stb/prog.db", prog}});
    // Without an argument the working directory is used; an empty sat.db writes nothing.
    RunResult r = session("dbcopy\ndbcopy missing\n");
    EXPECT_EQ(r.out, "dbcopy to default directory(.)\ndirectory(missing) not exits.\n");
    EXPECT_FALSE(exists(d / "sat.db"));
    EXPECT_EQ(read_bytes(d / "tp.db"), tp);
    EXPECT_EQ(read_bytes(d / "prog.db"), prog);
    flash* f = flash_load_bin((d / "img.bin").c_str());
    ASSERT_NE(f, nullptr);
    make_dirs(d / "lib");
    EXPECT_EQ(tools_dbcopy(f, (d / "lib").c_str()), int(tp.size() + prog.size()));
    flash_free(f);

    // A symbolic link under a database's name is replaced, not written through.
    make_dirs(d / "linked");
    write_text(d / "victim", "keep me");
    fs::create_symlink(d / "victim", d / "linked/tp.db");
    session("dbcopy linked\n");
    EXPECT_EQ(read_text(d / "victim"), "keep me");
    EXPECT_FALSE(fs::is_symlink(d / "linked/tp.db"));
    EXPECT_EQ(read_bytes(d / "linked/tp.db"), tp);

    // A database file that cannot be created is reported and stops the copy.
    make_dirs(d / "blocked/tp.db");
    r = session("dbcopy blocked\n");
    EXPECT_EQ(r.out,
              "dbcopy to directory(blocked)\nerror: create blocked/tp.db failed!\n"
              "cmd_dbcopy execute error, please check.\n");
    EXPECT_FALSE(exists(d / "blocked/prog.db"));
}

TEST_F(TargetImage, DbcopyStopsAtAMissingDatabaseAndCutsAtTwoMiB) {
    std::vector<uint8_t> big = pseudo_random(3 * 1024 * 1024, 14);
    build({{"home/stb/sat.db", big}, {"home/stb/prog.db", prog}});
    make_dirs(d / "out");
    session("dbcopy out\n");
    EXPECT_EQ(read_bytes(d / "out/sat.db"), std::vector<uint8_t>(big.begin(), big.begin() + 0x200000));
    EXPECT_FALSE(exists(d / "out/tp.db"));
    EXPECT_FALSE(exists(d / "out/prog.db"));
    flash* f = flash_load_bin((d / "img.bin").c_str());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(tools_dbcopy(f, (d / "out").c_str()), -1);
    flash_free(f);
}

TEST_F(TargetImage, DbtodefTwiceKeepsOneCopyOfEachWithTheLatestBytes) {
    build_standard();
    write_bytes(d / "newsat.db", pseudo_random(400, 21));
    auto root = root_after(
        "add ROOT//default_data.db boot.bin\ndbtodef\n"
        "rm DATA//home/stb/sat.db\nadd DATA//home/stb/sat.db newsat.db\ndbtodef\n");
    EXPECT_EQ(root.count("default_data.db"), 0u);
    EXPECT_EQ(root["sat.db"], F(read_bytes(d / "newsat.db")));
    EXPECT_EQ(root["tp.db"], F(tp));
    EXPECT_EQ(root["prog.db"], F(prog));
    EXPECT_EQ(root.size(), 10u);  // sat/tp/prog + etc, etc/hostname, dvb, theme, language x2, keymap
}

TEST_F(TargetImage, DataresetChangesWhatDbtodefChanges) {
    build_standard();
    auto by_dbtodef = root_after("dbtodef\n", "a");
    auto by_datareset = root_after("datareset\n", "b");
    EXPECT_EQ(by_datareset, by_dbtodef);
    EXPECT_EQ(by_datareset["sat.db"], F(sat));
    // The DATA partition is untouched.
    EXPECT_EQ(tree_of(d / "b/DATA"), tree_of(d / "data"));
}

TEST_F(TargetImage, DefaultdbLeavesOnlyTheDefaultDatabase) {
    build_standard();
    write_text(d / "def.db", "default data");
    auto root = root_after("dbtodef\ndefaultdb def.db\n");
    EXPECT_EQ(root["default_data.db"], "Fdefault data");
    for (const char* n : {"sat.db", "tp.db", "prog.db"}) EXPECT_EQ(root.count(n), 0u) << n;

    // A file that cannot be read is reported and leaves the image as it was.
    RunResult r = session("dbtodef\ndefaultdb nothere.db\nsave out2.bin\n");
    EXPECT_NE(r.out.find("cmd_defaultdb execute error, please check.\n"), std::string::npos) << r.out;
    run_romforge({}, "open out2.bin\ndump kept\n", d.path());
    EXPECT_EQ(read_bytes(d / "kept/ROOT/sat.db"), sat);
}

TEST_F(TargetImage, KeymapReplacesTheKeyMap) {
    build_standard();
    write_text(d / "new.xml", "<keymap new/>");
    auto root = root_after("keymap new.xml\n");
    EXPECT_EQ(root["dvb/theme/keymap.xml"], "F<keymap new/>");

    RunResult r = session("keymap nothere.xml\nkeymap\ncat ROOT/dvb/theme/keymap.xml\n");
    EXPECT_NE(r.out.find("cmd_keymap execute error, please check.\n"), std::string::npos);
    EXPECT_NE(r.out.find("<keymap old/>\n"), std::string::npos) << r.out;
}

TEST_F(TargetImage, SetlangThenShowlang) {
    build_standard();
    RunResult r = session("setlang fr;it;es\nshowlang\n");
    EXPECT_EQ(r.out, "\nfr\nit\nes\n\n");
    auto root = root_after("setlang pl;cs\n");
    EXPECT_EQ(root["dvb/theme/language/language"], "Fpl\ncs\n");

    // A list longer than 1023 bytes is refused and the old list stays. Lines of the interactive
    // loop are shorter than that, so the handler is called directly.
    std::string codes;
    for (int i = 0; i < 341; ++i) codes += (i ? ";" : "") + std::string("xx");  // 341 * 3 = 1023 bytes
    shell_state().root_entry.reset(flash_load_bin((d / "img.bin").c_str()));
    ASSERT_NE(shell_state().root_entry, nullptr);
    auto setlang = [&](std::string arg, int want) {
        std::string word = "setlang";
        char* argv[] = {word.data(), arg.data(), nullptr};
        MessagesToStdout transcript;
        testing::internal::CaptureStdout();
        EXPECT_EQ(cmd_setlanguage(2, argv), want);
        return testing::internal::GetCapturedStdout();
    };
    auto language = [&] {
        char buf[2048];
        int n = flash_read(shell_state().root_entry.get(), "ROOT/dvb/theme/language/language", buf,
                           sizeof buf, 0);
        return std::string(buf, size_t(n > 0 ? n : 0));
    };
    EXPECT_EQ(setlang(codes + ";y", CMD_FAILED),
              "error: language list too long (1025 bytes, at most 1023)\n");
    EXPECT_EQ(language(), "en\nde\n");
    EXPECT_EQ(setlang(codes, CMD_OK), "\n");
    EXPECT_EQ(language().size(), 1023u);
    shell_state().root_entry.reset();
}

TEST_F(TargetImage, LocaldbtodefStoresTheConversionAndLeavesNoTemporaryFile) {
    build_standard();
    write_channel_dbs(d / "local");
    write_text(d / "tmp_file", "a user's file");
    auto before = tree_of(d.path());
    RunResult r = session("localdbtodef local\n");
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(tree_of(d.path()), before);  // no temporary file left, tmp_file untouched
    r = session("localdbtodef local\nsave out.bin\n");
    run_romforge({}, "open out.bin\ndump after\n", d.path());
    berkeley_2_default((d / "local").c_str(), (d / "want.db").c_str());
    EXPECT_EQ(read_bytes(d / "after/ROOT/default_data.db"), read_bytes(d / "want.db"));
    DefaultData dd = decode_default_data(read_bytes(d / "want.db"));
    ASSERT_TRUE(dd.ok);
    ASSERT_EQ(dd.sats.size(), 2u);
    EXPECT_EQ(dd.sats[0].name, "sat4");
    EXPECT_EQ(dd.progs.size(), 2u);

    // Missing databases are named, in the order sat, prog, tp.
    fs::remove(d / "local/prog.db");
    r = session("localdbtodef local\n");
    EXPECT_EQ(r.out, "file local/prog.db not exist\n");
    EXPECT_EQ(run_romforge({"localdbtodef", "local"}, "", d.path()).err, "file local/prog.db not exist\n");
}

TEST_F(TargetImage, Db2defCopiesTheImageDatabasesAndConverts) {
    write_channel_dbs(d / "src");
    build({{"home/stb/sat.db", read_bytes(d / "src/sat.db")},
           {"home/stb/tp.db", read_bytes(d / "src/tp.db")},
           {"home/stb/prog.db", read_bytes(d / "src/prog.db")}});
    make_dirs(d / "dbs");
    RunResult r = session("db2def dbs def.bin\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_bytes(d / "dbs/tp.db"), read_bytes(d / "src/tp.db"));
    DefaultData dd = decode_default_data(read_bytes(d / "def.bin"));
    ASSERT_TRUE(dd.ok);
    // Satellites by id (4, 9); transponders by satellite, in key order within one (20, 30 on 4;
    // 10 on 9).
    ASSERT_EQ(dd.sats.size(), 2u);
    EXPECT_EQ(dd.sats[0].name, "sat4");
    EXPECT_EQ(dd.sats[0].tp_start, 0u);
    EXPECT_EQ(dd.sats[0].tp_num, 2u);
    EXPECT_EQ(dd.sats[1].tp_start, 2u);
    EXPECT_EQ(dd.sats[1].tp_num, 1u);
    ASSERT_EQ(dd.tps.size(), 3u);
    EXPECT_EQ(dd.tps[0].frequency, 11020u);
    ASSERT_EQ(dd.progs.size(), 2u);
    EXPECT_EQ(dd.progs[0].name, "prog2");  // position 0
    EXPECT_EQ(dd.progs[0].satid, 0u);
    EXPECT_EQ(dd.progs[0].tpid, 1u);
    EXPECT_EQ(dd.progs[1].satid, 1u);
    EXPECT_EQ(dd.progs[1].tpid, 2u);
}

// The data reset empties DATA: its files are gone at once (not read back as erased bytes), the
// partition can be written again, and a save carries the emptied partition.
TEST_F(TargetImage, DataresetEmptiesTheDataPartition) {
    build_standard();
    flash* f = flash_load_bin((d / "img.bin").c_str());
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> buf(4096);
    ASSERT_EQ(flash_read(f, "DATA//home/stb/tp.db", buf.data(), 4096, 0), int(tp.size()));
    EXPECT_EQ(tools_datareset(f), 0);
    EXPECT_EQ(flash_get_partition(f, "DATA")->info->used_size, 0u);
    romforge_set_message_handler([](void*, int, const char*) {}, nullptr);
    EXPECT_EQ(flash_read(f, "DATA//home/stb/tp.db", buf.data(), 4096, 0), -1);
    EXPECT_EQ(tools_dbcopy(f, d.path().c_str()), -1);
    EXPECT_EQ(flash_write(f, "DATA//note.txt", "after reset", 11), 0);
    flash_set_basedir(f, d.path());  // the table file goes beside the image, not into the working directory
    ASSERT_EQ(flash_save(f, (d / "reset.bin").c_str(), 0), 0);
    flash_free(f);

    f = flash_load_bin((d / "reset.bin").c_str());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(flash_read(f, "DATA//home/stb/tp.db", buf.data(), 4096, 0), -1);
    EXPECT_STREQ(romforge_last_error(), "DATA//home/stb/tp.db: no such file or directory");
    EXPECT_EQ(flash_read(f, "DATA//note.txt", buf.data(), 4096, 0), 11);
    romforge_set_message_handler(nullptr, nullptr);
    flash_free(f);
}

// Usage and "open a file first" of the nine commands, interactive and one-shot.
TEST(TargetCommands, UsageAndNoImage) {
    TempDir d;
    const std::string none = "open a file first\n", usage = "\tusage not right, please see help\n";
    // The usage-not-right line follows the command's own usage.
    auto wrong = [&](const std::string& usage_text) {
        return usage_text.substr(0, usage_text.find(' ')) +
               ": wrong number of arguments (usage: " + usage_text + ")\n" + usage;
    };
    struct Case {
        std::vector<std::string> args;
        std::string out;  // one-shot output
        int status;
        std::string loop_extra;  // also printed by the interactive loop
    };
    const Case cases[] = {
        {{"defaultdb", "x.db"}, none, 2, ""},
        {{"keymap", "k.xml"}, "", 0, ""},
        {{"keymap"}, "", 0, ""},
        {{"dbtodef"}, none, 2, ""},
        {{"localdbtodef"}, wrong("localdbtodef <local dir>"), 2, ""},
        {{"dbcopy"}, none, 2, ""},
        {{"db2def", "a", "b"}, none, 2, ""},
        {{"datareset"}, none, 2, ""},
        {{"showlang"}, none, 2, ""},
        {{"setlang", "en"}, none, 2, ""},
        {{"setlang"}, "", 2, "\tusage: setlang <language list>\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " with " + std::to_string(c.args.size() - 1) + " argument(s)");
        RunResult r = run_romforge(c.args, "", d.path());
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.out);
        EXPECT_EQ(r.out, "");
        std::string line;
        for (auto& a : c.args) line += (line.empty() ? "" : " ") + a;
        r = run_romforge_merged({}, line + "\n", d.path());
        EXPECT_EQ(r.out, c.out + c.loop_extra);
    }

    // With an image, the commands that take arguments check their count.
    write_bytes(d / "boot.bin", pseudo_random(512, 1));
    write_text(d / "flash.conf",
               "flash_size 0x20000\nBOOT boot.bin true RAW ro 0 0 0 0x10000 0\nTABLE NULL false RAW ro 0 0 "
               "auto auto 0\n");
    ASSERT_EQ(run_romforge({"mkflash", "flash.conf", "img.bin"}, "", d.path()).status, 0);
    RunResult r =
        run_romforge_merged({}, "open img.bin\ndefaultdb\ndb2def a\nlocaldbtodef\nsetlang\n", d.path());
    EXPECT_EQ(r.out, wrong("defaultdb <default_db.db>") + wrong("db2def <db dir> <default file>") +
                         wrong("localdbtodef <local dir>") + "\tusage: setlang <language list>\n");
    // Abbreviations reach the right rows.
    r = run_romforge_merged({}, "open img.bin\ndb2 a\nlo\nse\n", d.path());
    EXPECT_EQ(r.out, wrong("db2def <db dir> <default file>") + wrong("localdbtodef <local dir>") +
                         "\tusage: setlang <language list>\n");
}

// An image built from a configuration has no minifs device: the databases are not found, and
// the data reset empties the partition.
TEST(TargetTools, ConfigurationBuiltImage) {
    TempDir d;
    make_dirs(d / "data/home/stb");
    write_text(d / "data/home/stb/sat.db", "sat");
    write_text(d / "data/home/stb/tp.db", "tp");
    write_text(d / "data/home/stb/prog.db", "prog");
    ASSERT_EQ(run_romforge({"mkminifs", "data", "data.img"}, "", d.path()).status, 0);
    write_text(d / "flash.conf",
               "flash_size 0x400000\n"
               "DATA  data.img false MINIFS rw 0 0 0 0x200000 0\n"
               "DATA2 data.img false MINIFS rw 0 0 auto auto 0\n");
    flash* f = flash_load_conf((d / "flash.conf").c_str());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(db_name_get(f, "tp.db"), "DATA//home/stb/tp.db");
    EXPECT_EQ(tools_dbcopy(f, d.path().c_str()), -1);
    EXPECT_FALSE(exists(d / "tp.db"));
    EXPECT_EQ(tools_dbtodef(f), 0);

    EXPECT_EQ(tools_datareset(f), 0);
    partition_data* p = flash_get_partition(f, "DATA");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->info->used_size, 0u);
    EXPECT_EQ(p->info->crc32, 0u);
    EXPECT_EQ(std::vector<uint8_t>(p->buf, p->buf + p->info->partition_size),
              std::vector<uint8_t>(p->info->partition_size, 0xFF));
    flash_free(f);

    // Without a DATA partition the name stays empty.
    write_text(d / "flash2.conf", "flash_size 0x200000\nDATX data.img false MINIFS rw 0 0 0 auto 0\n");
    f = flash_load_conf((d / "flash2.conf").c_str());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(db_name_get(f, "sat.db"), "");
    EXPECT_EQ(tools_datareset(f), -1);
    flash_free(f);
}

}  // namespace
}  // namespace romforge::test
