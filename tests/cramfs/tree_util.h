// Reading a loaded tree's nodes in the cramfs tests: a loaded file keeps its pages compressed
// until read, so its content comes through cramfs_content_read, never from `buf`.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "common/bytes.h"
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

// The compressed bytes of each page of the file at `path` in a cramfs image, cut from the image
// by hand along the file's block pointer table.
inline std::vector<std::vector<uint8_t>> stored_pages_of(const std::vector<uint8_t>& img, const char* path) {
    std::vector<std::vector<uint8_t>> pages;
    entry* root = cramfs_load_memory(img.data(), uint32_t(img.size()));
    EXPECT_TRUE(root);
    entry* e = root ? cramfs_find(root, path) : nullptr;
    EXPECT_TRUE(e && e->stored) << path;
    if (e && e->stored) {
        size_t table = size_t(e->stored_offset), n = cramfs_pages(e->size);
        size_t start = table + 4 * n;
        for (size_t i = 0; i < n; ++i) {
            size_t end = get_le32(&img.at(table + 4 * i));
            pages.emplace_back(img.begin() + long(start), img.begin() + long(end));
            start = end;
        }
    }
    cramfs_free(root);
    return pages;
}

// Where the block pointer table of the file at `path` lies in a cramfs image.
inline size_t block_table_of(const std::vector<uint8_t>& img, const char* path) {
    entry* root = cramfs_load_memory(img.data(), uint32_t(img.size()));
    EXPECT_TRUE(root);
    entry* e = root ? cramfs_find(root, path) : nullptr;
    EXPECT_TRUE(e) << path;
    size_t at = e ? size_t(e->stored_offset) : 0;
    cramfs_free(root);
    return at;
}

}  // namespace romforge::test
