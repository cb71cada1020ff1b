// The state a flash keeps of its own (romforge_flash_state): the base directory of content and
// table files and the table file name a configuration left pending.
#include "flash/flash.h"

namespace romforge {

namespace {
const romforge_flash_state fresh_state;
}  // namespace

void flash_set_basedir(flash* f, const std::string& dir) {
    if (!f) return;
    if (!f->state) f->state = new romforge_flash_state;
    f->state->basedir = dir.empty() ? "." : dir;
}

const std::string& flash_basedir(const flash* f) {
    return f && f->state ? f->state->basedir : fresh_state.basedir;
}

}  // namespace romforge
