// cramfs adapter of the filesystem layer. Not plugged in yet: CRAMFS partitions are raw bytes.
#include "flash/fs_layer.h"

namespace romforge {

const fs_ops cramfs_fs_ops = {2, "cramfs_load_memory error.", true, nullptr, nullptr, nullptr,
                            nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace romforge
