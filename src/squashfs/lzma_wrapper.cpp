// The lzma compressor of squashfs 4.0 (liblzma): the legacy "lzma alone" stream per block, a
// 13-byte header (properties byte, u32 dictionary size, u64 uncompressed size) and the LZMA data.
// The header carries the block's real size, so a decoder knows where the block ends. The image
// stores no options record for it.
#include <lzma.h>

#include <cstring>
#include <new>

#include "common/bytes.h"
#include "common/message.h"
#include "squashfs/compressor.h"
#include "squashfs/state.h"
#include "squashfs/xz_wrapper.h"

namespace romforge {

namespace {

constexpr size_t HEADER = 13;

struct lzma_block_stream {
    int level = 5;
    uint32_t dictionary = 0;
};

int lzma_init(void** stream, int block_size, int) {
    lzma_block_stream* s = new (std::nothrow) lzma_block_stream;
    if (!s) return -1;
    s->level = squashfs_state.lzma.level;
    s->dictionary = uint32_t(block_size) < LZMA_DICT_SIZE_MIN ? LZMA_DICT_SIZE_MIN : uint32_t(block_size);
    *stream = s;
    return 0;
}

void lzma_free_stream(void* stream) { delete static_cast<lzma_block_stream*>(stream); }

int lzma_compress(void* stream, uint8_t* dest, const uint8_t* src, int size, int block_size, int* error) {
    lzma_block_stream* s = static_cast<lzma_block_stream*>(stream);
    lzma_options_lzma opt;
    if (lzma_lzma_preset(&opt, uint32_t(s->level))) {
        *error = LZMA_OPTIONS_ERROR;
        return -1;
    }
    opt.dict_size = s->dictionary;
    lzma_stream z = LZMA_STREAM_INIT;
    lzma_ret r = lzma_alone_encoder(&z, &opt);
    if (r != LZMA_OK) {
        *error = int(r);
        return -1;
    }
    z.next_in = src;
    z.avail_in = size_t(size);
    z.next_out = dest;
    z.avail_out = size_t(block_size);
    do r = lzma_code(&z, LZMA_FINISH);
    while (r == LZMA_OK && z.avail_out > 0);
    size_t produced = z.total_out;
    lzma_end(&z);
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
    lzma_stream z = LZMA_STREAM_INIT;
    lzma_ret r = lzma_alone_decoder(&z, XZ_MEMLIMIT);
    if (r != LZMA_OK) {
        *error = int(r);
        return -1;
    }
    z.next_in = src;
    z.avail_in = size_t(size);
    z.next_out = dest;
    z.avail_out = size_t(block_size);
    do r = lzma_code(&z, LZMA_FINISH);
    while (r == LZMA_OK && z.avail_out > 0 && z.avail_in > 0);
    size_t produced = z.total_out;
    lzma_end(&z);
    // A block whose header gives no size ends at its end marker; one with a size ends there.
    if (r == LZMA_STREAM_END || (r == LZMA_OK && z.avail_in == 0 && get_le64(src + 5) == produced))
        return int(produced);
    *error = r == LZMA_OK ? int(LZMA_BUF_ERROR) : int(r);
    return -1;
}

int lzma_parse_option(const char* key, const char* value) {
    long v = 0;
    if (std::strcmp(key, "level") != 0) return -1;
    if (!compressor_number(value, 0, 9, v)) return -2;
    squashfs_state.lzma.level = int(v);
    return 0;
}

int lzma_extract_options(int, const void*, int size) {
    squashfs_state.lzma.reset();
    return size == 0 ? 0 : compressor_bad_record("lzma");
}

void lzma_usage() { msg_error("%s", "\t  level=<0..9> (default 5)\n"); }

}  // namespace

const compressor lzma_compressor = {
    lzma_init,  lzma_compress,    lzma_uncompress, nullptr, nullptr, nullptr,          lzma_extract_options,
    lzma_usage, lzma_free_stream, SQUASHFS_LZMA,   "lzma",  1,       lzma_parse_option};

}  // namespace romforge
