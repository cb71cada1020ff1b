// Worker threads of the cramfs reader and writer: how many may run, and the parallel loop over
// independent items they use.
#pragma once

#include <cstddef>

#include "common/parallel.h"
#include "common/util.h"
#include "cramfs/cramfs.h"

namespace romforge {

// cramfs_settings().threads, or one per CPU the process may run on when it is 0.
inline unsigned cramfs_worker_count() {
    unsigned t = cramfs_settings().threads;
    return t ? t : cpu_worker_count();
}

// The parallel loop of common/parallel.h, under the name the cramfs code uses.
template <class F>
void cramfs_parallel_for(size_t n, unsigned threads, F f) {
    parallel_for(n, threads, f);
}

}  // namespace romforge
