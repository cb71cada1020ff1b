// The order of the calls that make a replaced file durable: its bytes are flushed before the
// rename puts it in place, and the directory holding the new name is flushed after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "common/host_io.h"
#include "common/util.h"
#include "support/test_util.h"

namespace romforge::test {
namespace {

std::vector<io_call> kinds_of(const fault_io& io) {
    std::vector<io_call> out;
    for (const fault_io::call& c : io.calls()) out.push_back(c.kind);
    return out;
}

TEST(AtomicFileDurability, BytesAreFlushedBeforeTheRenameAndTheDirectoryAfterIt) {
    TempDir d;
    write_text(d / "out", "old");
    for (bool pieces : {false, true}) {
        fault_io io;
        {
            host_io_scope scope(io);
            if (pieces) {
                AtomicFile f;
                ASSERT_TRUE(f.open(d / "out"));
                ASSERT_TRUE(f.write("ne", 2));
                f.start_flush();  // on a thread of its own: still the opener's seam
                ASSERT_TRUE(f.write("w", 1));
                ASSERT_TRUE(f.commit());
            } else {
                ASSERT_TRUE(write_file_atomic(d / "out", "new", 3));
            }
        }
        EXPECT_EQ(read_text(d / "out"), "new");
        std::vector<io_call> k = kinds_of(io);
        auto first = [&](io_call c) { return std::find(k.begin(), k.end(), c) - k.begin(); };
        const long n = long(k.size());
        const long rename = first(io_call::rename), dirsync = first(io_call::dirsync);
        long last_write = -1;
        for (long i = 0; i < n; ++i)
            if (k[size_t(i)] == io_call::write) last_write = i;
        ASSERT_LT(rename, n);
        ASSERT_GE(last_write, 0);
        bool flushed = false;
        for (long i = last_write + 1; i < rename; ++i) flushed |= k[size_t(i)] == io_call::sync;
        EXPECT_TRUE(flushed) << "the last bytes are not flushed between the last write and the rename";
        EXPECT_LT(dirsync, n) << "the directory is never flushed";
        EXPECT_GT(dirsync, rename) << "the directory is flushed before the rename it must make durable";
    }
}

TEST(AtomicFileDurability, FailedDirectoryFlushIsReportedAfterTheRename) {
    TempDir d;
    write_text(d / "out", "old");
    fault_io io;
    io.fail(io_call::dirsync, 1, EIO);
    host_io_scope scope(io);
    errno = 0;
    EXPECT_FALSE(write_file_atomic(d / "out", "new", 3));
    EXPECT_EQ(errno, EIO);
    // The rename was done: the content is the new one, only its durability is in doubt.
    EXPECT_EQ(read_text(d / "out"), "new");
}

TEST(AtomicFileDurability, SeamIsPerThread) {
    TempDir d;
    fault_io io;
    io.fail(io_call::open, 1, ENOSPC);
    host_io_scope scope(io);
    bool other = false;
    std::thread t([&] { other = write_file_atomic(d / "b", "b", 1); });
    t.join();
    EXPECT_TRUE(other) << "another thread met this thread's faults";
    EXPECT_FALSE(write_file_atomic(d / "a", "a", 1));
    EXPECT_EQ(errno, ENOSPC);
}

}  // namespace
}  // namespace romforge::test
