/*
 * Computes a 16-byte digest over input fed in pieces of any length. update() buffers what does not
 * fill 64 bytes and passes full blocks to block(), which folds each into the four state words;
 * final() pads, appends the bit length and writes the words out. final() leaves the padded state
 * behind, so each message needs a new Md5.
 */
#include "common/md5.h"

#include <algorithm>
#include <cstring>

#include "common/bytes.h"

namespace romforge {

namespace {
constexpr uint32_t K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
constexpr int S[64] = {7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 5,  9,  14, 20, 5,  9,
                       14, 20, 5,  9,  14, 20, 5,  9,  14, 20, 4,  11, 16, 23, 4,  11, 16, 23, 4,  11, 16, 23,
                       4,  11, 16, 23, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21};
// c must stay within 1 to 31, as a shift by 32 is undefined; S holds 4 to 23.
inline uint32_t rotl(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }
}  // namespace

Md5::Md5() : a_(0x67452301), b_(0xefcdab89), c_(0x98badcfe), d_(0x10325476) {}

void Md5::block(const uint8_t* p) {
    uint32_t m[16];
    for (int i = 0; i < 16; ++i) m[i] = get_le32(p + 4 * i);
    uint32_t a = a_, b = b_, c = c_, d = d_;
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            // Each run of 16 steps reads all 16 words once, in its own order: here i = 16 takes
            // word 1 and i = 17 word 6.
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        uint32_t t = d;
        d = c;
        c = b;
        b = b + rotl(a + f + K[i] + m[g], S[i]);
        a = t;
    }
    // Adding to the old state, not replacing it, chains this block to those before it.
    a_ += a;
    b_ += b;
    c_ += c;
    d_ += d;
}

void Md5::update(const void* data, size_t len) {
    // Empty input may come with a null pointer, and memcpy from null is undefined even for 0 bytes.
    if (len == 0) return;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    len_ += len;
    // Bytes left from the last call go first; between calls fill_ stays below 64.
    if (fill_) {
        size_t n = std::min(len, 64 - fill_);
        std::memcpy(buf_ + fill_, p, n);
        fill_ += n;
        p += n;
        len -= n;
        if (fill_ < 64) return;
        block(buf_);
        fill_ = 0;
    }
    while (len >= 64) {
        block(p);
        p += 64;
        len -= 64;
    }
    std::memcpy(buf_, p, len);
    fill_ = len;
}

void Md5::final(uint8_t digest[16]) {
    // Taken before padding, because update() also counts the pad bytes in len_.
    uint64_t bits = len_ * 8;
    uint8_t pad[72] = {0x80};
    // Pads until 8 bytes of a block remain: fill_ 3 gives 53, while 56 has no room for the marker
    // and gives 64, the longest pad.
    size_t padlen = (fill_ < 56) ? 56 - fill_ : 120 - fill_;
    update(pad, padlen);
    uint8_t lenbuf[8];
    put_le64(lenbuf, bits);
    update(lenbuf, 8);
    put_le32(digest, a_);
    put_le32(digest + 4, b_);
    put_le32(digest + 8, c_);
    put_le32(digest + 12, d_);
}

void md5(const void* data, size_t len, uint8_t digest[16]) {
    Md5 m;
    m.update(data, len);
    m.final(digest);
}

}  // namespace romforge
