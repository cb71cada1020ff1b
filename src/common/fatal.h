// Ending the process. A failure that ends the command with status N (a layout mistake in a
// flash.conf, say) prints its message first and then calls fatal(N). The default handler throws FatalExit,
// which the guard of every exported function turns into a failure return (the library never ends its caller);
// the romforge command installs fatal_exit_handler, which flushes stdout/stderr and exits.
//
// Two levels, as for the message sink: the process-wide handler (set_process_fatal_handler; the
// command's exit handler) and a handler of the calling thread that, while installed, takes the
// thread's fatal() calls instead (set_fatal_handler: a load that turns its readers' endings into
// failures of its own). Both may be set from any thread; worker threads started for a thread's
// work carry its handler along (thread_context.h).
//
// Running out of memory, the one policy: a buffer whose size comes from outside data (an image,
// an archive, a configuration) is allocated so that failure is seen where it happens
// (`new (std::nothrow)`, a checked malloc for buffers handed to C callers, or a caught
// std::bad_alloc around a container that grows with the input); the operation then reports
// its own message and fails like any other refusal of bad input. Every other allocation is
// ordinary and lets std::bad_alloc travel up to the exported functions' guard, which turns it
// into a failure return with its reason kept for romforge_last_error().
#pragma once

#include <stdexcept>

namespace romforge {

struct FatalExit : std::runtime_error {
    explicit FatalExit(int s) : std::runtime_error("fatal exit"), status(s) {}
    int status;
};

using fatal_handler = void (*)(int status);

// Never returns: the handler either exits or throws. If a handler returns, the process exits.
[[noreturn]] void fatal(int status);

// Installs a handler for the calling thread (nullptr: the thread follows the process-wide
// handler again) and returns the thread's previous one (nullptr when it had none).
fatal_handler set_fatal_handler(fatal_handler handler);
// The calling thread's own handler, or nullptr when it has none.
fatal_handler thread_fatal_handler();
// Installs the process-wide handler (nullptr restores the default, fatal_throw_handler).
void set_process_fatal_handler(fatal_handler handler);

// Ready-made handler that throws FatalExit(status) (the default, which the exported functions'
// guards catch; see last_error.h).
void fatal_throw_handler(int status);
// Flushes stdout and stderr and exits with the status: the command's handler, so that the
// command ends exactly where it always has.
void fatal_exit_handler(int status);

}  // namespace romforge
