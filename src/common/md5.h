// MD5 message digest (RFC 1321). Used by the cramfs writer to confirm duplicate files.
// An Md5 object is owned by one caller; the one-shot md5() is stateless.
#pragma once

#include <cstddef>
#include <cstdint>

namespace romforge {

class Md5 {
   public:
    Md5();
    void update(const void* data, size_t len);
    void final(uint8_t digest[16]);

   private:
    void block(const uint8_t* p);
    uint32_t a_, b_, c_, d_;
    uint64_t len_ = 0;
    uint8_t buf_[64];
    size_t fill_ = 0;
};

void md5(const void* data, size_t len, uint8_t digest[16]);

}  // namespace romforge
