/*
 * Creates the shared state on first use; at exit ends only zlib streams marked ready.
 */
#include "minifs/minifs_state.h"

namespace romforge {

minifs_state::~minifs_state() {
    if (deflaterReady) deflateEnd(&deflater);
    if (inflaterReady) inflateEnd(&inflater);
}

minifs_state& minifs_globals() {
    static minifs_state state;
    return state;
}

}  // namespace romforge
