#include "squashfs/state.h"

#include <sched.h>

#include <thread>

namespace romforge {

squashfs_process_state squashfs_state;

int squashfs_process_state::worker_count() const {
    if (workers > 0) return workers;
    // The CPUs this process may use (so `taskset` limits the workers too), not all online ones.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    unsigned n = std::thread::hardware_concurrency();
    return n ? int(n) : 1;
}

}  // namespace romforge
