/*
 * Defines the shared settings object; a worker setting below 1 yields the CPU-based count.
 */
#include "squashfs/state.h"

#include "common/util.h"

namespace romforge {

squashfs_process_state squashfs_state;

int squashfs_process_state::worker_count() const {
    if (workers > 0) return workers;
    return int(cpu_worker_count());
}

}  // namespace romforge
