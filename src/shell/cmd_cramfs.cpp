// Shell handlers of the cramfs builder.
#include "shell/handlers.h"

namespace romforge {

int cmd_mkcramfs(int argc, char** argv) { return cmd_not_available(argc, argv); }

}  // namespace romforge
