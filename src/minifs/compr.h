// Block compression of minifs file content: a table of compressors, of which zlib (level 9,
// RFC 1950 stream) is the only one. The zlib streams are the calling thread's (minifs_state), so
// calls on one thread are not reentrant; calls on distinct threads are independent.
#pragma once

#include <cstdint>

#include "minifs/list.h"

namespace romforge {

struct minifs_compressor {
    list_head next;
    int priority;
    const char* name;
    char compr;
    // Both return 0 on success, -1 on failure; *destLen is the capacity in and the length out.
    int (*compress)(uint8_t* dest, uint32_t* destLen, const uint8_t* source, uint32_t sourceLen);
    int (*uncompress)(uint8_t* dest, uint32_t* destLen, const uint8_t* source, uint32_t sourceLen);
};

extern const minifs_compressor minifs_zlib_comp;

int minifs_compress(uint8_t* dest, uint32_t* destLen, const uint8_t* source, uint32_t sourceLen);
int minifs_uncompress(uint8_t* dest, uint32_t* destLen, const uint8_t* source, uint32_t sourceLen);

}  // namespace romforge
