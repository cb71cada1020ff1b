// An opened image reads its file in place: partition buffers point into a private mapping of
// it, a partition changed in memory never reaches the file, and a file that shrinks or is
// rewritten while it is open makes reads and saves fail instead of ending the process.
#include "common/image_view.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "flash/flash_internal.h"
#include "flash/fs_op.h"
#include "flash_test_util.h"

using namespace romforge;
using namespace romforge::test;

namespace {

class ImageViewTest : public FlashTest {
   protected:
    // A flash image with a squashfs partition APP holding one incompressible 1 MiB file, the
    // image file's bytes and, when `standalone`, the bare squashfs image instead.
    std::string make_image(bool standalone) {
        make_dirs(dir / "tree");
        payload = pseudo_random(1 << 20, 7);
        write_bytes(dir / "tree/big", payload);
        RunResult r = run_romforge({"mksqfs", "tree", "app.sqfs"}, "", dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        if (standalone) return dir / "app.sqfs";
        write_text(dir / "flash.conf",
                   "table_version 2\nflash_size 0x200000\nTABLE NULL false RAW ro 0 0 0 0x10000 0\n"
                   "APP app.sqfs true SQUASHFS rw 0 1 0x10000 0x1F0000 0\n");
        r = run_romforge({"mkflash", "flash.conf", "flash.bin"}, "", dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        return dir / "flash.bin";
    }
    std::vector<uint8_t> payload;
};

TEST_F(ImageViewTest, BuffersPointIntoTheFileAndChangesStayInMemory) {
    std::string path = make_image(false);
    const std::vector<uint8_t> before = read_bytes(path);
    flash_ptr f(flash_load_bin(path.c_str()));
    ASSERT_TRUE(f);
    partition_data* app = flash_get_partition(f.get(), "APP");
    ASSERT_TRUE(app && app->buf);
    EXPECT_TRUE(image_view_contains(app->buf));
    std::vector<uint8_t> got;
    ASSERT_EQ(fsop_read_file(f.get(), "APP/big", got), 0);
    EXPECT_EQ(got, payload);
    // A write through the buffer is the process's own page; the file keeps its bytes.
    app->buf[app->info->used_size] ^= 0x55;
    EXPECT_EQ(read_bytes(path), before);
    // New content and a save change only memory and the new file.
    ASSERT_EQ(flash_update(f.get(), "TABLE", "x", 1), 0);
    EXPECT_EQ(flash_get_partition(f.get(), "TABLE")->buf[0], 'x');
    capture_stdout([&] { EXPECT_EQ(flash_save(f.get(), (dir / "out.bin").c_str(), 0), 0); });
    EXPECT_EQ(read_bytes(path), before);
    flash_ptr again(flash_load_bin((dir / "out.bin").c_str()));
    ASSERT_TRUE(again);
    ASSERT_EQ(fsop_read_file(again.get(), "APP/big", got), 0);
    EXPECT_EQ(got, payload);
}

// Letting the pages of a view go keeps every page written through it: only the file's own
// pages are dropped (they read back from the file), nothing outside a view is touched.
TEST_F(ImageViewTest, ForgettingKeepsWrittenPages) {
    const std::vector<uint8_t> bytes = pseudo_random(3 << 20, 11);
    write_bytes(dir / "file.bin", bytes);
    int fd = ::open((dir / "file.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::unique_ptr<ImageView> v = ImageView::map(fd, bytes.size(), dir / "file.bin");
    ASSERT_TRUE(v);
    uint8_t* p = v->data();
    uint64_t sum = 0;
    for (size_t i = 0; i < bytes.size(); i += 4096) sum += p[i];  // every page resident
    for (size_t at : {size_t(0), size_t(5000), size_t(1 << 20), bytes.size() - 1}) p[at] ^= 0xA5;
    image_view_forget_unwritten(p, bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i) {
        bool written = i == 0 || i == 5000 || i == (1 << 20) || i == bytes.size() - 1;
        ASSERT_EQ(p[i], written ? uint8_t(bytes[i] ^ 0xA5) : bytes[i]) << i << " " << sum;
    }
    std::vector<uint8_t> heap(8192, 7);
    image_view_forget_unwritten(heap.data(), heap.size());
    EXPECT_EQ(heap, std::vector<uint8_t>(8192, 7));
}

// Shrunk under the mapping, or rewritten in place: reads fail and the partition is damaged,
// saves refuse, and the process goes on.
TEST_F(ImageViewTest, AFileChangedWhileOpenFailsReadsAndSaves) {
    for (bool standalone : {false, true})
        for (bool shrink : {true, false}) {
            SCOPED_TRACE(std::string(standalone ? "standalone" : "flash") +
                         (shrink ? " shrunk" : " rewritten"));
            std::string path = make_image(standalone);
            flash_ptr f(flash_load_bin(path.c_str()));
            ASSERT_TRUE(f);
            const char* file = standalone ? "SQUASHFS/big" : "APP/big";
            if (shrink) {
                ASSERT_EQ(::truncate(path.c_str(), 8192), 0);
            } else {
                int fd = ::open(path.c_str(), O_WRONLY);
                ASSERT_GE(fd, 0);
                ASSERT_EQ(::pwrite(fd, "zz", 2, 4096), 2);
                struct timespec later[2] = {{0, UTIME_OMIT}, {time(nullptr) + 100, 0}};
                ASSERT_EQ(::futimens(fd, later), 0);
                ::close(fd);
            }
            std::vector<uint8_t> got;
            std::string out = capture_stdout([&] { EXPECT_EQ(fsop_read_file(f.get(), file, got), -1); });
            EXPECT_NE(out.find("changed while it was open"), std::string::npos) << out;
            EXPECT_TRUE(fsop_damaged(f.get(), file));
            out = capture_stdout([&] { EXPECT_EQ(flash_save(f.get(), (dir / "out.bin").c_str(), 1), -1); });
            EXPECT_NE(out.find("changed since it was opened"), std::string::npos) << out;
            EXPECT_FALSE(exists(dir / "out.bin"));
        }
}

}  // namespace

namespace {

// A scan shows exactly the file's bytes from any offset, through mappings of its own that do not
// stay; a range whose pages are gone (the file shrank) fails instead of ending the process.
TEST_F(ImageViewTest, ScanShowsTheFileBytesAndFailsOverVanishedPages) {
    const std::vector<uint8_t> bytes = pseudo_random(3 << 20, 11);
    write_bytes(dir / "f.bin", bytes);
    int fd = ::open((dir / "f.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::unique_ptr<ImageView> v = ImageView::map(fd, bytes.size(), dir / "f.bin");
    ASSERT_TRUE(v);
    struct Case {
        size_t off, len;
    } cases[] = {{0, bytes.size()}, {4097, (1 << 20) + 3}, {bytes.size() - 5, 5}, {100, 0}};
    for (const Case& c : cases) {
        std::vector<uint8_t> seen;
        EXPECT_TRUE(v->scan(c.off, c.len, [&](const uint8_t* p, size_t n) {
            seen.insert(seen.end(), p, p + n);
            return true;
        })) << c.off;
        EXPECT_TRUE(seen == std::vector<uint8_t>(bytes.begin() + ptrdiff_t(c.off),
                                                 bytes.begin() + ptrdiff_t(c.off + c.len)))
            << c.off;
    }
    size_t pieces = 0;
    EXPECT_TRUE(v->scan(0, bytes.size(), [&](const uint8_t*, size_t) { return ++pieces < 2; }));
    EXPECT_EQ(pieces, 2u) << "stops when asked";
    EXPECT_FALSE(v->scan(1, bytes.size(), [](const uint8_t*, size_t) { return true; })) << "past the end";
    ASSERT_EQ(::truncate((dir / "f.bin").c_str(), 1 << 20), 0);
    unsigned sum = 0;
    auto touch = [&](const uint8_t* p, size_t n) {
        for (size_t k = 0; k < n; k += 4096) sum += p[k];
        return true;
    };
    EXPECT_FALSE(v->scan(1 << 20, 1 << 20, touch));
    EXPECT_TRUE(v->scan(0, 1 << 20, touch)) << "what is left still reads";
}

}  // namespace
