// What a worker thread takes over from the thread whose work it does: that thread's own message
// sink, fatal handler and host I/O implementation. Work moved onto a worker then reports, fails
// and writes host files as it would on the thread that asked for it: a load that collects its
// readers' lines hears its workers' lines too, a test's fault-injecting I/O sees a background
// writer's calls.
//
// Capture on the asking thread (thread_context::of_this_thread()) before starting the worker;
// install on the worker (thread_context_scope) for as long as it works. The sinks, handlers and
// implementations are borrowed: the asking thread keeps them alive until its workers are joined.
#pragma once

#include <thread>
#include <utility>

#include "common/fatal.h"
#include "common/host_io.h"
#include "common/message.h"

namespace romforge {

struct thread_context {
    msg_sink sink = nullptr;  // nullptr: the process-wide sink
    void* sink_ctx = nullptr;
    fatal_handler fatal = nullptr;  // nullptr: the process-wide handler
    host_io* io = nullptr;

    static thread_context of_this_thread() {
        thread_context c;
        c.sink = thread_msg_sink(&c.sink_ctx);
        c.fatal = thread_fatal_handler();
        c.io = &host_io_current();
        return c;
    }
};

// Installs a captured context on the calling thread while alive; what was there comes back.
class thread_context_scope {
   public:
    explicit thread_context_scope(const thread_context& c)
        : io_(*c.io),
          old_sink_(set_msg_sink(c.sink, c.sink_ctx, &old_ctx_)),
          old_fatal_(set_fatal_handler(c.fatal)) {}
    ~thread_context_scope() {
        set_fatal_handler(old_fatal_);
        set_msg_sink(old_sink_, old_ctx_);
    }
    thread_context_scope(const thread_context_scope&) = delete;
    thread_context_scope& operator=(const thread_context_scope&) = delete;

   private:
    host_io_scope io_;
    void* old_ctx_ = nullptr;
    msg_sink old_sink_;
    fatal_handler old_fatal_;
};

// A thread running f() with the calling thread's context installed.
template <class F>
std::thread context_thread(F f) {
    return std::thread([c = thread_context::of_this_thread(), f = std::move(f)]() mutable {
        thread_context_scope adopt(c);
        f();
    });
}

}  // namespace romforge
