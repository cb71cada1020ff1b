/*
 * Sets up each thread's stream pair on first use and ends only streams marked ready.
 */
#include "minifs/minifs_state.h"

namespace romforge {

minifs_state::~minifs_state() {
    if (deflaterReady) deflateEnd(&deflater);
    if (inflaterReady) inflateEnd(&inflater);
}

minifs_state& minifs_globals() {
    thread_local minifs_state state;
    return state;
}

}  // namespace romforge
