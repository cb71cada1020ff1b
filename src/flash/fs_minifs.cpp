// minifs adapter of the filesystem layer. Not plugged in yet: MINIFS partitions are raw bytes.
#include "flash/fs_layer.h"

namespace romforge {

const fs_ops minifs_fs_ops = {127, "minifs_load_memory error.", false, nullptr, nullptr, nullptr,
                            nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace romforge
