/*
 * Keeps counters that working threads raise without a lock, and draws them as one line on standard
 * error. The functions share the single object from state(): the counters are atomics, while
 * drawing and the stop flag are under one mutex. On a terminal, a progress_task draws once and
 * starts a ticker that redraws until the destructor stops and joins it. progress_print takes the
 * same mutex, so its text and a redraw cannot interleave.
 */
#include "common/progress.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace romforge {

namespace {

struct counter {
    std::atomic<uint64_t> items{0}, bytes{0}, total{0};
    // The three stores are separate, so a redraw in between may show a mix of old and new numbers
    // until the next one.
    void reset(uint64_t t) {
        items.store(0, std::memory_order_relaxed);
        bytes.store(0, std::memory_order_relaxed);
        total.store(t, std::memory_order_relaxed);
    }
};

struct progress_state {
    counter files, parts;
    progress_unit unit = progress_unit::files;
    const char* what = "";
    std::chrono::steady_clock::time_point start;
    std::mutex m;  // held while the line is drawn or something is printed past it
    std::condition_variable cv;
    bool stop = false;
    bool shown = false;  // a line is on the terminal now
    std::thread ticker;
};

progress_state& state() {
    static progress_state s;
    return s;
}

// Called with s.m held.
void draw(progress_state& s) {
    const counter& c = s.unit == progress_unit::partitions ? s.parts : s.files;
    const char* unit_word = s.unit == progress_unit::partitions ? "partitions" : "files";
    uint64_t items = c.items.load(std::memory_order_relaxed);
    uint64_t bytes = c.bytes.load(std::memory_order_relaxed);
    uint64_t total = c.total.load(std::memory_order_relaxed);
    if (items == 1) unit_word = s.unit == progress_unit::partitions ? "partition" : "file";
    double mib = double(bytes) / (1024.0 * 1024.0);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - s.start).count();
    char line[256];
    int n;
    if (total) {
        // The counted bytes can pass the announced total, so the percentage is capped when
        // printed: 12 MiB of 10 gives 120 and shows as 100%.
        double pct = 100.0 * double(bytes) / double(total);
        n = std::snprintf(line, sizeof line, "\r\033[K%s: %llu %s, %.1f of %.1f MiB (%.0f%%), %.1f s", s.what,
                          static_cast<unsigned long long>(items), unit_word, mib,
                          double(total) / (1024.0 * 1024.0), pct > 100.0 ? 100.0 : pct, secs);
    } else {
        n = std::snprintf(line, sizeof line, "\r\033[K%s: %llu %s, %.1f MiB, %.1f s", s.what,
                          static_cast<unsigned long long>(items), unit_word, mib, secs);
    }
    // A line too long for the buffer makes n exceed 255, but snprintf has cut and terminated it,
    // so it can still be printed.
    if (n > 0) {
        std::fputs(line, stderr);
        std::fflush(stderr);
        s.shown = true;
    }
}

}  // namespace

void progress_add(uint64_t files, uint64_t bytes) {
    progress_state& s = state();
    s.files.items.fetch_add(files, std::memory_order_relaxed);
    s.files.bytes.fetch_add(bytes, std::memory_order_relaxed);
}

void progress_set_total(uint64_t bytes) { state().files.reset(bytes); }

void progress_add_partition(uint64_t bytes) {
    progress_state& s = state();
    s.parts.items.fetch_add(1, std::memory_order_relaxed);
    s.parts.bytes.fetch_add(bytes, std::memory_order_relaxed);
}

void progress_set_partition_total(uint64_t bytes) { state().parts.reset(bytes); }

void progress_print(FILE* stream, const char* text) {
    progress_state& s = state();
    // The mutex is not recursive: code that already holds it, such as draw, must write to stderr
    // directly and not through here.
    std::lock_guard<std::mutex> lock(s.m);
    bool was_shown = s.shown;
    if (was_shown) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        s.shown = false;
    }
    std::fputs(text, stream);
    // Out before the next redraw, so the line does not land inside it.
    if (was_shown && stream != stderr) std::fflush(stream);
}

progress_task::progress_task(const char* what, progress_unit unit) {
    progress_state& s = state();
    s.files.reset(0);
    s.parts.reset(0);
    // A joinable ticker belongs to a task still open; this one then leaves shown_ false and its
    // destructor does nothing.
    if (!isatty(STDERR_FILENO) || s.ticker.joinable()) return;
    std::lock_guard<std::mutex> lock(s.m);
    s.what = what ? what : "";
    s.unit = unit;
    s.start = std::chrono::steady_clock::now();
    s.stop = false;
    shown_ = true;
    draw(s);
    s.ticker = std::thread([&s] {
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
        // Set under the mutex, so the ticker cannot miss it between testing the flag and going to
        // sleep.
        s.stop = true;
    }
    s.cv.notify_all();
    // Joined without the mutex, which the ticker must take again to see the flag; holding it here
    // would deadlock.
    s.ticker.join();
    std::lock_guard<std::mutex> lock(s.m);
    // The final counts once, then the line goes away; what the work printed stays as it was.
    draw(s);
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    s.shown = false;
}

}  // namespace romforge
