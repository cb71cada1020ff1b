// Entry point of the romforge command. The build describes itself (compiler, platform, link
// parameters) to this file only; the shell keeps that description for the `info` command.
#include "common/fatal.h"
#include "common/last_error.h"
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

int main(int argc, char** argv) {
    // The library reports failures as values; the command ends where the failure says so, with
    // the status it says (a session abandons only that command).
    romforge::set_fatal_handler(romforge::fatal_exit_handler);
    romforge::set_fatal_passes_guards(true);
    static const romforge::build_info info{ROMFORGE_COMPILER, ROMFORGE_PLATFORM, ROMFORGE_LINK_PARAMS};
    return romforge::shell_main(argc, argv, info);
}
