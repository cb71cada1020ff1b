// The 3.x reader is not part of this build yet: 3.x images are refused like any unknown image.
#include "squashfs/reader.h"

namespace romforge {

squashfs_entry* squashfs_init_memory_3(squashfs_reader&) { return nullptr; }
void squashfs_release_3(squashfs_reader&) {}

}  // namespace romforge
