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
fatal_handler g_fatal_handler = default_handler;
}  // namespace

void fatal(int status) {
    g_fatal_handler(status);
    default_handler(status);
    std::abort();  // unreachable: default_handler exits
}

fatal_handler set_fatal_handler(fatal_handler handler) {
    fatal_handler old = g_fatal_handler;
    g_fatal_handler = handler ? handler : default_handler;
    return old;
}

void fatal_throw_handler(int status) { throw FatalExit(status); }

}  // namespace romforge
