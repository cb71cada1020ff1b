#include "common/util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "common/bytes.h"
#include "common/confined.h"
#include "common/fatal.h"
#include "common/load_budget.h"
#include "common/md5.h"
#include "support/test_util.h"

using namespace romforge;

TEST(Str2Int, Cases) {
    struct Case {
        const char* text;
        uint64_t want;
    } cases[] = {
        {nullptr, 0},
        {"", 0},
        {"0x", 0},
        {"0x1G", 1},
        {"0x123456789", 0x23456789},
        {"0XFFFFFFFF", 0xFFFFFFFF},
        {"0x10000", 0x10000},
        {"0xab", 0xab},
        {"4k", 4096},
        {"1K", 1024},
        {"64K", 65536},
        {"20M", 20u << 20},
        {"1G", 1u << 30},
        {"1T", uint64_t(1) << 40},
        {"1KK", 1u << 20},
        {"1K2", 10242},
        {"010", 10},
        {"12abc", 12},
        {"-5", 0},
        {" 5", 0},
        {"3.5", 3},
    };
    for (const auto& c : cases) EXPECT_EQ(str2int(c.text), c.want) << (c.text ? c.text : "(null)");
}

TEST(Trim, Cases) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {{"  a b \t", "a b"}, {" \n", ""}, {"", ""}, {"x", "x"}, {"\tab\r\n", "ab"}};
    for (const auto& c : cases) {
        char buf[32];
        std::strcpy(buf, c.in);
        EXPECT_STREQ(trim(buf), c.want) << '"' << c.in << '"';
        EXPECT_EQ(trim_copy(c.in), c.want);
    }
}

TEST(Catpath, Cases) {
    EXPECT_EQ(catpath("", "a"), "/a");
    EXPECT_EQ(catpath("d/", "/a"), "d//a");
    EXPECT_EQ(catpath("d", "/a"), "d/a");
    EXPECT_EQ(catpath("d", "a"), "d/a");
    EXPECT_EQ(catpath("d/", "a"), "d/a");
}

TEST(PathParts, BasenameExtensionDirname) {
    EXPECT_EQ(path_basename("a/b\\c"), "c");
    EXPECT_EQ(path_basename("a/"), "");
    EXPECT_EQ(path_basename("file"), "file");
    EXPECT_STREQ(get_extension("x.tar/y"), "");
    EXPECT_STREQ(get_extension("y.gz"), ".gz");
    EXPECT_STREQ(get_extension("a.b.c"), ".c");
    EXPECT_EQ(dirname_of("flash.conf"), ".");
    EXPECT_EQ(dirname_of("examples/flash.conf"), "examples");
    EXPECT_EQ(dirname_of("/flash.conf"), "/");
}

TEST(Strsplit, Cases) {
    using V = std::vector<std::string>;
    struct Case {
        const char* s;
        const char* delim;
        int max;
        V want;
    } cases[] = {
        {"", "/", 0, {}},
        {"abc", "/", 0, {"abc"}},
        {"/a/b", "/", 0, {"", "a", "b"}},
        {"a/b/", "/", 0, {"a", "b", ""}},
        {"a//b", "/", 0, {"a", "", "b"}},
        {"a/b/c", "/", 2, {"a", "b/c"}},
        {"a/b/", "/", 3, {"a", "b", "/"}},
        {"a b  c", " ", 0, {"a", "b", "", "c"}},
        {"en;de;fr", ";", 0, {"en", "de", "fr"}},
        {"a::b", "::", 0, {"a", "b"}},
        {"abc", "", 0, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(strsplit(c.s, c.delim, c.max), c.want) << c.s << " max " << c.max;
}

TEST(Fmmap, EmptyAndMissingFilesPrintAndFail) {
    test::TempDir dir;
    test::write_text(dir / "empty", "");
    test::write_text(dir / "full", "hello");
    testing::internal::CaptureStderr();
    MappedFile e = x_fmmap(dir / "empty");
    MappedFile m = x_fmmap(dir / "missing");
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(e);
    EXPECT_FALSE(m);
    EXPECT_NE(out.find("Warning: failed to mmap " + (dir / "empty") + "\n"), std::string::npos);
    EXPECT_NE(out.find("No such file or directory: " + (dir / "missing") + "\n"), std::string::npos);
    MappedFile f = x_fmmap(dir / "full");
    ASSERT_TRUE(f);
    EXPECT_EQ(f.size(), 5u);
    EXPECT_EQ(std::memcmp(f.data(), "hello", 5), 0);
}

TEST(AtomicWrite, ReplacesWholeFileAndLeavesNoTemporary) {
    test::TempDir dir;
    std::string p = dir / "out.bin";
    test::write_text(p, "a much longer previous content");
    ASSERT_TRUE(write_file_atomic(p, "new", 3));
    EXPECT_EQ(test::read_text(p), "new");
    std::vector<std::string> names;
    ASSERT_EQ(list_directory(dir.path(), names), 1);
    EXPECT_EQ(names[0], "out.bin");
    // A destination directory that does not exist fails and writes nothing.
    EXPECT_FALSE(write_file_atomic(dir / "no/such/dir/x", "a", 1));
}

TEST(AtomicWrite, TemporariesOfDeadWritersAreRemovedByTheNextSave) {
    test::TempDir dir;
    // A process that has ended, and one that still runs (this one's parent).
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(0);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    std::string dead = ".out.bin.romforge-" + std::to_string(child) + "-abcdefghijkl";
    std::string live = ".out.bin.romforge-" + std::to_string(getppid()) + "-abcdefghijkl";
    std::string other = ".other.bin.romforge-" + std::to_string(child) + "-abcdefghijkl";
    for (const std::string& n : {dead, live, other}) test::write_text(dir / n, "left over");
    // The temporary of a running writer carries its process id.
    std::string mine = temp_name_for("out.bin");
    EXPECT_EQ(mine.rfind(".out.bin.romforge-" + std::to_string(getpid()) + "-", 0), 0u) << mine;

    ASSERT_TRUE(write_file_atomic(dir / "out.bin", "new", 3));
    EXPECT_FALSE(test::exists(dir / dead));
    EXPECT_TRUE(test::exists(dir / live));   // may still be in the middle of its save
    EXPECT_TRUE(test::exists(dir / other));  // another target's
    std::vector<std::string> names;
    ASSERT_EQ(list_directory(dir.path(), names), 3);
}

// Large writes go out in pieces with writeback started along the way; positioned pieces in any
// order, and a stream, still end up byte for byte as written.
TEST(AtomicWrite, LargePiecesInAnyOrderAndStreams) {
    test::TempDir dir;
    const std::vector<uint8_t> data = test::pseudo_random((19u << 20) + 7, 5);
    const size_t half = (11u << 20) + 3;
    AtomicFile f;
    ASSERT_TRUE(f.open(dir / "big.bin"));
    ASSERT_TRUE(f.pwrite(data.data() + half, data.size() - half, half));
    f.start_flush();  // in the background, while writing goes on
    ASSERT_TRUE(f.pwrite(data.data(), half, 0));
    f.start_flush();
    ASSERT_TRUE(f.write("tail", 4));
    ASSERT_TRUE(f.commit());
    std::vector<uint8_t> back;
    ASSERT_TRUE(read_file(dir / "big.bin", back));
    ASSERT_EQ(back.size(), data.size() + 4);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
    EXPECT_EQ(std::string(back.end() - 4, back.end()), "tail");
    // Given up while a flush runs: the old file stays, and no temporary is left.
    AtomicFile g;
    ASSERT_TRUE(g.open(dir / "big.bin"));
    ASSERT_TRUE(g.write("other", 5));
    g.start_flush();
    g.abandon();
    std::vector<std::string> names;
    ASSERT_EQ(list_directory(dir.path(), names), 1);
    EXPECT_EQ(names, std::vector<std::string>{"big.bin"});
    ASSERT_TRUE(read_file(dir / "big.bin", back));
    EXPECT_EQ(back.size(), data.size() + 4);

    // A FIFO is written in place, in order.
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::vector<uint8_t> got;
    std::thread reader([&] {
        int fd = ::open(fifo.c_str(), O_RDONLY);
        if (fd < 0) return;
        uint8_t chunk[65536];
        ssize_t n;
        while ((n = read(fd, chunk, sizeof chunk)) > 0) got.insert(got.end(), chunk, chunk + n);
        close(fd);
    });
    bool ok;
    {
        AtomicFile s;
        ok = s.open(fifo) && s.write(data.data(), data.size()) && s.commit();
    }
    reader.join();
    EXPECT_TRUE(ok);
    EXPECT_TRUE(got == data);
}

TEST(AtomicWrite, LinksAndSpecialFilesStayInPlace) {
    test::TempDir dir;
    test::write_text(dir / "target", "old");
    ASSERT_EQ(symlink("target", (dir / "link").c_str()), 0);
    ASSERT_TRUE(write_file_atomic(dir / "link", "new", 3));
    struct stat st;
    ASSERT_EQ(lstat((dir / "link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(test::read_text(dir / "target"), "new");
    // Renaming over /dev/null would replace the device with a regular file.
    ASSERT_TRUE(write_file_atomic("/dev/null", "x", 1));
    ASSERT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    // A link to a pipe no path resolves to, as /dev/stdout is in a pipeline: written into the
    // pipe, the link left as it is (it was once replaced by a file of the output).
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string out = dir / "stdout";
    ASSERT_EQ(symlink(("/proc/self/fd/" + std::to_string(fds[1])).c_str(), out.c_str()), 0);
    EXPECT_TRUE(write_file_atomic(out, "piped", 5));
    close(fds[1]);
    char got[16] = {};
    EXPECT_EQ(read(fds[0], got, sizeof got), 5);
    close(fds[0]);
    EXPECT_STREQ(got, "piped");
    ASSERT_EQ(lstat(out.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST(SafeNames, Cases) {
    EXPECT_TRUE(is_safe_entry_name("a"));
    EXPECT_TRUE(is_safe_entry_name("..a"));
    EXPECT_FALSE(is_safe_entry_name(""));
    EXPECT_FALSE(is_safe_entry_name("."));
    EXPECT_FALSE(is_safe_entry_name(".."));
    EXPECT_FALSE(is_safe_entry_name("a/b"));
    EXPECT_FALSE(is_safe_entry_name(std::string_view("a\0b", 3)));
}

TEST(Bytes, EncodeDecodeAndBoundedReader) {
    uint8_t b[8];
    put_le32(b, 0x11223344);
    EXPECT_EQ(b[0], 0x44);
    EXPECT_EQ(get_le32(b), 0x11223344u);
    put_be32(b, 0x11223344);
    EXPECT_EQ(b[0], 0x11);
    EXPECT_EQ(get_be32(b), 0x11223344u);
    put_le64(b, 0x0102030405060708ull);
    EXPECT_EQ(b[0], 8);
    EXPECT_EQ(get_le64(b), 0x0102030405060708ull);

    ByteReader r(b, 6);
    EXPECT_EQ(r.le32(), 0x05060708u);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.le32(), 0u);  // only two bytes left
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(r.has(5, 2));
    EXPECT_TRUE(r.has(4, 2));
    EXPECT_FALSE(r.has(SIZE_MAX, 2));
}

TEST(Crc32, CheckValue) { EXPECT_EQ(crc32_of("123456789", 9), 0xCBF43926u); }

// Stored CRCs (partition table, cramfs superblock) were written with zlib's crc32: the values,
// whole or continued piece by piece, must stay those.
TEST(Crc32, SameValuesAsZlibWholeAndContinued) {
    auto data = romforge::test::pseudo_random(300000, 11);
    for (size_t len : {size_t(0), size_t(1), size_t(15), size_t(4096), size_t(65537), data.size()}) {
        uint32_t want = uint32_t(::crc32_z(0, data.data(), len));
        EXPECT_EQ(crc32_of(data.data(), len), want) << len;
        size_t half = len / 3;
        EXPECT_EQ(crc32_of(data.data() + half, len - half, crc32_of(data.data(), half)), want) << len;
    }
}

TEST(Md5, Rfc1321Vectors) {
    struct Case {
        std::string in;
        const char* hex;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) {
        uint8_t d[16];
        md5(c.in.data(), c.in.size(), d);
        char hex[33];
        for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
        EXPECT_STREQ(hex, c.hex) << c.in;
    }
    // Incremental updates across block boundaries give the same digest.
    std::string s(1000, 'x');
    uint8_t one[16], pieces[16];
    md5(s.data(), s.size(), one);
    Md5 m;
    for (size_t i = 0; i < s.size(); i += 37) m.update(s.data() + i, std::min<size_t>(37, s.size() - i));
    m.final(pieces);
    EXPECT_EQ(std::memcmp(one, pieces, 16), 0);
}

// Callers hand an empty buffer's data() over as it is, which may be null; mid-block and at a
// block boundary alike that must leave the digest unchanged.
TEST(Md5, EmptyNullInputChangesNothing) {
    uint8_t want[16], got[16];
    md5("abc", 3, want);
    Md5 m;
    m.update(nullptr, 0);
    m.update("ab", 2);
    m.update(nullptr, 0);
    m.update("c", 1);
    m.final(got);
    EXPECT_EQ(std::memcmp(want, got, 16), 0);
}

TEST(Fatal, ThrowingHandlerCarriesStatus) {
    fatal_handler old = set_fatal_handler(fatal_throw_handler);
    try {
        fatal(22);
        FAIL() << "fatal returned";
    } catch (const FatalExit& e) {
        EXPECT_EQ(e.status, 22);
    }
    set_fatal_handler(old);
}

// Builders size their pools from the CPUs the process may use, so `taskset` or a container's
// CPU limit bounds them; the mask of the calling thread is what counts.
TEST(CpuWorkerCount, FollowsAffinity) {
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    const int allowed = CPU_COUNT(&saved);
    EXPECT_EQ(cpu_worker_count(), unsigned(allowed));
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE && cpus.size() < 2; ++c)
        if (CPU_ISSET(c, &saved)) cpus.push_back(c);
    for (size_t n = 1; n <= cpus.size(); ++n) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (size_t i = 0; i < n; ++i) CPU_SET(cpus[i], &set);
        ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
        EXPECT_EQ(cpu_worker_count(), unsigned(n));
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
}

TEST(LoadBudget, ScopesCountPerImageAndFailedLoadsGiveBack) {
    set_load_budget_limit(100);
    {
        LoadBudgetScope image;
        {
            LoadBudgetScope loaded;
            EXPECT_TRUE(load_budget_take(60));
            loaded.keep();
        }
        EXPECT_EQ(load_budget_used(), 60u);
        {
            // A load that fails half-way holds nothing afterwards.
            LoadBudgetScope failed;
            EXPECT_TRUE(load_budget_take(30));
            EXPECT_FALSE(load_budget_take(20));
        }
        EXPECT_EQ(load_budget_used(), 60u);
        EXPECT_TRUE(load_budget_take(40));
        EXPECT_FALSE(load_budget_take(1));
    }
    // The next image starts afresh; without a scope only the limit itself holds.
    EXPECT_EQ(load_budget_used(), 0u);
    EXPECT_TRUE(load_budget_take(100));
    EXPECT_FALSE(load_budget_take(101));
    set_load_budget_limit(0);
    EXPECT_GE(load_budget_limit(), uint64_t(64) << 20);
    EXPECT_LE(load_budget_limit(), uint64_t(768) << 20);
}

TEST(LoadBudget, ALoadKeepsTheLimitItBeganWith) {
    set_load_budget_limit(100);
    {
        LoadBudgetScope image;
        set_load_budget_limit(50);  // for the next load
        EXPECT_TRUE(load_budget_take(80));
    }
    EXPECT_FALSE(load_budget_take(80));
    set_load_budget_limit(0);
}

// Reading the mask never changes it, however many threads read it at once: a read that set it to
// 0 for a moment could have another thread's read take the 0 and keep it.
TEST(ProcessUmask, ReadWithoutChangingIt) {
    const mode_t old = ::umask(027);
    std::vector<std::thread> pool;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t)
        pool.emplace_back([&wrong] {
            for (int i = 0; i < 2000; ++i)
                if (process_umask() != 027u) ++wrong;
        });
    for (auto& th : pool) th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(::umask(old), mode_t(027));
}
