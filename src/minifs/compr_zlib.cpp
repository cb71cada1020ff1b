// The zlib compressor of minifs blocks, on the calling thread's two streams of minifs_state.
#include "minifs/compr.h"
#include "minifs/minifs_state.h"

namespace romforge {

namespace {

// The compressed output may use at most the capacity less 12 bytes.
constexpr uint32_t kReserve = 12;

// The deflate stream is set up at the first call and only reset afterwards, so later blocks reuse
// its memory. *destLen changes only on success.
int zlib_compress(uint8_t* dest, uint32_t* destLen, const uint8_t* source, uint32_t sourceLen) {
    minifs_state& g = minifs_globals();
    if (!g.deflaterReady) {
        if (deflateInit(&g.deflater, 9) != Z_OK) return -1;
        g.deflaterReady = true;
    } else if (deflateReset(&g.deflater) != Z_OK) {
        return -1;
    }
    // A capacity of 12 or less would make the subtraction below wrap to a huge unsigned value. A
    // capacity of 8192 leaves 8180 bytes for output.
    if (*destLen <= kReserve) return -1;
    z_stream& s = g.deflater;
    s.next_in = const_cast<Bytef*>(source);
    s.avail_in = sourceLen;
    s.next_out = dest;
    s.avail_out = *destLen - kReserve;
    int rc = deflate(&s, Z_FINISH);
    // All input is given in one call, so any result but Z_STREAM_END means the output did not fit
    // or the stream failed. minifs_sync then stores the block plain.
    if (rc != Z_STREAM_END || s.avail_in != 0) return -1;
    *destLen = uint32_t(s.total_out);
    return 0;
}

int zlib_uncompress(uint8_t* dest, uint32_t* destLen, const uint8_t* source, uint32_t sourceLen) {
    minifs_state& g = minifs_globals();
    if (!g.inflaterReady) {
        g.inflater = z_stream{};
        if (inflateInit(&g.inflater) != Z_OK) return -1;
        g.inflaterReady = true;
    } else if (inflateReset(&g.inflater) != Z_OK) {
        return -1;
    }
    z_stream& s = g.inflater;
    s.next_in = const_cast<Bytef*>(source);
    s.avail_in = sourceLen;
    s.next_out = dest;
    s.avail_out = *destLen;
    int rc = inflate(&s, Z_FINISH);
    // Z_STREAM_END comes only after the whole stream was decoded and its Adler-32 matched.
    // Truncated data or a block larger than *destLen fails here, and dest may already be partly
    // written.
    if (rc != Z_STREAM_END) return -1;
    *destLen = uint32_t(s.total_out);
    return 0;
}

}  // namespace

const minifs_compressor minifs_zlib_comp = {{}, 0, "zlib", 1, zlib_compress, zlib_uncompress};

int minifs_compress(uint8_t* dest, uint32_t* destLen, const uint8_t* source, uint32_t sourceLen) {
    return minifs_zlib_comp.compress(dest, destLen, source, sourceLen) == 0 ? 0 : -1;
}

int minifs_uncompress(uint8_t* dest, uint32_t* destLen, const uint8_t* source, uint32_t sourceLen) {
    return minifs_zlib_comp.uncompress(dest, destLen, source, sourceLen) == 0 ? 0 : -1;
}

}  // namespace romforge
