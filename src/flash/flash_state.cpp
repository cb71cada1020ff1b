// The flash core's process-wide state: the table-version settings in force, the base directory
// of content and table files, and the table file name a configuration left pending.
#include "flash/flash.h"

namespace romforge {

flash_process_state flash_state;

void init_table_sect(int version) { flash_state.table_sect = version == 2 ? table_v2 : table_v1; }

void flash_set_basedir(const std::string& dir) { flash_state.basedir = dir.empty() ? "." : dir; }

}  // namespace romforge
