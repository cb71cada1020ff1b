// The compressed streams scan recognises, decoded from memory: gzip, zlib, xz, lzma (alone),
// bzip2, zstd and lz4 frames. One call decodes one stream from its first byte, hands the output
// to a sink in pieces, and says where the stream ended (the length a raw dump does not tell),
// whether it ended cleanly, and why not. The same code measures a stream during the scan
// (output discarded) and writes it out during the extraction.
//
// Per-thread: a stream_decoder keeps its decoding states between calls, so one object is used by
// one thread at a time; distinct objects share nothing.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace romforge::inspect {

enum class stream_kind : uint8_t { gzip, zlib, xz, lzma, bzip2, zstd, lz4 };

struct stream_result {
    bool ended = false;    // the stream's end was reached and its checks (those run) held
    uint64_t in = 0;       // input bytes used (the stream's length when ended)
    uint64_t out = 0;      // output bytes produced
    bool stopped = false;  // the sink or the output limit stopped the decode
    std::string error;     // why it did not end, when it did not
};

// Receives output; false stops the decode.
using stream_sink = std::function<bool(const uint8_t*, size_t)>;

class stream_decoder {
   public:
    stream_decoder();
    ~stream_decoder();
    stream_decoder(const stream_decoder&) = delete;
    stream_decoder& operator=(const stream_decoder&) = delete;

    // Decodes the stream starting at `p` (`avail` bytes there) until its end, an error, or
    // `max_out` bytes of output. `verify`: also run the content checks a library can skip (xz
    // and lz4 checks, zstd checksums); gzip and zlib checks always run. A null sink discards.
    stream_result decode(stream_kind k, const uint8_t* p, size_t avail, uint64_t max_out, bool verify,
                         const stream_sink& sink);

   private:
    stream_result inflate_stream(int window_bits, const uint8_t* p, size_t avail, uint64_t max_out,
                                 const stream_sink& sink);
    stream_result lzma_stream_decode(bool alone, const uint8_t* p, size_t avail, uint64_t max_out,
                                     bool verify, const stream_sink& sink);
    stream_result bzip2_decode(const uint8_t* p, size_t avail, uint64_t max_out, const stream_sink& sink);
    stream_result zstd_decode(const uint8_t* p, size_t avail, uint64_t max_out, const stream_sink& sink);
    stream_result lz4_decode(const uint8_t* p, size_t avail, uint64_t max_out, bool verify,
                             const stream_sink& sink);

    z_stream z_{};
    bool z_ready_ = false;
    void* zstd_ = nullptr;  // ZSTD_DCtx
    std::vector<uint8_t> buf_;
};

// Length of a zstd frame from its block headers (no decoding); 0 when they do not hold.
uint64_t zstd_frame_length(const uint8_t* p, size_t avail);
// Length of an lz4 frame from its descriptor and block sizes (no decoding), 0 when they do not
// hold; `content_size` gets the size the descriptor declares (0 when none), `max_block` the
// block maximum.
uint64_t lz4_frame_length(const uint8_t* p, size_t avail, uint64_t* content_size = nullptr,
                          uint32_t* max_block = nullptr);

}  // namespace romforge::inspect
