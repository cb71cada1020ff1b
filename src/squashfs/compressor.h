// The compressor table of squashfs 4.0: maps the numeric compressor id of a superblock to a row
// of operations. Only xz is supported; gzip, lzma and lzo are known by id and name so that images
// using them are refused by name, and the "unknown" row ends every search.
//
// Streams: init() makes a per-thread compressor stream, released with free_stream(); a stream is
// used by one thread at a time. The rows themselves are constant.
#pragma once

#include <cstdint>

namespace romforge {

struct compressor {
    // Makes a stream for blocks of up to block_size bytes; datablock 0 for metadata. 0 or -1.
    int (*init)(void** stream, int block_size, int datablock);
    // Compresses size bytes into at most block_size bytes of dest: the stored length, 0 when the
    // block is to be stored uncompressed, -1 with the library code in *error.
    int (*compress)(void* stream, uint8_t* dest, const uint8_t* src, int size, int block_size, int* error);
    // Decompresses size bytes into at most block_size bytes: the length produced or -1.
    int (*uncompress)(uint8_t* dest, const uint8_t* src, int size, int block_size, int* error);
    // Takes option texts at argv[0..argc): the number consumed, or negative.
    int (*options)(const char* const* argv, int argc);
    int (*options_post)(int block_size);
    // The options record to store after the superblock, or null; *size receives its length.
    const void* (*dump_options)(int block_size, int* size);
    int (*extract_options)(int block_size, const void* buffer, int size);
    void (*usage)();
    void (*free_stream)(void* stream);
    int id;
    const char* name;
    int supported;
};

// Compressor ids of the superblock. Do not change: stored on media.
constexpr int SQUASHFS_GZIP = 1;
constexpr int SQUASHFS_LZMA = 2;
constexpr int SQUASHFS_LZO = 3;
constexpr int SQUASHFS_XZ = 4;

// The row for an id, or the "unknown" row.
const compressor* lookup_compressor_id(int id);
// The row for a name, or the "unknown" row.
const compressor* lookup_compressor(const char* name);
// Prints the supported rows, and their option help (not used by any build).
void display_compressors(const char* indent, const char* def_comp);
void display_compressor_usage(const char* def_comp);

}  // namespace romforge
