#include "shell/session.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "common/message.h"
#include "shell/handlers.h"

namespace romforge {

namespace {

// The message for a lock that could not be had in time.
void say_busy(const char* target, long holder) {
    if (holder > 0)
        msg_error("error: %s is locked by another editor (process %ld)\n", target, holder);
    else
        msg_error("error: %s is locked by another editor\n", target);
}

}  // namespace

int shell_save_image(flash* image, const char* target) {
    shell_session& s = shell_state();
    ImageLock own;
    file_identity now = file_identity_of(target);
    if (!(s.lock.held() && s.lock.path() == target)) {
        long holder = 0;
        ImageLock::result r = own.lock(target, image_lock_wait_seconds(), holder);
        if (r == ImageLock::BUSY) {
            say_busy(target, holder);
            return -1;
        }
        if (r == ImageLock::FAILED) {
            msg_error("error: cannot lock %s: %s\n", target, std::strerror(errno));
            return -1;
        }
        now = file_identity_of(target);
    }
    // Saving onto the file the image came from: whatever another process made of it since would
    // be lost without a word.
    bool onto_opened = s.opened_id.valid && (s.opened_path == target || now.same_file(s.opened_id));
    if (onto_opened && !(now == s.opened_id)) {
        msg_error("error: %s changed since it was opened\n", target);
        return -1;
    }
    int rc = flash_save(image, target, 0);
    if (rc >= 0 && onto_opened) s.opened_id = file_identity_of(target);
    return rc < 0 ? -1 : 0;
}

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

void shell_note_image_file(const char* path) {
    shell_session& s = shell_state();
    struct stat st;
    s.image_known = path && ::stat(path, &st) == 0;
    s.image_dev = s.image_known ? st.st_dev : 0;
    s.image_ino = s.image_known ? st.st_ino : 0;
}

bool shell_output_is_input(const char* out, const char* input) {
    const shell_session& s = shell_state();
    struct stat o;
    if (!out || ::stat(out, &o) != 0) return false;
    bool same;
    struct stat i;
    if (input)
        same = ::stat(input, &i) == 0 && o.st_dev == i.st_dev && o.st_ino == i.st_ino;
    else
        same = s.root_entry && s.image_known && o.st_dev == s.image_dev && o.st_ino == s.image_ino;
    if (same)
        msg_error("error: %s: %s is the file being read; not overwritten\n",
                  s.running ? s.running : "romforge", out);
    return same;
}

int shell_usage_not_right(const char* why) {
    const shell_session& s = shell_state();
    if (s.running && s.running_usage)
        msg_error("%s: %s (usage: %s)\n", s.running, why ? why : "wrong number of arguments",
                  s.running_usage);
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
