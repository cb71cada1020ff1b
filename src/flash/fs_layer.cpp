// The filesystem layer's dispatch table and the attach / release hooks of the flash core. All
// filesystem work goes through the fs_ops rows; a row with null functions is a type that is not
// plugged in, whose partitions stay raw bytes.
#include "flash/fs_layer.h"

#include "flash/flash_internal.h"

namespace romforge {

const fs_ops* const fs_table[3] = {&cramfs_fs_ops, &squashfs_fs_ops, &minifs_fs_ops};

const fs_ops* const* fs_rows() { return flash_state.fs_rows ? flash_state.fs_rows : fs_table; }

void fs_override_rows(const fs_ops* const* rows) { flash_state.fs_rows = rows; }

const fs_ops* fs_ops_for(int file_system_type) {
    const fs_ops* const* rows = fs_rows();
    for (int i = 0; i < 3; ++i)
        if (rows[i]->type == file_system_type) return rows[i];
    return nullptr;
}

const fs_ops* flash_partition_fs(const partition_data* p) {
    return p && p->info ? fs_ops_for(p->info->file_system_type) : nullptr;
}

void slot_release_fs(partition_data* p) {
    if (!p->fs) return;
    const fs_ops* ops = flash_partition_fs(p);
    if (ops && ops->release) ops->release(p->fs);
    p->fs = nullptr;
}

void fs_attach(partition_data* p, bool from_conf) {
    const fs_ops* ops = flash_partition_fs(p);
    if (!ops || !ops->load || !p->buf) return;
    if (from_conf && !ops->attach_on_conf) return;
    slot_release_fs(p);
    // The loaders see the whole buffer; used_size never exceeds it.
    uint32_t used = p->info->used_size <= p->buf_size ? p->info->used_size : p->buf_size;
    uint32_t total = p->info->total_size <= p->buf_size ? p->info->total_size : p->buf_size;
    p->fs = ops->load(p->buf, used, total, p->info->name);
}

void fs_attach_all(flash* entry, bool from_conf) {
    for (int i = 0; i < entry->count && i < FLASH_MAX_PARTITIONS; ++i) fs_attach(&entry->list[i], from_conf);
}

}  // namespace romforge
