// Writing the filesystem of a partition of a loaded image as a pax archive (export command).
#pragma once

#include "romforge/romforge.h"

namespace romforge {

// The tree of a CRAMFS, SQUASHFS or MINIFS partition into `archive_file` (pax, compressed by
// suffix; written only when complete). 0, or -1 after a message.
int flash_export(flash* f, const char* partition_name, const char* archive_file);

}  // namespace romforge
