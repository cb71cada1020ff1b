// The zlib streams of the minifs block compressor, kept between calls so that every block does
// not set up a stream of its own. One pair per thread (minifs_globals() is the calling thread's):
// devices on distinct threads never share a stream, and one thread works one block at a time.
#pragma once

#include <zlib.h>

namespace romforge {

struct minifs_state {
    z_stream deflater{};
    bool deflaterReady = false;
    z_stream inflater{};
    bool inflaterReady = false;

    minifs_state() = default;
    ~minifs_state();
    minifs_state(const minifs_state&) = delete;
    minifs_state& operator=(const minifs_state&) = delete;
};

// The calling thread's streams (released when the thread ends).
minifs_state& minifs_globals();

}  // namespace romforge
