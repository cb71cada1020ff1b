// Ending the process. Code that the system defines as "ends the process with status N" prints its
// message first and then calls fatal(N). The default handler flushes stdout/stderr and exits;
// tests and fuzzers install a handler that throws FatalExit instead, so such paths can be
// exercised in-process. Process-wide; set the handler before starting threads.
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

// Installs a handler (nullptr restores the default) and returns the previous one.
fatal_handler set_fatal_handler(fatal_handler handler);

// Ready-made handler that throws FatalExit(status).
void fatal_throw_handler(int status);

}  // namespace romforge
