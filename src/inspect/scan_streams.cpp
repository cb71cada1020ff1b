// Stream decoders of the scan (see scan_streams.h).
#include "inspect/scan_streams.h"

#include <bzlib.h>
#include <lz4.h>
#include <lz4frame.h>
#include <lzma.h>
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <cstring>

#include "common/bytes.h"

namespace romforge::inspect {

namespace {

constexpr size_t kBuf = 256 * 1024;
// Libraries take input lengths as 32-bit counts: larger inputs are fed in slices.
constexpr size_t kSlice = size_t(1) << 30;

// Hands `n` bytes to the sink within the output limit; false when the decode is to stop.
bool emit(const stream_sink& sink, const uint8_t* b, size_t n, uint64_t max_out, stream_result& r) {
    if (r.out + n > max_out) {
        n = size_t(max_out - r.out);
        r.stopped = true;
    }
    r.out += n;
    if (sink && n && !sink(b, n)) r.stopped = true;
    return !r.stopped;
}

}  // namespace

stream_decoder::stream_decoder() : buf_(kBuf) {}

stream_decoder::~stream_decoder() {
    if (z_ready_) inflateEnd(&z_);
    if (zstd_) ZSTD_freeDCtx(static_cast<ZSTD_DCtx*>(zstd_));
}

stream_result stream_decoder::decode(stream_kind k, const uint8_t* p, size_t avail, uint64_t max_out,
                                     bool verify, const stream_sink& sink) {
    switch (k) {
        case stream_kind::gzip:
            return inflate_stream(16 + 15, p, avail, max_out, sink);
        case stream_kind::zlib:
            return inflate_stream(15, p, avail, max_out, sink);
        case stream_kind::xz:
            return lzma_stream_decode(false, p, avail, max_out, verify, sink);
        case stream_kind::lzma:
            return lzma_stream_decode(true, p, avail, max_out, verify, sink);
        case stream_kind::bzip2:
            return bzip2_decode(p, avail, max_out, sink);
        case stream_kind::zstd:
            return zstd_decode(p, avail, max_out, sink);
        case stream_kind::lz4:
            return lz4_decode(p, avail, max_out, verify, sink);
    }
    return {};
}

stream_result stream_decoder::inflate_stream(int window_bits, const uint8_t* p, size_t avail,
                                             uint64_t max_out, const stream_sink& sink) {
    stream_result r;
    if (!z_ready_) {
        if (inflateInit2(&z_, window_bits) != Z_OK) {
            r.error = "out of memory";
            return r;
        }
        z_ready_ = true;
    } else if (inflateReset2(&z_, window_bits) != Z_OK) {
        r.error = "decoder reset failed";
        return r;
    }
    // The state is reused: nothing of the previous stream's input may remain.
    z_.next_in = nullptr;
    z_.avail_in = 0;
    size_t fed = 0;
    for (;;) {
        if (z_.avail_in == 0 && fed < avail) {
            size_t n = std::min(avail - fed, kSlice);
            z_.next_in = const_cast<Bytef*>(p + fed);
            z_.avail_in = uInt(n);
            fed += n;
        }
        z_.next_out = buf_.data();
        z_.avail_out = uInt(buf_.size());
        int rc = inflate(&z_, Z_NO_FLUSH);
        size_t got = buf_.size() - z_.avail_out;
        r.in = fed - z_.avail_in;
        if (got && !emit(sink, buf_.data(), got, max_out, r)) return r;
        if (rc == Z_STREAM_END) {
            r.ended = true;
            return r;
        }
        if (rc == Z_BUF_ERROR && z_.avail_in == 0 && fed == avail) {
            r.error = "cut short at the end of the input";
            return r;
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            r.error = z_.msg ? z_.msg : "data error";
            return r;
        }
    }
}

stream_result stream_decoder::lzma_stream_decode(bool alone, const uint8_t* p, size_t avail, uint64_t max_out,
                                                 bool verify, const stream_sink& sink) {
    stream_result r;
    lzma_stream s = LZMA_STREAM_INIT;
    lzma_ret rc = alone ? lzma_alone_decoder(&s, UINT64_MAX)
                        : lzma_stream_decoder(&s, UINT64_MAX, verify ? 0 : LZMA_IGNORE_CHECK);
    if (rc != LZMA_OK) {
        r.error = "decoder refused to start";
        return r;
    }
    size_t fed = 0;
    for (;;) {
        if (s.avail_in == 0 && fed < avail) {
            size_t n = std::min(avail - fed, kSlice);
            s.next_in = p + fed;
            s.avail_in = n;
            fed += n;
        }
        s.next_out = buf_.data();
        s.avail_out = buf_.size();
        rc = lzma_code(&s, fed == avail ? LZMA_FINISH : LZMA_RUN);
        size_t got = buf_.size() - s.avail_out;
        r.in = fed - s.avail_in;
        if (got && !emit(sink, buf_.data(), got, max_out, r)) break;
        if (rc == LZMA_STREAM_END) {
            r.ended = true;
            break;
        }
        if (rc == LZMA_BUF_ERROR) {
            r.error = "cut short at the end of the input";
            break;
        }
        if (rc != LZMA_OK) {
            r.error = rc == LZMA_DATA_ERROR      ? "data error"
                      : rc == LZMA_FORMAT_ERROR  ? "format error"
                      : rc == LZMA_OPTIONS_ERROR ? "unsupported options"
                      : rc == LZMA_MEM_ERROR     ? "out of memory"
                                                 : "check failed";
            break;
        }
    }
    lzma_end(&s);
    return r;
}

stream_result stream_decoder::bzip2_decode(const uint8_t* p, size_t avail, uint64_t max_out,
                                           const stream_sink& sink) {
    stream_result r;
    bz_stream s{};
    if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) {
        r.error = "decoder refused to start";
        return r;
    }
    size_t fed = 0;
    for (;;) {
        if (s.avail_in == 0 && fed < avail) {
            size_t n = std::min(avail - fed, kSlice);
            s.next_in = const_cast<char*>(reinterpret_cast<const char*>(p + fed));
            s.avail_in = unsigned(n);
            fed += n;
        }
        s.next_out = reinterpret_cast<char*>(buf_.data());
        s.avail_out = unsigned(buf_.size());
        int rc = BZ2_bzDecompress(&s);
        size_t got = buf_.size() - s.avail_out;
        r.in = fed - s.avail_in;
        if (got && !emit(sink, buf_.data(), got, max_out, r)) break;
        if (rc == BZ_STREAM_END) {
            r.ended = true;
            break;
        }
        if (rc != BZ_OK) {
            r.error = rc == BZ_DATA_ERROR || rc == BZ_DATA_ERROR_MAGIC ? "data error" : "decoder error";
            break;
        }
        if (s.avail_in == 0 && fed == avail && got == 0) {
            r.error = "cut short at the end of the input";
            break;
        }
    }
    BZ2_bzDecompressEnd(&s);
    return r;
}

stream_result stream_decoder::zstd_decode(const uint8_t* p, size_t avail, uint64_t max_out,
                                          const stream_sink& sink) {
    stream_result r;
    if (!zstd_) zstd_ = ZSTD_createDCtx();
    auto* d = static_cast<ZSTD_DCtx*>(zstd_);
    if (!d) {
        r.error = "out of memory";
        return r;
    }
    ZSTD_DCtx_reset(d, ZSTD_reset_session_and_parameters);
    // A window past 128 MiB is refused (what an embedded decoder could hold is far less).
    ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, 27);
    ZSTD_inBuffer in{p, avail, 0};
    for (;;) {
        ZSTD_outBuffer out{buf_.data(), buf_.size(), 0};
        size_t rc = ZSTD_decompressStream(d, &out, &in);
        r.in = in.pos;
        if (ZSTD_isError(rc)) {
            r.error = ZSTD_getErrorName(rc);
            return r;
        }
        if (out.pos && !emit(sink, buf_.data(), out.pos, max_out, r)) return r;
        if (rc == 0) {
            r.ended = true;
            return r;
        }
        if (in.pos == in.size && out.pos < out.size) {
            r.error = "cut short at the end of the input";
            return r;
        }
    }
}

stream_result stream_decoder::lz4_decode(const uint8_t* p, size_t avail, uint64_t max_out, bool verify,
                                         const stream_sink& sink) {
    stream_result r;
    LZ4F_dctx* d = nullptr;
    if (LZ4F_isError(LZ4F_createDecompressionContext(&d, LZ4F_VERSION))) {
        r.error = "out of memory";
        return r;
    }
    LZ4F_decompressOptions_t o{};
    o.skipChecksums = verify ? 0 : 1;
    size_t pos = 0;
    for (;;) {
        size_t in_n = avail - pos, out_n = buf_.size();
        size_t rc = LZ4F_decompress(d, buf_.data(), &out_n, p + pos, &in_n, &o);
        pos += in_n;
        r.in = pos;
        if (LZ4F_isError(rc)) {
            r.error = LZ4F_getErrorName(rc);
            break;
        }
        if (out_n && !emit(sink, buf_.data(), out_n, max_out, r)) break;
        if (rc == 0) {
            r.ended = true;
            break;
        }
        if (pos == avail && out_n == 0) {
            r.error = "cut short at the end of the input";
            break;
        }
    }
    LZ4F_freeDecompressionContext(d);
    return r;
}

uint64_t zstd_frame_length(const uint8_t* p, size_t avail) {
    size_t n = ZSTD_findFrameCompressedSize(p, avail);
    return ZSTD_isError(n) ? 0 : n;
}

uint64_t lz4_frame_length(const uint8_t* p, size_t avail, uint64_t* content_size, uint32_t* max_block) {
    // Descriptor: magic, FLG (version 01, reserved bit 1 clear), BD (only the block maximum, 4 to
    // 7), the content size and dictionary id when flagged, and a header checksum byte.
    if (avail < 7 || get_le32(p) != 0x184D2204) return 0;
    uint8_t flg = p[4], bd = p[5];
    if ((flg >> 6) != 1 || (flg & 0x02) || (bd & 0x8F) || ((bd >> 4) & 7) < 4) return 0;
    size_t hdr = 4 + 2 + ((flg & 0x08) ? 8 : 0) + ((flg & 0x01) ? 4 : 0) + 1;
    if (avail < hdr) return 0;
    LZ4F_dctx* d = nullptr;
    if (LZ4F_isError(LZ4F_createDecompressionContext(&d, LZ4F_VERSION))) return 0;
    LZ4F_frameInfo_t info{};
    size_t used = hdr;
    size_t rc = LZ4F_getFrameInfo(d, &info, p, &used);  // checks the header checksum
    LZ4F_freeDecompressionContext(d);
    if (LZ4F_isError(rc) || used != hdr) return 0;
    uint32_t maxb = 1u << (8 + 2 * ((bd >> 4) & 7));
    if (content_size) *content_size = (flg & 0x08) ? get_le64(p + 6) : 0;
    if (max_block) *max_block = maxb;
    bool block_sum = flg & 0x10, content_sum = flg & 0x04;
    uint64_t pos = hdr;
    for (;;) {
        if (avail - pos < 4) return 0;
        uint32_t w = get_le32(p + pos);
        pos += 4;
        if (w == 0) break;  // end mark
        uint32_t n = w & 0x7FFFFFFF;
        if (n > maxb || avail - pos < uint64_t(n) + (block_sum ? 4 : 0)) return 0;
        pos += n + (block_sum ? 4 : 0);
    }
    if (content_sum) {
        if (avail - pos < 4) return 0;
        pos += 4;
    }
    return pos;
}

}  // namespace romforge::inspect
