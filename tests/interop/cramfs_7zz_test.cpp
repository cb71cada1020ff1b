// Images written by our cramfs writer, judged by 7zz: listing and extraction must give back the
// host tree's names, contents and link targets.
#include <gtest/gtest.h>

#include <sstream>

#include "cramfs/cramfs.h"
#include "cramfs/host_tree.h"
#include "support/test_util.h"

using namespace romforge::test;

namespace {

std::vector<std::string> listed_paths(const std::string& image) {
    RunResult r = run({"7zz", "l", "-slt", image});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> paths;
    std::istringstream in(r.out);
    bool body = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("----------", 0) == 0) body = true;
        if (body && line.rfind("Path = ", 0) == 0) paths.push_back("/" + line.substr(7));
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

TEST(CramfsInterop, SevenZipListsAndExtractsMkcramfsImage) {
    ASSERT_TRUE(have_program("7zz")) << "7zz (7zip) is needed for this test";
    TempDir t;
    make_sample_tree(t / "src");
    ASSERT_EQ(0, romforge::mkfs_cramfs((t / "src").c_str(), (t / "img").c_str()));

    auto want = describe_tree(t / "src");
    std::vector<std::string> want_paths;
    for (auto& [p, _] : want) want_paths.push_back(p);
    EXPECT_EQ(listed_paths(t / "img"), want_paths);

    RunResult x = run({"7zz", "x", "-y", "-snld", "-o" + (t / "out"), t / "img"});
    ASSERT_EQ(x.status, 0) << x.out << x.err;
    EXPECT_EQ(describe_tree(t / "out"), want);
}

TEST(CramfsInterop, SevenZipExtractsEditedRebuild) {
    ASSERT_TRUE(have_program("7zz")) << "7zz (7zip) is needed for this test";
    TempDir t;
    make_sample_tree(t / "src");
    ASSERT_EQ(0, romforge::mkfs_cramfs((t / "src").c_str(), (t / "img").c_str()));
    auto img = read_bytes(t / "img");
    romforge::entry* root = romforge::cramfs_load_memory(img.data(), uint32_t(img.size()));
    ASSERT_TRUE(root);
    ASSERT_EQ(0, romforge::cramfs_rm(root, "/usr/lib/deep"));
    auto added = pseudo_random(8193, 21);
    ASSERT_TRUE(romforge::cramfs_add_buffer(root, "/etc/added.bin", added.data(), uint32_t(added.size())));
    std::vector<uint8_t> rebuilt;
    ASSERT_TRUE(romforge::cramfs_mmap(root, rebuilt));
    romforge::cramfs_free(root);
    write_bytes(t / "img2", rebuilt);

    auto want = describe_tree(t / "src");
    for (auto it = want.begin(); it != want.end();)
        it = it->first.rfind("/usr/lib/deep", 0) == 0 ? want.erase(it) : std::next(it);
    want["/etc/added.bin"] = file_summary(added);
    RunResult x = run({"7zz", "x", "-y", "-snld", "-o" + (t / "out"), t / "img2"});
    ASSERT_EQ(x.status, 0) << x.out << x.err;
    EXPECT_EQ(describe_tree(t / "out"), want);
}

}  // namespace
