/*
 * Compresses and decompresses squashfs blocks as single xz streams, and turns options and the
 * stored record into settings. xz_options and xz_parse_option collect raw values in
 * squashfs_state().xz, and xz_options_post resolves them into a checked dictionary size. xz_init
 * has to run after that, because it copies the size and the chosen filters into the stream.
 * xz_compress then tries the stream's chains and leaves the smallest result in dest. For an
 * existing image, xz_extract_options fills the same settings from the record that xz_dump_options
 * produced, while decompression needs neither a stream nor the settings.
 */
#include "squashfs/xz_wrapper.h"

#include <lzma.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/bytes.h"
#include "common/message.h"
#include "squashfs/compressor.h"
#include "squashfs/state.h"

namespace romforge {

// Reordering the rows would change the filters that a stored mask selects: mask 9 has bits 0 and 3
// set and so means x86 and arm.
const bcj_filter bcj[6] = {
    {"x86", LZMA_FILTER_X86}, {"powerpc", LZMA_FILTER_POWERPC},   {"ia64", LZMA_FILTER_IA64},
    {"arm", LZMA_FILTER_ARM}, {"armthumb", LZMA_FILTER_ARMTHUMB}, {"sparc", LZMA_FILTER_SPARC},
};

namespace {

// One chain of a stream: an optional branch filter followed by LZMA2.
struct xz_chain {
    uint64_t bcj_id = LZMA_VLI_UNKNOWN;  // LZMA_VLI_UNKNOWN: plain LZMA2
    std::vector<uint8_t> buffer;         // output of all chains but the first
    size_t length = 0;
};

// The encoder's working memory, kept from block to block: liblzma allocates (and the system
// maps and clears) megabytes for every buffer it encodes, which for blocks of a few KiB costs
// more than the encoding. Blocks freed by the encoder wait here for a request of their size.
// The bytes it produces do not depend on where its memory comes from.
struct encoder_memory {
    // A block keeps its exact requested size, because alloc reuses it for an equal request and not
    // for a smaller one.
    struct block {
        size_t size;
        void* p;
        bool used;
    };
    std::vector<block> blocks;
    lzma_allocator allocator{&encoder_memory::alloc, &encoder_memory::release, this};

    // Called by liblzma with this object as opaque. The first free block of exactly n bytes is
    // handed out again with its old contents; otherwise a new one is allocated and recorded as
    // used.
    static void* alloc(void* opaque, size_t nmemb, size_t size) {
        auto* m = static_cast<encoder_memory*>(opaque);
        size_t n = nmemb * size;
        for (block& b : m->blocks)
            if (!b.used && b.size == n) {
                b.used = true;
                return b.p;
            }
        // malloc(0) may return null, which liblzma would take for lack of memory, so an empty
        // request asks for one byte.
        void* p = std::malloc(n ? n : 1);
        if (!p) return nullptr;
        // The exception must not pass through liblzma's C frames, so a failed push_back becomes a
        // null return, and the block that could not be recorded is freed first.
        try {
            m->blocks.push_back({n, p, true});
        } catch (const std::bad_alloc&) {
            std::free(p);
            return nullptr;
        }
        return p;
    }
    // Marks the block as free for a later alloc instead of giving it back; the memory itself is
    // released by the destructor.
    static void release(void* opaque, void* p) {
        if (!p) return;
        for (block& b : static_cast<encoder_memory*>(opaque)->blocks)
            if (b.p == p) {
                b.used = false;
                return;
            }
        std::free(p);
    }
    encoder_memory() = default;
    // A copy's allocator would still point at the original object, and both destructors would free
    // the same blocks.
    encoder_memory(const encoder_memory&) = delete;
    encoder_memory& operator=(const encoder_memory&) = delete;
    ~encoder_memory() {
        for (block& b : blocks) std::free(b.p);
    }
};

// State of one compressing thread. The encoder memory and opt are reused by each call, so two
// threads must not share a stream.
struct xz_stream {
    std::vector<xz_chain> filter;
    uint32_t dictionary_size = 0;
    lzma_options_lzma opt{};
    encoder_memory memory;
};

}  // namespace

namespace {
// Form check without the lower bound, so that xz_options_post can report a size that is too small
// separately.
bool storable_dictionary_form(uint32_t size) {
    // Zero has no set bit, so low would be 0 and the comparison below would accept it.
    if (size == 0) return false;
    uint32_t low = size & (~size + 1);
    return size == low || size == uint64_t(low) * 3;
}
}  // namespace

bool xz_storable_dictionary(uint32_t size) {
    if (size < 8192) return false;
    // This isolates the lowest set bit. For 12288 low is 4096 and 3 * 4096 matches, as 2^12 +
    // 2^13; for 10240 low is 2048 and 6144 does not match.
    uint32_t low = size & (~size + 1);
    return size == low || size == uint64_t(low) * 3;
}

int xz_init(void** stream, int block_size, int datablock) {
    return compressor_new_stream<xz_stream>(stream, [&](xz_stream& s) {
        // Chain 0 is plain LZMA2 for every stream. xz_compress relies on this when it lets chain 0
        // write straight into dest, as this chain has no buffer.
        s.filter.emplace_back();
        // Streams that are not for data blocks get the fixed 8192-byte dictionary and no branch
        // filters, whatever the options say.
        if (!datablock) {
            s.dictionary_size = 8192;
            return true;
        }
        s.dictionary_size = squashfs_state().xz.dictionary_size;
        for (int i = 0; i < xz_settings::bcj_count; i++)
            if (squashfs_state().xz.selected[i]) {
                xz_chain c;
                c.bcj_id = bcj[i].id;
                // xz_compress passes block_size as the output limit, so the buffer must hold as
                // many bytes as the block_size given there.
                c.buffer.resize(size_t(block_size));
                s.filter.push_back(std::move(c));
            }
        return true;
    });
}

void xz_free_stream(void* stream) { delete static_cast<xz_stream*>(stream); }

int xz_stream_chains(const void* stream) { return int(static_cast<const xz_stream*>(stream)->filter.size()); }

// Returns the compressed length, 0 when no chain's output fits in block_size bytes, or -1 with
// liblzma's code in *error. Any failure other than lack of room ends the trial at once, even if an
// earlier chain succeeded.
int xz_compress(void* strm, uint8_t* dest, const uint8_t* src, int size, int block_size, int* error) {
    xz_stream* s = static_cast<xz_stream*>(strm);
    int best = -1;
    for (size_t i = 0; i < s->filter.size(); i++) {
        xz_chain& c = s->filter[i];
        // The preset fills in all of opt, including a dictionary size of its own, so dict_size has
        // to be set after this call.
        if (lzma_lzma_preset(&s->opt, 6)) {
            *error = LZMA_OPTIONS_ERROR;
            return -1;
        }
        // A dictionary smaller than liblzma's minimum cannot be asked for; it is only a bound.
        s->opt.dict_size = s->dictionary_size < LZMA_DICT_SIZE_MIN ? LZMA_DICT_SIZE_MIN : s->dictionary_size;
        lzma_filter filters[3];
        // The branch filter has to come before LZMA2, which must be last in a chain; the
        // LZMA_VLI_UNKNOWN entry ends the list.
        int n = 0;
        if (c.bcj_id != LZMA_VLI_UNKNOWN) filters[n++] = {c.bcj_id, nullptr};
        filters[n++] = {LZMA_FILTER_LZMA2, &s->opt};
        filters[n] = {LZMA_VLI_UNKNOWN, nullptr};
        uint8_t* out = i == 0 ? dest : c.buffer.data();
        size_t out_pos = 0;
        lzma_ret r = lzma_stream_buffer_encode(filters, LZMA_CHECK_CRC32, &s->memory.allocator, src,
                                               size_t(size), out, &out_pos, size_t(block_size));
        // The output did not fit. The chain drops out, but another one may still fit.
        if (r == LZMA_BUF_ERROR) {
            c.length = 0;
            continue;
        }
        if (r != LZMA_OK) {
            *error = int(r);
            return -1;
        }
        c.length = out_pos;
        // The strict comparison keeps the earlier chain on a tie: with lengths 5000, 4800 and
        // 4800, chain 1 wins, and plain LZMA2 wins over a filter that gains nothing.
        if (best < 0 || out_pos < s->filter[size_t(best)].length) best = int(i);
    }
    if (best < 0) return 0;
    const xz_chain& c = s->filter[size_t(best)];
    // dest holds chain 0's output at this point, so a different winner is copied over it.
    if (best != 0) std::memcpy(dest, c.buffer.data(), c.length);
    return int(c.length);
}

int xz_uncompress(uint8_t* dest, const uint8_t* src, int size, int block_size, int* error) {
    // A local copy, because liblzma takes the limit by pointer and writes the needed amount there
    // when the limit is too low.
    uint64_t memlimit = XZ_MEMLIMIT;
    size_t in_pos = 0, out_pos = 0;
    lzma_ret r = lzma_stream_buffer_decode(&memlimit, 0, nullptr, src, &in_pos, size_t(size), dest, &out_pos,
                                           size_t(block_size));
    // The stream must use up the whole input; bytes left over after it make the block fail.
    if (r == LZMA_OK && in_pos == size_t(size)) return int(out_pos);
    *error = int(r);
    return -1;
}

// Returns 1 when the option and its value were taken, -1 for an unknown option and -2 for a known
// one with a missing or bad value.
int xz_options(const char* const* argv, int argc) {
    xz_settings& xz = squashfs_state().xz;
    if (argc < 1) return -1;
    if (std::strcmp(argv[0], "-Xbcj") == 0) {
        if (argc < 2) {
            msg_error("xz: -Xbcj missing filter\n");
            return -2;
        }
        unsigned long mask = std::strtoul(argv[1], nullptr, 0);
        for (int i = 0; i < xz_settings::bcj_count; i++)
            if ((mask >> i) & 1 && !xz.selected[i]) {
                xz.selected[i] = true;
                xz.filter_count++;
            }
        return 1;
    }
    if (std::strcmp(argv[0], "-Xdict-size") == 0) {
        if (argc < 2) {
            msg_error("xz: -Xdict-size missing dict-size\n");
            return -2;
        }
        char* end = nullptr;
        double size = std::strtod(argv[1], &end);
        if (end && *end == '%') {
            // Size and percentage exclude each other, so setting one clears the other and the last
            // option wins. The percentage becomes bytes in xz_options_post, where the block size
            // is known.
            xz.dictionary_percent = size;
            xz.dictionary_size = 0;
            return 1;
        }
        if (size != std::floor(size)) {
            msg_error("xz: -Xdict-size can't be fractional unless a percentage of the block size\n");
            return -2;
        }
        // Converting an out-of-range double is undefined, so such values become 0xFFFFFFFF, which
        // xz_options_post refuses as larger than any block size.
        xz.dictionary_size = size < 0 || size > 4294967295.0 ? 0xFFFFFFFFu : uint32_t(size);
        xz.dictionary_percent = 0;
        return 1;
    }
    return -1;
}

int xz_options_post(int block_size) {
    xz_settings& xz = squashfs_state().xz;
    // With neither value set the dictionary is the whole block, and the checks below are skipped.
    if (xz.dictionary_size == 0 && xz.dictionary_percent == 0) {
        xz.dictionary_size = uint32_t(block_size);
        return 0;
    }
    if (xz.dictionary_percent != 0)
        xz.dictionary_size = uint32_t(double(block_size) * xz.dictionary_percent / 100);
    // For blocks of 131072 bytes, 75% gives 98304 = 2^15 + 2^16 and passes all checks, while 30%
    // gives 39321 after truncation and fails the form check.
    if (xz.dictionary_size > uint32_t(block_size)) {
        msg_error("xz: -Xdict-size is larger than block_size\n");
        return -1;
    }
    if (xz.dictionary_size < 8192) {
        msg_error("xz: -Xdict-size should be 8192 bytes or larger\n");
        return -1;
    }
    if (!storable_dictionary_form(xz.dictionary_size)) {
        msg_error("xz: -Xdict-size is an unsupported value, dict-size must be storable in xz header\n");
        msg_error("as either 2^n or as 2^n+2^(n+1).  Example dict-sizes are 75%%, 50%%, 37.5%%, 25%%,\n");
        msg_error("or 32K, 16K, 8K etc.\n");
        return -1;
    }
    return 0;
}

const void* xz_dump_options(int block_size, int* size) {
    xz_settings& xz = squashfs_state().xz;
    uint32_t flags = 0;
    for (int i = 0; i < xz_settings::bcj_count; i++)
        if (xz.selected[i]) flags |= 1u << i;
    // Null stands for the defaults, and *size is then left alone. xz_extract_options restores
    // these same defaults when it gets a size of 0.
    if (xz.dictionary_size == uint32_t(block_size) && flags == 0) return nullptr;
    put_le32(xz.stored, xz.dictionary_size);
    put_le32(xz.stored + 4, flags);
    *size = 8;
    // The record lives in the shared settings, so the caller must not free it and the next call
    // overwrites it.
    return xz.stored;
}

int xz_extract_options(int block_size, const void* buffer, int size) {
    xz_settings& xz = squashfs_state().xz;
    if (size == 0) {
        xz.dictionary_size = uint32_t(block_size);
        for (bool& b : xz.selected) b = false;
        // The count starts at 1 for the plain LZMA2 chain, and each selected filter adds one.
        xz.filter_count = 1;
        return 0;
    }
    return compressor_take_record("xz", buffer, size, 8, [&](const uint8_t* p) {
        // The size is checked before any setting changes, so a refused record leaves the earlier
        // settings as they were.
        if (!xz_storable_dictionary(get_le32(p))) return false;
        xz.dictionary_size = get_le32(p);
        uint32_t flags = get_le32(p + 4);
        xz.filter_count = 1;
        for (int i = 0; i < xz_settings::bcj_count; i++) {
            xz.selected[i] = (flags >> i) & 1;
            if (xz.selected[i]) xz.filter_count++;
        }
        return true;
    });
}

// Returns 0 when the option was taken, -1 for an unknown key and -2 for a bad value. Block-size
// limits and the storable form are left to xz_options_post.
int xz_parse_option(const char* key, const char* value) {
    xz_settings& xz = squashfs_state().xz;
    if (std::strcmp(key, "dictsize") == 0) {
        if (!value || !*value) return -2;
        char* end = nullptr;
        double size = std::strtod(value, &end);
        if (end == value || size <= 0) return -2;
        if (std::strcmp(end, "%") == 0) {
            if (size > 100) return -2;
            xz.dictionary_percent = size;
            xz.dictionary_size = 0;
            return 0;
        }
        double unit = std::strcmp(end, "K") == 0 ? 1024.0 : std::strcmp(end, "M") == 0 ? 1048576.0 : 1.0;
        // A unit of 1.0 means no suffix or an unknown one, and only the first is accepted. "32K"
        // gives 32 * 1024 = 32768, while "32k" is refused.
        if (unit == 1.0 && *end) return -2;
        size *= unit;
        // The whole-number test comes after scaling, so "1.5K" passes here as 1536 bytes.
        if (size != std::floor(size) || size > 4294967295.0) return -2;
        xz.dictionary_size = uint32_t(size);
        xz.dictionary_percent = 0;
        return 0;
    }
    for (int i = 0; i < xz_settings::bcj_count; i++)
        if (std::strcmp(key, bcj[i].name) == 0) {
            // A filter key is a plain switch and takes no value.
            if (value) return -2;
            if (!xz.selected[i]) {
                xz.selected[i] = true;
                xz.filter_count++;
            }
            return 0;
        }
    return -1;
}

const compressor xz_compressor = {
    .init = xz_init,
    .compress = xz_compress,
    .uncompress = xz_uncompress,
    .options = xz_options,
    .options_post = xz_options_post,
    .dump_options = xz_dump_options,
    .extract_options = xz_extract_options,
    .help =
        "\t  -Xbcj <mask>\n"
        "\t\tAlso try the branch filters whose bits are set (1 x86, 2 powerpc,\n"
        "\t\t4 ia64, 8 arm, 16 armthumb, 32 sparc) and keep the smallest block.\n"
        "\t  -Xdict-size <size>|<percent>%\n"
        "\t\tDictionary size: at least 8192, at most the block size, and 2^n\n"
        "\t\tor 2^n+2^(n+1).\n",
    .free_stream = xz_free_stream,
    .id = SQUASHFS_XZ,
    .name = "xz",
    .supported = 1,
    .parse_option = xz_parse_option,
};

}  // namespace romforge
