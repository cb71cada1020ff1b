// Building a squashfs image from scratch: an empty tree with the settings of a new image, nodes
// added with a full status record (owner, mode, time, device number, hard-link identity), the
// host directory scanner, and the build that hands the tree to the writer of its version (the
// same writers and pipeline that rebuild a loaded image).
//
// Ownership: the trees returned here are ordinary squashfs trees (release with squashfs_free).
// Threads: as for every build, one at a time per process; the build uses its own workers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "squashfs/squashfs.h"

namespace romforge {

struct squashfs_mkfs_options {
    uint32_t block_size = 131072;  // a power of two, 4 KiB .. 1 MiB
    int version = 4;               // 4: 4.0 xz; 3: the 3.x LZMA variant
    int workers = 0;               // compressing threads; 0: one per usable CPU
    bool no_fragments = false;
    bool exportable = false;        // write the export (NFS lookup) table
    bool all_root = false;          // every owner and group 0
    std::string compressor = "xz";  // 4.0 only
    // 4.0 only: the compressor's options as comma-separated items ("level=5", "hc",
    // "dictsize=64K,x86", ...); empty for its defaults.
    std::string compressor_options;
};

// A new device number in the encoding the image version stores (4.0: the kernel's 32-bit
// form; 3.x: 8-bit major and minor in 16 bits), and back.
uint32_t squashfs_encode_rdev(int version, uint32_t major, uint32_t minor);
void squashfs_decode_rdev(int version, uint32_t rdev, uint32_t* major, uint32_t* minor);

// True when the device number major:minor comes back unchanged from the encoding `version`
// stores (3.x: 8-bit major and minor; 4.0: 12-bit major, 20-bit minor); otherwise one line
// names the entry `path`, the number and the limit, and the result is false.
bool squashfs_check_device(int version, const std::string& path, uint32_t major, uint32_t minor);

// True for extended attribute names a 4.0 xattr table has a namespace code for (user., trusted.,
// security.); the writer leaves others (system.posix_acl_access, ...) out.
bool squashfs_keeps_xattr(const std::string& name);

// False, with the reason in `error`, when the options cannot make an image.
bool squashfs_mkfs_check(const squashfs_mkfs_options& o, std::string& error);

// An empty tree whose root has the status `root_st` (its type bits are forced to directory),
// set up to be built with `o`. Null without memory. A tree made without the index of its paths
// (`indexed` off) costs a path's worth of memory less per entry but finds nothing by path and
// cannot tell a name inserted twice: for sources whose names are unique already (a directory
// listing, an archive tree), built and then freed.
squashfs_entry* squashfs_new_tree(const squashfs_mkfs_options& o, const squashfs_stat& root_st,
                                  bool indexed = true);

// Appends a node named `name` to the directory `parent`. A regular file's `content` is its bytes
// (null when empty); a symbolic link's is its target followed by one NUL. Nodes that are one
// inode (hard links) carry equal status records and the same content. Children should be
// added in byte order of their names: inode numbers follow the order of insertion. Null when
// the name is unusable or already present (message printed).
squashfs_entry* squashfs_tree_insert(squashfs_entry* parent, const std::string& name, const squashfs_stat& st,
                                     squashfs_content content);

// Scans a host directory into a new tree, by lstat and never through a link: regular files
// (read whole), directories, symbolic links, devices, fifos and sockets; names that are one
// host inode become one inode; extended attributes in a 4.0 tree (a 3.x build that meets some
// says once that it drops them). Null after a message when something cannot be read.
squashfs_entry* squashfs_scan_host(const std::string& dir, const squashfs_mkfs_options& o,
                                   bool indexed = true);

// Builds the image of `root` with the options' workers into `image`. Build failures end the
// process with status 1, as every squashfs build does.
bool squashfs_build_image(const squashfs_entry* root, const squashfs_mkfs_options& o,
                          std::vector<uint8_t>& image);

// Builds the image of `root` with the options' workers into the file `outfile`, written as the
// image is made and put in place only when complete (a pipe or terminal, which cannot take the
// superblock last, gets the image made in memory first). 0, or -1 after a message.
int squashfs_build_file(const squashfs_entry* root, const squashfs_mkfs_options& o,
                        const std::string& outfile);

// Scan + build + write: 0, or -1 after a message.
int mkfs_squashfs_options(const std::string& dirname, const std::string& outfile,
                          const squashfs_mkfs_options& o);

}  // namespace romforge
