// The shell's one piece of state: the current image, opened by "open" and used by the editing
// and inspection commands, and whether it holds edits that no save has written yet. None at
// start; "open" releases the previous image before loading the next; it is never saved
// implicitly. Shell thread only.
#pragma once

#include <sys/types.h>

#include <string>

#include "common/image_lock.h"
#include "flash/flash.h"

namespace romforge {

// How the shell is being driven; decides whether the loop's usage text and the unsaved-changes
// question apply.
enum class shell_mode { one_shot, interactive, batch };

struct shell_session {
    flash_ptr root_entry;      // the current image; empty when none is open
    bool unsaved = false;      // an editing command changed root_entry since open/save
    bool quit_warned = false;  // the unsaved-changes question was asked once
    shell_mode mode = shell_mode::one_shot;
    // The file the current image was read from, as it was then: a save onto it refuses to replace
    // it once another process has changed or replaced it.
    std::string opened_path;
    file_identity opened_id;
    // Held from open to save by a one-shot edit (-i), so a second editor waits for the first.
    ImageLock lock;
    // The file root_entry was opened from, by device and inode: outputs must not land on it.
    bool image_known = false;
    dev_t image_dev = 0;
    ino_t image_ino = 0;
    // The command word and usage text of the row running now (for the usage line of errors).
    const char* running = nullptr;
    const char* running_usage = nullptr;
};

// The one session of the process (defined in session.cpp).
shell_session& shell_state();

// The current image, or nullptr after printing "open a file first".
flash* shell_image_or_complain();

// Loads an image with flash_load_bin; on failure prints what failed and returns nullptr.
flash* shell_open_image(const char* path);

// Saves the image to `target` under an exclusive lock on the file there (waiting a bounded time
// for another editor), refusing with "TARGET changed since it was opened" when that file is the
// one the image was read from and it changed since. 0, or -1 after a message.
int shell_save_image(flash* image, const char* target);
// Remembers the file the current image came from (see shell_output_is_input).
void shell_note_image_file(const char* path);
// True, after a message, when writing `out` would overwrite what the command reads: the file
// `input`, or the current image's file when `input` is null. Compared by device and inode, so
// another name of the same file counts too.
bool shell_output_is_input(const char* out, const char* input = nullptr);

// The common lines of the handlers.
// Prints what is wrong ("<command>: <why>; usage: <usage text>", `why` defaulting to the
// argument count) and then the usage-not-right line; returns CMD_USAGE.
int shell_usage_not_right(const char* why = nullptr);
void shell_execute_error(const char* func);  // "<func> execute error, please check."
// A library result as a handler result: negative prints the execute-error line and fails.
int shell_library_result(int rc, const char* func);

// True for command words whose success changes the current image (so it needs a save).
bool shell_is_editing_command(const char* word);

}  // namespace romforge
