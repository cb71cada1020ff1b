// Where a minifs image could start in raw bytes, and how far it runs. minifs keeps no magic and
// no superblock: an image opens with a written header page (the object header of chunk 0 with
// its tag), and runs while 64 KiB blocks look like minifs blocks (a first page that is written,
// or erased). Whether the blocks really hold a filesystem is for a mount to tell. Stateless;
// any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace romforge {

// True when the page at `p` (MINIFS_PAGE_BYTES readable) is a complete header page of chunk 0
// naming a known object type. The first two bytes are the cheap test: the complete flag 0xFF
// and a name's first byte (neither 0 nor 0xFF).
bool minifs_probe_head_page(const uint8_t* p);

struct minifs_probe_extent {
    uint64_t blocks = 0;   // bytes of consecutive minifs-looking blocks from the start
    uint64_t written = 0;  // up to the end of the last written one (0: none)
};
// The blocks from `p` (with `avail` bytes) on that look like minifs.
minifs_probe_extent minifs_probe_blocks(const uint8_t* p, size_t avail);

}  // namespace romforge
