// Two editors of one image: a one-shot edit (-i) locks the image from open to save, so a second
// one waits for it and then edits what the first saved; a session that opened the image before
// another process changed it refuses to save over that change.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <string>

#include "support/test_util.h"

namespace romforge::test {
namespace {

class ConcurrentEdit : public ::testing::Test {
   protected:
    void SetUp() override {
        make_dirs(d / "root/etc");
        make_dirs(d / "app/lib");
        write_text(d / "root/etc/passwd", "root:x:0:0\n");
        write_text(d / "app/lib/libc.so", "elf");
        ASSERT_EQ(run_romforge({"mkcramfs", "root", "root.img"}, "", d.path()).status, 0);
        ASSERT_EQ(run_romforge({"mkcramfs", "app", "app.img"}, "", d.path()).status, 0);
        write_text(d / "flash.conf",
                   "table_version 2\nflash_size 0x100000\ncrc32 true\n"
                   "TABLE NULL false RAW ro 0 0 0 0x10000 0\n"
                   "ROOT root.img true CRAMFS rw 0 0 0x10000 0x70000 0\n"
                   "APP app.img true CRAMFS rw 0 0 0x80000 0x80000 0\n");
        ASSERT_EQ(run_romforge({"mkflash", "flash.conf", "c.bin"}, "", d.path()).status, 0);
        write_text(d / "a.txt", "change a\n");
        write_text(d / "b.txt", "change b\n");
    }
    std::string cat(const std::string& name) {
        return run_romforge({"-i", "c.bin", "cat", name}, "", d.path()).out;
    }
    TempDir d;
};

TEST_F(ConcurrentEdit, TwoOneShotEditsAtOnceBothLand) {
    for (int round = 0; round < 3; ++round) {
        std::string a = "ROOT/etc/a" + std::to_string(round), b = "APP/lib/b" + std::to_string(round);
        auto first = std::async(std::launch::async, [&] {
            return run_romforge({"-i", "c.bin", "add", a, "a.txt"}, "", d.path());
        });
        auto second = std::async(std::launch::async, [&] {
            return run_romforge({"-i", "c.bin", "add", b, "b.txt"}, "", d.path());
        });
        RunResult ra = first.get(), rb = second.get();
        EXPECT_EQ(ra.status, 0) << ra.err;
        EXPECT_EQ(rb.status, 0) << rb.err;
        for (int k = 0; k <= round; ++k) {
            EXPECT_NE(cat("ROOT/etc/a" + std::to_string(k)).find("change a"), std::string::npos)
                << round << k;
            EXPECT_NE(cat("APP/lib/b" + std::to_string(k)).find("change b"), std::string::npos) << round << k;
        }
    }
}

TEST_F(ConcurrentEdit, AHeldLockIsWaitedForThenNamed) {
    int fd = ::open((d / "c.bin").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    std::vector<uint8_t> before = read_bytes(d / "c.bin");
    ::setenv("ROMFORGE_LOCK_WAIT", "0.3", 1);
    RunResult r = run_romforge({"-i", "c.bin", "add", "ROOT/etc/x", "a.txt"}, "", d.path());
    ::unsetenv("ROMFORGE_LOCK_WAIT");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: c.bin is locked by another editor (process " + std::to_string(getpid()) + ")\n");
    EXPECT_EQ(read_bytes(d / "c.bin"), before);
    ::close(fd);
    // Reading needs no lock.
    EXPECT_EQ(run_romforge({"-i", "c.bin", "ls", "ROOT"}, "", d.path()).status, 0);
}

TEST_F(ConcurrentEdit, ASaveOverAnotherEditorsChangeIsRefused) {
    // A batch session reads its commands as they come: it opens and edits the image, says so by
    // writing a marker file, and saves only after another process has changed the image.
    int in[2];
    ASSERT_EQ(::pipe(in), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::close(in[0]);
        ::close(in[1]);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        if (::chdir(d.path().c_str()) != 0) ::_exit(127);
        std::string err = d / "session.err";
        int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(e, 2);
        std::string bin = romforge_bin();
        ::execl(bin.c_str(), bin.c_str(), "-b", "-", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(in[0]);
    auto say = [&](const std::string& text) {
        ASSERT_EQ(::write(in[1], text.data(), text.size()), ssize_t(text.size()));
    };
    say("open c.bin\nadd ROOT/etc/mine a.txt\ndumppar TABLE marker.bin\n");
    for (int i = 0; i < 500 && !exists(d / "marker.bin"); ++i) ::usleep(10000);
    ASSERT_TRUE(exists(d / "marker.bin"));
    RunResult other = run_romforge({"-i", "c.bin", "add", "APP/lib/theirs", "b.txt"}, "", d.path());
    ASSERT_EQ(other.status, 0) << other.err;
    say("save c.bin\n");
    ::close(in[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(read_text(d / "session.err").find("error: c.bin changed since it was opened\n"),
              std::string::npos)
        << read_text(d / "session.err");
    // The other editor's change stands; the refused one is not in the image.
    EXPECT_NE(cat("APP/lib/theirs").find("change b"), std::string::npos);
    EXPECT_EQ(cat("ROOT/etc/mine").find("change a"), std::string::npos);
}

}  // namespace
}  // namespace romforge::test
