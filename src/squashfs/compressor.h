// The compressor table of squashfs 4.0: maps the numeric compressor id of a superblock to a row
// of operations. gzip (zlib), lzma (the legacy "lzma alone" stream), lzo, xz, lz4 and zstd are
// supported, each in its own module; the "unknown" row ends every search.
//
// Options: each compressor keeps its settings in the squashfs state in force on the thread
// (squashfs_state(), the build's own copy while a build runs). A build sets them from the stored
// options record of the image it rebuilds (extract_options, an empty record meaning the
// defaults) or from option texts (squashfs_compressor_setup), and dump_options gives the record
// a new image stores (kept in the same state, valid while it is in force).
//
// Streams: init() makes a per-thread compressor stream, released with free_stream(); a stream is
// used by one thread at a time. uncompress() needs no settings and may run on any thread. The
// rows themselves are constant.
#pragma once

#include <cstdint>
#include <new>
#include <string>
#include <vector>

namespace romforge {

// Rows name the members they set (the others stay null or 0).
struct compressor {
    // Makes a stream for blocks of up to block_size bytes; datablock 0 for metadata. 0 or -1.
    int (*init)(void** stream, int block_size, int datablock) = nullptr;
    // Compresses size bytes into at most block_size bytes of dest: the stored length, 0 when the
    // block is to be stored uncompressed, -1 with the library code in *error.
    int (*compress)(void* stream, uint8_t* dest, const uint8_t* src, int size, int block_size,
                    int* error) = nullptr;
    // Decompresses size bytes into at most block_size bytes: the length produced or -1.
    int (*uncompress)(uint8_t* dest, const uint8_t* src, int size, int block_size, int* error) = nullptr;
    // Takes option texts at argv[0..argc): the number consumed, or negative.
    int (*options)(const char* const* argv, int argc) = nullptr;
    int (*options_post)(int block_size) = nullptr;
    // The options record to store after the superblock, or null; *size receives its length.
    const void* (*dump_options)(int block_size, int* size) = nullptr;
    // Takes a stored options record (size 0: none stored, the defaults). 0, or -1 after a message.
    int (*extract_options)(int block_size, const void* buffer, int size) = nullptr;
    const char* help = nullptr;  // the option lines display_compressor_usage prints, or null
    void (*free_stream)(void* stream) = nullptr;
    int id = 0;
    const char* name = nullptr;
    int supported = 0;
    // One item of a comma-separated option text: `key` alone (a flag or a name such as a filter)
    // or key=value. 0 when taken, -1 for an unknown key, -2 for a bad value (after a message).
    int (*parse_option)(const char* key, const char* value) = nullptr;
};

// Compressor ids of the superblock. Do not change: stored on media.
constexpr int SQUASHFS_GZIP = 1;
constexpr int SQUASHFS_LZMA = 2;
constexpr int SQUASHFS_LZO = 3;
constexpr int SQUASHFS_XZ = 4;
constexpr int SQUASHFS_LZ4 = 5;
constexpr int SQUASHFS_ZSTD = 6;

// The row for an id, or the "unknown" row.
const compressor* lookup_compressor_id(int id);
// The row for a name, or the "unknown" row.
const compressor* lookup_compressor(const char* name);
// Prints the supported rows, and their option help (not used by any build).
void display_compressors(const char* indent, const char* def_comp);
void display_compressor_usage(const char* def_comp);

// Sets a compressor up for a new image: its settings back to the defaults, then the items of
// `extra` (comma-separated, e.g. "level=5,window=12" for gzip, "dictsize=64K,x86" for xz, "hc"
// for lz4) and the block-size rules. On success `record` holds the options record to store
// (empty when the defaults need none). False, with the reason in `error`, for an unsupported
// compressor, an unknown option or a bad value. The settings stay set for the build that follows.
bool squashfs_compressor_setup(const compressor* comp, const std::string& extra, uint32_t block_size,
                               std::vector<uint8_t>& record, std::string& error);

// Rows of the compressor modules.
extern const compressor gzip_compressor;
extern const compressor lzma_compressor;
extern const compressor lzo_compressor;
extern const compressor xz_compressor;
extern const compressor lz4_compressor;
extern const compressor zstd_compressor;

// Shared by the modules: a stored record that cannot be taken (message, -1).
int compressor_bad_record(const char* name);
// A stored options record of exactly `length` bytes, handed to take(const uint8_t*), which sets
// the settings from it or returns false for a value out of range; size 0 (none stored) keeps
// the defaults. 0, or -1 after the message naming the compressor.
template <class Take>
int compressor_take_record(const char* name, const void* buffer, int size, int length, Take take) {
    if (size == 0) return 0;
    if (size != length || !take(static_cast<const uint8_t*>(buffer))) return compressor_bad_record(name);
    return 0;
}
// A whole decimal number from lo to hi in `text` (null: none given).
bool compressor_number(const char* text, long lo, long hi, long& out);

// The body of an init(): a new stream of type S, made ready by setup(S&) (false when it cannot
// be), stored in *stream: 0, or -1 with nothing kept when memory or the library fails.
template <class S, class Setup>
int compressor_new_stream(void** stream, Setup setup) {
    S* s = new (std::nothrow) S;
    if (!s) return -1;
    bool ready = false;
    try {
        ready = setup(*s);
    } catch (const std::bad_alloc&) {
        ready = false;
    }
    if (!ready) {
        delete s;
        return -1;
    }
    *stream = s;
    return 0;
}

}  // namespace romforge
