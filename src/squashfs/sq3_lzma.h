// Block compression of squashfs 3.x images with the LZMA-variant magic ("shsq").
//
// Every metadata and data block of such an image is either a zlib stream or an LZMA block:
//
//   | bytes     | content                                                        |
//   |-----------|----------------------------------------------------------------|
//   | 0         | properties byte 0x5D = (pb * 5 + lp) * 9 + lc, lc 3, lp 0, pb 2 |
//   | 1 .. 4    | dictionary size, 32-bit little-endian                          |
//   | 5 .. 12   | uncompressed size, 64-bit little-endian (low 32 bits used)     |
//   | 13 ..     | raw LZMA1 stream; an end-of-payload marker may follow the data |
//
// A zlib stream never starts with 0x5D, so the first byte tells the two forms apart.
// Do not change the constants: they are stored on media.
//
// Writing: sqlzma_cm() deflates a block and, when asked, also tries LZMA (LzmaCompress) and keeps
// the shorter. Reading: sqlzma_un() decodes either form into a bounded destination.
//
// Thread safety: the functions keep no shared state; each z_stream, LzmaBlockEncoder and
// sqlzma_un record belongs to one thread at a time.
#pragma once

#include <lzma.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace romforge {

inline constexpr uint8_t SQLZMA_PROPS = 0x5D;     // lc 3, lp 0, pb 2
inline constexpr size_t SQLZMA_HEADER_SIZE = 13;  // props + dictionary + 64-bit size
inline constexpr int SQLZMA_EINVAL = -22;         // "cannot decode / set up", as -EINVAL

// Block compression options of a 3.x build.
struct sqlzma_opts {
    uint32_t try_lzma = 1;      // 1: try LZMA after zlib and keep the shorter
    uint32_t dicsize = 131072;  // LZMA dictionary size (a build sets the image's block size)
};

// A reusable raw LZMA1 encoder. Setting up the BT4 match finder costs more than encoding a
// small block, so each compressing thread keeps one and LzmaCompress re-arms it per block.
class LzmaBlockEncoder {
   public:
    LzmaBlockEncoder() = default;
    ~LzmaBlockEncoder() { lzma_end(&strm_); }
    LzmaBlockEncoder(const LzmaBlockEncoder&) = delete;
    LzmaBlockEncoder& operator=(const LzmaBlockEncoder&) = delete;
    lzma_stream* stream() { return &strm_; }

   private:
    lzma_stream strm_ = LZMA_STREAM_INIT;
};

// Writes one LZMA block of `data` into `buf` (capacity `len`) and its total length (header
// included) into *out. 0 on success; SQLZMA_EINVAL when the encoder cannot be set up or the
// header does not fit; the encoder's code (lzma_ret) when it fails, which includes output that
// would pass `len`. `enc` may be null (a one-shot encoder is used).
int LzmaCompress(const uint8_t* data, size_t data_len, uint8_t* buf, size_t len, const sqlzma_opts& opts,
                 size_t* out, LzmaBlockEncoder* enc = nullptr);

// Compresses one block: deflate (the stream must be initialised and reset by the caller) and,
// when opts.try_lzma is set and the zlib stream is not longer than the input, LZMA; the shorter
// stays in next_out (LZMA on equal lengths). Returns Z_STREAM_END (1) when next_out holds the
// chosen stream, whose length is then stream->total_out; another zlib code otherwise, after
// printing "sqlzma_cm: ZLIB err %s\n" for a real zlib error. `enc` may be null.
int sqlzma_cm(const sqlzma_opts& opts, z_stream* stream, const uint8_t* next_in, uint32_t avail_in,
              uint8_t* next_out, uint32_t avail_out, LzmaBlockEncoder* enc = nullptr);

// Length-and-bytes pair of the decompression calls.
struct sized_buf {
    size_t sz = 0;
    uint8_t* buf = nullptr;
};

// Decompression state: the LZMA flag, a zlib inflate stream and a reusable LZMA decoder.
struct sqlzma_un {
    int un_lzma = 0;     // 1: blocks starting with 0x5D are LZMA blocks
    bool ready = false;  // inflate stream initialised
    z_stream strm{};
    lzma_stream lz = LZMA_STREAM_INIT;
};

// Sets the state up (do_lzma: allow LZMA blocks). `nbuf` (extra buffers) is accepted for the
// calling convention and must be 0. 0 on success, a negative code otherwise.
int sqlzma_init(struct sqlzma_un* un, int do_lzma, unsigned nbuf);
// Releases what sqlzma_init and the decoding calls allocated; the state can be set up again.
void sqlzma_fin(struct sqlzma_un* un);

// Decodes the block in `src` into `dst` (dst.sz is its capacity: 8192 for metadata, the block
// size for data). Returns the decompressed length. On failure prints
// "sqlzma_un: LZMA <error text>" or "sqlzma_un: ZLIB <zlib error text>" (at most 64 characters)
// on standard error and returns -1. An LZMA block is decoded for exactly its stated size, which
// must not exceed the capacity; whatever follows that many output bytes is ignored.
// When `msgs` is given, the failure line is appended to it instead of being printed (callers that
// decode on several threads report in order afterwards).
int sqlzma_un(struct sqlzma_un* un, const sized_buf& src, const sized_buf& dst, std::string* msgs = nullptr);

}  // namespace romforge
