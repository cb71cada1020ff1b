// The lzo compressor of squashfs 4.0 (liblzo2): lzo1x blocks made with one of five algorithms,
// decoded with the one safe lzo1x decoder.
//
// Options record, 8 bytes (do not change: stored on media):
//   0 u32 algorithm (0 lzo1x_1, 1 lzo1x_1_11, 2 lzo1x_1_12, 3 lzo1x_1_15, 4 lzo1x_999)
//   4 u32 compression_level (1..9; lzo1x_999 only, else 0)
// No record stands for lzo1x_999 at level 8.
#include <lzo/lzo1x.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "common/bytes.h"
#include "squashfs/compressor.h"
#include "squashfs/state.h"

namespace romforge {

namespace {

// Packs and unpacks squashfs blocks with liblzo2. Parsed options or a stored record set the shared
// lzo settings in squashfs_state(); lzo_init_stream copies them into a stream, and lzo_compress
// works from that stream alone. Decoding needs neither stream nor settings, since one decoder
// reads the output of all five algorithms.
struct lzo_algorithm {
    const char* name;
    size_t work_memory;
    int (*compress)(const lzo_bytep, lzo_uint, lzo_bytep, lzo_uintp, lzo_voidp);
};
// The row number is the algorithm number stored on media, so rows must keep their order. lzo1x_999
// has a null function because it takes a level through another call; lzo_compress must branch on
// it before using the pointer.
const lzo_algorithm algorithms[] = {{"lzo1x_1", LZO1X_1_MEM_COMPRESS, lzo1x_1_compress},
                                    {"lzo1x_1_11", LZO1X_1_11_MEM_COMPRESS, lzo1x_1_11_compress},
                                    {"lzo1x_1_12", LZO1X_1_12_MEM_COMPRESS, lzo1x_1_12_compress},
                                    {"lzo1x_1_15", LZO1X_1_15_MEM_COMPRESS, lzo1x_1_15_compress},
                                    {"lzo1x_999", LZO1X_999_MEM_COMPRESS, nullptr}};
constexpr int ALGORITHMS = 5, LZO1X_999 = 4;

// Both buffers are reused from block to block, so a stream can serve only one lzo_compress call at
// a time.
struct lzo_stream {
    int algorithm = LZO1X_999, level = 8;
    std::vector<uint8_t> work, out;
};

// The library is initialised once however many threads arrive together, and the result is
// remembered: after a failure each later call also gets false.
bool lzo_ready() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] { ok = lzo_init() == LZO_E_OK; });
    return ok;
}

int lzo_init_stream(void** stream, int block_size, int) {
    if (!lzo_ready()) return -1;
    const lzo_settings& l = squashfs_state().lzo;
    // Checked here because the number indexes algorithms[] below and in lzo_compress.
    if (l.algorithm < 0 || l.algorithm >= ALGORITHMS) return -1;
    return compressor_new_stream<lzo_stream>(stream, [&](lzo_stream& s) {
        s.algorithm = l.algorithm;
        s.level = l.level;
        s.work.resize(algorithms[l.algorithm].work_memory);
        // lzo writes past the input size on incompressible data before it can be told to stop.
        s.out.resize(size_t(block_size) + size_t(block_size) / 16 + 64 + 3);
        return true;
    });
}

void lzo_free_stream(void* stream) { delete static_cast<lzo_stream*>(stream); }

int lzo_compress(void* stream, uint8_t* dest, const uint8_t* src, int size, int block_size, int* error) {
    lzo_stream* s = static_cast<lzo_stream*>(stream);
    // The worst-case output must fit in out, since the encoders are given no limit. With
    // 131072-byte blocks out holds 131072 + 8192 + 67 = 139331 bytes, just what a full block asks
    // for.
    if (size_t(size) + size_t(size) / 16 + 67 > s->out.size()) {
        *error = LZO_E_OUTPUT_OVERRUN;
        return -1;
    }
    lzo_uint len = 0;
    int r;
    if (s->algorithm == LZO1X_999)
        r = lzo1x_999_compress_level(src, lzo_uint(size), s->out.data(), &len, s->work.data(), nullptr, 0,
                                     nullptr, s->level);
    else
        r = algorithms[s->algorithm].compress(src, lzo_uint(size), s->out.data(), &len, s->work.data());
    if (r != LZO_E_OK) {
        *error = r;
        return -1;
    }
    // The result is copied to dest only if it fits in block_size; 0 reports that it did not.
    if (len > lzo_uint(block_size)) return 0;
    std::memcpy(dest, s->out.data(), len);
    return int(len);
}

int lzo_uncompress(uint8_t* dest, const uint8_t* src, int size, int block_size, int* error) {
    if (!lzo_ready()) {
        *error = LZO_E_ERROR;
        return -1;
    }
    // len goes in as the room in dest, which the decoder will not exceed, and comes back as the
    // bytes produced.
    lzo_uint len = lzo_uint(block_size);
    int r = lzo1x_decompress_safe(src, lzo_uint(size), dest, &len, nullptr);
    if (r != LZO_E_OK) {
        *error = r;
        return -1;
    }
    return int(len);
}

int lzo_parse_option(const char* key, const char* value) {
    lzo_settings& l = squashfs_state().lzo;
    long v = 0;
    if (std::strcmp(key, "algorithm") == 0) {
        for (int i = 0; i < ALGORITHMS; i++)
            if (value && std::strcmp(value, algorithms[i].name) == 0) {
                l.algorithm = i;
                return 0;
            }
        // -2 means a known key with a bad or absent value; -1 below means the key is not one of
        // lzo's.
        return -2;
    }
    if (std::strcmp(key, "level") == 0) {
        if (!compressor_number(value, 1, 9, v)) return -2;
        l.level = int(v);
        return 0;
    }
    return -1;
}

const void* lzo_dump_options(int, int* size) {
    lzo_settings& l = squashfs_state().lzo;
    // The default pair is expressed by having no record, and *size is left untouched.
    if (l.algorithm == LZO1X_999 && l.level == 8) return nullptr;
    put_le32(l.stored, uint32_t(l.algorithm));
    // A level set for another algorithm is written as 0, because lzo_extract_options refuses any
    // other value there.
    put_le32(l.stored + 4, l.algorithm == LZO1X_999 ? uint32_t(l.level) : 0);
    *size = 8;
    return l.stored;
}

int lzo_extract_options(int, const void* buffer, int size) {
    lzo_settings& l = squashfs_state().lzo;
    // Reset first, so that settings from earlier options or another image do not linger.
    l.reset();
    return compressor_take_record("lzo", buffer, size, 8, [&](const uint8_t* p) {
        uint32_t algorithm = get_le32(p), level = get_le32(p + 4);
        // Compared unsigned, before the cast to int: 0xFFFFFFFF is refused here instead of turning
        // into -1.
        if (algorithm >= uint32_t(ALGORITHMS)) return false;
        if (algorithm == LZO1X_999) {
            if (level < 1 || level > 9) return false;
            l.level = int(level);
        } else if (level != 0) {
            return false;
        }
        l.algorithm = int(algorithm);
        return true;
    });
}

}  // namespace

const compressor lzo_compressor = {
    .init = lzo_init_stream,
    .compress = lzo_compress,
    .uncompress = lzo_uncompress,
    .dump_options = lzo_dump_options,
    .extract_options = lzo_extract_options,
    .help =
        "\t  algorithm=lzo1x_1|lzo1x_1_11|lzo1x_1_12|lzo1x_1_15|lzo1x_999 (default),\n"
        "\t  level=<1..9> for lzo1x_999 (default 8)\n",
    .free_stream = lzo_free_stream,
    .id = SQUASHFS_LZO,
    .name = "lzo",
    .supported = 1,
    .parse_option = lzo_parse_option,
};

}  // namespace romforge
