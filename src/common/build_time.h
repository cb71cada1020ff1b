// The time a builder stores as "now", and the clamp applied to file times it takes in.
//
// With SOURCE_DATE_EPOCH set to a decimal number of seconds, that value is "now" for every
// builder and file times newer than it are lowered to it, so two builds of the same inputs are
// byte for byte the same whatever the time of day. Without it (or with a value that is not a
// plain number in 32 bits) "now" is the clock and file times are kept. Read on every call, so a
// program may set the variable between builds. Thread-safe (only reads the environment).
#pragma once

#include <cstdint>
#include <optional>

namespace romforge {

// The value of SOURCE_DATE_EPOCH, or none when it is unset or not a usable number.
std::optional<uint32_t> source_date_epoch();

// The time a builder writes as its creation time.
uint32_t build_time_now();

// A file time as a builder stores it: clamped to SOURCE_DATE_EPOCH when that is set.
uint32_t build_clamp_time(uint32_t t);

}  // namespace romforge
