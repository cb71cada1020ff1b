// The hostile-input corpus of squashfs (tests/testdata/squashfs): every damaged image is refused
// with its message, whether the loader reports and returns nothing or ends the process.
#include <gtest/gtest.h>

#include "squashfs/squashfs.h"
#include "support/test_util.h"

namespace romforge::test {
namespace {

class HostileSquashfs : public testing::TestWithParam<HostileCase> {};

TEST_P(HostileSquashfs, IsRefusedWithItsMessage) {
    const HostileCase& c = GetParam();
    // An exact-size copy, so a sanitizer sees any read past the image.
    std::vector<uint8_t> img = read_bytes(c.file);
    ASSERT_FALSE(img.empty()) << c.file;
    squashfs_entry* root = nullptr;
    std::string said = run_captured([&] { root = squashfs_load_memory(img.data(), img.size()); });
    EXPECT_EQ(root, nullptr) << c.reason;
    squashfs_free(root);
    EXPECT_NE(said.find(c.expect), std::string::npos) << c.reason << "\nmessages:\n" << said;
}

INSTANTIATE_TEST_SUITE_P(Corpus, HostileSquashfs, testing::ValuesIn(hostile_cases("squashfs")),
                         [](const testing::TestParamInfo<HostileCase>& i) {
                             return hostile_case_name(i.param);
                         });

}  // namespace
}  // namespace romforge::test
