// The squashfs 3.x writer (LZMA-variant magic "shsq", 3.1 layout), chosen by squashfs_mmap for
// trees loaded from 3.x images. Runs the shared build pipeline; one build per process at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "squashfs/squashfs.h"

namespace romforge {

// Builds the image of the tree whose root is `root` (its context must be of version 3) into
// `image`, padded to a multiple of 4096 bytes. The tree is only read. Build failures end the
// process with status 1.
// With a sink, the image goes there as it is made and `image` stays empty.
void squashfs_mmap_3(const squashfs_entry* root, std::vector<uint8_t>& image, squashfs_sink* sink = nullptr);

}  // namespace romforge
