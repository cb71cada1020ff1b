// Shared by the inspection suites: the example image built once per suite (its APP partition
// replaced by a squashfs made by the peer gensquashfs from a tree with a compressible file, so a
// flipped byte lands inside an xz block), and helpers that find places in it and fix up the
// CRCs after a deliberate corruption.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/flash_cli_util.h"
#include "support/test_util.h"

namespace romforge::test {

// The example's table (version 2) sits at 0x20000; entries are 28 bytes from offset 5, the
// partition CRCs at 817 and the table CRC in the last 4 of its 1024 bytes.
constexpr size_t kTable = 0x20000;

inline void put_be32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.at(off + size_t(i)) = uint8_t(v >> (24 - 8 * i));
}

inline void fix_table_crc(std::vector<uint8_t>& img) {
    put_be32(img, kTable + 1020, crc_of(slice(img, kTable, 1020)));
}

// Recomputes every partition CRC and then the table CRC, so only the damage itself shows.
inline void fix_crcs(std::vector<uint8_t>& img) {
    unsigned count = img.at(kTable + 4);
    for (unsigned i = 0; i < count; ++i) {
        size_t e = kTable + 5 + 28 * i;
        uint32_t used = be32_at(img, e + 12), start = be32_at(img, e + 20);
        if (size_t(start) + used > img.size()) continue;
        put_be32(img, kTable + 817 + 4 * i, crc_of(slice(img, start, used)));
    }
    fix_table_crc(img);
}

inline const TableEntry& entry_named(const std::vector<TableEntry>& t, const std::string& name) {
    for (const TableEntry& e : t)
        if (e.name == name) return e;
    throw std::runtime_error("no partition " + name);
}

class ExampleImage : public ::testing::Test {
   protected:
    static void SetUpTestSuite() {
        namespace fs = std::filesystem;
        ex = new TempDir;
        std::string src = source_dir() + "/examples";
        for (const char* f : {"flash.conf", "boot.bin", "kernel.bin"}) fs::copy_file(src + "/" + f, *ex / f);
        std::string build = fs::path(romforge_bin()).parent_path();
        RunResult r = run({"bash", source_dir() + "/scripts/example.sh", build, *ex / "gen"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        ASSERT_TRUE(have_program("gensquashfs")) << "the peer gensquashfs (squashfs-tools-ng) is missing";
        fs::copy(src + "/appfs", *ex / "appfs", fs::copy_options::recursive);
        std::string text;
        for (int i = 0; text.size() < 60000; ++i)
            text += "channel " + std::to_string(i * 7919 % 1000) + " tuned\n";
        write_text(*ex / "appfs/share/player/channels.txt", text);
        fs::remove(*ex / "gen/appfs.squashfs");
        r = run({"gensquashfs", "-c", "xz", "-D", *ex / "appfs", *ex / "gen/appfs.squashfs"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        r = run_romforge({"mkflash", "flash.conf", "flash.bin"}, "", ex->path());
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        image = new std::vector<uint8_t>(read_bytes(*ex / "flash.bin"));
        table = new std::vector<TableEntry>(decode_table(*image, kTable, true));
    }
    static void TearDownTestSuite() {
        delete ex;
        delete image;
        delete table;
        ex = nullptr;
        image = nullptr;
        table = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(image) << "the example was not built"; }

    static const TableEntry& part(const std::string& name) { return entry_named(*table, name); }
    // Writes `img` into the test's directory and runs romforge with `args` there.
    RunResult run_on(const std::vector<uint8_t>& img, const std::vector<std::string>& args,
                     const std::string& file = "img.bin") {
        write_bytes(d / file, img);
        return run_romforge(args, "", d.path());
    }

    static inline TempDir* ex = nullptr;
    static inline std::vector<uint8_t>* image = nullptr;
    static inline std::vector<TableEntry>* table = nullptr;
    TempDir d;
};

}  // namespace romforge::test
