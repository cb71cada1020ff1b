// CRC-16 of MiniDB record data: the CRC-16/GENIBUS variant (polynomial 0x1021, MSB first, not
// reflected, initial value 0xFFFF, final exclusive-or 0xFFFF; "123456789" gives 0xD64E).
// Stateless; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace romforge {

namespace detail {
constexpr std::array<uint16_t, 256> make_crctab() {
    std::array<uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t reg = uint16_t(i << 8);
        for (int bit = 0; bit < 8; ++bit) reg = uint16_t((reg & 0x8000) ? (reg << 1) ^ 0x1021 : reg << 1);
        t[i] = reg;
    }
    return t;
}
}  // namespace detail

// crctab[i]: the CRC register after shifting i (placed in the high byte) through eight steps of
// the polynomial 0x1021. Do not change: the record CRCs stored in every MiniDB file use it.
inline constexpr std::array<uint16_t, 256> crctab = detail::make_crctab();
static_assert(crctab[1] == 0x1021 && crctab[255] == 0x1EF0, "CRC-16 table of polynomial 0x1021");

// Works on the complement of `crc` and returns the complement, so a whole record is
// update_crc16(data, len, 0); passing a previous result continues the same CRC.
uint16_t update_crc16(const void* buf, size_t len, uint16_t crc);

}  // namespace romforge
