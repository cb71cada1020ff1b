// Shell handlers of the cramfs builder.
#include <cstdio>

#include "archive/archive_build.h"
#include "cramfs/cramfs.h"
#include "shell/handlers.h"
#include "shell/session.h"

namespace romforge {

// mkcramfs <directory|archive> <image file>: a failed build (reported by the builder) is a
// failure, not a usage fault; a positive status of the builder passes through.
int cmd_mkcramfs(int argc, char** argv) {
    if (argc - 1 < 2) return shell_usage_not_right();
    if (shell_output_is_input(argv[2], argv[1])) return CMD_FAILED;
    int rc = mkfs_cramfs_source(argv[1], argv[2]);
    return rc < 0 ? CMD_FAILED : rc;
}

}  // namespace romforge
