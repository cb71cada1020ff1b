// squashfs: the in-memory tree of a squashfs partition and everything other modules use of it.
//
// A squashfs image (4.0 with any of its compressors; the 3.x LZMA variant plugs into the same tree, reader
// and build pipeline) is loaded from memory into a tree of squashfs_entry nodes. A load reads the
// metadata only: regular files of a loaded image keep where their blocks are stored
// (squashfs_stored_blocks) and are decompressed when they are read, a block at a time, so a huge or
// sparse file costs memory only for what is read and a block that does not decode is that file's
// error. Files added by an edit hold their bytes; symbolic links hold their target. The tree is
// edited by path, listed, dumped into a host directory and serialised again into a new image with
// the settings (block size, flags, compressor options) of the image it was loaded from; the stored
// blocks of files whose content did not change are copied into it as they are.
//
// Ownership: the root node owns every node below it and the image context (squashfs_data), which
// keeps its own copy of the image bytes; release a whole tree with squashfs_free(root). The nodes
// of a tree, their names and paths live in chunks of the context's arena (squashfs_entry_new), so
// a whole tree goes with its context without a walk. Node contents are immutable once made and
// may be shared between nodes (hard links of a loaded image share one stored description).
//
// Threads: a tree is used by one caller at a time. A load or a build uses worker threads of its
// own for the duration of the call; the tree must not be edited while squashfs_mmap runs. Loads and
// builds of distinct trees on distinct threads are independent: each build has its own settings
// (squashfs_state(), state.h). Reading the contents of one tree from several threads at once is
// safe.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/hash.h"

namespace romforge {

class ConfinedDir;
struct dump_report;

// Status record of a node. Owners and the inode number are kept in 32 bits, so owners above 32767
// and images with more than 32767 inodes survive a load and rebuild unchanged. The time fields
// carry a suffix because the plain st_?time names are macros in <sys/stat.h>.
struct squashfs_stat {
    int64_t st_size = 0;
    uint32_t st_dev = 0;
    uint32_t st_ino = 0;
    uint16_t st_mode = 0;  // type bits (S_IF* values, block devices 0x3000) | permission bits
    int16_t st_nlink = 0;
    uint32_t st_uid = 0;
    uint32_t st_gid = 0;
    uint32_t st_rdev = 0;  // device number in the image's stored encoding
    uint32_t st_atime_s = 0;
    uint32_t st_mtime_s = 0;
    uint32_t st_ctime_s = 0;

    bool operator==(const squashfs_stat&) const = default;
};

// Type bits of st_mode. Block devices carry 0x3000 throughout the system.
constexpr uint16_t SQFS_IFMT = 0xF000;
constexpr uint16_t SQFS_IFDIR = 0x4000;
constexpr uint16_t SQFS_IFREG = 0x8000;
constexpr uint16_t SQFS_IFLNK = 0xA000;
constexpr uint16_t SQFS_IFBLK = 0x3000;
constexpr uint16_t SQFS_IFCHR = 0x2000;
constexpr uint16_t SQFS_IFIFO = 0x1000;
constexpr uint16_t SQFS_IFSOCK = 0xC000;

// A short string of bytes held in one heap block (8 bytes where it is kept, nothing when empty):
// a link target as decoded from its inode.
class squashfs_text {
   public:
    squashfs_text() = default;
    squashfs_text(const squashfs_text& o) { assign(o.data(), o.size()); }
    squashfs_text(squashfs_text&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    squashfs_text& operator=(const squashfs_text& o) {
        if (this != &o) assign(o.data(), o.size());
        return *this;
    }
    squashfs_text& operator=(squashfs_text&& o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~squashfs_text() { delete[] p_; }

    // Throws std::bad_alloc when the bytes do not fit in memory.
    void assign(const char* bytes, size_t n);
    void clear() {
        delete[] p_;
        p_ = nullptr;
    }
    size_t size() const {
        size_t n = 0;
        if (p_) std::memcpy(&n, p_, sizeof n);
        return n;
    }
    bool empty() const { return size() == 0; }
    const char* data() const { return p_ ? p_ + sizeof(size_t) : ""; }
    const char* c_str() const { return data(); }
    const char* begin() const { return data(); }
    const char* end() const { return data() + size(); }
    std::string str() const { return std::string(data(), size()); }
    bool operator==(const squashfs_text& o) const {
        return size() == o.size() && std::memcmp(data(), o.data(), size()) == 0;
    }

   private:
    char* p_ = nullptr;  // the size, the bytes and a terminator
};

// A node's name or absolute image path: one pointer to its bytes (a length, the bytes, a
// terminator), which are kept in the tree's arena for the nodes of a tree (squashfs_entry_new,
// squashfs_set_path), or in a heap block of its own when assigned directly. Reads like a const
// std::string.
class squashfs_path {
   public:
    squashfs_path() = default;
    squashfs_path(const char* text) { own(text, std::strlen(text)); }  // NOLINT: as a string
    squashfs_path(const squashfs_path& o) { copy(o); }
    squashfs_path(squashfs_path&& o) noexcept : bits_(o.bits_) { o.bits_ = 0; }
    squashfs_path& operator=(const squashfs_path& o) {
        if (this != &o) {
            release();
            copy(o);
        }
        return *this;
    }
    squashfs_path& operator=(squashfs_path&& o) noexcept {
        std::swap(bits_, o.bits_);
        return *this;
    }
    squashfs_path& operator=(const std::string& text) {
        release();
        own(text.data(), text.size());
        return *this;
    }
    squashfs_path& operator=(const char* text) { return *this = std::string(text); }
    ~squashfs_path() { release(); }

    // Points at bytes laid out by squashfs_path::lay_out in memory that outlives this.
    void borrow(const char* laid_out) {
        release();
        bits_ = reinterpret_cast<uintptr_t>(laid_out);
    }
    // Bytes needed to lay out a path of `n` bytes, and the layout itself (at an even address).
    static size_t laid_out_size(size_t n) { return sizeof(uint32_t) + n + 1; }
    static void lay_out(char* at, const char* text, size_t n) {
        uint32_t len = uint32_t(n);
        std::memcpy(at, &len, sizeof len);
        std::memcpy(at + sizeof len, text, n);
        at[sizeof len + n] = '\0';
    }

    size_t size() const {
        uint32_t n = 0;
        if (bits_) std::memcpy(&n, start(), sizeof n);
        return n;
    }
    size_t length() const { return size(); }
    bool empty() const { return size() == 0; }
    const char* c_str() const { return bits_ ? start() + sizeof(uint32_t) : ""; }
    const char* data() const { return c_str(); }
    const char* begin() const { return c_str(); }
    const char* end() const { return c_str() + size(); }
    std::string str() const { return std::string(c_str(), size()); }
    operator std::string() const { return str(); }                                   // NOLINT: as a string
    operator std::string_view() const { return std::string_view(c_str(), size()); }  // NOLINT

   private:
    uintptr_t bits_ = 0;  // the layout's address; the low bit set when this owns the heap block
    const char* start() const { return reinterpret_cast<const char*>(bits_ & ~uintptr_t(1)); }
    void own(const char* text, size_t n);
    void copy(const squashfs_path& o) {
        if (o.bits_ & 1)
            own(o.c_str(), o.size());
        else
            bits_ = o.bits_;
    }
    void release() {
        if (bits_ & 1) delete[] start();
        bits_ = 0;
    }
};

inline bool operator==(const squashfs_path& a, const squashfs_path& b) {
    return a.size() == b.size() && std::memcmp(a.c_str(), b.c_str(), a.size()) == 0;
}
inline bool operator==(const squashfs_path& a, const std::string& b) {
    return a.size() == b.size() && std::memcmp(a.c_str(), b.data(), b.size()) == 0;
}
inline bool operator==(const squashfs_path& a, const char* b) { return std::strcmp(a.c_str(), b) == 0; }
inline std::string operator+(const squashfs_path& a, const std::string& b) { return a.str() + b; }
inline std::string operator+(const std::string& a, const squashfs_path& b) {
    std::string out;
    out.reserve(a.size() + b.size());
    return out.append(a).append(b.c_str(), b.size());
}
inline std::string operator+(const squashfs_path& a, const char* b) { return a.str() + b; }
inline std::string operator+(const char* a, const squashfs_path& b) {
    return std::string(a).append(b.c_str(), b.size());
}
std::ostream& operator<<(std::ostream& os, const squashfs_path& p);

// A decoded inode. The reader fills one per directory entry; nodes keep a copy (cur_inode).
// Fields are ordered by size so that the copy every node keeps carries no padding.
struct inode {
    uint64_t block_ptr = 0;  // offset of the block list in the decompressed inode table
    int64_t data = 0;        // file/directory size, link target length, device number, else 0
    int64_t start = 0;       // directory: block relative to the directory table; file: first block
    squashfs_text symlink;
    uint32_t blocks = 0;  // data blocks of a regular file
    uint32_t fragment = 0xFFFFFFFF;
    uint32_t frag_bytes = 0;
    uint32_t gid = 0;
    uint32_t uid = 0;
    uint32_t inode_number = 0;
    uint32_t mode = 0;    // permission bits | type bits
    uint32_t offset = 0;  // directory: offset in its first block; file: tail offset in fragment
    uint32_t time = 0;
    int type = 0;  // inode type code of the image
    uint32_t xattr = 0xFFFFFFFF;
    uint32_t nlink = 0;  // link count as stored (informational)
    uint8_t sparse = 0;
    // 4.0 regular file whose blocks were all stored, none as a hole (a file its maker was told
    // not to make sparse, or one without zero blocks): a rebuild stores its zero blocks too.
    bool no_holes = false;
};

// The 96-byte superblock of a 4.0 image, decoded field by field (format4.h has the layout).
struct squashfs_super_block_4 {
    uint32_t s_magic = 0;
    uint32_t inodes = 0;
    uint32_t mkfs_time = 0;
    uint32_t block_size = 0;
    uint32_t fragments = 0;
    uint16_t compression = 0;
    uint16_t block_log = 0;
    uint16_t flags = 0;
    uint16_t no_ids = 0;
    uint16_t s_major = 0;
    uint16_t s_minor = 0;
    uint64_t root_inode = 0;
    uint64_t bytes_used = 0;
    uint64_t id_table_start = 0;
    uint64_t xattr_id_table_start = 0;
    uint64_t inode_table_start = 0;
    uint64_t directory_table_start = 0;
    uint64_t fragment_table_start = 0;
    uint64_t lookup_table_start = 0;
};

struct squashfs_entry;
struct squashfs_reader;
struct squashfs_lazy;
struct squashfs_node_arena;

// The image context, one per loaded image, owned by the tree's root.
struct squashfs_data {
    std::string imagefile;   // always empty: images are read from memory, never through a file
    int fd = -1;             // likewise never open
    uint32_t last_node = 0;  // one more than the highest inode number given to a node so far
    int version = 0;         // 3 or 4
    squashfs_super_block_4 super4{};
    std::array<uint8_t, 119> super3{};  // 3.x superblock bytes as read (decoded by the 3.x code)
    hash_t* entry_table = nullptr;      // absolute image path -> node
    squashfs_entry* root_entry = nullptr;
    // 4.0 with stored compressor options: the decompressed options metadata block (8192 bytes).
    std::vector<uint8_t> buffer;
    // 4.0 with stored compressor options: the options record exactly as stored (the content of
    // that metadata block). A rebuild stores it again, so the options block stays as it was.
    std::vector<uint8_t> comp_options;
    // The loaded image's bytes: contents are read from here, and a rebuild copies the blocks of
    // unchanged files from here. Owned by `source_owner`, or borrowed from the loader's caller.
    const uint8_t* source = nullptr;
    size_t source_size = 0;
    std::shared_ptr<const void> source_owner;
    // What reading contents needs of the image (compressor, block size, fragment table, the 3.x
    // decompression states), kept from the load. Owned; released with the context.
    squashfs_reader* reader = nullptr;
    // Tells the contents of different loads apart in the per-thread block cache.
    uint64_t generation = 0;
    // The whole inode and directory tables, decompressed (cur_inode.block_ptr indexes the first).
    std::vector<uint8_t> inode_table;
    std::vector<uint8_t> directory_table;
    // The first problem of a tree that loaded only in part ("damaged data in /path"); empty when
    // every file's bytes were read.
    std::string damage;
    // A lazy load's state (see squashfs_load_memory); null for a tree made whole. Owned.
    squashfs_lazy* lazy = nullptr;
    // A tree scanned from a host directory: the directory, whose files (`on_host` nodes) are
    // read when their bytes are needed, at host_root + the node's path.
    std::string host_root;
    // Where the tree's nodes live: made in chunks, so that a node costs no heap block of its own
    // and the whole tree goes with its chunks (see squashfs_entry_new). Owned.
    squashfs_node_arena* arena = nullptr;
    // Nodes linked into the tree that are not in the arena (made without an image, or in
    // another's): the tree is then released node by node.
    size_t outside_nodes = 0;
    // Nodes are made one by one on the heap instead: a tree made while another structure is
    // taken apart then lives in the memory that one gives back, piece by piece.
    bool heap_nodes = false;

    squashfs_data() = default;
    ~squashfs_data();
    squashfs_data(const squashfs_data&) = delete;
    squashfs_data& operator=(const squashfs_data&) = delete;
};

using squashfs_content = std::shared_ptr<const std::vector<uint8_t>>;

// Directories nest at most this deep below the root: a load refuses deeper trees (nothing
// legitimate nests this far, and it bounds the recursion), so a build refuses to make them.
constexpr int SQUASHFS_MAX_DEPTH = 1024;

// Where the data blocks of a loaded file are stored in its image: what a read decompresses and
// what a rebuild with the image's own block size, compressor and options copies instead of
// compressing the content again. Nothing here is trusted beyond the load's checks: every read
// checks that a block lies inside the image.
struct squashfs_stored_blocks {
    uint64_t size = 0;            // file size
    uint64_t start = 0;           // image position of the first stored block
    std::vector<uint32_t> words;  // size words as stored (0: a hole)
    // The tail, when it is in a fragment block: the block's number, place and size word in the
    // image, and where the tail is in it.
    bool has_fragment = false;
    uint32_t fragment = 0;
    uint64_t frag_start = 0;
    uint32_t frag_word = 0, frag_offset = 0, frag_bytes = 0;
};

// One extended attribute: its full name with the namespace prefix ("security.selinux") and its
// value bytes.
struct squashfs_xattr {
    std::string name;
    std::vector<uint8_t> value;
    bool operator==(const squashfs_xattr&) const = default;
};

struct squashfs_entry {
    squashfs_path name;  // "/" for the root
    squashfs_path path;  // absolute image path; empty for the root
    squashfs_stat stbuf;
    inode cur_inode;
    // A file added or replaced by an edit: exactly its bytes (null when empty); symbolic link:
    // target and a terminator. Null for a file of a loaded image (see `stored`).
    squashfs_content buf;
    // A regular file of a loaded image whose content was not replaced: where its bytes are.
    std::shared_ptr<const squashfs_stored_blocks> stored;
    squashfs_entry* parent = nullptr;
    squashfs_entry* child = nullptr;
    squashfs_entry* last_child = nullptr;
    squashfs_entry* next = nullptr;
    squashfs_entry* prev = nullptr;
    squashfs_data* image = nullptr;      // shared by all nodes of one tree, owned by the root
    std::vector<squashfs_xattr> xattrs;  // extended attributes (4.0), in stored order
    // A directory of a lazily loaded image whose entries are not made yet: its inode's place
    // (metadata block << 16 | offset) names the listing they are made from.
    uint64_t dir_ref = 0;
    bool pending = false;
    // A regular file of a scanned host directory, of stbuf.st_size bytes, read from the host
    // when needed (image->host_root + path); it holds no bytes itself.
    bool on_host = false;
    // Made in its image's arena by squashfs_entry_new (else on the heap, or a stand-in); only
    // squashfs_entry_delete and squashfs_free release a node.
    bool in_arena = false;

    // Bytes of content held (0 without content): the bytes of an added file or a link target.
    size_t content_size() const { return buf ? buf->size() : 0; }
    const uint8_t* content() const { return buf ? buf->data() : nullptr; }
    // A loaded file read from its image on demand.
    bool lazy() const { return !buf && stored; }
};

// ---- Contents -------------------------------------------------------------------------------
// The bytes of a regular file, whether held, stored in the loaded image or in a host file. A block
// that does not decode prints "squashfs error: PATH: damaged data, the file cannot be read" and
// fails the read; the tree stays usable. A host file that cannot be read, or no longer has the
// size the scan saw, fails the read with errno set (ESTALE for the size); its message is
// squashfs_host_failure's.

// Size of a regular file's content (held or stored).
uint64_t squashfs_file_size(const squashfs_entry* e);
// Up to `size` bytes from `offset`; the count read (0 at or past the end), or -1 when the
// stored data is damaged (reported unless `report` is off).
int64_t squashfs_read_node(const squashfs_entry* e, uint64_t offset, uint8_t* buffer, size_t size,
                           bool report = true);
// Hands the whole content to `piece` in order, in pieces of at most one block (holes as zeros);
// stops when `piece` returns false. False when the data is damaged (reported unless `report` is
// off) or `piece` stopped.
bool squashfs_stream_node(const squashfs_entry* e, const std::function<bool(const uint8_t*, size_t)>& piece,
                          bool report = true);
// CRC-32 of the whole content, read a piece at a time; false (nothing printed) when the stored
// data is damaged.
bool squashfs_content_crc(const squashfs_entry* e, uint32_t& crc);
// The line that says why the host file of an on_host node could not be read (`error`: errno).
std::string squashfs_host_failure(const squashfs_entry* e, int error);
// The whole content in memory (empty when damaged: `ok` tells).
std::vector<uint8_t> squashfs_node_bytes(const squashfs_entry* e, bool* ok = nullptr);
// One piece of a file's content for squashfs_read_pieces: `size` bytes from `offset` into
// `out` (borrowed, room for `size` bytes); `ok` tells, after the call, whether they were read.
struct squashfs_piece {
    const squashfs_entry* node = nullptr;
    uint64_t offset = 0;
    size_t size = 0;
    uint8_t* out = nullptr;
    bool ok = false;
};
// Reads many pieces at once on up to `threads` threads (the caller's among them), nothing
// printed: a piece that fails is only marked (read it again with squashfs_read_node for the
// message). The pieces are read in the order of the fragment blocks their tails lie in, in runs
// that each go to one thread, so that a block shared by many small files is decompressed about
// once whatever order the files come in. The nodes are not changed; safe beside other readers.
void squashfs_read_pieces(squashfs_piece* pieces, size_t count, unsigned threads);

// ---- Loading (reader) ---------------------------------------------------------------------

// Builds the tree of the squashfs image held in `size` bytes of `buf`. None when the image is
// rejected or broken; some broken metadata ends the process (status 1) after its message, as scan
// failures do. `label` (a partition name, or null) names the image in the line about an
// unsupported compressor. The tree keeps a copy of the bytes to read contents from, unless
// `borrow` is set: then `buf` must stay unchanged and alive as long as the tree.
//
// With `lazy`, the load judges the whole image as a whole load does (the same failures, damage
// and messages) but makes only the root: a directory's nodes are made when a lookup
// (squashfs_find and every edit) first goes through it, and squashfs_view / squashfs_view_list
// show entries without making any. Code that walks `child` lists itself calls
// squashfs_make_all first (the writers, ls, dump do). A lazy tree's lookups change it: one
// thread at a time (they are serialised by a lock, the content reads are not affected).
squashfs_entry* squashfs_load_memory(const uint8_t* buf, size_t size, const char* label = nullptr,
                                     bool borrow = false, bool lazy = false);

// Makes every node below `node` of a lazy tree (nothing for a whole one); false when a listing
// did not decode.
bool squashfs_make_all(squashfs_entry* node);
// The node at a normalised path ("/", "/a/b") of a lazy tree, making the directories on the way
// and the node itself when it is a directory; null when there is none.
// "/" + the components of `path`, repeated and trailing "/" dropped: nodes are entered and
// found under such paths, whether callers hand on "a/b" or "/a/b".
std::string squashfs_normal_path(const std::string& path);

squashfs_entry* squashfs_lazy_find(squashfs_entry* root, const std::string& full);
// Shows the entry at `path` (any form squashfs_find takes) to `visit` without making nodes: its
// node, or a stand-in that lives for the call. False when there is none.
bool squashfs_view(squashfs_entry* root, const std::string& path,
                   const std::function<void(const squashfs_entry&)>& visit);
// Shows each entry of the directory at `path` in stored order, as squashfs_view does, until
// `visit` returns false. False when `path` is no directory.
bool squashfs_view_list(squashfs_entry* root, const std::string& path,
                        const std::function<bool(const squashfs_entry&)>& visit);
// Fills a node's name, status and inode as squashfs_entry_new does (raising `image`'s next inode
// number past it when given).
void squashfs_entry_init(squashfs_entry& e, squashfs_data* image, const std::string& name, const inode* in);

// Releases a whole tree and its context. Null is fine. A tree whose root owns the context goes
// with the context's arena: every node made in it is released in one sweep over its chunks,
// linked or not, without a walk of the tree.
void squashfs_free(squashfs_entry* root);

// Node making and linking. squashfs_entry_new makes the node in `image`'s arena (on the heap
// without an image); release a node that is not linked into a tree with squashfs_entry_delete.
squashfs_entry* squashfs_entry_new(squashfs_data* image, const std::string& name, const inode* in,
                                   const squashfs_stat* stbuf);
void squashfs_entry_delete(squashfs_entry* node);
// Sets a node's path, its bytes kept in its image's arena (in a block of its own without an
// image). False when memory runs out.
bool squashfs_set_path(squashfs_entry* node, const std::string& path);
// Destroys every node still made in `image`'s arena and the arena itself (the context does it
// as it goes).
void squashfs_release_arena(squashfs_data* image);
squashfs_entry* squashfs_dir_fill(squashfs_entry* p_entry, const std::string& name, const inode& in);
void entry_add_child(squashfs_entry* parent, squashfs_entry* child);
void squashfs_reset_list(squashfs_entry* parent_entry, squashfs_entry* child);

// ---- Editing --------------------------------------------------------------------------------
// Paths are absolute image paths; a path without a leading "/" is taken as if it had one and
// repeated "/" count as one (the flash layer hands on both forms).

int64_t squashfs_read(squashfs_entry* root, const std::string& path, uint8_t* buffer, size_t size,
                      uint64_t offset);
squashfs_entry* squashfs_add_buffer(squashfs_entry* root, const std::string& path, const uint8_t* buffer,
                                    size_t size);
squashfs_entry* squashfs_add(squashfs_entry* root, const std::string& path, const std::string& myfile);
int squashfs_rm(squashfs_entry* root, const std::string& path);
squashfs_entry* squashfs_mkdir(squashfs_entry* root, const std::string& path);
squashfs_entry* squashfs_find(squashfs_entry* root, const std::string& path);
int squashfs_cat(squashfs_entry* root, const std::string& path);
int squashfs_ls(squashfs_entry* node, int level);
// Writes the tree below `node` into a host directory (created when missing): files fresh, links,
// device nodes and fifos (as root), permission bits, mtimes, owners (as root). Nothing is written
// outside the directory; refusals are reported. 0, or -1 when anything could not be dumped.
int squashfs_dump(squashfs_entry* node, const std::string& path);
// The same into an open directory, adding up what could not be done.
int squashfs_dump(squashfs_entry* node, const ConfinedDir& dir, dump_report& report);
int mkfs_squashfs(const std::string& dirname, const std::string& outfile);

// ---- Saving ---------------------------------------------------------------------------------

// Serialises the tree with the writer of its image's version into `image` (padded to a multiple
// of 4096 bytes unless the loaded image was not; its size is the length). False when the version has no
// writer; build failures (a damaged file whose bytes the build needs among them) end the process with
// status 1.
bool squashfs_mmap(const squashfs_entry* root_entry, std::vector<uint8_t>& image);
// The 4.x writer (a 3.x writer sits beside it as squashfs_mmap_3, chosen by the version).
// With a sink, the image goes there as it is made and `image` stays empty.
struct squashfs_sink;
void squashfs_mmap_4(const squashfs_entry* root, std::vector<uint8_t>& image, squashfs_sink* sink = nullptr);
// squashfs_mmap into a sink (a file written as the image is made); false when the version has
// no writer.
bool squashfs_write_sink(const squashfs_entry* root_entry, squashfs_sink& sink);

}  // namespace romforge
