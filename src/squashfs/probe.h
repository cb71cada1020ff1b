// What a squashfs superblock at some offset of raw bytes claims, in every magic and byte order
// of the family: 4.0 ("hsqs"), 3.x ("hsqs" little-endian, "sqsh" big-endian) and the 3.x LZMA
// variant ("shsq", and "qshs" as a big-endian writer stores it). The probe reads the superblock
// only and judges its fields for sanity (block size and its logarithm, tables in order inside
// the image); reading the image is the reader's job, and `readable` says whether this system's
// reader takes the layout. Stateless; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace romforge {

struct squashfs_probe_info {
    int major = 0, minor = 0;
    bool big_endian = false;
    bool lzma_variant = false;  // the "shsq" magic
    uint32_t inodes = 0;
    uint32_t block_size = 0;
    uint32_t compression = 0;  // 4.0: compressor id (1 gzip ... 6 zstd); 0 for 3.x
    uint64_t bytes_used = 0;
    bool readable = false;  // 4.0 "hsqs" or 3.x "shsq", little-endian: squashfs_load_memory reads it
};

// True when a plausible superblock starts at `p` (with `avail` bytes from there) and the image
// it describes fits in them.
bool squashfs_probe(const uint8_t* p, size_t avail, squashfs_probe_info& out);

// "gzip", "lzma", "lzo", "xz", "lz4", "zstd" for a 4.0 compressor id, "unknown" otherwise.
const char* squashfs_compressor_word(uint32_t id);

}  // namespace romforge
