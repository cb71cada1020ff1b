// Image files: flat save/load round trips, the compressed layout, the table file, damaged
// images, content replacement, and the safe-replacement rule for saved files.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/util.h"
#include "flash/flash_internal.h"
#include "flash/table.h"
#include "flash_test_util.h"

using namespace romforge;
using namespace romforge::test;

namespace {

class Image : public FlashTest {
   protected:
    // BOOT content, the table (named table file), a KERNEL content, and an empty DATA.
    flash* sample(const std::string& extra_keys = "") {
        boot = pseudo_random(0x1234, 1);
        kernel = pseudo_random(0x5000, 2);
        write_bytes(dir / "boot.bin", boot);
        write_bytes(dir / "kernel.bin", kernel);
        return load_conf_text(extra_keys +
                              "flash_size 0x80000\nblock_size 0x10000\ncrc32 true\n"
                              "BOOT boot.bin true RAW ro 1 2 0 auto\n"
                              "TABLE tbl.bin false RAW ro 0 0 auto auto\n"
                              "KERNEL kernel.bin true RAW ro 0 3 auto auto\n"
                              "DATA NULL false RAW rw 0 0 0x40000 auto\n");
    }
    // Saves into the temp dir, the table file too.
    std::string save(flash* f, const std::string& name, int unchanged = 1) {
        flash_set_basedir(f, dir.path());
        int rc = -2;
        std::string out = capture_stdout([&] { rc = flash_save(f, (dir / name).c_str(), unchanged); });
        EXPECT_EQ(rc, 0) << out;
        return out;
    }
    std::vector<uint8_t> boot, kernel;
};

// Reads the version 1 table field by field at literal offsets instead of through the library's
// parser, so an error shared by writer and reader cannot hide.
TEST_F(Image, FlatImageLayoutAndTableFile) {
    FlashPtr f(sample());
    ASSERT_TRUE(f.get());
    EXPECT_EQ(save(f.get(), "flash.bin"), "");
    std::vector<uint8_t> img = read_bytes(dir / "flash.bin");
    ASSERT_EQ(img.size(), 0x80000u);
    EXPECT_EQ(std::vector<uint8_t>(img.begin(), img.begin() + boot.size()), boot);
    // The part of a partition above its content is filled with 0xFF, here from 0x1234 to 0x10000.
    for (size_t i = boot.size(); i < 0x10000; ++i) ASSERT_EQ(img[i], 0xFF) << i;
    // TABLE at 0x10000: the version 1 table, then erased bytes.
    const uint8_t* t = img.data() + 0x10000;
    EXPECT_EQ(get_be32(t), 0xaabcdefau);
    EXPECT_EQ(t[4], 4);
    // Entry 2 is KERNEL (configuration order) at 0x20000 with its CRC in slot 2.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(t + 5 + 2 * 24)), "KERNEL");
    EXPECT_EQ(get_be32(t + 5 + 2 * 24 + 16), 0x20000u);
    // Per-partition values sit in parallel arrays after the entries: 12 entries of 24 bytes from
    // offset 5 end at 293, where the 2-byte versions begin, and the 4-byte CRCs begin at 413. Slot
    // 2 (KERNEL) is therefore at +4 in the first array and at +8 in the second.
    EXPECT_EQ(get_be32(t + 413 + 0), crc32_of(boot.data(), boot.size()));
    EXPECT_EQ(get_be32(t + 413 + 8), crc32_of(kernel.data(), kernel.size()));
    EXPECT_EQ(get_be16(t + 293 + 0), 2);
    EXPECT_EQ(get_be16(t + 293 + 4), 3);
    EXPECT_EQ(t[506], 1);
    EXPECT_EQ(t[507], 102);
    // The last four bytes hold the CRC of the 508 before them, which makes the table 512 bytes
    // long.
    EXPECT_EQ(get_be32(t + 508), crc32_of(t, 508));
    for (size_t i = 0x10200; i < 0x20000; ++i) ASSERT_EQ(img[i], 0xFF) << i;
    EXPECT_EQ(std::vector<uint8_t>(img.begin() + 0x20000, img.begin() + 0x20000 + kernel.size()), kernel);
    // The table file carries the same 512 bytes under the configured name; the next save uses
    // table.bin.
    EXPECT_EQ(read_bytes(dir / "tbl.bin"), std::vector<uint8_t>(t, t + 512));
    EXPECT_FALSE(exists(dir / "table.bin"));
    // The first save used up the configured table name. The second must still give the same image,
    // so saving leaves nothing behind that changes the bytes.
    save(f.get(), "flash2.bin");
    EXPECT_EQ(read_bytes(dir / "table.bin"), std::vector<uint8_t>(t, t + 512));
    EXPECT_EQ(read_bytes(dir / "flash2.bin"), img);
}

TEST_F(Image, LoadThenSaveReproducesTheImage) {
    FlashPtr f(sample());
    ASSERT_TRUE(f.get());
    save(f.get(), "flash.bin");
    std::vector<uint8_t> img = read_bytes(dir / "flash.bin");

    FlashPtr g(flash_load_bin((dir / "flash.bin").c_str()));
    ASSERT_TRUE(g.get());
    EXPECT_EQ(g->count, 4);
    EXPECT_EQ(g->table_version, 1);
    EXPECT_EQ(g->flash_size, 0x80000u);
    EXPECT_EQ(g->table_enable, 1);
    EXPECT_EQ(g->table_addr, 0x10000u);
    // The loaded value is the stored CRC from the end of the table, in big-endian order like its
    // other numbers.
    EXPECT_EQ(g->flash_table.crc_verify, get_be32(img.data() + 0x10000 + 508));
    // Compares the configured flash with the loaded one entry by entry, which also proves that the
    // order of the partitions survives. DATA, although empty, counts as passed.
    for (int i = 0; i < 4; ++i) {
        const partition_info& a = *f->list[i].info;
        const partition_info& b = *g->list[i].info;
        EXPECT_STREQ(a.name, b.name);
        EXPECT_EQ(a.start_addr, b.start_addr);
        EXPECT_EQ(a.total_size, b.total_size);
        EXPECT_EQ(a.used_size, b.used_size);
        EXPECT_EQ(a.crc32, b.crc32);
        EXPECT_EQ(a.id, b.id);
        // The table's descriptor carries no CRC of the table bytes, so it never passes.
        EXPECT_EQ(g->list[i].crc32_passed, i == 1 ? 0 : 1) << b.name;
    }
    save(g.get(), "again.bin");
    // Identical bytes after a load and a save mean that nothing in the image, padding included, is
    // lost or recomputed differently.
    EXPECT_EQ(read_bytes(dir / "again.bin"), img);
}

TEST_F(Image, VersionTwoImageRoundTrips) {
    write_bytes(dir / "a.bin", pseudo_random(300));
    FlashPtr f(
        load_conf_text("table_version 2\nflash_size 0x30000\n"
                       "A a.bin true RAW ro 0 0 0 auto 0x100\n"
                       "TABLE NULL false RAW ro 0 0 auto auto\n"
                       "B NULL false RAW rw 0 0 auto 0x1000 0x800\n"));
    ASSERT_TRUE(f.get());
    save(f.get(), "v2.bin");
    FlashPtr g(flash_load_bin((dir / "v2.bin").c_str()));
    ASSERT_TRUE(g.get());
    EXPECT_EQ(g->table_version, 2);
    EXPECT_EQ(table_sect(g.get()).part_num, 24);  // the settings follow the loaded image
    EXPECT_EQ(flash_get_partition(g.get(), "B")->info->reserved_size, 0x800u);
    EXPECT_EQ(flash_get_partition(g.get(), "B")->info->partition_size, 0x10000u - 0x800u);
    EXPECT_EQ(read_bytes(dir / "table.bin").size(), 1024u);
}

TEST_F(Image, DamagedContentLoadsWithoutCrcVerdict) {
    FlashPtr f(sample());
    save(f.get(), "flash.bin");
    std::vector<uint8_t> img = read_bytes(dir / "flash.bin");
    // 0x20010 lies 16 bytes into KERNEL, within its used 0x5000 bytes. The table itself stays
    // intact, so the image loads and this one partition loses its verdict.
    flip_byte(img, 0x20010);
    write_bytes(dir / "bad.bin", img);
    FlashPtr g(flash_load_bin((dir / "bad.bin").c_str()));
    ASSERT_TRUE(g.get());
    EXPECT_EQ(flash_get_partition(g.get(), "KERNEL")->crc32_passed, 0);
    EXPECT_EQ(flash_get_partition(g.get(), "BOOT")->crc32_passed, 1);
    // The plain loader gives no verdicts at all.
    FlashPtr s(flash_simple_load_bin((dir / "flash.bin").c_str()));
    ASSERT_TRUE(s.get());
    EXPECT_EQ(flash_get_partition(s.get(), "BOOT")->crc32_passed, 0);
}

// A partition larger than the pieces an image is read in: its CRC is made of the pieces' CRCs,
// and only bytes below the used size count, whichever piece they fall in.
TEST_F(Image, LargePartitionsReadInPiecesKeepTheirCrcAndBytes) {
    const size_t used = (13u << 20) + 1;  // ends inside the second 8 MiB piece
    write_bytes(dir / "big.bin", pseudo_random(used, 7));
    write_bytes(dir / "small.bin", pseudo_random(0x3000, 8));
    // BIG covers 17 MiB from offset 0 and so spans three pieces: 0 to 8, 8 to 16 and 16 to 17 MiB.
    // Its content ends in the second, leaving the third wholly unused.
    FlashPtr f(
        load_conf_text("table_version 2\nflash_size 0x1800000\ncrc32 true\n"
                       "BIG big.bin true RAW ro 0 0 0 0x1100000 0\n"
                       "TABLE NULL false RAW ro 0 0 auto 0x10000 0\n"
                       "SMALL small.bin true RAW ro 0 0 auto auto 0\n"));
    ASSERT_TRUE(f.get());
    save(f.get(), "big-flash.bin");
    const std::vector<uint8_t> img = read_bytes(dir / "big-flash.bin");
    ASSERT_EQ(img.size(), 0x1800000u);

    FlashPtr g(flash_load_bin((dir / "big-flash.bin").c_str()));
    ASSERT_TRUE(g.get());
    EXPECT_EQ(flash_get_partition(g.get(), "BIG")->crc32_passed, 1);
    EXPECT_EQ(flash_get_partition(g.get(), "SMALL")->crc32_passed, 1);
    save(g.get(), "big-again.bin");
    EXPECT_EQ(read_bytes(dir / "big-again.bin"), img);

    struct Case {
        size_t offset;
        // In order: a byte in the first piece, one in the second, the last used byte, the first
        // unused byte of that same piece, and a byte of the third piece. The first three must
        // break the CRC; the last two must not. BIG starts at 0, so image offsets are also
        // partition offsets.
        int passed;
    } cases[] = {{5, 0}, {(8u << 20) + 3, 0}, {used - 1, 0}, {used, 1}, {(16u << 20) + 9, 1}};
    for (const Case& c : cases) {
        std::vector<uint8_t> bad = img;
        flip_byte(bad, c.offset);
        write_bytes(dir / "big-bad.bin", bad);
        FlashPtr h(flash_load_bin((dir / "big-bad.bin").c_str()));
        ASSERT_TRUE(h.get()) << c.offset;
        EXPECT_EQ(flash_get_partition(h.get(), "BIG")->crc32_passed, c.passed) << c.offset;
        // Damage above the used size does not affect the verdict but must still be loaded, so the
        // whole 17 MiB is compared with the damaged file.
        EXPECT_EQ(std::memcmp(flash_get_partition(h.get(), "BIG")->buf, bad.data(), 0x1100000), 0)
            << c.offset;
    }
}

TEST_F(Image, DamagedImagesAreRefused) {
    FlashPtr f(sample());
    save(f.get(), "flash.bin");
    const std::vector<uint8_t> good = read_bytes(dir / "flash.bin");
    const size_t T = 0x10000;
    auto entry = [&](int i) { return T + 5 + 24 * size_t(i); };
    auto fix_crc = [&](std::vector<uint8_t>& v) {
        put_be32(v.data() + T + 508, crc32_of(v.data() + T, 508));
    };
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> damage;
        const char* message;  // expected stdout, "" for none
    } cases[] = {
        {"shorter than 1024 bytes", [](std::vector<uint8_t>& v) { v.resize(1023); }, ""},
        {"no table magic", [&](std::vector<uint8_t>& v) { v[T] = 0; }, ""},
        {"table CRC mismatch", [&](std::vector<uint8_t>& v) { v[T + 100] ^= 1; }, ""},
        {"count above limit",
         [&](std::vector<uint8_t>& v) {
             v[T + 4] = 13;
             fix_crc(v);
         },
         "error: the partition table claims 13 partitions; this table layout holds at most 12\n"
         "flash_table_read,"},
        {"partition past the end",
         [&](std::vector<uint8_t>& v) {
             put_be32(v.data() + entry(3) + 8, 0x40001);
             fix_crc(v);
         },
         "error: partition DATA (START = 0x40000, TOTAL size = 0x40001) reaches past the end of the image "
         "(0x80000)\n"},
        {"start past the end",
         [&](std::vector<uint8_t>& v) {
             put_be32(v.data() + entry(3) + 16, 0xFFFFFFF0);
             fix_crc(v);
         },
         "error: partition DATA (START = 0xfffffff0, TOTAL size = 0x40000) reaches past the end of the image "
         "(0x80000)\n"},
        {"used above total",
         [&](std::vector<uint8_t>& v) {
             put_be32(v.data() + entry(0) + 12, 0x10001);
             fix_crc(v);
         },
         "error: partition BOOT (USED size = 0x10001, RESERVED size = 0x0) > (TOTAL size = 0x10000)\n"},
        {"truncated image", [](std::vector<uint8_t>& v) { v.resize(0x60000); },
         "error: partition DATA (START = 0x40000, TOTAL size = 0x40000) reaches past the end of the image "
         "(0x60000)\n"},
        {"table at the very end",
         [&](std::vector<uint8_t>& v) {
             v.resize(0x1000);
             put_be32(v.data() + 0xE00, 0xdd1c2bfa);
         },
         "error: partition table at 0xe00 reaches past the end of the image (0x1000)\n"},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> img = good;
        c.damage(img);
        flash* g = reinterpret_cast<flash*>(1);
        std::string out = capture_stdout([&] { g = flash_load_bin_memory(img.data(), img.size(), false); });
        EXPECT_EQ(g, nullptr) << c.what;
        flash_free(g);
        if (std::string(c.message).empty())
            EXPECT_EQ(out, "") << c.what;
        else
            EXPECT_EQ(out.rfind(c.message, 0), 0u) << c.what << ": " << out;
    }
}

// The table starts at 0x10100, a multiple of 256 but not of 512, so the search steps over it.
// Saving such a layout still succeeds; the loader then returns null. By contrast, the magic
// planted at 0xE00 in the previous test, a multiple of 512, is found.
TEST_F(Image, TableOffTheSectorGridIsNotFound) {
    FlashPtr f(
        load_conf_text("flash_size 0x20000\nA NULL false RAW ro 0 0 0 0x10100\n"
                       "TABLE NULL false RAW ro 0 0 0x10100 auto\n"));
    ASSERT_TRUE(f.get());
    save(f.get(), "flash.bin");
    EXPECT_EQ(flash_load_bin((dir / "flash.bin").c_str()), nullptr);
}

// Walks the compressed file from start to end: an 8-byte mark, the plain 512-byte table, then one
// record per partition made of a zero-padded 8-byte name, a 4-byte length and a zlib stream. The
// record length is little-endian, while the table's numbers are big-endian.
TEST_F(Image, ZlibmodeLayout) {
    FlashPtr f(sample("zlibmode true\n"));
    ASSERT_TRUE(f.get());
    EXPECT_EQ(save(f.get(), "z.bin"), "zlibmode is ture, generate bin file in new style.\n");
    std::vector<uint8_t> z = read_bytes(dir / "z.bin");
    ASSERT_GT(z.size(), 8u + 512u);
    EXPECT_EQ(std::string(z.begin(), z.begin() + 8), "zlibmode");
    EXPECT_EQ(get_be32(z.data() + 8), 0xaabcdefau);
    EXPECT_EQ(read_bytes(dir / "tbl.bin"), std::vector<uint8_t>(z.begin() + 8, z.begin() + 8 + 512));
    // BOOT and KERNEL follow (DATA has no buffer in this mode), each its usable bytes deflated.
    size_t off = 8 + 512;
    struct Part {
        const char* name;
        const std::vector<uint8_t>* content;
        // The stream holds the whole usable size, not just the content: KERNEL's 0x5000 bytes
        // expand to 0x20000 with 0xFF behind them.
        uLongf usable;
    } parts[] = {{"BOOT", &boot, 0x10000}, {"KERNEL", &kernel, 0x20000}};
    for (const auto& [name, content, usable] : parts) {
        ASSERT_LE(off + 12, z.size());
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(z.data() + off)), name);
        for (size_t i = std::strlen(name); i < 8; ++i) EXPECT_EQ(z[off + i], 0);
        uint32_t n = get_le32(z.data() + off + 8);
        // The length comes from the file, so it is checked against the end before the stream is
        // handed to zlib.
        ASSERT_LE(off + 12 + n, z.size());
        // uncompress() takes the buffer's capacity in len and replaces it with the number of bytes
        // produced, so the variable is set anew for each record.
        uLongf len = usable;
        std::vector<uint8_t> plain(len);
        ASSERT_EQ(uncompress(plain.data(), &len, z.data() + off + 12, n), Z_OK);
        ASSERT_EQ(len, usable);
        EXPECT_EQ(std::vector<uint8_t>(plain.begin(), plain.begin() + content->size()), *content);
        for (size_t i = content->size(); i < len; ++i) ASSERT_EQ(plain[i], 0xFF);
        off += 12 + n;
    }
    // Ending exactly at the file size shows that no record for TABLE or DATA and no trailing bytes
    // follow.
    EXPECT_EQ(off, z.size());
}

// With no table partition the first record comes straight after the mark: name at 8, length at 16,
// stream from 20 to the end of the file. The table file comes out empty.
TEST_F(Image, ZlibmodeWithoutTableStartsWithAHeader) {
    write_bytes(dir / "a.bin", {1, 2, 3});
    FlashPtr f(load_conf_text("zlibmode true\nflash_size 0x1000\nA a.bin false RAW ro 0 0 0 auto\n"));
    ASSERT_TRUE(f.get());
    save(f.get(), "z.bin");
    std::vector<uint8_t> z = read_bytes(dir / "z.bin");
    ASSERT_GE(z.size(), 20u);
    EXPECT_EQ(std::string(z.begin(), z.begin() + 8), "zlibmode");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(z.data() + 8)), "A");
    EXPECT_EQ(get_le32(z.data() + 16), z.size() - 20);
    EXPECT_EQ(read_bytes(dir / "table.bin").size(), 0u);
}

TEST_F(Image, FailedSaveLeavesNoTraceAndReportsTheError) {
    FlashPtr f(sample());
    std::string out;
    int rc = 0;
    out = capture_stdout([&] { rc = flash_save(f.get(), (dir / "no/such/dir/x.bin").c_str(), 1); });
    EXPECT_EQ(rc, -1);
    // The missing parent directory is reported with the system's own error text. The second
    // failure is checked by its prefix alone, since its reason may differ between systems.
    EXPECT_EQ(out, "error: No such file or directory\n");
    // A directory in the way cannot be replaced; it stays, and no temporary is left behind.
    make_dirs(dir / "busy");
    // Uses the plain save, so the replacement rule is covered for both ways of saving.
    out = capture_stdout([&] { rc = flash_simple_save(f.get(), (dir / "busy").c_str()); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(out.rfind("error: ", 0), 0u);
    std::vector<std::string> names;
    list_directory(dir.path(), names);
    for (const std::string& n : names) EXPECT_EQ(n.find(".tmp"), std::string::npos) << n;
}

TEST_F(Image, SaveReplacesTheOldFileOnlyWhenComplete) {
    write_text(dir / "flash.bin", "old image");
    FlashPtr f(sample());
    // The target already holds a 9-byte text file; after the save its size must be that of the
    // full image, with no error for the existing file.
    save(f.get(), "flash.bin");
    EXPECT_EQ(read_bytes(dir / "flash.bin").size(), 0x80000u);
}

TEST_F(Image, SimpleSaveWritesBuffersOnly) {
    FlashPtr f(sample());
    capture_stdout([&] { EXPECT_EQ(flash_simple_save(f.get(), (dir / "s.bin").c_str()), 0); });
    std::vector<uint8_t> img = read_bytes(dir / "s.bin");
    ASSERT_EQ(img.size(), 0x80000u);
    // No table was written: the table partition is still erased bytes, and no table file.
    for (size_t i = 0x10000; i < 0x10200; ++i) ASSERT_EQ(img[i], 0xFF);
    EXPECT_FALSE(exists(dir / "tbl.bin"));
    EXPECT_FALSE(exists(dir / "table.bin"));
}

TEST_F(Image, PartitionUpdate) {
    write_bytes(dir / "a.bin", pseudo_random(10));
    FlashPtr f(
        load_conf_text("table_version 2\nflash_size 0x2000\n"
                       "A a.bin true RAW ro 0 0 0 0x1000 0x100\nB NULL false RAW ro 0 0 0x1000 0\n"));
    ASSERT_TRUE(f.get());
    // The pointer is kept across all the updates below, which therefore have to change the
    // partition in place.
    partition_data* p = flash_get_partition(f.get(), "A");
    std::memset(p->buf + 0xF00, 0x5A, 0x100);  // the reserved tail is not touched by updates
    // Exactly the usable size, the largest content that must be accepted.
    std::vector<uint8_t> c = pseudo_random(0xF00, 3);
    EXPECT_EQ(flash_update(f.get(), "a", c.data(), uint32_t(c.size())), 0);
    EXPECT_EQ(p->info->used_size, 0xF00u);
    EXPECT_EQ(p->info->crc32, crc32_of(c.data(), c.size()));
    EXPECT_EQ(std::memcmp(p->buf, c.data(), c.size()), 0);
    EXPECT_EQ(p->buf[0xF00], 0x5A);

    // One byte over the limit: 3841 against 3840. The refusal must come before anything is
    // changed, as the used size afterwards shows.
    std::vector<uint8_t> big(0xF01, 1);
    std::string out = capture_stdout([&] { EXPECT_EQ(flash_update(f.get(), "A", big.data(), 0xF01), -1); });
    EXPECT_NE(out.find("error: partition_update("), std::string::npos);
    EXPECT_NE(out.find(") partition_size(3840) < new size(3841)\n"), std::string::npos);
    EXPECT_EQ(p->info->used_size, 0xF00u);  // unchanged

    // Clearing: no content, CRC 0, usable part erased, reserved tail kept.
    EXPECT_EQ(flash_update(f.get(), "A", nullptr, 0), 0);
    EXPECT_EQ(p->info->used_size, 0u);
    EXPECT_EQ(p->info->crc32, 0u);
    for (int i = 0; i < 0xF00; ++i) ASSERT_EQ(p->buf[i], 0xFF);
    EXPECT_EQ(p->buf[0xF00], 0x5A);

    EXPECT_EQ(flash_update(f.get(), "nope", nullptr, 0), -1);
    // A null partition is answered with -1, which is what a failed name lookup would pass on.
    EXPECT_EQ(partition_update(nullptr, nullptr, 0), -1);

    // From a host file; an empty file is refused.
    EXPECT_EQ(flash_update_f(f.get(), "B", (dir / "a.bin").c_str()), 0);
    EXPECT_EQ(flash_get_partition(f.get(), "B")->info->used_size, 10u);
    write_text(dir / "empty", "");
    // A clear has to be asked for through the null form; an empty host file does not count as one.
    capture_stdout([&] { EXPECT_EQ(flash_update_f(f.get(), "B", (dir / "empty").c_str()), -1); });
}

TEST_F(Image, UpdateFromItsOwnBufferKeepsTheBytes) {
    write_bytes(dir / "a.bin", pseudo_random(64, 9));
    FlashPtr f(load_conf_text("flash_size 0x1000\nA a.bin true RAW ro 0 0 0 0\n"));
    partition_data* p = flash_get_partition(f.get(), "A");
    // Copied out before the update, because the source range 16 to 48 overlaps the destination 0
    // to 32. Erasing the partition first, or copying forward without regard to the overlap, could
    // destroy bytes still to be read.
    std::vector<uint8_t> want(p->buf + 16, p->buf + 48);
    ASSERT_EQ(flash_update(f.get(), "A", p->buf + 16, 32), 0);
    EXPECT_EQ(std::vector<uint8_t>(p->buf, p->buf + 32), want);
}

TEST_F(Image, EmptyPartitionRefusesContent) {
    // A descriptor of size 0, as an image may carry.
    flash* g = flash_alloc();
    g->count = 1;
    g->list[0].info = &g->flash_table.tables[0];
    std::strcpy(g->flash_table.tables[0].name, "E");
    FlashPtr gp(g);
    uint8_t b = 1;
    // Even one byte exceeds a size of 0, so the update is refused, while clearing the same
    // partition has nothing to erase and succeeds.
    capture_stdout([&] { EXPECT_EQ(flash_update(g, "E", &b, 1), -1); });
    EXPECT_EQ(flash_update(g, "E", nullptr, 0), 0);
}

}  // namespace
