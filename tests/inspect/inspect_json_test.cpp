// inspect --json through the binary: the document parses, and its table, sizes, CRCs and the
// file lists of each filesystem agree with what was built (the table decoded by hand, the
// source trees on disk).
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "inspect/inspect_fixture.h"

namespace romforge::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Every path of a host tree as the image lists it ("/" for the root, "/a/b" below).
std::set<std::string> tree_paths(const std::string& root) {
    std::set<std::string> out{"/"};
    for (auto& e : fs::recursive_directory_iterator(root))
        out.insert("/" + e.path().lexically_relative(root).string());
    return out;
}

std::set<std::string> listed_paths(const json& part) {
    std::set<std::string> out;
    for (const json& f : part.at("filesystem").at("files")) out.insert(f.at("path").get<std::string>());
    return out;
}

class InspectJson : public ExampleImage {};

TEST_F(InspectJson, AgreesWithWhatWasBuilt) {
    RunResult r = run_on(*image, {"inspect", "img.bin", "--json", "--files"});
    ASSERT_EQ(r.status, 0) << r.err;
    json doc = json::parse(r.out);
    EXPECT_EQ(doc.at("format"), "romforge-inspect");
    EXPECT_EQ(doc.at("version"), 1);
    EXPECT_EQ(doc.at("file_size"), image->size());
    EXPECT_EQ(doc.at("table").at("version"), 2);
    EXPECT_EQ(doc.at("table").at("offset"), kTable);
    EXPECT_EQ(doc.at("table").at("crc_ok"), true);
    EXPECT_EQ(doc.at("table").at("crc_stored"), be32_at(*image, kTable + 1020));
    EXPECT_TRUE(doc.at("problems").empty());

    const json& parts = doc.at("partitions");
    ASSERT_EQ(parts.size(), table->size());
    for (size_t i = 0; i < table->size(); ++i) {
        const TableEntry& t = (*table)[i];
        const json& p = parts[i];
        SCOPED_TRACE(t.name);
        EXPECT_EQ(p.at("name"), t.name);
        EXPECT_EQ(p.at("start_addr"), t.start);
        EXPECT_EQ(p.at("total_size"), t.total);
        EXPECT_EQ(p.at("used_size"), t.used);
        EXPECT_EQ(p.at("reserved_size"), t.reserved);
        EXPECT_EQ(p.at("version"), t.version);
        EXPECT_EQ(p.at("file_system_type"), t.type);
        EXPECT_EQ(p.at("crc32"), t.crc);
        EXPECT_EQ(p.at("crc_computed"), crc_of(slice(*image, t.start, t.used)));
        EXPECT_EQ(p.at("damaged"), false);
    }

    const json& root = parts.at(3);
    EXPECT_EQ(root.at("filesystem").at("type"), "cramfs");
    EXPECT_EQ(root.at("filesystem").at("bytes_used"), le32_at(*image, part("ROOT").start + 4));
    EXPECT_EQ(listed_paths(root), tree_paths(source_dir() + "/examples/rootfs"));
    // Each file's CRC is taken over its content as read page by page from the image.
    for (const json& f : root.at("filesystem").at("files")) {
        if (f.at("type") != "file") continue;
        std::vector<uint8_t> want =
            read_bytes(source_dir() + "/examples/rootfs" + f.at("path").get<std::string>());
        EXPECT_EQ(f.at("size"), want.size()) << f.at("path");
        EXPECT_EQ(f.at("crc32"), crc_of(want)) << f.at("path");
    }

    const json& app = parts.at(4);
    EXPECT_EQ(app.at("filesystem").at("type"), "squashfs");
    EXPECT_EQ(app.at("filesystem").at("version"), "4.0");
    EXPECT_EQ(app.at("filesystem").at("compressor"), "xz");
    EXPECT_EQ(app.at("filesystem").at("mkfs_time"), le32_at(*image, part("APP").start + 8));
    EXPECT_EQ(listed_paths(app), tree_paths(*ex / "appfs"));
    for (const json& f : app.at("filesystem").at("files")) {
        if (f.at("path") != "/share/player/channels.txt") continue;
        std::vector<uint8_t> want = read_bytes(*ex / "appfs/share/player/channels.txt");
        EXPECT_EQ(f.at("type"), "file");
        EXPECT_EQ(f.at("size"), want.size());
        EXPECT_EQ(f.at("crc32"), crc_of(want));
    }

    const json& data = parts.at(5);
    EXPECT_EQ(data.at("filesystem").at("type"), "minifs");
    EXPECT_GT(data.at("filesystem").at("free_bytes").get<int64_t>(), 0);
    EXPECT_EQ(listed_paths(data), (std::set<std::string>{"/", "/home", "/home/stb", "/home/stb/prog.db",
                                                         "/home/stb/sat.db", "/home/stb/tp.db"}));
}

// Without --files the summaries stay and the lists go; a damaged image still gives a document
// that names its problems.
TEST_F(InspectJson, SummaryOnlyAndDamaged) {
    std::vector<uint8_t> img = *image;
    img[part("KERNEL").start + 10] ^= 1;
    RunResult r = run_on(img, {"inspect", "--json", "img.bin"});
    ASSERT_EQ(r.status, 0) << r.err;
    json doc = json::parse(r.out);
    EXPECT_FALSE(doc.at("partitions").at(3).at("filesystem").contains("files"));
    EXPECT_EQ(doc.at("partitions").at(2).at("crc_ok"), false);
    EXPECT_EQ(doc.at("partitions").at(2).at("damaged"), true);
    ASSERT_EQ(doc.at("problems").size(), 1u);
    EXPECT_EQ(doc.at("problems").at(0).at("partition"), "KERNEL");
}

// The plain form is aligned text with sizes in units.
TEST_F(InspectJson, PlainFormForPeople) {
    RunResult r = run_on(*image, {"inspect", "img.bin", "--files"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("1.00 MiB"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("squashfs 4.0 (magic hsqs), compressor xz"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("/bin/ls -> busybox"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace romforge::test

namespace romforge::test {
namespace {

// The same example with a version 1 table: found, decoded (no reserved sizes) and sound.
TEST_F(InspectJson, VersionOneTable) {
    std::string conf = read_text(*ex / "flash.conf");
    size_t at = conf.find("table_version   2");
    ASSERT_NE(at, std::string::npos);
    conf.replace(at, 17, "table_version   1");
    write_text(*ex / "v1.conf", conf);  // content paths are found from the working folder
    RunResult r = run_romforge({"mkflash", "v1.conf", "v1.bin"}, "", ex->path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::vector<uint8_t> img = read_bytes(*ex / "v1.bin");
    write_bytes(d / "v1.bin", img);
    std::vector<TableEntry> t = decode_table(img, kTable, false);
    r = run_romforge({"inspect", "v1.bin", "--json"}, "", d.path());
    ASSERT_EQ(r.status, 0) << r.err;
    json doc = json::parse(r.out);
    EXPECT_EQ(doc.at("table").at("version"), 1);
    EXPECT_EQ(doc.at("table").at("size"), 512);
    EXPECT_EQ(doc.at("table").at("crc_ok"), true);
    ASSERT_EQ(doc.at("partitions").size(), t.size());
    for (size_t i = 0; i < t.size(); ++i) {
        EXPECT_EQ(doc.at("partitions").at(i).at("name"), t[i].name);
        EXPECT_EQ(doc.at("partitions").at(i).at("total_size"), t[i].total);
        EXPECT_EQ(doc.at("partitions").at(i).at("crc32"), t[i].crc);
        EXPECT_EQ(doc.at("partitions").at(i).at("reserved_size"), 0);
    }
    EXPECT_EQ(run_romforge({"check", "v1.bin"}, "", d.path()).status, 0);
}

}  // namespace
}  // namespace romforge::test

namespace romforge::test {
namespace {

// Stored compressor options are decoded by compressor: a gzip APP made by the peer with level 5.
TEST_F(InspectJson, CompressorOptions) {
    RunResult r = run({"gensquashfs", "-c", "gzip", "-X", "level=5", "-D", *ex / "appfs", *ex / "gzip.sqfs"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string conf = read_text(*ex / "flash.conf");
    size_t at = conf.find("gen/appfs.squashfs");
    ASSERT_NE(at, std::string::npos);
    conf.replace(at, 18, "gzip.sqfs");
    write_text(*ex / "gzip.conf", conf);
    r = run_romforge({"mkflash", "gzip.conf", "gzip.bin"}, "", ex->path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    write_bytes(d / "gzip.bin", read_bytes(*ex / "gzip.bin"));
    r = run_romforge({"inspect", "gzip.bin", "--json"}, "", d.path());
    ASSERT_EQ(r.status, 0) << r.err;
    json fs = json::parse(r.out).at("partitions").at(4).at("filesystem");
    EXPECT_EQ(fs.at("compressor"), "gzip");
    EXPECT_EQ(fs.at("compressor_options").at("compression_level"), 5);
    EXPECT_EQ(fs.at("compressor_options").at("window_size"), 15);
}

}  // namespace
}  // namespace romforge::test
