/*
 * Keeps the one session that handlers and the shell loop share, turns common failures into a
 * message plus status, and tells dispatch() which successes leave the image unsaved.
 */
#include "shell/session.h"

#include <cstring>

#include "common/message.h"
#include "shell/handlers.h"

namespace romforge {

shell_session& shell_state() {
    static shell_session session;
    return session;
}

flash* shell_image_or_complain() {
    // Borrowed: the session still owns the image, so the pointer dies when root_entry is reset.
    flash* image = shell_state().root_entry.get();
    if (!image) msg_error("open a file first\n");
    return image;
}

int shell_usage_not_right() {
    msg_error("\tusage not right, please see help\n");
    return CMD_USAGE;
}

void shell_execute_error(const char* func) { msg_error("%s execute error, please check.\n", func); }

int shell_library_result(int rc, const char* func) {
    // Positive results become CMD_OK too; passed on, shell_exit_status() would report them as
    // failures.
    if (rc >= 0) return CMD_OK;
    shell_execute_error(func);
    return CMD_FAILED;
}

bool shell_is_editing_command(const char* word) {
    // Every command that changes the open image; words without a row yet are harmless here.
    static const char* const editing[] = {
        "rm",      "add",   "defaultdb", "keymap", "partition", "dbtodef", "localdbtodef", "datareset",
        "setlang", "clear", "mkdir",     "ln",     "symlink",   "chmod",   "chown",        "mv",
    };
    if (!word) return false;
    // Whole words only, so dispatch() passes row->cmd, not a typed abbreviation.
    for (const char* w : editing)
        if (std::strcmp(w, word) == 0) return true;
    return false;
}

}  // namespace romforge
