// The gzip compressor of squashfs 4.0: zlib streams (RFC 1950) per block, with the compression
// level, the window size and a set of deflate strategies to try (the smallest output wins).
// Blocks are made by zlib (its bytes are what images hold) and read by libdeflate.
//
// Options record, 8 bytes (do not change: stored on media):
//   0 u32 compression_level (1..9)   4 u16 window_size (8..15)   6 u16 strategies (bit set)
// Strategy bits: 0x1 default, 0x2 filtered, 0x4 huffman only, 0x8 run-length, 0x10 fixed.
// No record stands for level 9, window 15 and the default strategy alone.
#include <libdeflate.h>
#include <zlib.h>

#include <cstring>
#include <iterator>
#include <vector>

#include "common/bytes.h"
#include "squashfs/compressor.h"
#include "squashfs/state.h"

namespace romforge {

namespace {

struct strategy_row {
    const char* name;
    uint16_t bit;
    int zlib_strategy;
};
const strategy_row strategy_rows[] = {{"default", 0x1, Z_DEFAULT_STRATEGY},
                                      {"filtered", 0x2, Z_FILTERED},
                                      {"huffman", 0x4, Z_HUFFMAN_ONLY},
                                      {"rle", 0x8, Z_RLE},
                                      {"fixed", 0x10, Z_FIXED}};
constexpr uint16_t ALL_STRATEGIES = 0x1F;

// One deflate stream per strategy tried, made once per worker and reset for every block: a fresh
// stream per block costs its allocation and the zeroing of its hash tables each time (about
// 270 KiB at level 9), and a reset one produces the same bytes.
struct gzip_trial {
    int strategy = Z_DEFAULT_STRATEGY;
    z_stream z{};
    bool ready = false;
};

// zlib's state points back at its z_stream, so the trials sit in a fixed array, never moved.
struct gzip_stream {
    gzip_trial trials[std::size(strategy_rows)];  // the first `count`, in table order
    size_t count = 0;
    std::vector<uint8_t> scratch;  // output of all but the best trial so far
    ~gzip_stream() {
        for (gzip_trial& t : trials)
            if (t.ready) deflateEnd(&t.z);
    }
};

int gzip_init(void** stream, int block_size, int datablock) {
    (void)datablock;
    const gzip_settings& g = squashfs_state().gzip;
    return compressor_new_stream<gzip_stream>(stream, [&](gzip_stream& s) {
        for (const strategy_row& row : strategy_rows)
            if (g.strategies & row.bit) s.trials[s.count++].strategy = row.zlib_strategy;
        if (s.count == 0) s.count = 1;  // the default strategy alone
        for (size_t i = 0; i < s.count; i++) {
            gzip_trial& t = s.trials[i];
            if (deflateInit2(&t.z, g.level, Z_DEFLATED, g.window, 8, t.strategy) != Z_OK) return false;
            t.ready = true;
        }
        if (s.count > 1) s.scratch.resize(size_t(block_size));
        return true;
    });
}

void gzip_free_stream(void* stream) { delete static_cast<gzip_stream*>(stream); }

// One deflate of the whole block into at most `capacity` bytes: the length, 0 when it does not
// fit, -1 with zlib's code.
int deflate_once(gzip_trial& t, uint8_t* dest, const uint8_t* src, int size, int capacity, int* error) {
    int r = deflateReset(&t.z);
    if (r != Z_OK) {
        *error = r;
        return -1;
    }
    t.z.next_in = const_cast<uint8_t*>(src);
    t.z.avail_in = uInt(size);
    t.z.next_out = dest;
    t.z.avail_out = uInt(capacity);
    r = deflate(&t.z, Z_FINISH);
    if (r == Z_STREAM_END) return int(t.z.total_out);
    if (r == Z_OK || r == Z_BUF_ERROR) return 0;
    *error = r;
    return -1;
}

int gzip_compress(void* stream, uint8_t* dest, const uint8_t* src, int size, int block_size, int* error) {
    gzip_stream* s = static_cast<gzip_stream*>(stream);
    int best = 0;
    for (size_t i = 0; i < s->count; i++) {
        uint8_t* out = i == 0 ? dest : s->scratch.data();
        int n = deflate_once(s->trials[i], out, src, size, block_size, error);
        if (n < 0) return -1;
        if (n > 0 && (best == 0 || n < best)) {
            if (i != 0) std::memcpy(dest, out, size_t(n));
            best = n;
        }
    }
    return best;
}

// Blocks are decoded with libdeflate, which reads the same zlib streams (header, data and
// Adler-32 check) two to three times faster than zlib's inflate: a rebuild of a loaded image
// decodes the fragment blocks holding the small files' tails on its one reading thread. One
// decompressor per thread, made on its first block (and tried again while it cannot be made).
struct inflater {
    libdeflate_decompressor* d = nullptr;
    ~inflater() {
        if (d) libdeflate_free_decompressor(d);
    }
};

int gzip_uncompress(uint8_t* dest, const uint8_t* src, int size, int block_size, int* error) {
    thread_local inflater in;
    if (!in.d) in.d = libdeflate_alloc_decompressor();
    if (!in.d) {
        *error = Z_MEM_ERROR;
        return -1;
    }
    size_t used = 0, produced = 0;
    // Bytes after the end of the stream are ignored, as zlib's inflate does.
    libdeflate_result r =
        libdeflate_zlib_decompress_ex(in.d, src, size_t(size), dest, size_t(block_size), &used, &produced);
    if (r == LIBDEFLATE_SUCCESS) return int(produced);
    // In zlib's terms: no room for the output, or a stream that is damaged or cut short.
    *error = r == LIBDEFLATE_INSUFFICIENT_SPACE ? Z_BUF_ERROR : Z_DATA_ERROR;
    return -1;
}

int gzip_parse_option(const char* key, const char* value) {
    gzip_settings& g = squashfs_state().gzip;
    long v = 0;
    if (std::strcmp(key, "level") == 0) {
        if (!compressor_number(value, 1, 9, v)) return -2;
        g.level = int(v);
        return 0;
    }
    if (std::strcmp(key, "window") == 0) {
        if (!compressor_number(value, 8, 15, v)) return -2;
        g.window = int(v);
        return 0;
    }
    for (const strategy_row& row : strategy_rows)
        if (std::strcmp(key, row.name) == 0) {
            if (value) return -2;
            g.strategies |= row.bit;
            return 0;
        }
    return -1;
}

const void* gzip_dump_options(int, int* size) {
    gzip_settings& g = squashfs_state().gzip;
    if (g.level == 9 && g.window == 15 && g.strategies == 0) return nullptr;
    put_le32(g.stored, uint32_t(g.level));
    put_le16(g.stored + 4, uint16_t(g.window));
    put_le16(g.stored + 6, g.strategies);
    *size = 8;
    return g.stored;
}

int gzip_extract_options(int, const void* buffer, int size) {
    gzip_settings& g = squashfs_state().gzip;
    g.reset();
    return compressor_take_record("gzip", buffer, size, 8, [&](const uint8_t* p) {
        uint32_t level = get_le32(p);
        uint16_t window = get_le16(p + 4), strategies = get_le16(p + 6);
        if (level < 1 || level > 9 || window < 8 || window > 15 || (strategies & ~ALL_STRATEGIES))
            return false;
        g.level = int(level);
        g.window = window;
        g.strategies = strategies;
        return true;
    });
}

}  // namespace

const compressor gzip_compressor = {
    .init = gzip_init,
    .compress = gzip_compress,
    .uncompress = gzip_uncompress,
    .dump_options = gzip_dump_options,
    .extract_options = gzip_extract_options,
    .help =
        "\t  level=<1..9> (default 9), window=<8..15> (default 15),\n"
        "\t  strategies default, filtered, huffman, rle, fixed (the smallest output wins)\n",
    .free_stream = gzip_free_stream,
    .id = SQUASHFS_GZIP,
    .name = "gzip",
    .supported = 1,
    .parse_option = gzip_parse_option,
};

}  // namespace romforge
