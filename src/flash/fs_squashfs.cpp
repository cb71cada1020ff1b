// squashfs adapter of the filesystem layer. Not plugged in yet: SQUASHFS partitions are raw bytes.
#include "flash/fs_layer.h"

namespace romforge {

const fs_ops squashfs_fs_ops = {6, "squashfs_load_memory error.", true, nullptr, nullptr, nullptr,
                            nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace romforge
