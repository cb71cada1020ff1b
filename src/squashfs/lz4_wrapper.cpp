// The lz4 compressor of squashfs 4.0 (liblz4): raw lz4 blocks, made by the fast encoder or, with
// the HC flag, by the high-compression one.
//
// Options record, 8 bytes, always stored (do not change: stored on media):
//   0 u32 version (1: the block format above)   4 u32 flags (bit 0: high compression)
#include <lz4.h>
#include <lz4hc.h>

#include <cstring>
#include <vector>

#include "common/bytes.h"
#include "squashfs/compressor.h"
#include "squashfs/state.h"

namespace romforge {

namespace {

constexpr uint32_t LZ4_LEGACY = 1, LZ4_HC_FLAG = 1;

struct lz4_stream {
    bool hc = false;
    std::vector<uint8_t> state;
};

int lz4_init(void** stream, int, int) {
    return compressor_new_stream<lz4_stream>(stream, [](lz4_stream& s) {
        s.hc = squashfs_state().lz4.hc;
        s.state.resize(size_t(s.hc ? LZ4_sizeofStateHC() : LZ4_sizeofState()));
        return true;
    });
}

void lz4_free_stream(void* stream) { delete static_cast<lz4_stream*>(stream); }

int lz4_compress(void* stream, uint8_t* dest, const uint8_t* src, int size, int block_size, int*) {
    lz4_stream* s = static_cast<lz4_stream*>(stream);
    const char* in = reinterpret_cast<const char*>(src);
    char* out = reinterpret_cast<char*>(dest);
    // 0 means the output did not fit: the block is stored as it is.
    if (s->hc)
        return LZ4_compress_HC_extStateHC(s->state.data(), in, out, size, block_size, LZ4HC_CLEVEL_MAX);
    return LZ4_compress_fast_extState(s->state.data(), in, out, size, block_size, 1);
}

int lz4_uncompress(uint8_t* dest, const uint8_t* src, int size, int block_size, int* error) {
    int n = LZ4_decompress_safe(reinterpret_cast<const char*>(src), reinterpret_cast<char*>(dest), size,
                                block_size);
    if (n < 0) *error = n;
    return n < 0 ? -1 : n;
}

int lz4_parse_option(const char* key, const char* value) {
    if (std::strcmp(key, "hc") != 0) return -1;
    if (value) return -2;
    squashfs_state().lz4.hc = true;
    return 0;
}

const void* lz4_dump_options(int, int* size) {
    lz4_settings& l = squashfs_state().lz4;
    put_le32(l.stored, LZ4_LEGACY);
    put_le32(l.stored + 4, l.hc ? LZ4_HC_FLAG : 0);
    *size = 8;
    return l.stored;
}

int lz4_extract_options(int, const void* buffer, int size) {
    lz4_settings& l = squashfs_state().lz4;
    l.reset();
    return compressor_take_record("lz4", buffer, size, 8, [&](const uint8_t* p) {
        if (get_le32(p) != LZ4_LEGACY || (get_le32(p + 4) & ~LZ4_HC_FLAG)) return false;
        l.hc = get_le32(p + 4) & LZ4_HC_FLAG;
        return true;
    });
}

}  // namespace

const compressor lz4_compressor = {
    .init = lz4_init,
    .compress = lz4_compress,
    .uncompress = lz4_uncompress,
    .dump_options = lz4_dump_options,
    .extract_options = lz4_extract_options,
    .help = "\t  hc: the slower encoder that compresses better\n",
    .free_stream = lz4_free_stream,
    .id = SQUASHFS_LZ4,
    .name = "lz4",
    .supported = 1,
    .parse_option = lz4_parse_option,
};

}  // namespace romforge
