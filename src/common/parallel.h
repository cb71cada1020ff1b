// A parallel loop over independent items: f(worker, k) for every k < n on up to `threads`
// threads, the caller's among them. Each worker index is used by one thread only, so per-worker
// scratch needs no lock. The threads are joined before the call returns; when the system gives
// fewer threads than asked, the ones there are (at least the caller's) take every item. The
// workers take over the caller's message sink, fatal handler and host I/O (thread_context.h).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

#include "common/thread_context.h"

namespace romforge {

template <class F>
void parallel_for(size_t n, unsigned threads, F f) {
    unsigned t = unsigned(std::min<size_t>(threads ? threads : 1, n));
    if (t <= 1) {
        for (size_t k = 0; k < n; ++k) f(0u, k);
        return;
    }
    std::atomic<size_t> next{0};
    auto run = [&](unsigned w) {
        for (size_t k; (k = next.fetch_add(1)) < n;) f(w, k);
    };
    const thread_context caller = thread_context::of_this_thread();
    std::vector<std::thread> pool;
    for (unsigned w = 1; w < t; ++w) {
        try {
            pool.emplace_back([&run, &caller, w] {
                thread_context_scope adopt(caller);
                run(w);
            });
        } catch (const std::system_error&) {
            break;
        }
    }
    run(0);
    for (auto& th : pool) th.join();
}

}  // namespace romforge
