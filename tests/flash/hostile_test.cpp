// The hostile-input corpus of flash images (tests/testdata/flash), loaded from memory as `open`
// loads a file: the damage in every image is reported with its message, and the flash that may
// still come back is listed and released without reading out of bounds.
#include <gtest/gtest.h>

#include "flash/flash.h"
#include "support/test_util.h"

namespace romforge::test {
namespace {

class HostileFlash : public testing::TestWithParam<HostileCase> {};

TEST_P(HostileFlash, IsReportedWithItsMessage) {
    const HostileCase& c = GetParam();
    std::vector<uint8_t> img = read_bytes(c.file);
    ASSERT_FALSE(img.empty()) << c.file;
    std::string said = run_captured([&] {
        flash* f = flash_load_bin_memory(img.data(), img.size(), false);
        if (f) flash_printf(f);
        flash_free(f);
    });
    EXPECT_NE(said.find(c.expect), std::string::npos) << c.reason << "\nmessages:\n" << said;
}

INSTANTIATE_TEST_SUITE_P(Corpus, HostileFlash, testing::ValuesIn(hostile_cases("flash")),
                         [](const testing::TestParamInfo<HostileCase>& i) {
                             return hostile_case_name(i.param);
                         });

}  // namespace
}  // namespace romforge::test
