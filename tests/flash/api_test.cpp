// The library services of the C API: stat, readdir and whole-file reads over every filesystem
// type, the message handler, and failures as values with their reasons.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "flash_test_util.h"
#include "romforge/romforge.h"

namespace romforge::test {
namespace {

// Builds one small host tree, packs it into three filesystem images, joins those into a flash
// image and reads it back through the C API. The fixture repeats this for each test and leaves the
// loaded image in `image`. Paths given to the API start with a partition name, so one set of
// checks can run over the three filesystems. Messages raised while the fixture is up go through
// `collect` into `seen`, while the failure checks read the return value first and then the
// library's last error and code.
struct Collected {
    std::vector<std::pair<int, std::string>> lines;
};

// `ctx` is the `Collected` registered with the handler. The text is copied into a string, so the
// pointer need not outlive the call.
void collect(void* ctx, int level, const char* text) {
    static_cast<Collected*>(ctx)->lines.emplace_back(level, text);
}

// The entry is copied into the map under its name, so a name listed twice would keep only its
// later stat.
int list_into(void* ctx, const char* name, const romforge_entry_stat* st) {
    (*static_cast<std::map<std::string, romforge_entry_stat>*>(ctx))[name] = *st;
    return 0;
}

class Api : public FlashTest {
   protected:
    void SetUp() override {
        FlashTest::SetUp();
        make_dirs(dir / "tree/sub");
        // 5u << 20 is 5,242,880 bytes, which fits the 0x800000 (8,388,608) byte partitions even if
        // the data does not compress.
        big = pseudo_random(5u << 20, 3);
        write_bytes(dir / "tree/big.bin", big);
        write_text(dir / "tree/sub/hello.txt", "hello\n");
        write_text(dir / "tree/empty", "");
        ASSERT_EQ(::symlink("sub/hello.txt", (dir / "tree/link").c_str()), 0);
        // chmod is not subject to the umask, so the mode is exactly 0750 when the stat check
        // compares it.
        ASSERT_EQ(::chmod((dir / "tree/sub/hello.txt").c_str(), 0750), 0);
        ASSERT_EQ(run_romforge({"mkcramfs", dir / "tree", dir / "c.img"}).status, 0);
        ASSERT_EQ(run_romforge({"mkminifs", "tree", "m.img"}, "", dir.path()).status, 0);
        ASSERT_TRUE(have_program("gensquashfs")) << "gensquashfs (squashfs-tools-ng) is missing";
        ASSERT_EQ(run({"gensquashfs", "-c", "xz", "-D", dir / "tree", dir / "s.img"}).status, 0);
        // The sizes fill the flash exactly: 0x10000 + 0x800000 + 0x800000 + 0x7f0000 = 0x1800000.
        write_text(dir / "flash.conf",
                   "flash_size 0x1800000\n"
                   "TABLE NULL false RAW ro 0 0 0 0x10000\n"
                   "ROOT c.img true CRAMFS ro 0 0 auto 0x800000\n"
                   "APP s.img true SQUASHFS ro 0 0 auto 0x800000\n"
                   "DATA m.img false MINIFS rw 0 0 auto 0x7f0000\n");
        ASSERT_EQ(run_romforge({"mkflash", "flash.conf", "x.bin"}, "", dir.path()).status, 0);
        // Registered before the load, so that messages from the load are collected too.
        romforge_set_message_handler(collect, &seen);
        image = flash_load_bin((dir / "x.bin").c_str());
        ASSERT_TRUE(image) << romforge_last_error();
    }
    // The handler holds a pointer to `seen`, so it is removed before the fixture and that member
    // are destroyed.
    void TearDown() override {
        flash_free(image);
        romforge_set_message_handler(nullptr, nullptr);
        FlashTest::TearDown();
    }

    std::vector<uint8_t> big;
    Collected seen;
    // Starts as null because googletest runs TearDown even when an ASSERT ends SetUp before the
    // load.
    flash* image = nullptr;
};

TEST_F(Api, EveryFilesystemTypeListsStatsAndReadsTheSameTree) {
    // Partitions keep the order of flash.conf: TABLE 0, ROOT 1, APP 2, DATA 3. Index 4 is thus the
    // first one past the end.
    EXPECT_EQ(flash_partition_count(image), 4);
    EXPECT_STREQ(flash_partition_at(image, 1)->info->name, "ROOT");
    EXPECT_EQ(flash_partition_at(image, 4), nullptr);
    EXPECT_EQ(flash_partition_at(image, -1), nullptr);
    EXPECT_STREQ(romforge_fs_type_name(flash_partition_at(image, 2)->info->file_system_type), "SQUASHFS");
    EXPECT_STREQ(romforge_fs_type_name(FS_TYPE_YAFFS2), "YAFFS2");
    EXPECT_EQ(romforge_fs_type_name(99), nullptr);
    for (const char* part : {"ROOT", "APP", "DATA"}) {
        SCOPED_TRACE(part);
        std::string p = part;
        std::map<std::string, romforge_entry_stat> top;
        ASSERT_EQ(romforge_readdir(image, part, list_into, &top), 0) << romforge_last_error();

        std::string names;
        for (auto& [name, st] : top) names += name + " ";
        SCOPED_TRACE(names);
        for (const char* want : {"sub", "big.bin", "empty"})
            ASSERT_TRUE(top.count(want)) << part << " lists " << names;
        // minifs keeps no symbolic links from a host tree yet, the others do.
        if (p == "DATA") top.erase("link");
        EXPECT_EQ(top.at("sub").type, ROMFORGE_TYPE_DIR);
        EXPECT_EQ(top.at("big.bin").size, big.size());
        EXPECT_EQ(top.at("empty").type, ROMFORGE_TYPE_FILE);
        EXPECT_EQ(top.at("empty").size, 0u);

        romforge_entry_stat st;
        ASSERT_EQ(romforge_stat(image, (p + "/sub/hello.txt").c_str(), &st), 0) << romforge_last_error();
        EXPECT_EQ(st.type, ROMFORGE_TYPE_FILE);
        if (p != "DATA") {
            EXPECT_EQ(st.mode & 07777, 0750u);  // mkminifs stores its own modes
        }
        EXPECT_EQ(st.size, 6u);
        if (p != "DATA") {
            // The stat describes the link itself and does not follow it: the type is a symlink and
            // the target is the text given to symlink().
            ASSERT_EQ(romforge_stat(image, (p + "/link").c_str(), &st), 0);
            EXPECT_EQ(st.type, ROMFORGE_TYPE_SYMLINK);
            EXPECT_STREQ(st.link_target, "sub/hello.txt");
        }

        uint8_t* data = nullptr;
        size_t size = 0;
        ASSERT_EQ(romforge_read_file(image, (p + "/big.bin").c_str(), &data, &size), 0)
            << romforge_last_error();
        // Fatal on a mismatch, since the memcmp below reads `size` bytes from both buffers.
        ASSERT_EQ(size, big.size());
        EXPECT_EQ(std::memcmp(data, big.data(), size), 0);
        std::free(data);
        ASSERT_EQ(romforge_read_file(image, (p + "/empty").c_str(), &data, &size), 0);
        // An empty file still yields a buffer to free, which sets it apart from a failed read,
        // where the pointer comes back null.
        EXPECT_NE(data, nullptr);
        EXPECT_EQ(size, 0u);
        std::free(data);
    }
}

TEST_F(Api, FailuresComeBackAsValuesWithTheirReason) {
    // `in_reason` need only occur somewhere in the message. TABLE exists but is RAW, so a path
    // inside it is a bad argument, not a missing name.
    struct Case {
        const char* name;
        int code;
        const char* in_reason;
    } cases[] = {
        {"ROOT/no/such", ROMFORGE_ERR_NOT_FOUND, "ROOT/no/such"},
        {"NOPART/x", ROMFORGE_ERR_NOT_FOUND, "NOPART"},
        {"TABLE/x", ROMFORGE_ERR_ARGUMENT, "TABLE"},
        {"APP/sub", ROMFORGE_ERR_ARGUMENT, "not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A non-null starting value, so the null check below proves that the failing call itself
        // cleared the pointer.
        uint8_t* data = reinterpret_cast<uint8_t*>(1);
        size_t size = 7;
        EXPECT_EQ(romforge_read_file(image, c.name, &data, &size), -1);
        EXPECT_EQ(data, nullptr);
        EXPECT_EQ(romforge_last_error_code(), c.code);
        EXPECT_NE(std::string(romforge_last_error()).find(c.in_reason), std::string::npos)
            << romforge_last_error();
    }
    romforge_entry_stat st;
    EXPECT_EQ(romforge_readdir(image, "ROOT/big.bin", list_into, &st), -1);  // not a directory
    EXPECT_EQ(romforge_stat(nullptr, "ROOT", &st), -1);
    EXPECT_EQ(romforge_last_error_code(), ROMFORGE_ERR_ARGUMENT);
    // A success clears the reason.
    EXPECT_EQ(romforge_stat(image, "ROOT", &st), 0);
    EXPECT_STREQ(romforge_last_error(), "");
    EXPECT_EQ(romforge_last_error_code(), ROMFORGE_OK);
    EXPECT_EQ(flash_load_bin((dir / "missing.bin").c_str()), nullptr);
    EXPECT_EQ(romforge_last_error_code(), ROMFORGE_ERR_NOT_FOUND);
    EXPECT_NE(std::string(romforge_last_error()).find("missing.bin"), std::string::npos);
    // This file exists and can be read, so the failure is one of format, unlike the missing file
    // above.
    write_bytes(dir / "noise.bin", pseudo_random(8192, 5));
    EXPECT_EQ(flash_load_bin((dir / "noise.bin").c_str()), nullptr);
    EXPECT_EQ(romforge_last_error_code(), ROMFORGE_ERR_FORMAT);
    EXPECT_EQ(std::string(romforge_last_error()), dir / "noise.bin" + ": no partition table found");
}

TEST_F(Api, TheMessageHandlerReceivesWhatWouldHaveBeenPrinted) {
    // Drops what SetUp's load reported, leaving only messages from the load below.
    seen.lines.clear();
    // The layout itself fits, two partitions of 0x10000 in 0x20000, so the absent nothere.bin is
    // what there is to report.
    write_text(dir / "bad.conf",
               "flash_size 0x20000\nTABLE NULL false RAW ro 0 0 0 0x10000\n"
               "K nothere.bin false RAW ro 0 0 auto 0x10000\n");
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    flash* f = flash_load_conf((dir / "bad.conf").c_str());
    flash_free(f);
    std::fflush(stdout);
    std::string err = testing::internal::GetCapturedStderr();
    std::string out = testing::internal::GetCapturedStdout();
    // Nothing reaches either stream past the handler.
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
    bool named = false;
    // One message naming the file is enough, whatever its level or position.
    for (auto& [level, text] : seen.lines) named |= text.find("nothere.bin") != std::string::npos;
    EXPECT_TRUE(named);
}

}  // namespace
}  // namespace romforge::test
