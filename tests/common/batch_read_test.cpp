#include "common/batch_read.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/test_util.h"

using namespace romforge;

// More files than one batch holds, read at offsets, beside the ways a file can fail to be
// there whole; every slot must come back empty, so a second round reads the same again.
TEST(BatchReader, ReadsManyFilesAndTellsWhatItCouldNot) {
    test::TempDir dir;
    const size_t files = 3 * BatchReader::BATCH + 5;
    std::vector<std::vector<uint8_t>> data;
    for (size_t k = 0; k < files; ++k) {
        data.push_back(test::pseudo_random(100 + 37 * k, uint32_t(k + 1)));
        test::write_bytes(dir / ("f" + std::to_string(k)), data.back());
    }
    test::write_bytes(dir / "short", std::vector<uint8_t>(10, 7));
    ASSERT_EQ(::symlink((dir / "f0").c_str(), (dir / "link").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    test::make_dirs(dir / "sub");

    // None comes back whole: a missing file, a link (not followed), a directory, a file shorter
    // than asked for, a FIFO without a writer (which must not block).
    struct Odd {
        std::string name;
        size_t len;
    } odd[] = {{"missing", 4}, {"link", 4}, {"sub", 4}, {"short", 20}, {"fifo", 4}};

    BatchReader reader;
    if (!reader.active()) GTEST_SKIP() << "no io_uring here: the callers read every file themselves";
    for (int round = 0; round < 2; ++round) {
        std::vector<std::string> paths;
        std::vector<BatchReader::Item> items;
        std::vector<std::vector<uint8_t>> out;
        for (size_t k = 0; k < files; ++k) paths.push_back(dir / ("f" + std::to_string(k)));
        for (const Odd& o : odd) paths.push_back(dir / o.name);
        out.resize(paths.size());
        for (size_t k = 0; k < paths.size(); ++k) {
            BatchReader::Item it;
            it.path = paths[k].c_str();
            it.offset = k < files ? k % 50 : 0;
            it.len = k < files ? data[k].size() - it.offset : odd[k - files].len;
            out[k].assign(it.len, 0);
            it.dst = out[k].data();
            items.push_back(it);
        }
        reader.read(items.data(), items.size());
        for (size_t k = 0; k < files; ++k) {
            ASSERT_EQ(items[k].got, int64_t(items[k].len)) << k;
            EXPECT_TRUE(std::equal(out[k].begin(), out[k].end(), data[k].begin() + long(items[k].offset)))
                << k;
        }
        for (size_t j = 0; j < std::size(odd); ++j) {
            const BatchReader::Item& it = items[files + j];
            EXPECT_LT(it.got, int64_t(it.len)) << odd[j].name;
        }
        EXPECT_EQ(items[files].got, -ENOENT);
        EXPECT_EQ(items[files + 1].got, -ELOOP);
        EXPECT_EQ(items[files + 3].got, 10);  // the short file: all it has
        EXPECT_EQ(out[files + 3][9], 7);
        EXPECT_TRUE(reader.active());
    }
}

TEST(BatchReader, WithoutTheRingNothingIsRead) {
    test::TempDir dir;
    test::write_text(dir / "f", "bytes");
    BatchReader reader(false);
    EXPECT_FALSE(reader.active());
    std::string path = dir / "f";
    uint8_t buf[5] = {};
    BatchReader::Item it;
    it.path = path.c_str();
    it.len = 5;
    it.dst = buf;
    reader.read(&it, 1);
    EXPECT_LT(it.got, 0);
    EXPECT_EQ(buf[0], 0);
}
