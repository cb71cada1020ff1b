// Running a filesystem reader on outside data (flash/fs_guard.h), under the names the inspection
// jobs use.
#pragma once

#include "flash/fs_guard.h"

namespace romforge::inspect {

using romforge::first_line;
using romforge::guarded_result;
using romforge::run_guarded;

}  // namespace romforge::inspect
