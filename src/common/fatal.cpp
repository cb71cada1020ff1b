#include "common/fatal.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace romforge {

namespace {
void default_handler(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(status);
}
// A library must never end its caller: by default fatal() throws, and the guard of the exported
// function that was called turns it into a failure. The command installs fatal_exit_handler.
void library_handler(int status) { throw FatalExit(status); }
std::atomic<fatal_handler> g_fatal_handler{library_handler};
thread_local fatal_handler t_fatal_handler = nullptr;
}  // namespace

void fatal(int status) {
    fatal_handler h = t_fatal_handler ? t_fatal_handler : g_fatal_handler.load();
    h(status);
    default_handler(status);
    std::abort();  // unreachable: default_handler exits
}

fatal_handler set_fatal_handler(fatal_handler handler) {
    fatal_handler old = t_fatal_handler;
    t_fatal_handler = handler;
    return old;
}

fatal_handler thread_fatal_handler() { return t_fatal_handler; }

void set_process_fatal_handler(fatal_handler handler) {
    g_fatal_handler.store(handler ? handler : library_handler);
}

void fatal_throw_handler(int status) { throw FatalExit(status); }

void fatal_exit_handler(int status) { default_handler(status); }

}  // namespace romforge
