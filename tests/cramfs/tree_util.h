// Reading a loaded tree's nodes in the cramfs tests: a loaded file keeps its pages compressed
// until read, so its content comes through cramfs_content_read, never from `buf`.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "cramfs/cramfs.h"

namespace romforge::test {

// The whole content of a file or link; a read that fails is a test failure.
inline std::vector<uint8_t> content_of(const entry* e) {
    std::vector<uint8_t> out(e ? e->size : 0);
    int64_t n = cramfs_content_read(e, out.data(), out.size(), 0);
    EXPECT_EQ(n, int64_t(out.size())) << (e ? e->path : "(null)");
    out.resize(n > 0 ? size_t(n) : 0);
    return out;
}

}  // namespace romforge::test
