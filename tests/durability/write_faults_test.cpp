// Every command that writes host files, run in this process with the host I/O seam failing one
// call at a time. For each command the calls it makes through the seam are counted first; then
// for every kind of call, every n up to that count and every errno (and a short write), the
// n-th call fails: a full disk (ENOSPC, EDQUOT, and after a short write) goes on failing every
// later call of the kind, an I/O error (EIO) is a passing one. The command must leave no
// temporary behind and leave every file it writes either as it was or whole in its new form;
// and either exit 1 naming the reason, the file it was writing exactly as before (unless only the
// directory flush after its rename failed), or, having got past a passing fault (a retry), exit
// 0 with every file whole in its new form: never report success over a file left incomplete.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/host_io.h"
#include "shell/session.h"
#include "shell/shell.h"
#include "support/test_util.h"

namespace romforge::test {
namespace {

namespace fs = std::filesystem;

using Files = std::map<std::string, std::vector<uint8_t>>;

struct Outcome {
    int status = -1;
    std::string text;  // standard output and error
};

// Runs one romforge command line in this process, in `cwd`.
Outcome run_here(const std::vector<std::string>& words, const std::string& cwd) {
    std::vector<std::string> args = {"romforge"};
    args.insert(args.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string here = fs::current_path();
    fs::current_path(cwd);
    shell_state().unsaved = false;
    Outcome o;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    o.status = shell_main(int(args.size()), argv.data(), build_info{"test", "test", ""});
    std::fflush(stdout);
    std::fflush(stderr);
    o.text = testing::internal::GetCapturedStdout();
    o.text += testing::internal::GetCapturedStderr();
    fs::current_path(here);
    return o;
}

// Every regular file below `root`, by path relative to it.
Files files_below(const std::string& root) {
    Files out;
    for (auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file() && !e.is_symlink())
            out[e.path().lexically_relative(root)] = read_bytes(e.path());
    return out;
}

bool is_temporary(const std::string& path) { return path.find(".romforge-") != std::string::npos; }

// The fixture every command starts from: a host tree, the three filesystem images made from it,
// a flash.conf laying them out and the flash image built from it, and a merge container.
class WriteFaults : public ::testing::Test {
   protected:
    static void SetUpTestSuite() {
        setenv("SOURCE_DATE_EPOCH", "1700000000", 1);
        base = new TempDir;
        const std::string& b = base->path();
        make_dirs(*base / "tree/sub");
        write_text(*base / "tree/hello.txt", "hello\n");
        write_bytes(*base / "tree/sub/data.bin", pseudo_random(9000, 3));
        fs::create_symlink("hello.txt", *base / "tree/link");
        write_bytes(*base / "boot.bin", pseudo_random(3000, 4));
        write_text(*base / "flash.conf",
                   "table_version   2\n"
                   "flash_size      0x80000\n"
                   "block_size      0x10000\n"
                   "crc32           true\n"
                   "write_protect   false\n"
                   "zlibmode        false\n"
                   "BOOT  boot.bin     true  RAW      ro 0 1 0    0x10000 0\n"
                   "TABLE table.bin    false RAW      ro 0 1 auto 0x10000 0\n"
                   "ROOT  root.cramfs  true  CRAMFS   ro 1 2 auto 0x10000 0\n"
                   "APP   app.sqfs     true  SQUASHFS ro 1 2 auto 0x10000 0\n"
                   "DATA  data.minifs  false MINIFS   rw 0 0 auto auto    0x10000\n");
        for (const auto& words : std::vector<std::vector<std::string>>{{"mkcramfs", "tree", "root.cramfs"},
                                                                       {"mksqfs", "tree", "app.sqfs"},
                                                                       {"mkminifs", "tree", "data.minifs"},
                                                                       {"mkflash", "flash.conf", "flash.bin"},
                                                                       {"merge", "flash.conf", "c.merge"}}) {
            Outcome o = run_here(words, b);
            ASSERT_EQ(o.status, 0) << words[0] << ": " << o.text;
        }
        fixture = new Files(files_below(b));
    }
    static void TearDownTestSuite() {
        delete fixture;
        delete base;
        fixture = nullptr;
        base = nullptr;
    }

    // Puts `dir` back to the fixture with `previous` over it, touching only what a run changed.
    static void reset(const std::string& dir, const Files& previous) {
        for (const auto& [name, bytes] : files_below(dir)) {
            auto p = previous.find(name);
            if (p != previous.end() ? p->second != bytes : !fixture->count(name))
                fs::remove(dir + "/" + name);
        }
        for (const auto& [name, bytes] : previous)
            if (!exists(dir + "/" + name)) write_bytes(dir + "/" + name, bytes);
    }

    // Lays the fixture out in `dir`, then `previous` over it.
    static void lay_out(const std::string& dir, const Files& previous) {
        fs::remove_all(dir);
        make_dirs(dir);
        fs::copy(*base / "tree", dir + "/tree",
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        for (const auto& [name, bytes] : *fixture) {
            if (name.rfind("tree/", 0) == 0) continue;
            make_dirs(fs::path(dir + "/" + name).parent_path());
            write_bytes(dir + "/" + name, bytes);
        }
        for (const auto& [name, bytes] : previous) {
            make_dirs(fs::path(dir + "/" + name).parent_path());
            write_bytes(dir + "/" + name, bytes);
        }
    }

    static TempDir* base;
    static Files* fixture;
};
TempDir* WriteFaults::base = nullptr;
Files* WriteFaults::fixture = nullptr;

struct Command {
    std::vector<std::string> words;
    std::string primary;  // the file the command is there to write
    // A file that lists what the run wrote: after a passing fault it describes the partial
    // result, so it is neither the old nor the complete new content.
    std::string index = "";
};

TEST_F(WriteFaults, EveryCallOfEveryWritingCommandFailsCleanly) {
    const std::vector<Command> commands = {
        {{"mkcramfs", "tree", "out.cramfs"}, "out.cramfs"},
        {{"mksqfs", "tree", "out.sqfs"}, "out.sqfs"},
        {{"mkminifs", "tree", "out.minifs"}, "out.minifs"},
        {{"mkflash", "flash.conf", "out.bin"}, "out.bin"},
        {{"-i", "flash.bin", "save", "out.bin"}, "out.bin"},
        {{"-i", "flash.bin", "-o", "out.bin", "add", "ROOT/new.txt", "tree/hello.txt"}, "out.bin"},
        {{"-i", "flash.bin", "get", "APP/sub/data.bin", "got.bin"}, "got.bin"},
        {{"-i", "flash.bin", "dumppar", "APP", "app.part"}, "app.part"},
        {{"-i", "flash.bin", "dump", "dumped"}, "", "dumped/image.conf"},
        {{"-i", "flash.bin", "export", "ROOT", "root.tar"}, "root.tar"},
        {{"-i", "flash.bin", "export", "DATA", "data.tar.xz"}, "data.tar.xz"},
        {{"merge", "flash.conf", "out.merge"}, "out.merge"},
        {{"split", "c.merge", "parts"}, ""},
        {{"release", "flash.bin", "build 7"}, "flash.bin"},
        {{"map", "flash.bin", "out.svg"}, "out.svg"},
        {{"unminifs", "data.minifs", "unpacked"}, ""},
    };
    const io_call aimed[] = {io_call::open,   io_call::write,   io_call::sync, io_call::truncate,
                             io_call::rename, io_call::dirsync, io_call::close};
    const int errnos[] = {ENOSPC, EIO, EDQUOT};

    TempDir work;
    const std::string dir = work / "w";
    int cases = 0, unreached = 0, retried = 0;
    for (const Command& c : commands) {
        SCOPED_TRACE(c.words[0] + " " + c.words.back());
        // A clean run shows what the command writes and how many calls of each kind it makes.
        lay_out(dir, {});
        Files before = files_below(dir);
        fault_io counter;
        Outcome clean;
        {
            host_io_scope scope(counter);
            clean = run_here(c.words, dir);
        }
        ASSERT_EQ(clean.status, 0) << clean.text;
        Files after = files_below(dir);
        Files fresh, previous;
        for (const auto& [name, bytes] : after)
            if (!before.count(name) || before[name] != bytes) {
                fresh[name] = bytes;
                previous[name] = before.count(name) ? before[name] : std::vector<uint8_t>{'o', 'l', 'd'};
            }
        ASSERT_FALSE(fresh.empty()) << "the command wrote nothing";
        lay_out(dir, previous);
        if (!c.primary.empty()) {
            ASSERT_TRUE(fresh.count(c.primary)) << clean.text;
        }

        for (io_call kind : aimed) {
            const int calls = counter.count(kind);
            for (int n = 1; n <= calls; ++n)
                for (int e : errnos)
                    for (bool cut_short : {false, true}) {
                        if (cut_short && (kind != io_call::write || e != ENOSPC)) continue;
                        SCOPED_TRACE(std::string(io_call_name(kind)) + " #" + std::to_string(n) + " " +
                                     std::strerror(e) + (cut_short ? " after a short write" : ""));
                        reset(dir, previous);
                        fault_io io;
                        io.fail(kind, n, e, e != EIO, cut_short);
                        Outcome o;
                        {
                            host_io_scope scope(io);
                            o = run_here(c.words, dir);
                        }
                        if (!io.fired()) {
                            // The background flush of a streamed image makes as many flushes as
                            // the timing gives; a count above this run's is no case.
                            ++unreached;
                            continue;
                        }
                        ++cases;
                        Files now = files_below(dir);
                        if (e == EIO && o.status == 0) {
                            ++retried;
                            for (const auto& [name, bytes] : fresh)
                                EXPECT_TRUE(now.count(name) && now[name] == bytes)
                                    << name << " incomplete after a run that reported success";
                            continue;
                        }
                        EXPECT_EQ(o.status, 1) << o.text;
                        EXPECT_NE(o.text.find(std::strerror(e)), std::string::npos) << o.text;
                        for (const auto& [name, bytes] : now) {
                            EXPECT_FALSE(is_temporary(name)) << name << " left behind";
                            if (!fresh.count(name) || name == c.index) continue;
                            bool old = bytes == previous[name], whole = bytes == fresh[name];
                            EXPECT_TRUE(old || whole) << name << " is neither its old nor its new content";
                            if (name == c.primary && kind != io_call::dirsync) {
                                EXPECT_TRUE(old) << name << " replaced by a failed run";
                            }
                        }
                        for (const auto& [name, bytes] : previous)
                            EXPECT_TRUE(now.count(name)) << name << " removed";
                    }
        }
    }
    RecordProperty("cases", cases);
    std::printf(
        "%d (command, call, errno) cases run (%d got past a passing fault and wrote everything), %d aimed "
        "past the calls made\n",
        cases, retried, unreached);
    EXPECT_GT(cases, 0);
}

}  // namespace
}  // namespace romforge::test
