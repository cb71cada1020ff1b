// Worker threads of the cramfs reader and writer: how many may run, and a parallel loop over
// independent items. Each call starts its threads and joins them before returning, so no worker
// outlives the operation. Safe to call from any thread; the items must not share mutable state.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

#include "common/util.h"
#include "cramfs/cramfs.h"

namespace romforge {

// cramfs_settings.threads, or one per CPU the process may run on when it is 0.
inline unsigned cramfs_worker_count() {
    unsigned t = cramfs_settings.threads;
    return t ? t : cpu_worker_count();
}

// Runs f(worker, k) for every k < n on up to `threads` threads (the caller's among them); each
// worker index is used by one thread only, so per-worker scratch needs no lock.
template <class F>
void cramfs_parallel_for(size_t n, unsigned threads, F f) {
    unsigned t = unsigned(std::min<size_t>(threads ? threads : 1, n));
    if (t <= 1) {
        for (size_t k = 0; k < n; ++k) f(0u, k);
        return;
    }
    std::atomic<size_t> next{0};
    auto run = [&](unsigned w) {
        for (size_t k; (k = next.fetch_add(1)) < n;) f(w, k);
    };
    std::vector<std::thread> pool;
    for (unsigned w = 1; w < t; ++w) pool.emplace_back(run, w);
    run(0);
    for (auto& th : pool) th.join();
}

}  // namespace romforge
