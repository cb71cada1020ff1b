/*
 * One strict parser of the environment feeds both time functions, which otherwise use the clock or
 * the time given.
 */
#include "common/build_time.h"

#include <cstdlib>
#include <ctime>

namespace romforge {

std::optional<uint32_t> source_date_epoch() {
    const char* v = std::getenv("SOURCE_DATE_EPOCH");
    if (!v || !*v) return std::nullopt;
    uint64_t n = 0;
    for (const char* p = v; *p; ++p) {
        if (*p < '0' || *p > '9') return std::nullopt;
        n = n * 10 + uint64_t(*p - '0');
        // Checked after each digit, so n fits 32 bits before the next multiply and cannot wrap.
        if (n > 0xFFFFFFFFu) return std::nullopt;
    }
    return uint32_t(n);
}

uint32_t build_time_now() {
    if (auto e = source_date_epoch()) return *e;
    return uint32_t(std::time(nullptr));
}

uint32_t build_clamp_time(uint32_t t) {
    auto e = source_date_epoch();
    // With an epoch of 100, 150 becomes 100 and 50 stays.
    return e && t > *e ? *e : t;
}

}  // namespace romforge
