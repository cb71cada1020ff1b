// The hostile-input corpus of cramfs (tests/testdata/cramfs): the damage in every image is
// reported with its message. A load keeps what it could read, so the rest of a tree may still
// come back.
#include <gtest/gtest.h>

#include "cramfs/cramfs.h"
#include "support/test_util.h"

namespace romforge::test {
namespace {

class HostileCramfs : public testing::TestWithParam<HostileCase> {};

TEST_P(HostileCramfs, IsReportedWithItsMessage) {
    const HostileCase& c = GetParam();
    // An exact-size copy, so a sanitizer sees any read past the image.
    std::vector<uint8_t> img = read_bytes(c.file);
    ASSERT_FALSE(img.empty()) << c.file;
    entry* root = nullptr;
    std::string said = run_captured([&] { root = cramfs_load_memory(img.data(), uint32_t(img.size())); });
    cramfs_free(root);
    EXPECT_NE(said.find(c.expect), std::string::npos) << c.reason << "\nmessages:\n" << said;
}

INSTANTIATE_TEST_SUITE_P(Corpus, HostileCramfs, testing::ValuesIn(hostile_cases("cramfs")),
                         [](const testing::TestParamInfo<HostileCase>& i) {
                             return hostile_case_name(i.param);
                         });

}  // namespace
}  // namespace romforge::test
