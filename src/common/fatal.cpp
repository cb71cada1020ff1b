#include "common/fatal.h"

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
fatal_handler g_fatal_handler = library_handler;
}  // namespace

void fatal(int status) {
    g_fatal_handler(status);
    default_handler(status);
    std::abort();  // unreachable: default_handler exits
}

fatal_handler set_fatal_handler(fatal_handler handler) {
    fatal_handler old = g_fatal_handler;
    g_fatal_handler = handler ? handler : library_handler;
    return old;
}

void fatal_throw_handler(int status) { throw FatalExit(status); }

void fatal_exit_handler(int status) { default_handler(status); }

}  // namespace romforge
