// Shell handlers of the target-data tools: databases, default data, language list, key map.
#include "shell/handlers.h"

namespace romforge {

int cmd_defaultdb(int argc, char** argv) { return cmd_not_available(argc, argv); }
int cmd_keymap(int argc, char** argv) { return cmd_not_available(argc, argv); }
int cmd_dbtodefault(int argc, char** argv) { return cmd_not_available(argc, argv); }
int cmd_localdbtodef(int argc, char** argv) { return cmd_not_available(argc, argv); }
int cmd_dbcopy(int argc, char** argv) { return cmd_not_available(argc, argv); }
int cmd_db2def(int argc, char** argv) { return cmd_not_available(argc, argv); }
int cmd_datareset(int argc, char** argv) { return cmd_not_available(argc, argv); }
int cmd_showlanguage(int argc, char** argv) { return cmd_not_available(argc, argv); }
int cmd_setlanguage(int argc, char** argv) { return cmd_not_available(argc, argv); }

}  // namespace romforge
