// The filesystem contract, one table: every (operation, condition) row run against every handler
// in the registry (cramfs, squashfs 4.0, squashfs 3.x, minifs) through the C API and through the
// command, which must agree: the same success or failure, the same reason, and on failure an
// image whose bytes are unchanged by a save. The Python module runs the same table
// (python/tests/test_conformance.py).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/flash_cli_util.h"
#include "flash/flash.h"
#include "flash/fs_layer.h"
#include "romforge/romforge.h"
#include "support/test_util.h"

namespace romforge::test {
namespace {

struct Handler {
    const char* name;
    const char* word;
    int squashfs_version;
    bool cramfs;  // the one format whose owners are narrow
};

enum class Image { sound, crc_mismatch, not_loaded };

struct Row {
    const char* what;
    Image image;
    std::vector<std::string> command;  // the shell command ("P" is the filesystem partition)
    int code;                          // romforge_error_code of the failure; 0 for success
    const char* reason;                // words of the reason (empty for success)
    bool cramfs_only = false;
};

const std::string kLong(300, 'n');

// The C API call of a row: the same request as the command's.
int call(flash* f, const std::vector<std::string>& c, const std::string& dir) {
    const std::string& op = c[0];
    if (op == "rm") return flash_rm(f, c[1].c_str());
    if (op == "add") return flash_add(f, c[1].c_str(), (dir + "/" + c[2]).c_str());
    if (op == "mkdir") return romforge_mkdir(f, c[1].c_str(), 0755);
    if (op == "ln") return romforge_symlink(f, c[2].c_str(), c[3].c_str());
    if (op == "chmod") return romforge_chmod(f, c[2].c_str(), uint32_t(std::stoul(c[1], nullptr, 8)));
    if (op == "chown") {
        size_t colon = c[1].find(':');
        return romforge_chown(f, c[2].c_str(), uint32_t(std::stoul(c[1].substr(0, colon))),
                              uint32_t(std::stoul(c[1].substr(colon + 1))));
    }
    if (op == "mv") return romforge_rename(f, c[1].c_str(), c[2].c_str());
    if (op == "get") {
        uint8_t* data = nullptr;
        size_t size = 0;
        int r = romforge_read_file(f, c[1].c_str(), &data, &size);
        romforge_free(data);
        return r;
    }
    if (op == "ls") {
        romforge_entry_stat st;
        return romforge_stat(f, (c.back() + "/").c_str(), &st);
    }
    ADD_FAILURE() << "no C call for " << op;
    return 0;
}

class Conformance : public ::testing::TestWithParam<Handler> {
   protected:
    void SetUp() override {
        const Handler& h = GetParam();
        make_dirs(d / "tree/etc");
        write_text(d / "tree/etc/passwd", "root:x:0:0:root:/root:/bin/sh\n");
        write_text(d / "host.txt", "from the host\n");
        write_bytes(d / "raw.bin", pseudo_random(1000, 2));
        write_bytes(d / "junk.bin", pseudo_random(4096, 3));
        romforge_build_options o{};
        o.squashfs_version = h.squashfs_version;
        ASSERT_EQ(romforge_build(h.word, (d / "tree").c_str(), (d / "fs.img").c_str(), &o), 0)
            << romforge_last_error();
        for (const char* content : {"fs.img", "junk.bin"}) {
            write_text(d / "flash.conf", std::string("table_version 2\nflash_size 0x600000\ncrc32 true\n") +
                                             "TABLE NULL false RAW ro 0 0 0 0x10000 0\n"
                                             "P " +
                                             content + " true " + h.word +
                                             " rw 0 0 0x10000 0x400000 0\n"
                                             "RAWP raw.bin true RAW ro 0 0 0x410000 auto 0\n");
            RunResult r = run_romforge({"mkflash", "flash.conf", "x.bin", "unchanged_fs"}, "", d.path());
            ASSERT_EQ(r.status, 0) << r.err;
            std::filesystem::rename(d / "x.bin",
                                    d / (content == std::string("fs.img") ? "sound.bin" : "junk.img"));
        }
        // The same image with P's stored CRC no longer matching its bytes.
        std::vector<uint8_t> img = read_bytes(d / "sound.bin");
        partition_table t{};
        ASSERT_EQ(flash_table_v2_read(&t, img.data(), 1024), 0);
        for (int i = 0; i < t.count; ++i)
            if (std::string(t.tables[i].name) == "P") t.tables[i].crc32 ^= 1;
        ASSERT_EQ(flash_table_v2_write(&t, img.data(), 1024), 0);
        write_bytes(d / "crc.bin", img);
    }
    static std::string file_of(Image i) {
        return i == Image::sound ? "sound.bin" : i == Image::crc_mismatch ? "crc.bin" : "junk.img";
    }
    TempDir d;
};

void PrintTo(const Handler& h, std::ostream* os) { *os << h.name; }

TEST_P(Conformance, EveryEntryPointGivesTheSameAnswer) {
    const Handler& h = GetParam();
    const std::vector<Row> rows = {
        {"rm, success", Image::sound, {"rm", "P/etc/passwd"}, 0, ""},
        {"rm, missing path", Image::sound, {"rm", "P/etc/nothere"}, 2, "no such file or directory"},
        {"rm, RAW partition", Image::sound, {"rm", "RAWP/x"}, 1, "RAWP: RAW partition, no filesystem"},
        {"rm, CRC mismatch", Image::crc_mismatch, {"rm", "P/etc/passwd"}, 4, "partition P is damaged"},
        {"rm, damaged partition", Image::not_loaded, {"rm", "P/etc/passwd"}, 4, "partition P is damaged"},
        {"add, success", Image::sound, {"add", "P/etc/new", "host.txt"}, 0, ""},
        {"add, replaces a file", Image::sound, {"add", "P/etc/passwd", "host.txt"}, 0, ""},
        {"add, missing parent", Image::sound, {"add", "P/nodir/x", "host.txt"}, 2, "no directory /nodir"},
        {"add, onto a directory", Image::sound, {"add", "P/etc", "host.txt"}, 1, "is a directory"},
        {"add, name the format cannot hold",
         Image::sound,
         {"add", "P/etc/" + kLong, "host.txt"},
         6,
         "longer than"},
        {"add, CRC mismatch", Image::crc_mismatch, {"add", "P/etc/new", "host.txt"}, 4, "is damaged"},
        {"add, RAW partition", Image::sound, {"add", "RAWP/x", "host.txt"}, 1, "RAW partition"},
        {"mkdir, success", Image::sound, {"mkdir", "P/newdir"}, 0, ""},
        {"mkdir, name taken", Image::sound, {"mkdir", "P/etc"}, 1, "exists already"},
        {"mkdir, missing parent", Image::sound, {"mkdir", "P/a/b"}, 2, "no directory /a"},
        {"mkdir, damaged partition", Image::not_loaded, {"mkdir", "P/newdir"}, 4, "is damaged"},
        {"ln -s, success", Image::sound, {"ln", "-s", "/etc/passwd", "P/pw"}, 0, ""},
        {"ln -s, name taken", Image::sound, {"ln", "-s", "/x", "P/etc/passwd"}, 1, "exists already"},
        {"chmod, success", Image::sound, {"chmod", "600", "P/etc/passwd"}, 0, ""},
        {"chmod, missing path",
         Image::sound,
         {"chmod", "600", "P/etc/nothere"},
         2,
         "no such file or directory"},
        {"chown, success", Image::sound, {"chown", "5:6", "P/etc/passwd"}, 0, ""},
        {"chown, owner the format cannot hold",
         Image::sound,
         {"chown", "70000:0", "P/etc/passwd"},
         6,
         "does not fit cramfs",
         true},
        {"mv, success", Image::sound, {"mv", "P/etc/passwd", "P/passwd"}, 0, ""},
        {"mv, missing path", Image::sound, {"mv", "P/etc/nothere", "P/x"}, 2, "no such file or directory"},
        {"mv, missing parent", Image::sound, {"mv", "P/etc/passwd", "P/a/b"}, 2, "no directory /a"},
        {"mv, CRC mismatch", Image::crc_mismatch, {"mv", "P/etc/passwd", "P/passwd"}, 4, "is damaged"},
        {"get, missing path",
         Image::sound,
         {"get", "P/etc/nothere", "out.txt"},
         2,
         "no such file or directory"},
        {"get, RAW partition", Image::sound, {"get", "RAWP/x", "out.txt"}, 1, "RAW partition"},
        {"ls, RAW partition", Image::sound, {"ls", "RAWP"}, 1, "RAWP: RAW partition, no filesystem"},
    };
    romforge_set_message_handler([](void*, int, const char*) {}, nullptr);
    for (const Row& row : rows) {
        if (row.cramfs_only && !h.cramfs) continue;
        SCOPED_TRACE(row.what);
        const std::string image = file_of(row.image);
        const std::vector<uint8_t> before = read_bytes(d / image);
        // The C API.
        flash* f = flash_load_bin((d / image).c_str());
        ASSERT_NE(f, nullptr) << romforge_last_error();
        int r = call(f, row.command, d.path());
        EXPECT_EQ(r == 0, row.code == 0) << romforge_last_error();
        if (row.code) {
            EXPECT_EQ(romforge_last_error_code(), row.code) << romforge_last_error();
            EXPECT_NE(std::string(romforge_last_error()).find(row.reason), std::string::npos)
                << romforge_last_error();
            flash_set_basedir(f, d.path());
            ASSERT_EQ(flash_save(f, (d / "c_api.bin").c_str(), 0), 0) << romforge_last_error();
            EXPECT_TRUE(read_bytes(d / "c_api.bin") == before) << "a failed call changed the image";
        }
        flash_free(f);
        // The command, on the same image.
        std::vector<std::string> args = {"-i", image, "-o", "shell.bin"};
        args.insert(args.end(), row.command.begin(), row.command.end());
        std::filesystem::remove(d / "shell.bin");
        RunResult s = run_romforge(args, "", d.path());
        EXPECT_EQ(s.status, row.code ? 1 : 0) << s.err;
        if (row.code) {
            EXPECT_NE(s.err.find(row.reason), std::string::npos) << s.err;
            EXPECT_FALSE(std::filesystem::exists(d / "shell.bin")) << "a failed command saved an image";
        }
        EXPECT_TRUE(read_bytes(d / image) == before);
    }
    romforge_set_message_handler(nullptr, nullptr);
}

// Success is the same change through either entry point: a replaced file reads as its new
// content after a save and a reopen, on every format.
TEST_P(Conformance, WritingOntoAFileReplacesIt) {
    romforge_set_message_handler([](void*, int, const char*) {}, nullptr);
    flash* f = flash_load_bin((d / "sound.bin").c_str());
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(flash_write(f, "P/etc/passwd", "new\n", 4), 0) << romforge_last_error();
    flash_set_basedir(f, d.path());
    ASSERT_EQ(flash_save(f, (d / "w.bin").c_str(), 0), 0);
    flash_free(f);
    romforge_set_message_handler(nullptr, nullptr);
    RunResult r = run_romforge({"-i", "w.bin", "cat", "P/etc/passwd"}, "", d.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "new\n\n");
}

// Paths as long as the format allows read through the command and the C API: no buffer between
// them and the readers sets a limit of its own.
TEST_P(Conformance, LongPathsReadThroughEveryEntryPoint) {
    const Handler& h = GetParam();
    const size_t name = std::string(h.word) == "MINIFS" ? 30 : 250;
    std::string rel;
    while (rel.size() < 400) rel += (rel.empty() ? "" : "/") + std::string(name, char('a' + rel.size() % 26));
    make_dirs(d / ("deep/" + rel));
    write_text(d / ("deep/" + rel + "/f"), "deep\n");
    romforge_build_options o{};
    o.squashfs_version = h.squashfs_version;
    ASSERT_EQ(romforge_build(h.word, (d / "deep").c_str(), (d / "deep.img").c_str(), &o), 0)
        << romforge_last_error();
    const std::string full = std::string(h.word) + "/" + rel + "/f";
    RunResult r = run_romforge({"-i", "deep.img", "cat", full}, "", d.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "deep\n\n");
    r = run_romforge({"-i", "deep.img", "get", full, "got.txt"}, "", d.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_text(d / "got.txt"), "deep\n");
    flash* f = flash_load_bin((d / "deep.img").c_str());
    ASSERT_NE(f, nullptr);
    uint8_t* data = nullptr;
    size_t size = 0;
    EXPECT_EQ(romforge_read_file(f, full.c_str(), &data, &size), 0) << romforge_last_error();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), size), "deep\n");
    romforge_free(data);
    flash_free(f);
}

INSTANTIATE_TEST_SUITE_P(Handlers, Conformance,
                         ::testing::Values(Handler{"cramfs", "CRAMFS", 4, true},
                                           Handler{"squashfs4", "SQUASHFS", 4, false},
                                           Handler{"squashfs3", "SQUASHFS", 3, false},
                                           Handler{"minifs", "MINIFS", 4, false}),
                         [](const auto& i) { return std::string(i.param.name); });

// Every handler in the registry is one the table above runs.
TEST(Conformance, TheTableCoversEveryHandler) {
    std::vector<std::string> kinds;
    for (const fs_ops* ops : fs_rows()) kinds.push_back(ops->kind);
    EXPECT_EQ(kinds, (std::vector<std::string>{"cramfs", "squashfs", "squashfs 3.x", "minifs"}));
}

}  // namespace
}  // namespace romforge::test
