#include "flash/fs_layer.h"

namespace romforge {

const fs_ops* const fs_table[3] = {&cramfs_fs_ops, &squashfs_fs_ops, &minifs_fs_ops};

const fs_ops* fs_ops_for(int file_system_type) {
    for (const fs_ops* ops : fs_table)
        if (ops->type == file_system_type) return ops;
    return nullptr;
}

}  // namespace romforge
