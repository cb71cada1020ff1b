// Partition content given in a flash.conf as a host directory or an archive: the filesystem
// image built from it, for the partitions that hold a filesystem.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace romforge {

// When `path` is a directory or an archive (recognised by content), builds the image of a
// CRAMFS, SQUASHFS (4.0 xz, 128 KiB blocks) or MINIFS partition from it into `out` and returns 1.
// A minifs is built on a device of `size` bytes (the partition's usable size; 0 when that is
// not known yet: the mkminifs default). Returns 0 when `path` is an ordinary file (the caller
// takes its bytes), -1 after a message when the tree cannot be built or the partition type
// takes no tree.
int conf_build_content(const std::string& path, const char* partition, int fs_type, uint32_t size,
                       std::vector<uint8_t>& out);

}  // namespace romforge
