// The lzma compressor of squashfs 4.0 (liblzma): the legacy "lzma alone" stream per block, a
// 13-byte header (properties byte, u32 dictionary size, u64 uncompressed size) and the LZMA data.
// The header carries the block's real size, so a decoder knows where the block ends. The image
// stores no options record for it.
#include <lzma.h>

#include <cstring>

#include "common/bytes.h"
#include "squashfs/compressor.h"
#include "squashfs/state.h"
#include "squashfs/xz_wrapper.h"

namespace romforge {

namespace {

constexpr size_t HEADER = 13;

// A liblzma stream kept across blocks: making the coder again on a stream that has one reuses
// its dictionary and hash tables (resetting them) instead of allocating them for every block.
struct kept_stream {
    lzma_stream z = LZMA_STREAM_INIT;
    ~kept_stream() { lzma_end(&z); }
};

struct lzma_block_stream {
    int level = 5;
    uint32_t dictionary = 0;
    kept_stream coder;
};

int lzma_init(void** stream, int block_size, int) {
    return compressor_new_stream<lzma_block_stream>(stream, [&](lzma_block_stream& s) {
        s.level = squashfs_state().lzma.level;
        s.dictionary = uint32_t(block_size) < LZMA_DICT_SIZE_MIN ? LZMA_DICT_SIZE_MIN : uint32_t(block_size);
        return true;
    });
}

void lzma_free_stream(void* stream) { delete static_cast<lzma_block_stream*>(stream); }

// Runs z over src into dest (capacity bytes) until the stream ends, the output is full, or (when
// decoding) the input is used up: liblzma's last code, and the bytes produced in *produced.
lzma_ret lzma_run(lzma_stream& z, const uint8_t* src, int size, uint8_t* dest, int capacity, bool decoding,
                  size_t* produced) {
    z.next_in = src;
    z.avail_in = size_t(size);
    z.next_out = dest;
    z.avail_out = size_t(capacity);
    uint64_t before = z.total_out;
    lzma_ret r;
    do r = lzma_code(&z, LZMA_FINISH);
    while (r == LZMA_OK && z.avail_out > 0 && (!decoding || z.avail_in > 0));
    *produced = size_t(z.total_out - before);
    return r;
}

int lzma_compress(void* stream, uint8_t* dest, const uint8_t* src, int size, int block_size, int* error) {
    lzma_block_stream* s = static_cast<lzma_block_stream*>(stream);
    lzma_options_lzma opt;
    if (lzma_lzma_preset(&opt, uint32_t(s->level))) {
        *error = LZMA_OPTIONS_ERROR;
        return -1;
    }
    opt.dict_size = s->dictionary;
    lzma_ret r = lzma_alone_encoder(&s->coder.z, &opt);
    if (r != LZMA_OK) {
        *error = int(r);
        return -1;
    }
    size_t produced = 0;
    r = lzma_run(s->coder.z, src, size, dest, block_size, false, &produced);
    if (r != LZMA_STREAM_END) {
        if (r == LZMA_OK || r == LZMA_BUF_ERROR) return 0;  // did not fit: stored as it is
        *error = int(r);
        return -1;
    }
    if (produced < HEADER) {
        *error = LZMA_PROG_ERROR;
        return -1;
    }
    put_le64(dest + 5, uint64_t(size));
    return int(produced);
}

int lzma_uncompress(uint8_t* dest, const uint8_t* src, int size, int block_size, int* error) {
    if (size < int(HEADER)) {
        *error = LZMA_DATA_ERROR;
        return -1;
    }
    thread_local kept_stream decoder;
    lzma_ret r = lzma_alone_decoder(&decoder.z, XZ_MEMLIMIT);
    if (r != LZMA_OK) {
        *error = int(r);
        return -1;
    }
    size_t produced = 0;
    r = lzma_run(decoder.z, src, size, dest, block_size, true, &produced);
    // A block whose header gives no size ends at its end marker; one with a size ends there.
    if (r == LZMA_STREAM_END || (r == LZMA_OK && decoder.z.avail_in == 0 && get_le64(src + 5) == produced))
        return int(produced);
    *error = r == LZMA_OK ? int(LZMA_BUF_ERROR) : int(r);
    return -1;
}

int lzma_parse_option(const char* key, const char* value) {
    long v = 0;
    if (std::strcmp(key, "level") != 0) return -1;
    if (!compressor_number(value, 0, 9, v)) return -2;
    squashfs_state().lzma.level = int(v);
    return 0;
}

int lzma_extract_options(int, const void*, int size) {
    squashfs_state().lzma.reset();
    return size == 0 ? 0 : compressor_bad_record("lzma");
}

}  // namespace

const compressor lzma_compressor = {
    .init = lzma_init,
    .compress = lzma_compress,
    .uncompress = lzma_uncompress,
    .extract_options = lzma_extract_options,
    .help = "\t  level=<0..9> (default 5)\n",
    .free_stream = lzma_free_stream,
    .id = SQUASHFS_LZMA,
    .name = "lzma",
    .supported = 1,
    .parse_option = lzma_parse_option,
};

}  // namespace romforge
