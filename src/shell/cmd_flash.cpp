// Shell handlers over the flash image core (placeholder until the core's interface lands).
#include "shell/handlers.h"

namespace romforge {

int cmd_mkflash(int argc, char** argv) { return cmd_not_available(argc, argv); }
int cmd_flash_open(int argc, char** argv) { return cmd_not_available(argc, argv); }
int cmd_flash_rm(int argc, char** argv) { return cmd_not_available(argc, argv); }
int cmd_flash_ls(int argc, char** argv) { return cmd_not_available(argc, argv); }
int cmd_flash_add(int argc, char** argv) { return cmd_not_available(argc, argv); }
int cmd_flash_cat(int argc, char** argv) { return cmd_not_available(argc, argv); }
int cmd_flash_save(int argc, char** argv) { return cmd_not_available(argc, argv); }
int cmd_flash_dump(int argc, char** argv) { return cmd_not_available(argc, argv); }
int cmd_par_dump(int argc, char** argv) { return cmd_not_available(argc, argv); }
int cmd_partition(int argc, char** argv) { return cmd_not_available(argc, argv); }
int cmd_release(int argc, char** argv) { return cmd_not_available(argc, argv); }
int cmd_unrelease(int argc, char** argv) { return cmd_not_available(argc, argv); }
int cmd_merge(int argc, char** argv) { return cmd_not_available(argc, argv); }
int cmd_split(int argc, char** argv) { return cmd_not_available(argc, argv); }
int cmd_clear(int argc, char** argv) { return cmd_not_available(argc, argv); }

}  // namespace romforge
