// Shell handlers that build and unpack minifs images.
#include "shell/handlers.h"

namespace romforge {

int cmd_mkminifs(int argc, char** argv) { return cmd_not_available(argc, argv); }
int cmd_unminifs(int argc, char** argv) { return cmd_not_available(argc, argv); }

}  // namespace romforge
