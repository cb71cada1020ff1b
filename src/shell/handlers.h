// The command handlers behind the rows of the shell's command table. Each takes the argument
// count and vector (argv[0] is the command word) and returns one of the results below (or a
// positive exit status of its own). Handlers run on the shell's thread only.
#pragma once

namespace romforge {

// Named handler results (new handlers use these; see shell.cpp for the exit statuses they map to).
constexpr int CMD_OK = 0;           // did what was asked
constexpr int CMD_FAILED = 1;       // a failure, already reported on standard error
constexpr int CMD_SHOW_USAGE = -1;  // the loop prints the row's usage text
constexpr int CMD_USAGE = -2;       // a usage (or "open a file first") line was printed

using cmd_func = int (*)(int argc, char** argv);

int cmd_help(int argc, char** argv);
int cmd_mkcramfs(int argc, char** argv);
int cmd_mkminifs(int argc, char** argv);
int cmd_mkflash(int argc, char** argv);
int cmd_unminifs(int argc, char** argv);
int cmd_flash_open(int argc, char** argv);
int cmd_flash_rm(int argc, char** argv);
int cmd_flash_ls(int argc, char** argv);
int cmd_flash_add(int argc, char** argv);
int cmd_flash_cat(int argc, char** argv);
int cmd_flash_save(int argc, char** argv);
int cmd_flash_dump(int argc, char** argv);
int cmd_par_dump(int argc, char** argv);
int cmd_defaultdb(int argc, char** argv);
int cmd_keymap(int argc, char** argv);
int cmd_partition(int argc, char** argv);
int cmd_dbtodefault(int argc, char** argv);
int cmd_localdbtodef(int argc, char** argv);
int cmd_dbcopy(int argc, char** argv);
int cmd_db2def(int argc, char** argv);
int cmd_datareset(int argc, char** argv);
int cmd_showlanguage(int argc, char** argv);
int cmd_setlanguage(int argc, char** argv);
int cmd_tmpdebug(int argc, char** argv);
int cmd_version(int argc, char** argv);
int cmd_info(int argc, char** argv);
int cmd_release(int argc, char** argv);
int cmd_unrelease(int argc, char** argv);
int cmd_showrelease(int argc, char** argv);
int cmd_merge(int argc, char** argv);
int cmd_split(int argc, char** argv);
int cmd_clear(int argc, char** argv);
int cmd_mksqfs(int argc, char** argv);
int cmd_export(int argc, char** argv);
// Inspection (cmd_inspect.cpp); check and diff return 1 and 2 as exit statuses of their own.
int cmd_check(int argc, char** argv);
int cmd_inspect(int argc, char** argv);
int cmd_diff(int argc, char** argv);
int cmd_map(int argc, char** argv);
int cmd_scan(int argc, char** argv);
int cmd_flash_get(int argc, char** argv);

// Editing the trees of filesystem partitions of the current image.
int cmd_flash_mkdir(int argc, char** argv);
int cmd_flash_ln(int argc, char** argv);
int cmd_flash_symlink(int argc, char** argv);
int cmd_flash_chmod(int argc, char** argv);
int cmd_flash_chown(int argc, char** argv);
int cmd_flash_mv(int argc, char** argv);

// Printed by handlers whose feature is not built into this version.
int cmd_not_available(int argc, char** argv);

}  // namespace romforge
