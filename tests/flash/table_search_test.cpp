// Opening finds the first table magic on the 512-byte grid, wherever it lies (the file past its
// first MiB is searched by several readers at once), and a bare filesystem image, which has no
// table, gets the CRC of all its bytes.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "common/bytes.h"
#include "flash/flash_internal.h"
#include "flash_test_util.h"

using namespace romforge;
using namespace romforge::test;

namespace {

class TableSearch : public FlashTest {};

TEST_F(TableSearch, TheFirstMagicOnTheGridIsTheTable) {
    write_bytes(dir / "a.bin", pseudo_random(0x200000, 1));
    FlashPtr f(
        load_conf_text("table_version 2\nflash_size 0x1000000\ncrc32 true\n"
                       "A a.bin true RAW ro 0 0 0 0x280000 0\n"
                       "TABLE NULL false RAW ro 0 0 0x280000 0x10000 0\n"
                       "B NULL false RAW rw 0 0 auto 0xD70000 0\n"));
    ASSERT_TRUE(f.get());
    flash_set_basedir(f.get(), dir.path());
    std::string said = capture_stdout([&] { EXPECT_EQ(flash_save(f.get(), (dir / "f.bin").c_str(), 1), 0); });
    std::vector<uint8_t> img = read_bytes(dir / "f.bin");
    ASSERT_EQ(img.size(), 0x1000000u) << said;
    struct Case {
        const char* what;
        size_t plant;  // where a stray table magic is put (0: nowhere)
        bool loads;
    } cases[] = {
        {"table only", 0, true},
        {"a magic after the table, many pieces on", 0xC00200, true},
        {"a magic off the grid before it", 0x180100, true},
        {"a magic on the grid before it, in another piece", 0x180200, false},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> v = img;
        if (c.plant) put_be32(v.data() + c.plant, 0xdd1c2bfa);
        write_bytes(dir / "g.bin", v);
        for (bool from_file : {true, false}) {
            flash* g = nullptr;
            capture_stdout([&] {
                g = from_file ? flash_load_bin((dir / "g.bin").c_str())
                              : flash_load_bin_memory(v.data(), v.size(), false);
            });
            FlashPtr held(g);
            EXPECT_EQ(g != nullptr, c.loads) << c.what << (from_file ? " (file)" : " (memory)");
            if (g) {  // A's CRC tells its bytes were read right (a magic planted in A changes them)
                EXPECT_EQ(flash_get_partition(g, "A")->crc32_passed,
                          c.plant == 0 || c.plant > 0x280000 ? 1 : 0)
                    << c.what;
            }
        }
    }
}

TEST_F(TableSearch, ABareImageGetsTheCrcOfAllItsBytes) {
    make_dirs(dir / "tree");
    write_bytes(dir / "tree/noise", pseudo_random(size_t(5) << 20, 3));
    RunResult r = run_romforge({"mksqfs", "tree", "bare.sqfs"}, "", dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<uint8_t> img = read_bytes(dir / "bare.sqfs");
    ASSERT_GT(img.size(), size_t(5) << 20);
    const uint32_t whole = uint32_t(crc32(0, img.data(), uInt(img.size())));
    for (bool from_file : {true, false}) {
        flash* g = nullptr;
        capture_stdout([&] {
            g = from_file ? flash_load_bin((dir / "bare.sqfs").c_str())
                          : flash_load_bin_memory(img.data(), img.size(), false);
        });
        FlashPtr held(g);
        ASSERT_TRUE(g) << from_file;
        partition_data* p = flash_get_partition(g, "SQUASHFS");
        ASSERT_TRUE(p) << from_file;
        EXPECT_EQ(p->info->crc32, whole) << from_file;
    }
}

}  // namespace
