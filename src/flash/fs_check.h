// What a full read of one filesystem image finds, for check, inspect, diff and scan: the summary
// of its superblock, every entry (with a CRC of its content, so damage anywhere shows) and the
// problems, each with its path and its offset (in the filesystem image; the caller adds the
// partition's start). Each handler's `check` reader fills these; the bytes are only read (minifs
// is mounted over a private copy). Readers redirect the process's standard output and error
// while they run (fs_guard.h): one at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "flash/fs_entries.h"

namespace romforge {

// One problem found: what it is and where (partition name, path inside its filesystem, byte
// offset in the image file; empty / -1 when not known or not meaningful).
struct problem {
    std::string partition;
    std::string path;
    int64_t offset = -1;
    std::string what;
};

// One entry of a filesystem listing.
struct fs_file {
    std::string path;   // absolute inside the filesystem, "/" for the root
    char kind = '?';    // d directory, f file, l link, c char dev, b block dev, p fifo, s socket
    uint32_t mode = 0;  // permission bits with the type bits
    uint32_t uid = 0, gid = 0;
    uint64_t size = 0;   // content bytes (file), target length (link), 0 otherwise
    int64_t mtime = -1;  // seconds; -1 when the filesystem keeps none (cramfs)
    std::string target;  // link target
    uint32_t rdev_major = 0, rdev_minor = 0;
    uint32_t link_group = 0;       // hard links share a non-zero group; 0 when not hard-linked
    uint32_t content_crc = 0;      // CRC-32 of the content (file) or target (link)
    std::vector<fs_xattr> xattrs;  // extended attributes (squashfs 4.0), in stored order
};

// What one filesystem holds, as far as it could be read.
struct fs_summary {
    std::string type;        // "cramfs", "squashfs", "minifs"
    std::string version;     // "2" (cramfs), "4.0", "3.1", "1" (minifs)
    std::string magic;       // magic variant: "cramfs", "hsqs", "shsq", "none" (minifs has none)
    std::string compressor;  // "zlib", "xz", "lzma", ...
    std::vector<std::pair<std::string, int64_t>> compressor_options;
    uint32_t block_size = 0;
    uint32_t flags = 0;
    uint64_t inodes = 0;
    uint64_t bytes_used = 0;
    int64_t mkfs_time = -1;      // -1 when the format has none
    int64_t free_bytes = -1;     // minifs only: data bytes of the free pages
    bool loaded = false;         // the filesystem read completely
    std::vector<fs_file> files;  // sorted by path (filled when files were asked for, or for diff)
};

struct fs_check_options {
    // MiniDB files (*.db) found inside are opened and their record CRCs checked (the box's DATA
    // partition keeps its channel databases there).
    bool check_db = false;
};

// The readers the handlers point at (fs_check.cpp). `size` is the image's used bytes; minifs
// reads its whole area.
fs_summary check_read_cramfs(const uint8_t* data, size_t size, const fs_check_options& opt,
                             std::vector<problem>& out);
fs_summary check_read_squashfs(const uint8_t* data, size_t size, const fs_check_options& opt,
                               std::vector<problem>& out);
fs_summary check_read_minifs(const uint8_t* data, size_t size, const fs_check_options& opt,
                             std::vector<problem>& out);

}  // namespace romforge
