// Test-only maker of squashfs 3.1 images with the LZMA-variant magic "shsq", written from the
// published 3.1 on-disk layout and deliberately sharing no code with the library's reader or
// writer (it calls liblzma and zlib directly), so that images it makes can judge both. Every
// image is also checked with the peer 7zz by the tests before it is relied on.
//
// Layout produced: superblock (119 bytes), data blocks and fragment blocks in file order, inode
// table, directory table, fragment table + index, export table + index (when asked), uid table,
// guid table; bytes_used is the end of the guid table and the image is padded to 4096 bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sq3gen {

enum class Kind { Dir, File, Symlink, BlockDev, CharDev, Fifo, Socket };

struct Node {
    std::string name;
    Kind kind = Kind::File;
    uint16_t perm = 0644;
    uint32_t uid = 0, gid = 0;
    uint32_t mtime = 1700000000;
    std::vector<uint8_t> content;  // File
    std::string target;            // Symlink
    uint16_t rdev = 0;             // devices: (major << 8) | minor
    std::vector<Node> children;    // Dir (written sorted by name)
};

// How blocks are compressed.
enum class Comp {
    Zlib,      // every block zlib (stored when that does not shrink it)
    Lzma,      // every block LZMA without end marker
    LzmaEopm,  // every block LZMA with an end-of-payload marker after the data
    Mix,       // alternate zlib / LZMA / LZMA+marker, block by block
    None,      // every block stored uncompressed
};

struct Options {
    uint32_t block_size = 131072;
    uint16_t s_minor = 1;
    Comp comp = Comp::Mix;
    bool check_data = false;  // flag 0x4: marker byte 0xFF after each metadata length word
    bool fragments = true;    // file tails below the block size go to fragment blocks
    bool exportable = false;  // flag 0x80 + lookup table
    bool duplicates = true;   // flag 0x40 (a flag only: the maker never shares blocks)
    uint8_t extra_flags = 0;  // OR-ed into the flags (e.g. 0x0B noI|noD|noF with Comp::None)
    uint32_t mkfs_time = 1700000000;
    // Field overrides for probing what a peer accepts (0 = leave as made).
    uint16_t block_size_1 = 0;
    bool fill_legacy = false;  // also fill the 32-bit legacy position fields
};

struct Image {
    std::vector<uint8_t> bytes;
    uint64_t bytes_used = 0;
    uint32_t inodes = 0;
    int lzma_blocks = 0, zlib_blocks = 0, stored_blocks = 0;
};

Image make_image(const Node& root, const Options& opt);

// Convenience makers.
Node dir(const std::string& name, std::vector<Node> children, uint16_t perm = 0755);
Node file(const std::string& name, std::vector<uint8_t> content, uint16_t perm = 0644);
Node file(const std::string& name, const std::string& text, uint16_t perm = 0644);
Node symlink(const std::string& name, const std::string& target);
Node device(const std::string& name, bool block, uint16_t rdev);
Node fifo(const std::string& name);
Node socket(const std::string& name);

}  // namespace sq3gen
