// Where saved bytes land: a symbolic link keeps pointing at the replaced file, and a pipe is
// written through rather than replaced.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include "flash/flash_internal.h"
#include "flash_test_util.h"

using namespace romforge;
using namespace romforge::test;

namespace {

// Tests for saving a whole image or one partition to a path that is not a plain file. Each test
// builds a small two-partition flash and saves it through a symbolic link or into a FIFO, then
// checks both the bytes and the kind of file left at the path. For a FIFO the reader must be
// started before the save, because opening either end blocks until the other is opened.
class OutFiles : public FlashTest {
   protected:
    flash* sample() {
        write_bytes(dir / "a.bin", pseudo_random(3000, 8));
        return load_conf_text(
            "flash_size 0x30000\nA NULL false RAW ro 0 0 0x10000 0\n"
            "B a.bin false RAW ro 0 0 0x20000 0\n");
    }
    // Reads a FIFO to its end on another thread.
    std::future<std::vector<uint8_t>> drain(const std::string& fifo) {
        // The async policy forces a separate thread; a deferred read would start only at get(),
        // after the save had already blocked. The path is captured by value because the thread may
        // outlive the argument.
        return std::async(std::launch::async, [fifo] {
            std::ifstream in(fifo, std::ios::binary);
            return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
        });
    }
};

TEST_F(OutFiles, SymlinkIsKeptAndItsTargetReplaced) {
    FlashPtr f(sample());
    make_dirs(dir / "real");
    write_text(dir / "real/img.bin", "old");
    ASSERT_EQ(symlink((dir / "real/img.bin").c_str(), (dir / "link.bin").c_str()), 0);
    capture_stdout([&] { EXPECT_EQ(flash_simple_save(f.get(), (dir / "link.bin").c_str()), 0); });
    struct stat st;
    // lstat looks at the link itself, where stat would follow it and report the target.
    ASSERT_EQ(lstat((dir / "link.bin").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    std::vector<uint8_t> img = read_bytes(dir / "real/img.bin");
    EXPECT_EQ(img.size(), 0x30000u);
    // Bytes before the first partition read as zero.
    EXPECT_EQ(img[0], 0);
    EXPECT_EQ(img[0xFFFF], 0);
    // A starts here and has no content file; its space reads as 0xFF, unlike the gap before it.
    EXPECT_EQ(img[0x10000], 0xFF);
}

TEST_F(OutFiles, PipeIsWrittenThroughInOrder) {
    FlashPtr f(sample());
    capture_stdout([&] { ASSERT_EQ(flash_simple_save(f.get(), (dir / "img.bin").c_str()), 0); });
    std::string fifo = dir / "pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    auto got = drain(fifo);
    capture_stdout([&] { EXPECT_EQ(flash_simple_save(f.get(), fifo.c_str()), 0); });
    EXPECT_EQ(got.get(), read_bytes(dir / "img.bin"));
    struct stat st;
    ASSERT_EQ(stat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));

    // The first reader ended when the save closed the pipe, so the dump needs a new one.
    auto part = drain(fifo);
    capture_stdout([&] { EXPECT_EQ(flash_partition_dump(f.get(), "B", fifo.c_str()), 0); });
    EXPECT_EQ(part.get(), read_bytes(dir / "a.bin"));
}

}  // namespace
