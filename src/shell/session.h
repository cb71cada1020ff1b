// The shell's one piece of state: the current image, opened by "open" and used by the editing
// and inspection commands. None at start; "open" releases the previous image before loading
// the next; it is never saved implicitly. Shell thread only.
#pragma once

#include "flash/flash.h"

namespace romforge {

struct shell_session {
    flash_ptr root_entry;  // the open image; empty when none is open
};

// The one session of the process (defined in session.cpp).
shell_session& shell_state();

// The current image, or nullptr after printing "open a file first".
flash* shell_image_or_complain();

// The common lines of the handlers.
int shell_usage_not_right();                 // prints the usage-not-right line, returns -2
void shell_execute_error(const char* func);  // "<func> execute error, please check."

}  // namespace romforge
