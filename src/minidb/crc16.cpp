/*
 * Folds each byte into a 16-bit register through crctab, indexed by its high byte xor the data.
 */
#include "minidb/crc16.h"

namespace romforge {

uint16_t update_crc16(const void* buf, size_t len, uint16_t crc) {
    const uint8_t* p = static_cast<const uint8_t*>(buf);
    uint16_t reg = uint16_t(~crc);
    for (size_t i = 0; i < len; ++i) reg = uint16_t((reg << 8) ^ crctab[((reg >> 8) ^ p[i]) & 0xFF]);
    return uint16_t(~reg);
}

}  // namespace romforge
