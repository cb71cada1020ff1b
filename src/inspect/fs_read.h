// Reading one filesystem image in full for check, inspect and diff: the summary of its superblock,
// every listing and every file's content decoded (so damage anywhere shows), and the problems
// found, each with its path and its offset (in the filesystem image; the caller adds the
// partition's start). The bytes are only read; minifs is mounted over a private copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "inspect/inspect.h"

namespace romforge::inspect {

// The problems carry no partition name; offsets are relative to `data`.
fs_summary read_cramfs(const uint8_t* data, size_t size, std::vector<problem>& out);
fs_summary read_squashfs(const uint8_t* data, size_t size, std::vector<problem>& out);
// `size` is the whole partition (minifs works on its full area); MiniDB files (*.db) found
// inside are opened and their record CRCs checked when `check_db` is set.
fs_summary read_minifs(const uint8_t* data, size_t size, bool check_db, std::vector<problem>& out);

}  // namespace romforge::inspect
