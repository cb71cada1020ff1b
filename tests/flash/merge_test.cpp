// Merge container, split, and the release block.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/fatal.h"
#include "common/util.h"
#include "flash/flash_internal.h"
#include "flash_test_util.h"

using namespace romforge;
using namespace romforge::test;

namespace {

// Works on a configuration in its own subdirectory, so the tests can tell what a merge writes
// beside its inputs from what it writes to the output path.
class Merge : public FlashTest {
   protected:
    void SetUp() override {
        FlashTest::SetUp();
        make_dirs(dir / "in");
        boot = pseudo_random(1000, 1);
        kernel = pseudo_random(3000, 2);
        write_bytes(dir / "in/boot.bin", boot);
        write_bytes(dir / "in/kernel.bin", kernel);
        // No tbl.bin is created here: TABLE names a file that merging itself has to write. DATA
        // has no content file, so it gets no entry in the container, which leaves four: the
        // configuration, boot.bin, tbl.bin and kernel.bin.
        conf =
            "flash_size 0x40000\n"
            "BOOT boot.bin true RAW ro 0 0 0 auto\n"
            "TABLE tbl.bin false RAW ro 0 0 auto auto\n"
            "KERNEL kernel.bin true RAW ro 0 0 auto auto\n"
            "DATA NULL false RAW rw 0 0 0x30000 auto\n";
        write_text(dir / "in/flash.conf", conf);
    }
    // The caller owns the returned flash and wraps it in a FlashPtr. Messages printed while
    // loading are swallowed here, so the output the tests compare holds only what merging prints.
    flash* load() {
        flash* f = nullptr;
        capture_stdout([&] { f = flash_load_conf((dir / "in/flash.conf").c_str()); });
        return f;
    }
    std::string conf;
    std::vector<uint8_t> boot, kernel;
};

TEST_F(Merge, ContainerLayoutAndSplitRoundTrip) {
    FlashPtr f(load());
    ASSERT_TRUE(f.get());
    std::string out_base = dir / "out";
    // -2 is neither the 0 of success nor the -1 of failure, so an rc that was never assigned can't
    // pass for a result.
    int rc = -2;
    std::string out =
        capture_stdout([&] { rc = image_merge((dir / "in/flash.conf").c_str(), f.get(), out_base.c_str()); });
    ASSERT_EQ(rc, 0) << out;
    std::vector<uint8_t> table = read_bytes(dir / "in/tbl.bin");
    ASSERT_EQ(table.size(), 512u);
    // The table keeps its integers big-endian, while the container around it stores its count,
    // starts and lengths little-endian.
    EXPECT_EQ(get_be32(table.data()), 0xaabcdefau);
    EXPECT_STREQ(flash_get_partition(f.get(), "TABLE")->file_name, (dir / "in/tbl.bin").c_str());

    std::vector<uint8_t> m = read_bytes(out_base + ".merge");
    // The header is 8 bytes of magic and a 4-byte entry count. Each entry takes 264 bytes: a
    // 256-byte name, a 4-byte start and a 4-byte length. With four entries the data begins at 12 +
    // 1056 = 1068, and the contents follow one another without padding.
    const size_t data0 = 12 + 264 * 4;
    ASSERT_EQ(m.size(), data0 + conf.size() + 1000 + 512 + 3000);
    EXPECT_EQ(std::string(m.begin(), m.begin() + 8), "mergebin");
    EXPECT_EQ(get_le32(m.data() + 8), 4u);
    // Starts count from the beginning of the container, not from its data area. kernel.bin
    // therefore starts at data0 plus the configuration's size plus 1000 + 512 = 1512. Names are
    // stored without their directory.
    struct Want {
        const char* name;
        uint32_t start, len;
    } want[] = {
        {"flash.conf", uint32_t(data0), uint32_t(conf.size())},
        {"boot.bin", uint32_t(data0 + conf.size()), 1000},
        {"tbl.bin", uint32_t(data0 + conf.size() + 1000), 512},
        {"kernel.bin", uint32_t(data0 + conf.size() + 1512), 3000},
    };
    for (int i = 0; i < 4; ++i) {
        const uint8_t* e = m.data() + 12 + 264 * i;
        EXPECT_STREQ(reinterpret_cast<const char*>(e), want[i].name);
        // The rest of the name field must be zero, so no stray memory ends up in the file.
        for (size_t k = std::strlen(want[i].name); k < 256; ++k) ASSERT_EQ(e[k], 0);
        EXPECT_EQ(get_le32(e + 256), want[i].start);
        EXPECT_EQ(get_le32(e + 260), want[i].len);
    }
    char line[200];
    std::string want_out = "Merge magic          : mergebin\nMerge sub file num   : 4\n";
    for (const Want& w : want) {
        // With these short names and small numbers each line is 88 characters, well within the
        // buffer. A name longer than 30 characters would widen its column rather than be cut.
        std::snprintf(line, sizeof line, "    file_name:%30s    start_addr:%10d    len:%10d\n", w.name,
                      int(w.start), int(w.len));
        want_out += line;
    }
    want_out += "Merge output file    : " + out_base + ".merge\n\n";
    EXPECT_EQ(out, want_out);

    // With no directory given, the files go to the container's path with ".split" added.
    out = capture_stdout([&] { rc = image_split((out_base + ".merge").c_str(), nullptr); });
    EXPECT_EQ(rc, 0);
    std::string sd = out_base + ".merge.split";
    EXPECT_EQ(out, "Split output file list:\n    " + sd + "/flash.conf\n    " + sd + "/boot.bin\n    " + sd +
                       "/tbl.bin\n    " + sd + "/kernel.bin\n");
    EXPECT_EQ(read_text(sd + "/flash.conf"), conf);
    EXPECT_EQ(read_bytes(sd + "/boot.bin"), boot);
    EXPECT_EQ(read_bytes(sd + "/tbl.bin"), table);
    EXPECT_EQ(read_bytes(sd + "/kernel.bin"), kernel);

    // An empty directory name means the default directory, never the host's root.
    std::filesystem::remove_all(sd);
    // The directory was removed first, so the file read below can only come from this second
    // split.
    capture_stdout([&] { rc = image_split((out_base + ".merge").c_str(), ""); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(read_bytes(sd + "/boot.bin"), boot);

    // Into a named directory as well.
    capture_stdout([&] { rc = image_split((out_base + ".merge").c_str(), (dir / "there").c_str()); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(read_bytes(dir / "there/kernel.bin"), kernel);
}

// An output name that already contains ".merge", even in the middle, is used as it stands;
// otherwise the suffix is added, as the round trip test shows with "out".
TEST_F(Merge, NameAlreadyCarryingMergeIsKept) {
    FlashPtr f(load());
    std::string name = dir / "x.merge.bin";
    capture_stdout(
        [&] { EXPECT_EQ(image_merge((dir / "in/flash.conf").c_str(), f.get(), name.c_str()), 0); });
    EXPECT_TRUE(exists(name));
    EXPECT_FALSE(exists(name + ".merge"));
    // The table file of a second merge is table.bin.
    EXPECT_FALSE(exists(dir / "in/table.bin"));
    capture_stdout([&] { image_merge((dir / "in/flash.conf").c_str(), f.get(), name.c_str()); });
    EXPECT_TRUE(exists(dir / "in/table.bin"));
}

// The directory "no" doesn't exist, so opening the output fails with ENOENT. This failure comes
// back as -1 and isn't thrown as a FatalExit.
TEST_F(Merge, UnwritableOutputIsReported) {
    FlashPtr f(load());
    std::string out;
    int rc = 0;
    out = capture_stdout(
        [&] { rc = image_merge((dir / "in/flash.conf").c_str(), f.get(), (dir / "no/x").c_str()); });
    EXPECT_EQ(rc, -1);
    // rfind without a position gives the last occurrence, so 0 means that the message opens the
    // output and also that it appears just once.
    EXPECT_EQ(out.rfind("error: image_merge("), 0u);
    EXPECT_NE(out.find(") errno(No such file or directory)\n"), std::string::npos);
}

// A content name must leave room for the NUL in the 256-byte name field: 254 characters are
// merged and come back from the container, 255 and more end the merge before anything is kept.
TEST_F(Merge, ContentNameLengthLimit) {
    for (size_t len : {254u, 255u, 256u}) {
        SCOPED_TRACE(len);
        FlashPtr f(load());
        ASSERT_TRUE(f.get());
        partition_data* k = flash_get_partition(f.get(), "KERNEL");
        ASSERT_TRUE(k && k->file_name);
        // The flash owns file_name as a malloc'd string, so the replacement has to come from the
        // same allocator. Only the name changes: the content was loaded before, and no file called
        // "kkk..." has to exist.
        std::free(k->file_name);
        k->file_name = strdup(std::string(len, 'k').c_str());
        // The name contains ".merge", so the container is written to exactly this path. The check
        // that nothing exists after a refusal depends on that.
        std::string out_path = dir / ("len" + std::to_string(len) + ".merge");
        int status = 0, rc = -2;
        std::string out = capture_stdout([&] {
            try {
                // A name that is too long throws, which leaves rc at -2 and sets status instead.
                // The length 254 returns normally and leaves status at 0.
                rc = image_merge((dir / "in/flash.conf").c_str(), f.get(), out_path.c_str());
            } catch (const FatalExit& e) {
                status = e.status;
            }
        });
        if (len < 255) {
            EXPECT_EQ(rc, 0) << out;
            std::vector<uint8_t> m = read_bytes(out_path);
            bool found = false;
            // Entries are walked up to the announced count but never beyond the bytes read, so a
            // bad count fails the test instead of reading out of bounds.
            for (size_t e = 12; e + 264 <= m.size() && e < 12 + 264 * size_t(get_le32(m.data() + 8));
                 e += 264)
                found |= std::string(reinterpret_cast<const char*>(m.data() + e)) == std::string(len, 'k');
            EXPECT_TRUE(found) << "the name is not stored whole";
        } else {
            EXPECT_EQ(status, 1) << out;
            EXPECT_NE(out.find("name strlen(" + std::to_string(len) + ") is >= 256\n"), std::string::npos)
                << out;
            EXPECT_FALSE(exists(out_path));
        }
    }
}

// A container with hand-made entries.
std::vector<uint8_t> container(const std::vector<std::tuple<std::string, uint32_t, uint32_t>>& entries,
                               size_t data_len, int32_t num = -1) {
    // Builds containers that image_merge would not write. A negative num stores the true number of
    // entries; any other value is stored as given, so a test can announce more entries than there
    // are.
    size_t head = 12 + 264 * entries.size();
    std::vector<uint8_t> m(head + data_len, 0);
    std::memcpy(m.data(), "mergebin", 8);
    put_le32(m.data() + 8, uint32_t(num < 0 ? int32_t(entries.size()) : num));
    for (size_t i = 0; i < entries.size(); ++i) {
        uint8_t* e = m.data() + 12 + 264 * i;
        const auto& [name, start, len] = entries[i];
        // No NUL is added: shorter names end at the zeros the vector was filled with, and a name
        // of 256 bytes or more fills the field and has no terminator.
        std::memcpy(e, name.data(), std::min<size_t>(name.size(), 256));
        put_le32(e + 256, start);
        put_le32(e + 260, len);
    }
    // Each data byte is the low byte of its own offset, so an extracted file shows where it was
    // taken from. Offset 2134, for example, holds 2134 - 8 * 256 = 86.
    for (size_t i = head; i < m.size(); ++i) m[i] = uint8_t(i);
    return m;
}

TEST_F(Merge, SplitRefusesUnsafeAndOutOfBoundsEntries) {
    // The data starts at 12 + 2112 = 2124 and the file ends at 2224. "past" would run from 2129 to
    // 2229, five bytes too far, while "good2" runs from 2134 to exactly 2224 and is accepted. The
    // other refused entries have a valid range, so only their names can be the cause.
    const uint32_t h = 12 + 264 * 8;
    std::vector<uint8_t> m = container({{"good1", h, 10},
                                        {"../evil", h, 10},
                                        {"..", h, 10},
                                        {".", h, 10},
                                        {"", h, 10},
                                        {"a\\b", h, 10},
                                        {"past", h + 5, 100},
                                        {"good2", h + 10, 90}},
                                       100);
    write_bytes(dir / "c.merge", m);
    int rc = 0;
    std::string out =
        capture_stdout([&] { rc = image_split((dir / "c.merge").c_str(), (dir / "s").c_str()); });
    // One refused entry makes the whole call return -1, yet the good entries before and after it
    // are still extracted.
    EXPECT_EQ(rc, -1);
    std::vector<std::string> names;
    list_directory(dir / "s", names);
    EXPECT_EQ(names, (std::vector<std::string>{"good1", "good2"}));
    EXPECT_EQ(read_bytes(dir / "s/good2"), std::vector<uint8_t>(m.begin() + h + 10, m.end()));
    std::vector<std::string> top;
    // Had "../evil" been followed, the file would stand here, next to the output directory.
    list_directory(dir.path(), top);
    EXPECT_EQ(top, (std::vector<std::string>{"c.merge", "in", "s"}));
    for (const char* bad :
         {"name(../evil)", "name(..)", "name(.)", "name()", "name(a\\b)", "entry past (start_addr"})
        EXPECT_NE(out.find(bad), std::string::npos) << bad << "\n" << out;

    // A name filling all 256 bytes has no terminator.
    std::vector<uint8_t> m2 = container({{std::string(256, 'n'), 12 + 264, 0}}, 0);
    write_bytes(dir / "d.merge", m2);
    capture_stdout([&] { rc = image_split((dir / "d.merge").c_str(), (dir / "s2").c_str()); });
    EXPECT_EQ(rc, -1);
}

TEST_F(Merge, SplitOfTruncatedOrForeignFiles) {
    // More entries announced than the file holds: the missing ones are refused, no hang.
    std::vector<uint8_t> m = container({{"one", 12 + 264, 0}}, 0, 0x7FFFFFFF);
    write_bytes(dir / "t.merge", m);
    int rc = 0;
    std::string out =
        capture_stdout([&] { rc = image_split((dir / "t.merge").c_str(), (dir / "s").c_str()); });
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(exists(dir / "s/one"));
    // Entries are numbered from 0 in the message, so entry 1 is the first one that the file
    // doesn't hold. Entry 0 is empty and is still written.
    EXPECT_NE(out.find("entry 1 lies past the end"), std::string::npos);

    // Long enough for a full header and wrong only in the last letter of the magic, so all eight
    // bytes must be compared. The five-byte file below is shorter than the magic itself.
    write_text(dir / "not.merge", "mergebix and more");
    out = capture_stdout([&] { rc = image_split((dir / "not.merge").c_str(), nullptr); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(out.rfind("error: image_split("), 0u);
    EXPECT_NE(out.find(") file(" + (dir / "not.merge") + ") is not merge file.\n"), std::string::npos);

    write_text(dir / "short.merge", "merge");
    capture_stdout([&] { EXPECT_EQ(image_split((dir / "short.merge").c_str(), nullptr), -1); });

    // A file that can't be opened ends in a FatalExit with status 1, unlike a file with the wrong
    // content, which returns -1.
    int status = -1;
    out = capture_stdout([&] {
        try {
            image_split((dir / "missing.merge").c_str(), nullptr);
        } catch (const FatalExit& e) {
            status = e.status;
        }
    });
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("error: image_split("), std::string::npos);
    EXPECT_NE(out.find(") file(" + (dir / "missing.merge") + ") x_fmmap failed\n"), std::string::npos);
}

class Release : public FlashTest {
   protected:
    // A version 2 image whose first partition has `first_size` bytes minus `reserved`.
    std::vector<uint8_t> make_image(uint32_t first_size, uint32_t reserved = 0) {
        write_bytes(dir / "boot.bin", pseudo_random(100));
        // TABLE is placed right where BOOT ends, and the last BOOT column is the reserved size,
        // which reduces what the release block may use.
        flash* f = load_conf_text("table_version 2\nflash_size 0x80000\nBOOT boot.bin true RAW ro 0 0 0 " +
                                  std::to_string(first_size) + " " + std::to_string(reserved) +
                                  "\nTABLE NULL false RAW ro 0 0 " + std::to_string(first_size) + " auto\n");
        FlashPtr fp(f);
        capture_stdout([&] { flash_save(f, (dir / "img.bin").c_str(), 1); });
        return read_bytes(dir / "img.bin");
    }
    // release / unrelease as the shell runs them.
    std::string stamp(int flag, const char* str, int* rc = nullptr) {
        return capture_stdout([&] {
            FlashPtr f(flash_simple_load_bin((dir / "img.bin").c_str()));
            // A failed assertion leaves only this lambda: the caller goes on and finds its rc
            // unchanged.
            ASSERT_TRUE(f.get());
            int r = flash_add_release(f.get(), flag, str);
            if (rc) *rc = r;
            // The image is loaded from and saved to the same path, and only on success, so a
            // refused stamp leaves the file as it was.
            if (r == 0) flash_simple_save(f.get(), (dir / "img.bin").c_str());
        });
    }
};

TEST_F(Release, StampAndClearChangeOnlyTheirBlock) {
    std::vector<uint8_t> orig = make_image(0x40000);
    EXPECT_EQ(stamp(1, "release 1.0"), "");
    std::vector<uint8_t> img = read_bytes(dir / "img.bin");
    ASSERT_EQ(img.size(), orig.size());
    // The block starts 0x200 bytes before the end of the usable space, 0x40000 - 0x200, but fills
    // only the first 256 of them: a 4-byte magic, a 248-byte string field and a 4-byte CRC.
    const size_t at = 0x3FE00;
    for (size_t i = 0; i < img.size(); ++i)
        if (i < at || i >= at + 256) {
            ASSERT_EQ(img[i], orig[i]) << i;
        }
    EXPECT_EQ(get_le32(img.data() + at), 0x12345678u);
    EXPECT_STREQ(reinterpret_cast<const char*>(img.data() + at + 4), "release 1.0");
    // "release 1.0" has 11 characters; the rest of the string field up to the CRC must be zero.
    // The CRC covers the whole 248-byte field, padding included, but not the magic.
    for (size_t i = at + 4 + 11; i < at + 252; ++i) ASSERT_EQ(img[i], 0);
    EXPECT_EQ(get_le32(img.data() + at + 252), crc32_of(img.data() + at + 4, 248));

    // Clearing writes zeros over the block; it doesn't bring back the bytes that stood there
    // before the stamp.
    EXPECT_EQ(stamp(0, nullptr), "");
    img = read_bytes(dir / "img.bin");
    for (size_t i = 0; i < img.size(); ++i)
        if (i < at || i >= at + 256) {
            ASSERT_EQ(img[i], orig[i]) << i;
        } else {
            ASSERT_EQ(img[i], 0) << i;
        }
}

// 300 characters and the NUL make 301 bytes for a field of 248, so 247 characters and the NUL are
// kept. The cut is only a warning, and the image is still stamped.
TEST_F(Release, LongStringIsCutWithAWarning) {
    make_image(0x40000);
    std::string s(300, 'r');
    EXPECT_EQ(stamp(1, s.c_str()), "warning: string_len(include null byte)=301 > relase_info_str_size=248\n");
    std::vector<uint8_t> img = read_bytes(dir / "img.bin");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(img.data() + 0x3FE00 + 4)), std::string(247, 'r'));
}

TEST_F(Release, TooSmallFirstPartitionIsRefused) {
    // 0x400 - 0x201 leaves 0x1ff usable bytes, one short of the 0x200 needed.
    std::vector<uint8_t> orig = make_image(0x400, 0x201);
    int rc = 0;
    std::string out = stamp(1, "x", &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(out, "error: partition BOOT usable size 0x1ff < 0x200, no room for the release string\n");
    EXPECT_EQ(read_bytes(dir / "img.bin"), orig);
    // Exactly 512 bytes is enough: the block lands at the partition's start, once the content
    // that stood there (which stamping would destroy) is erased.
    std::vector<uint8_t> full = make_image(0x400, 0x200);
    EXPECT_EQ(stamp(1, "x", &rc),
              "error: partition BOOT holds data at 0x0 where the release block goes, nothing changed\n");
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(read_bytes(dir / "img.bin"), full);
    // Bytes of 0xFF count as erased. Overwriting the 100 content bytes at the partition's start is
    // enough for the same stamp to be accepted, with its magic at offset 0.
    std::fill(full.begin(), full.begin() + 100, 0xFF);
    write_bytes(dir / "img.bin", full);
    EXPECT_EQ(stamp(1, "x", &rc), "");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(get_le32(read_bytes(dir / "img.bin").data()), 0x12345678u);
}

}  // namespace
