// A save killed at any moment: the image file is the previous one or the complete new one, the
// table file is never older than the image beside it, and the next save clears the temporaries
// the killed ones left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "cli/flash_cli_util.h"
#include "support/test_util.h"

namespace romforge::test {
namespace {

namespace fs = std::filesystem;

// Where the example's table partition starts (BOOT takes the first 0x20000 bytes).
constexpr size_t kTableStart = 0x20000;

// Starts the shell in `dir` reading `script`; returns its process id.
pid_t start_session(const std::string& dir, const std::string& script) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    if (chdir(dir.c_str()) != 0) _exit(127);
    int in = open(script.c_str(), O_RDONLY);
    int null = open("/dev/null", O_WRONLY);
    if (in < 0 || null < 0) _exit(127);
    dup2(in, 0);
    dup2(null, 1);
    dup2(null, 2);
    std::string bin = romforge_bin();
    execl(bin.c_str(), bin.c_str(), static_cast<char*>(nullptr));
    _exit(127);
}

int temporaries_in(const std::string& dir) {
    int n = 0;
    for (auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().find(".romforge-") != std::string::npos) ++n;
    return n;
}

TEST(SaveKill, KilledSavesKeepTheImageAndTableInStep) {
    TempDir d;
    std::string src = source_dir() + "/examples";
    for (const char* f : {"flash.conf", "boot.bin", "kernel.bin"}) fs::copy_file(src + "/" + f, d / f);
    std::string build = fs::path(romforge_bin()).parent_path();
    RunResult r = run({"bash", source_dir() + "/scripts/example.sh", build, d / "gen"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    r = run_romforge({"mkflash", "flash.conf", "flash.bin"}, "", d.path());
    ASSERT_EQ(r.status, 0) << r.out;
    make_dirs(d / "w");
    fs::copy_file(d / "flash.bin", d / "w/flash.bin");
    write_text(d / "w/save.txt", "open flash.bin\nsave out.bin\n");

    // The complete result, and how long a whole save takes.
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = start_session(d / "w", d / "w/save.txt");
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    auto whole = std::chrono::steady_clock::now() - t0;
    const auto new_image = read_bytes(d / "w/out.bin");
    const auto new_table = read_bytes(d / "w/table.bin");
    ASSERT_FALSE(new_image.empty());
    ASSERT_FALSE(new_table.empty());

    std::mt19937 rng(1234);
    auto span = std::chrono::duration_cast<std::chrono::microseconds>(whole).count() * 6 / 5 + 1;
    int killed_before_rename = 0;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        write_text(d / "w/out.bin", "previous image");
        write_text(d / "w/table.bin", "previous table");
        auto delay = std::chrono::microseconds(std::uniform_int_distribution<long>(0, long(span))(rng));
        pid = start_session(d / "w", d / "w/save.txt");
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(delay);
        kill(pid, SIGKILL);
        ASSERT_EQ(waitpid(pid, &status, 0), pid);

        auto image = read_bytes(d / "w/out.bin");
        auto table = read_bytes(d / "w/table.bin");
        if (read_text(d / "w/out.bin") == "previous image") {
            ++killed_before_rename;
            EXPECT_TRUE(read_text(d / "w/table.bin") == "previous table" || table.size() == new_table.size());
        } else {
            // Rebuilt filesystems carry the time of the save, so compare with the table inside.
            ASSERT_EQ(image.size(), new_image.size()) << "a partly written image";
            EXPECT_EQ(slice(image, kTableStart, table.size()), table) << "image and table file out of step";
        }
    }
    // Each kill that came early enough may have left a temporary; one complete save clears them.
    pid = start_session(d / "w", d / "w/save.txt");
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    auto image = read_bytes(d / "w/out.bin");
    ASSERT_EQ(image.size(), new_image.size());
    EXPECT_EQ(slice(image, kTableStart, new_table.size()), read_bytes(d / "w/table.bin"));
    EXPECT_EQ(temporaries_in(d / "w"), 0);
    // The delays reach into the save often enough for the test to mean something.
    EXPECT_GT(killed_before_rename, 0);
}

}  // namespace
}  // namespace romforge::test
