// The process-wide state of minifs, in one object: the CRC-32 table, the shared zlib streams of
// the block compressor and the remembered block of the page-to-block lookup. Shared by every
// device of the process and not locked: one minifs operation at a time per process.
#pragma once

#include <zlib.h>

#include <cstdint>

namespace romforge {

struct minifs_state {
    uint32_t crcTable[256];
    bool crcReady = false;

    z_stream deflater{};
    bool deflaterReady = false;
    z_stream inflater{};
    bool inflaterReady = false;

    int findBlockHint = -1;  // block index that held the last page looked up

    minifs_state() = default;
    ~minifs_state();
    minifs_state(const minifs_state&) = delete;
    minifs_state& operator=(const minifs_state&) = delete;
};

minifs_state& minifs_globals();

}  // namespace romforge
