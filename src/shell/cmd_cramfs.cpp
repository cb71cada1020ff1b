// Shell handlers of the cramfs builder.
#include "cramfs/cramfs.h"
#include "shell/handlers.h"
#include "shell/session.h"

namespace romforge {

// mkcramfs <directory> <image file>: the builder's result is the command's result.
int cmd_mkcramfs(int argc, char** argv) {
    if (argc - 1 < 2) return shell_usage_not_right();
    return mkfs_cramfs(argv[1], argv[2]);
}

}  // namespace romforge
