/*
 * Keeps one process-wide set of counters and draws them as a terminal line that overwrites itself.
 * Workers add to the counters from any thread, while the ticker thread started by progress_task
 * reads them about every 100 ms. Drawing goes through msg_error, so an installed sink is also
 * called from the ticker thread.
 */
#include "common/progress.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "common/message.h"

namespace romforge {

namespace {

// The counters are atomic for the workers; m guards stop, while what and start are set before the
// ticker exists.
struct progress_state {
    std::atomic<uint64_t> files{0}, bytes{0}, total{0};
    const char* what = "";
    std::chrono::steady_clock::time_point start;
    std::mutex m;
    std::condition_variable cv;
    bool stop = false;
    std::thread ticker;
};

progress_state& state() {
    static progress_state s;
    return s;
}

void draw(progress_state& s) {
    double mib = double(s.bytes.load(std::memory_order_relaxed)) / (1024.0 * 1024.0);
    uint64_t total = s.total.load(std::memory_order_relaxed);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - s.start).count();
    char line[256];
    int n;
    if (total) {
        // The work may pass the announced total, so the percentage is capped when printed; 50 of
        // 200 MiB shows 25%.
        double pct = 100.0 * double(s.bytes.load(std::memory_order_relaxed)) / double(total);
        n = std::snprintf(line, sizeof line, "\r\033[K%s: %llu files, %.1f of %.1f MiB (%.0f%%), %.1f s",
                          s.what, static_cast<unsigned long long>(s.files.load(std::memory_order_relaxed)),
                          mib, double(total) / (1024.0 * 1024.0), pct > 100.0 ? 100.0 : pct, secs);
    } else {
        n = std::snprintf(line, sizeof line, "\r\033[K%s: %llu files, %.1f MiB, %.1f s", s.what,
                          static_cast<unsigned long long>(s.files.load(std::memory_order_relaxed)), mib,
                          secs);
    }
    if (n > 0) {
        msg_error("%s", line);
        std::fflush(stderr);
    }
}

}  // namespace

void progress_add(uint64_t files, uint64_t bytes) {
    progress_state& s = state();
    s.files.fetch_add(files, std::memory_order_relaxed);
    s.bytes.fetch_add(bytes, std::memory_order_relaxed);
}

// start is left alone, so the seconds shown still count from the opening of the task.
void progress_set_total(uint64_t bytes) {
    progress_state& s = state();
    s.files.store(0, std::memory_order_relaxed);
    s.bytes.store(0, std::memory_order_relaxed);
    s.total.store(bytes, std::memory_order_relaxed);
}

progress_task::progress_task(const char* what) {
    progress_state& s = state();
    s.files = 0;
    s.bytes = 0;
    s.total = 0;
    // A joinable ticker means another task owns the line; shown_ then stays false and the
    // destructor does nothing.
    if (!isatty(STDERR_FILENO) || s.ticker.joinable()) return;
    s.what = what ? what : "";
    s.start = std::chrono::steady_clock::now();
    s.stop = false;
    shown_ = true;
    draw(s);
    s.ticker = std::thread([&s] {
        // The wait tests stop under this lock before sleeping, so a stop set during a redraw is
        // not missed.
        std::unique_lock<std::mutex> lock(s.m);
        // At most ten redraws a second, whatever the work does.
        while (!s.cv.wait_for(lock, std::chrono::milliseconds(100), [&s] { return s.stop; })) draw(s);
    });
}

progress_task::~progress_task() {
    if (!shown_) return;
    progress_state& s = state();
    {
        std::lock_guard<std::mutex> lock(s.m);
        s.stop = true;
    }
    s.cv.notify_all();
    // Joining before the erase keeps a late redraw from bringing the line back, and lets the next
    // task start a ticker.
    s.ticker.join();
    // The line goes away; what the work printed stays as it was.
    msg_error("%s", "\r\033[K");
    std::fflush(stderr);
}

}  // namespace romforge
