// The filesystem readers of check, inspect, diff and scan, by format: each handler's `check`
// reader (flash/fs_check.h) under the names the inspection jobs use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "flash/fs_check.h"
#include "inspect/inspect.h"

namespace romforge::inspect {

inline fs_summary read_cramfs(const uint8_t* data, size_t size, std::vector<problem>& out) {
    return check_read_cramfs(data, size, {}, out);
}
inline fs_summary read_squashfs(const uint8_t* data, size_t size, std::vector<problem>& out) {
    return check_read_squashfs(data, size, {}, out);
}
// `size` is the whole partition (minifs works on its full area); MiniDB files inside are checked
// when `check_db` is set.
inline fs_summary read_minifs(const uint8_t* data, size_t size, bool check_db, std::vector<problem>& out) {
    return check_read_minifs(data, size, fs_check_options{check_db}, out);
}

}  // namespace romforge::inspect
