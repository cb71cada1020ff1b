// Filesystem trees in tar/pax archives, through libarchive: reading an archive into a neutral
// tree (the input every builder takes from an archive) and writing entries one by one into a
// POSIX pax archive (what export writes).
//
// An archive is outside input. Names are normalised (leading "/" and "./", "." components and
// repeated slashes go); a name with a ".." component, a name met twice, an entry below a
// non-directory and a hard link to a name that is not an earlier non-directory entry are refused
// with a message naming the entry. Nothing is ever written to the host from an archive; symbolic
// link targets are only strings. Content and entry count are bounded by archive_read_options.
//
// Extended attributes travel as pax records: SCHILY.xattr.* and LIBARCHIVE.xattr.* are read,
// SCHILY.xattr.* written. They belong to the inode: hard links carry those of the name they
// link to. The bytes of a hard-link group are the inode's too, whichever name carries them (cpio
// newc puts them on the last name of the group, tar and odc on the first).
//
// Ownership: a tree owns its nodes; file contents are shared (hard links share one block).
// Threads: any, one tree or writer per thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace romforge {

// One extended attribute: its full name with the namespace ("security.selinux") and its value.
struct archive_xattr {
    std::string name;
    std::vector<uint8_t> value;
    bool operator==(const archive_xattr&) const = default;
};

// A run of bytes of a regular file that holds data; the bytes of a sparse file outside its
// extents are a hole (zeros).
struct archive_extent {
    uint64_t offset = 0, length = 0;
    bool operator==(const archive_extent&) const = default;
};

// One entry: POSIX type bits and permissions as in struct stat.
struct archive_node {
    std::string name;  // own name; "" for the root
    uint32_t mode = 0;
    uint32_t uid = 0, gid = 0;
    int64_t mtime = 0;
    uint32_t rdev_major = 0, rdev_minor = 0;
    std::string link_target;                           // symbolic links
    std::shared_ptr<const std::vector<uint8_t>> data;  // regular files (null when empty), holes as zeros
    // A regular file the archive stored sparse: where its data is, in order (a file that is
    // only a hole has none).
    bool sparse = false;
    std::vector<archive_extent> extents;
    uint32_t inode = 0;                 // names of one inode (hard links) share this number; 0: own inode
    bool implicit = false;              // a directory the archive did not list (made for its children)
    std::vector<archive_xattr> xattrs;  // in byte order of names, each name once
    std::map<std::string, std::unique_ptr<archive_node>> children;  // byte order of names
};

struct archive_read_options {
    uint64_t max_content = uint64_t(2) << 30;  // bytes of file content and extended attributes, at most
    // Entries, at most, counting the directories made for entries the archive does not list
    // (each costs memory too).
    uint32_t max_entries = 1u << 20;
    // Bytes of the full paths of all entries together, at most: every tree built from the archive
    // keeps a path per entry, so a deep tree of short names costs memory with the square of its
    // depth.
    uint64_t max_path_bytes = uint64_t(64) << 20;
};

// The longest path an entry may have, as on the host (PATH_MAX less its terminator): it also
// bounds the depth of a tree read from an archive.
inline constexpr size_t archive_path_max = 4095;

// True when `path` is a regular file whose content libarchive reads as a tar (any variant), cpio
// or zip archive, possibly compressed.
bool is_archive_file(const std::string& path);

// Reads the archive into `root` (a directory). False after a message (msg_error) when the file
// is not a readable archive or an entry is refused. Implicit directories are 0755, owned by
// root, with time 0 (or SOURCE_DATE_EPOCH).
bool archive_read_tree(const std::string& path, archive_node& root, const archive_read_options& o = {});
// The same over an archive held in memory (borrowed for the call).
bool archive_read_tree_memory(const void* data, size_t size, archive_node& root,
                              const archive_read_options& o = {});

// Limits of one extended attribute, as Linux has them (XATTR_NAME_MAX, XATTR_SIZE_MAX): an
// archive entry whose attribute exceeds them is refused.
inline constexpr size_t archive_xattr_name_max = 255;
inline constexpr size_t archive_xattr_value_max = 65536;

// Calls fn(path, node) for every node below `root` in depth-first byte order, parents first;
// `path` is relative ("etc/passwd").
template <typename Fn>
void archive_walk(const archive_node& root, Fn&& fn, const std::string& prefix = "") {
    for (const auto& [name, child] : root.children) {
        std::string path = prefix.empty() ? name : prefix + "/" + name;
        fn(path, *child);
        archive_walk(*child, fn, path);
    }
}

// Writes a pax archive, compressed by the file name's suffix (.gz/.tgz, .xz/.txz, .zst/.tzst,
// .bz2/.tbz2, .lz4; .tar, .pax or no suffix: none; any other suffix is refused by open()). The
// file appears only when close() succeeds. Names are stored as UTF-8 when they are valid UTF-8
// (other bytes as they are, marked hdrcharset=BINARY); a node marked sparse becomes a pax 1.0
// sparse member.
class archive_writer {
   public:
    archive_writer();
    ~archive_writer();
    archive_writer(const archive_writer&) = delete;
    archive_writer& operator=(const archive_writer&) = delete;

    bool open(const std::string& path);
    // One entry named `path` (relative, directories without a trailing slash). A non-empty
    // `hardlink` names an earlier entry of the same inode: the entry carries no data. The
    // node's extended attributes are written as pax records.
    bool add(const std::string& path, const archive_node& node, const std::string& hardlink = "");
    // A regular file of `size` bytes read in pieces: read(offset, buffer, count) gives the count
    // read, or 0 or less when the file cannot be read (the writer then fails; the reader says
    // why). The node's own data is not used; a node marked sparse is written as a sparse
    // member whose data lies in its extents (the rest is zeros and is not read).
    using source = std::function<int64_t(uint64_t offset, uint8_t* buffer, size_t count)>;
    bool add_file(const std::string& path, const archive_node& node, uint64_t size, const source& read);
    bool close();

   private:
    // `size` bytes from `read`, or from node.data when `read` is null.
    bool write_entry(const std::string& path, const archive_node& node, const std::string& hardlink,
                     uint64_t size, const source* read);
    struct impl;
    std::unique_ptr<impl> p_;
};

}  // namespace romforge
