// The zstd compressor of squashfs 4.0 (libzstd): one zstd frame per block at the chosen level.
//
// Options record, 4 bytes (do not change: stored on media):
//   0 u32 compression_level (1..22)
// No record stands for level 15.
#include <zstd.h>
#include <zstd_errors.h>

#include <cstring>
#include <memory>

#include "common/bytes.h"
#include "squashfs/compressor.h"
#include "squashfs/state.h"

namespace romforge {

namespace {

// zstd_dump_options writes no record at this level, so changing the number would change what an
// image without a record means.
constexpr int DEFAULT_LEVEL = 15;

// Owns the compression context. ZSTD_freeCCtx accepts null, so a stream whose context could not be
// created can be destroyed too.
struct zstd_stream {
    ZSTD_CCtx* ctx = nullptr;
    int level = DEFAULT_LEVEL;
    ~zstd_stream() { ZSTD_freeCCtx(ctx); }
};

int zstd_init(void** stream, int, int) {
    return compressor_new_stream<zstd_stream>(stream, [](zstd_stream& s) {
        s.ctx = ZSTD_createCCtx();
        // The level is copied here, so a later change of the option does not reach an existing
        // stream.
        s.level = squashfs_state().zstd.level;
        return s.ctx != nullptr;
    });
}

void zstd_free_stream(void* stream) { delete static_cast<zstd_stream*>(stream); }

// Returns the frame's length, 0 when it does not fit in block_size bytes, or -1 with zstd's code
// in *error.
int zstd_compress(void* stream, uint8_t* dest, const uint8_t* src, int size, int block_size, int* error) {
    zstd_stream* s = static_cast<zstd_stream*>(stream);
    size_t n = ZSTD_compressCCtx(s->ctx, dest, size_t(block_size), src, size_t(size), s->level);
    if (!ZSTD_isError(n)) return int(n);
    // Lack of room is not an error here: the block just did not shrink enough.
    if (ZSTD_getErrorCode(n) == ZSTD_error_dstSize_tooSmall) return 0;
    *error = int(ZSTD_getErrorCode(n));
    return -1;
}

struct dctx_release {
    void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

int zstd_uncompress(uint8_t* dest, const uint8_t* src, int size, int block_size, int* error) {
    // One decoding context per thread: making one per block would cost more than the block.
    thread_local std::unique_ptr<ZSTD_DCtx, dctx_release> dctx(ZSTD_createDCtx());
    // The context is created on a thread's first call; if that fails, later calls on this thread
    // fail here as well.
    if (!dctx) {
        *error = int(ZSTD_error_memory_allocation);
        return -1;
    }
    size_t n = ZSTD_decompressDCtx(dctx.get(), dest, size_t(block_size), src, size_t(size));
    if (ZSTD_isError(n)) {
        *error = int(ZSTD_getErrorCode(n));
        return -1;
    }
    return int(n);
}

// Returns -1 for an unknown key and -2 for a value outside 1 to the library's highest level.
int zstd_parse_option(const char* key, const char* value) {
    long v = 0;
    if (std::strcmp(key, "level") != 0) return -1;
    if (!compressor_number(value, 1, ZSTD_maxCLevel(), v)) return -2;
    squashfs_state().zstd.level = int(v);
    return 0;
}

const void* zstd_dump_options(int, int* size) {
    zstd_settings& z = squashfs_state().zstd;
    if (z.level == DEFAULT_LEVEL) return nullptr;
    put_le32(z.stored, uint32_t(z.level));
    *size = 4;
    // Points into the shared settings, so the next call overwrites the record.
    return z.stored;
}

int zstd_extract_options(int, const void* buffer, int size) {
    zstd_settings& z = squashfs_state().zstd;
    // Resetting first keeps a level read earlier from carrying over to this image.
    z.reset();
    return compressor_take_record("zstd", buffer, size, 4, [&](const uint8_t* p) {
        uint32_t level = get_le32(p);
        // Compared as unsigned before the cast, so a stored value of 2^31 or more is refused
        // instead of turning negative.
        if (level < 1 || level > uint32_t(ZSTD_maxCLevel())) return false;
        z.level = int(level);
        return true;
    });
}

}  // namespace

const compressor zstd_compressor = {
    .init = zstd_init,
    .compress = zstd_compress,
    .uncompress = zstd_uncompress,
    .dump_options = zstd_dump_options,
    .extract_options = zstd_extract_options,
    .help = "\t  level=<1..22> (default 15)\n",
    .free_stream = zstd_free_stream,
    .id = SQUASHFS_ZSTD,
    .name = "zstd",
    .supported = 1,
    .parse_option = zstd_parse_option,
};

}  // namespace romforge
