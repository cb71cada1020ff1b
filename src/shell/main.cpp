// Entry point of the romforge command. The build describes itself (compiler, platform, link
// parameters) to this file only; the shell keeps that description for the `info` command.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "common/fatal.h"
#include "common/last_error.h"
#include "common/load_budget.h"
#include "shell/shell.h"

#ifndef ROMFORGE_COMPILER
#define ROMFORGE_COMPILER "unknown"
#endif
#ifndef ROMFORGE_PLATFORM
#define ROMFORGE_PLATFORM "unknown"
#endif
#ifndef ROMFORGE_LINK_PARAMS
#define ROMFORGE_LINK_PARAMS ""
#endif

namespace {

// ROMFORGE_LOAD_BUDGET_MB: the memory one image's filesystems may expand to while loading, in
// MiB, for the images this command opens or builds (default: a quarter of physical memory, at
// most 768 MiB).
void take_load_budget_from_environment() {
    const char* v = std::getenv("ROMFORGE_LOAD_BUDGET_MB");
    if (!v || !*v) return;
    char* end = nullptr;
    errno = 0;
    unsigned long long mib = std::strtoull(v, &end, 10);
    if (errno || *end || mib == 0 || mib > (uint64_t(1) << 44)) {
        std::fprintf(stderr, "romforge: ROMFORGE_LOAD_BUDGET_MB=\"%s\" is not a size in MiB; default kept\n",
                     v);
        return;
    }
    romforge::set_load_budget_limit(uint64_t(mib) << 20);
}

}  // namespace

int main(int argc, char** argv) {
    take_load_budget_from_environment();
    // The library reports failures as values; the command ends where the failure says so, with
    // the status it says (a session abandons only that command).
    romforge::set_process_fatal_handler(romforge::fatal_exit_handler);
    romforge::set_fatal_passes_guards(true);
    static const romforge::build_info info{ROMFORGE_COMPILER, ROMFORGE_PLATFORM, ROMFORGE_LINK_PARAMS};
    return romforge::shell_main(argc, argv, info);
}
