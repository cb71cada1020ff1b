/*
 * Formats a printf-style message and hands the text to one receiver. vmsg does the formatting and
 * calls deliver, which passes the text to error_note_line, then to the thread's own sink if one is
 * set, otherwise to the process-wide one. The thread's sink is thread-local and needs no lock; the
 * process-wide one is shared and guarded by a mutex.
 */
#include "common/message.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "common/last_error.h"
#include "common/progress.h"

namespace romforge {

namespace {

// The process-wide sink, in one of its two forms, behind a lock: a line is handed to the sink
// that was in force when it was printed.
struct process_sink {
    msg_sink fn = default_msg_sink;
    msg_int_sink int_fn = nullptr;
    void* ctx = nullptr;
};
std::mutex g_sink_lock;
process_sink g_sink;

struct thread_sink {
    msg_sink fn = nullptr;
    void* ctx = nullptr;
};
thread_local thread_sink t_sink;

void deliver(msg_level level, const char* text) {
    error_note_line(level == msg_level::error, text);
    if (t_sink.fn) {
        t_sink.fn(t_sink.ctx, level, text);
        return;
    }
    process_msg_sink(nullptr, level, text);
}

}  // namespace

void default_msg_sink(void*, msg_level level, const char* text) {
    // Through the progress display, which erases its line first when one is shown.
    if (level == msg_level::info) {
        progress_print(stdout, text);
        return;
    }
    std::fflush(stdout);
    progress_print(stderr, text);
}

void process_msg_sink(void*, msg_level level, const char* text) {
    process_sink s;
    {
        std::lock_guard<std::mutex> lock(g_sink_lock);
        // The copy lets the sink run after the lock is released, so a sink that installs another
        // one does not deadlock here.
        s = g_sink;
    }
    if (s.int_fn)
        s.int_fn(s.ctx, int(level), text);
    else
        s.fn(s.ctx, level, text);
}

void vmsg(msg_level level, const char* fmt, va_list ap) {
    char small[512];
    va_list copy;
    // The first pass uses up the copy, leaving ap intact for the second.
    va_copy(copy, ap);
    int n = std::vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0) return;
    // The count leaves out the terminating null: 511 characters still fit, 512 take the heap path.
    if (size_t(n) < sizeof small) {
        deliver(level, small);
        return;
    }
    std::string big(size_t(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), fmt, ap);
    big.resize(size_t(n));
    deliver(level, big.c_str());
}

void msg(msg_level level, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vmsg(level, fmt, ap);
    va_end(ap);
}

msg_sink set_msg_sink(msg_sink sink, void* ctx, void** old_ctx) {
    msg_sink old = t_sink.fn ? t_sink.fn : process_msg_sink;
    if (old_ctx) *old_ctx = t_sink.fn ? t_sink.ctx : nullptr;
    t_sink = sink ? thread_sink{sink, ctx} : thread_sink{};
    return old;
}

msg_sink thread_msg_sink(void** ctx) {
    if (ctx) *ctx = t_sink.ctx;
    return t_sink.fn;
}

void set_process_msg_sink(msg_sink sink, void* ctx) {
    std::lock_guard<std::mutex> lock(g_sink_lock);
    // The whole struct is replaced, which clears the other form's pointer; a leftover int_fn would
    // win in process_msg_sink.
    g_sink = sink ? process_sink{sink, nullptr, ctx} : process_sink{};
}

void set_process_msg_sink(msg_int_sink sink, void* ctx) {
    std::lock_guard<std::mutex> lock(g_sink_lock);
    g_sink = sink ? process_sink{nullptr, sink, ctx} : process_sink{};
}

}  // namespace romforge
