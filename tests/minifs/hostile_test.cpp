// The hostile-input corpus of minifs (tests/testdata/minifs): every damaged image is mounted as a
// partition is loaded (the scan, then every file's stored stream read back) and its damage is
// reported with its message, never by a read or write outside the device.
#include <gtest/gtest.h>

#include <algorithm>

#include "minifs/minifs.h"
#include "support/test_util.h"

namespace romforge::test {
namespace {

class HostileMinifs : public testing::TestWithParam<HostileCase> {};

TEST_P(HostileMinifs, IsReportedAsDamaged) {
    const HostileCase& c = GetParam();
    std::vector<uint8_t> img = read_bytes(c.file);
    ASSERT_FALSE(img.empty()) << c.file;
    // The files end at their last written byte; the rest of the device is erased flash, two
    // blocks at the least (a device needs one beyond its first).
    constexpr size_t block = 65536;
    img.resize(std::max<size_t>(2 * block, (img.size() + block - 1) / block * block), 0xFF);
    std::string damage;
    std::string said = run_captured([&] {
        minifs_device* dev = minifs_mount("", "/", img.data(), img.size(), nullptr);
        if (!dev) return;
        damage = minifs_check(dev);
        minifs_ls(minifs_root(dev), 0);
        minifs_umount(dev);
    });
    EXPECT_FALSE(damage.empty()) << c.reason << "\nmessages:\n" << said;
    said += damage;
    EXPECT_NE(said.find(c.expect), std::string::npos) << c.reason << "\nmessages and damage:\n" << said;
}

INSTANTIATE_TEST_SUITE_P(Corpus, HostileMinifs, testing::ValuesIn(hostile_cases("minifs")),
                         [](const testing::TestParamInfo<HostileCase>& i) {
                             return hostile_case_name(i.param);
                         });

}  // namespace
}  // namespace romforge::test
