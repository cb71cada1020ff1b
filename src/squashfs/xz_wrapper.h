// The xz compressor of squashfs 4.0 (liblzma): block compression with a trial of branch-filter
// chains (smallest output wins), block decompression, the dictionary-size rules and the 8-byte
// compressor-options record stored after the superblock.
//
// The option settings live in squashfs_state().xz, the build's own state; they are set
// (xz_options, xz_options_post) before the build's workers start and only read afterwards. Each compressing
// thread has its own stream from xz_init, released with xz_free_stream.
#pragma once

#include <cstdint>

namespace romforge {

// Branch filters, in table order; row i is bit i of the stored filter bitmask.
struct bcj_filter {
    const char* name;
    uint64_t id;  // liblzma filter id
};
extern const bcj_filter bcj[6];

// Memory limit of the block decoder.
constexpr uint64_t XZ_MEMLIMIT = 0x2000000;

int xz_init(void** stream, int block_size, int datablock);
void xz_free_stream(void* stream);
int xz_compress(void* stream, uint8_t* dest, const uint8_t* src, int size, int block_size, int* error);
int xz_uncompress(uint8_t* dest, const uint8_t* src, int size, int block_size, int* error);
int xz_options(const char* const* argv, int argc);
int xz_options_post(int block_size);
const void* xz_dump_options(int block_size, int* size);
int xz_extract_options(int block_size, const void* buffer, int size);
int xz_parse_option(const char* key, const char* value);

// True for a dictionary size of at least 8192 bytes of the form 2^n or 2^n + 2^(n+1).
bool xz_storable_dictionary(uint32_t size);

// Number of chains a data stream tries (for tests).
int xz_stream_chains(const void* stream);

}  // namespace romforge
