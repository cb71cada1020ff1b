// Writes whose names come from an image stay inside their target directory. Before each run a
// link (symbolic or hard) is planted where dump, split or unminifs will put an entry, pointing at
// a directory or file outside the target; afterwards nothing outside may be created, changed or
// truncated, a refusal is reported, and a file that replaced a planted link holds the image's
// bytes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "cli/target_test_util.h"
#include "support/test_util.h"

namespace romforge::test {
namespace {

namespace fs = std::filesystem;

// Everything a write through a link would change: type, bytes and modification time of each
// entry below `root` (link counts change legitimately when a hard link inside the target is
// replaced).
std::map<std::string, std::string> snapshot(const std::string& root) {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root)) {
        struct stat st;
        if (lstat(e.path().c_str(), &st) != 0) continue;
        std::string v = std::to_string(st.st_mode) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
                        std::to_string(st.st_mtim.tv_nsec);
        if (S_ISREG(st.st_mode)) v += ":" + read_text(e.path());
        out[e.path().lexically_relative(root)] = v;
    }
    return out;
}

bool is_plain_file(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
}

class Confined : public ::testing::Test {
   protected:
    static void SetUpTestSuite() {
        ex = new TempDir;
        std::string src = source_dir() + "/examples";
        for (const char* f : {"flash.conf", "boot.bin", "kernel.bin"}) fs::copy_file(src + "/" + f, *ex / f);
        std::string build = fs::path(romforge_bin()).parent_path();
        RunResult r = run({"bash", source_dir() + "/scripts/example.sh", build, *ex / "gen"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        r = run_romforge({"mkflash", "flash.conf", "flash.bin"}, "", ex->path());
        ASSERT_EQ(r.status, 0) << r.out;
        // A container of the same configuration, with plain content names so split writes them.
        make_dirs(*ex / "m");
        fs::copy_file(src + "/boot.bin", *ex / "m/boot.bin");
        fs::copy_file(src + "/kernel.bin", *ex / "m/kernel.bin");
        write_text(
            *ex / "m/flash.conf",
            "flash_size 0x100000\nBOOT boot.bin true RAW ro 0 1 0 0x20000\n"
            "TABLE table.bin false RAW ro 0 1 auto 0x10000\nKERNEL kernel.bin true RAW ro 0 1 auto auto\n");
        r = run_romforge({"mkflash", "flash.conf", "flash.bin"}, "", *ex / "m");
        ASSERT_EQ(r.status, 0) << r.out;
        r = run_romforge({"merge", "flash.conf", "c.merge"}, "", *ex / "m");
        ASSERT_EQ(r.status, 0) << r.out;
        // A clean dump tells where every entry goes.
        r = run_romforge({}, "open flash.bin\ndump ref\n", ex->path());
        ASSERT_EQ(r.status, 0) << r.err;
        for (auto& e : fs::recursive_directory_iterator(*ex / "ref/DATA"))
            if (e.is_regular_file()) {
                data_file = new std::string("DATA/" + e.path().lexically_relative(*ex / "ref/DATA").string());
                break;
            }
        ASSERT_TRUE(data_file) << "the example's DATA partition holds no file";
    }
    static void TearDownTestSuite() {
        delete ex;
        delete data_file;
        ex = nullptr;
        data_file = nullptr;
    }

    static TempDir* ex;
    static std::string* data_file;
    TempDir d;
};

TempDir* Confined::ex = nullptr;
std::string* Confined::data_file = nullptr;

enum class Job { Dump, Split, Unminifs };
enum class Plant { LinkToDir, LinkToFile, HardLink, FileForDir };

struct Case {
    const char* label;
    Job job;
    std::string where;  // entry below the target (a partition directory, a BIN file, a tree path)
    Plant plant;
    const char* refusal;  // part of the message that must be reported, or nullptr when replaced
};

TEST_F(Confined, PlantedLinksNeverLeadOutOfTheTarget) {
    const std::string D = "D/";
    const Case cases[] = {
        {"partition dir ROOT -> dir", Job::Dump, "ROOT", Plant::LinkToDir, "is a link or not a directory"},
        {"partition dir APP -> dir", Job::Dump, "APP", Plant::LinkToDir, "is a link or not a directory"},
        {"partition dir DATA -> dir", Job::Dump, "DATA", Plant::LinkToDir, "is a link or not a directory"},
        {"partition dir ROOT is a file", Job::Dump, "ROOT", Plant::FileForDir,
         "is a link or not a directory"},
        {"BIN.KERNEL -> file", Job::Dump, "BIN.KERNEL", Plant::LinkToFile, nullptr},
        {"BIN.ROOT -> file", Job::Dump, "BIN.ROOT", Plant::LinkToFile, nullptr},
        {"BIN.BOOT hard link", Job::Dump, "BIN.BOOT", Plant::HardLink, nullptr},
        {"dump flash.conf -> file", Job::Dump, "flash.conf", Plant::LinkToFile, nullptr},
        {"dump flash.conf hard link", Job::Dump, "flash.conf", Plant::HardLink, nullptr},
        {"ROOT/etc -> dir", Job::Dump, "ROOT/etc", Plant::LinkToDir, "is a link or not a directory"},
        {"ROOT/etc/hostname -> file", Job::Dump, "ROOT/etc/hostname", Plant::LinkToFile, nullptr},
        {"ROOT/etc/hostname hard link", Job::Dump, "ROOT/etc/hostname", Plant::HardLink, nullptr},
        {"APP/etc -> dir", Job::Dump, "APP/etc", Plant::LinkToDir, "is a link or not a directory"},
        {"APP/etc/player.conf -> file", Job::Dump, "APP/etc/player.conf", Plant::LinkToFile, nullptr},
        {"APP/etc/player.conf hard link", Job::Dump, "APP/etc/player.conf", Plant::HardLink, nullptr},
        {"DATA file -> file", Job::Dump, "@DATA", Plant::LinkToFile, nullptr},
        {"DATA file hard link", Job::Dump, "@DATA", Plant::HardLink, nullptr},
        {"image link ROOT/bin/ls over a planted link", Job::Dump, "ROOT/bin/ls", Plant::LinkToFile,
         "already exists, link to busybox not created"},
        {"split flash.conf -> file", Job::Split, "flash.conf", Plant::LinkToFile, nullptr},
        {"split boot.bin hard link", Job::Split, "boot.bin", Plant::HardLink, nullptr},
        {"split kernel.bin -> file", Job::Split, "kernel.bin", Plant::LinkToFile, nullptr},
        {"unminifs target -> dir", Job::Unminifs, "", Plant::LinkToDir, "already exist"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir t;
        const std::string outside = t / "outside";
        make_dirs(outside + "/dir");
        write_text(outside + "/victim", "outside bytes");
        std::string rel = c.where == "@DATA" ? *data_file : c.where;
        std::string target = c.job == Job::Unminifs ? t / "U" : t / (c.job == Job::Split ? "S" : "D");
        std::string at = rel.empty() ? target : target + "/" + rel;
        make_dirs(fs::path(at).parent_path());
        switch (c.plant) {
            case Plant::LinkToDir:
                ASSERT_EQ(symlink((outside + "/dir").c_str(), at.c_str()), 0);
                break;
            case Plant::LinkToFile:
                ASSERT_EQ(symlink((outside + "/victim").c_str(), at.c_str()), 0);
                break;
            case Plant::HardLink:
                ASSERT_EQ(link((outside + "/victim").c_str(), at.c_str()), 0);
                break;
            case Plant::FileForDir:
                write_text(at, "planted");
                break;
        }
        auto before = snapshot(outside);

        RunResult r;
        if (c.job == Job::Dump)
            r = run_romforge({}, "open " + (*ex / "flash.bin") + "\ndump " + target + "\n", t.path());
        else if (c.job == Job::Split)
            r = run_romforge({"split", *ex / "m/c.merge", target}, "", t.path());
        else
            r = run_romforge({"unminifs", *ex / "gen/data.minifs", target}, "", t.path());

        EXPECT_EQ(snapshot(outside), before);
        if (c.refusal) {
            EXPECT_NE((r.out + r.err).find(c.refusal), std::string::npos) << r.out << r.err;
            // Refusals of the one-shot commands are failures (an interactive dump goes on).
            if (c.job != Job::Dump) {
                EXPECT_NE(r.status, 0);
            }
        } else {
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_TRUE(is_plain_file(at)) << at;
            std::string ref = c.job == Job::Dump ? *ex / ("ref/" + rel) : *ex / ("m/" + rel);
            EXPECT_EQ(read_bytes(at), read_bytes(ref));
        }
        // The rest of the dump is still written.
        if (c.job == Job::Dump && rel.rfind("ROOT", 0) != 0) {
            EXPECT_TRUE(exists(target + "/ROOT/etc/version"));
        }
        if (c.job == Job::Dump && rel.rfind("APP", 0) != 0) {
            EXPECT_TRUE(exists(target + "/APP/etc/player.conf"));
        }
    }
}

}  // namespace
}  // namespace romforge::test
