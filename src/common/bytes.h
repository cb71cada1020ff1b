// Explicit little- and big-endian encoding of on-media fields, and ByteReader, the bounded
// cursor every decoder of outside data reads through. Nothing here depends on host byte order
// or struct padding. Stateless helpers; a ByteReader is owned by one caller at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace romforge {

inline uint16_t get_le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t get_le24(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16);
}
inline uint32_t get_le32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t get_le64(const uint8_t* p) {
    return uint64_t(get_le32(p)) | (uint64_t(get_le32(p + 4)) << 32);
}
inline uint16_t get_be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t get_be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline uint64_t get_be64(const uint8_t* p) { return (uint64_t(get_be32(p)) << 32) | get_be32(p + 4); }

inline void put_le16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void put_le24(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
}
inline void put_le32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
inline void put_le64(uint8_t* p, uint64_t v) {
    put_le32(p, uint32_t(v));
    put_le32(p + 4, uint32_t(v >> 32));
}
inline void put_be16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void put_be32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
inline void put_be64(uint8_t* p, uint64_t v) {
    put_be32(p, uint32_t(v >> 32));
    put_be32(p + 4, uint32_t(v));
}

// A read-only window over outside bytes. Every read is checked against the limit; a read past
// it returns 0 / false and sets the sticky failure flag, so a decoder can read a whole record and
// test ok() once. The bytes are borrowed: they must outlive the reader.
class ByteReader {
   public:
    ByteReader() = default;
    ByteReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    size_t size() const { return size_; }
    size_t pos() const { return pos_; }
    size_t remaining() const { return pos_ <= size_ ? size_ - pos_ : 0; }
    bool ok() const { return ok_; }
    const uint8_t* data() const { return data_; }

    // Moves the cursor; a position past the end fails.
    bool seek(size_t pos) {
        if (pos > size_) return fail();
        pos_ = pos;
        return true;
    }
    bool skip(size_t n) { return n <= remaining() ? (pos_ += n, true) : fail(); }
    // True when [off, off + len) lies inside the window (overflow-safe).
    bool has(size_t off, size_t len) const { return off <= size_ && len <= size_ - off; }

    uint8_t u8() { return take(1) ? data_[pos_ - 1] : 0; }
    uint16_t le16() { return take(2) ? get_le16(data_ + pos_ - 2) : 0; }
    uint32_t le24() { return take(3) ? get_le24(data_ + pos_ - 3) : 0; }
    uint32_t le32() { return take(4) ? get_le32(data_ + pos_ - 4) : 0; }
    uint64_t le64() { return take(8) ? get_le64(data_ + pos_ - 8) : 0; }
    uint16_t be16() { return take(2) ? get_be16(data_ + pos_ - 2) : 0; }
    uint32_t be32() { return take(4) ? get_be32(data_ + pos_ - 4) : 0; }
    uint64_t be64() { return take(8) ? get_be64(data_ + pos_ - 8) : 0; }

    // Copies n bytes out; on failure the destination is zero-filled.
    bool bytes(void* dst, size_t n) {
        if (!take(n)) {
            std::memset(dst, 0, n);
            return false;
        }
        std::memcpy(dst, data_ + pos_ - n, n);
        return true;
    }
    // Pointer to the next n bytes (advancing past them), or nullptr when they are not all there.
    const uint8_t* span(size_t n) { return take(n) ? data_ + pos_ - n : nullptr; }

    // Positioned reads that leave the cursor alone.
    bool le32_at(size_t off, uint32_t& out) const {
        if (!has(off, 4)) return false;
        out = get_le32(data_ + off);
        return true;
    }
    bool be32_at(size_t off, uint32_t& out) const {
        if (!has(off, 4)) return false;
        out = get_be32(data_ + off);
        return true;
    }

   private:
    bool take(size_t n) {
        if (!ok_ || n > remaining()) return fail();
        pos_ += n;
        return true;
    }
    bool fail() {
        ok_ = false;
        return false;
    }

    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t pos_ = 0;
    bool ok_ = true;
};

}  // namespace romforge
