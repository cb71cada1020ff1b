// Shell handlers of the cramfs builder.
#include <cstdio>

#include "archive/archive_build.h"
#include "cramfs/cramfs.h"
#include "shell/handlers.h"

namespace romforge {

// mkcramfs <directory|archive> <image file>: the builder's result is the command's result.
int cmd_mkcramfs(int argc, char** argv) {
    if (argc - 1 < 2) {
        std::puts("\tusage not right, please see help");
        return -2;
    }
    return mkfs_cramfs_source(argv[1], argv[2]);
}

}  // namespace romforge
