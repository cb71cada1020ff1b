// cramfs: the in-memory tree of a compressed ROM filesystem, the path-based reader that builds it
// from an image held in memory, the editing operations used by the flash core and the shell, and
// the writer that turns a tree (loaded, edited, or scanned from a host directory) back into an
// image. The on-media layout is described in cramfs_format.h.
//
// Ownership: the root `entry` returned by the loaders and by cramfs_parse_directory owns the
// whole tree and its `cramfs_data` context; release it with cramfs_free(). Loading reads the
// image's metadata only: a loaded file keeps its pages compressed in the context's own copy of
// the image (`image_bytes`) and decompresses the pages a read covers when it is read, so opening
// an image costs its size, not its expanded size, and a page that does not decode is the error
// of that file alone. A rebuild copies those compressed pages as they are. Link targets and nodes
// added from a buffer hold their content in `buf`. Files found by the host directory scan are
// read from the host file their names make under the scanned directory (the root's `path`) when
// the writer compresses them.
//
// Thread safety: a tree and its context belong to one caller at a time. The writer may compress
// pages on worker threads of its own for the duration of one cramfs_mmap(); they never touch the
// tree and are joined before it returns.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/hash.h"
#include "cramfs/cramfs_format.h"

namespace romforge {

class ConfinedDir;
struct dump_report;

struct cramfs_data;

// One file, directory or other filesystem object.
struct entry {
    std::string name;  // own name, no slashes; the root is "/"
    uint32_t mode = 0;
    uint32_t size = 0;  // file/link: content length; directory: listing length; device: number
    uint32_t uid = 0;
    uint32_t gid = 0;
    uint8_t flags = 0;        // bit 1: no content, never a duplicate; bit 2: matched as written;
                              // bit 8: scanned file, read from the host path its names make
    bool has_buf = false;     // see `buf`
    bool stored = false;      // see `stored_offset`
    std::string path;         // scanned root: host directory; loaded or made node: its image path
    entry* same = nullptr;    // earlier node with identical content whose data is shared
    uint32_t offset = 0;      // image offset of the data, set while writing
    uint32_t dir_offset = 0;  // image offset of this node's inode, set while writing
    // Content held in memory. For regular files the block is the size rounded up to 4096
    // (zero tail); for symbolic links it is the target. has_buf distinguishes an empty
    // content block from no content at all.
    std::vector<uint8_t> buf;
    // `stored`: a loaded file whose content is still in the image (its context's
    // `image_bytes`), its block pointer table at this image offset. Set only for regular files
    // of `size` > 0.
    uint64_t stored_offset = 0;
    entry* parent = nullptr;
    entry* child = nullptr;
    entry* last_child = nullptr;
    entry* next = nullptr;
    entry* prev = nullptr;
    cramfs_data* image = nullptr;
};

// What the reader knows about one path of the image.
struct cramfs_inode_context {
    int32_t ino = 0;
    cramfs_inode inode;
};

// Per-image context shared by the reader, the tree and the writer.
struct cramfs_data {
    // Reader source: the image bytes (borrowed, or owned in `image_copy` when read from a file).
    // Cleared once a tree has been built; the tree reads from `image_bytes` instead.
    const uint8_t* image_data = nullptr;
    size_t image_size = 0;
    std::vector<uint8_t> image_copy;
    // A loaded tree's own copy of the image its stored files' pages are read and copied from;
    // shared, so it outlives the buffer the image was loaded from. Null for a tree not loaded.
    std::shared_ptr<const std::vector<uint8_t>> image_bytes;

    cramfs_super super;
    cramfs_inode_context* root_context = nullptr;
    void* negative_value = nullptr;
    int32_t last_node = 0;
    int32_t error = 0;
    int32_t total_blocks = 0;
    int32_t total_nodes = 0;
    int32_t fslen_ub = 0;
    // The first problem met while building the tree from an image (a CRC mismatch, a block
    // pointer table or page outside the image, a link that cannot be read, a cut image); empty
    // when the tree's metadata loaded completely. A page that does not decode is found only when
    // its file is read, and is that read's failure.
    std::string damage;
    hash_t* lookup_table = nullptr;                               // image path -> cramfs_inode_context*
    hash_t* negative_lookup_table = nullptr;                      // image paths known to be missing
    hash_t* entry_table = nullptr;                                // image path -> entry*
    std::vector<std::unique_ptr<cramfs_inode_context>> contexts;  // owns every context

    cramfs_data() = default;
    cramfs_data(const cramfs_data&) = delete;
    cramfs_data& operator=(const cramfs_data&) = delete;
    ~cramfs_data();
    // Drops the reader's tables and its view of the image once a tree no longer needs them.
    void release_reader();
};

// Limits that keep a hostile image from exhausting memory, and the writer's worker count. Per
// thread: cramfs_settings() is the calling thread's, starting at the defaults; a caller tunes
// them before loading or building on that thread, and loads and builds on other threads keep
// their own.
struct cramfs_settings_t {
    // Most content bytes one loaded tree may hold in memory (its link targets; file pages stay
    // compressed in the image until read).
    uint64_t max_tree_content = 1ull << 30;
    // Worker threads compressing pages in cramfs_mmap; 0 means one per CPU the process may run
    // on. The image is the same byte for byte whatever the count.
    unsigned threads = 0;
    // A rebuild copies the compressed pages of loaded files whose content did not change instead
    // of decompressing and compressing them again. Pages this writer made come out the same
    // either way; off is for comparing the two.
    bool copy_pages = true;
};
cramfs_settings_t& cramfs_settings();

// ---- context and nodes ----
void cramfs_data_init(cramfs_data* cramfs_data_info);
// A zeroed node bound to `image`, named `name`; with a status record, mode/size/uid/gid from it
// (size 0 for a directory).
entry* cramfs_node_new(cramfs_data* image, const std::string& name, const struct stat* stbuf);
// An empty tree: a root directory (mode 0755, owner 0) with its own context, ready for
// cramfs_add_buffer / cramfs_mkdir and cramfs_mmap.
entry* cramfs_new_root();
// Releases the node, everything below it and, for a root, its context. Null is fine.
void cramfs_free(entry* root);

// ---- reader (works on an image in memory) ----
using cramfs_dir_fill_t = int (*)(void* buf, const char* name, const struct stat* stbuf, off_t off);

// The reader's results follow the file-system call convention: 0 or a count on success, a
// negated errno on failure (-ENOENT no such path, -ENOTDIR not a directory, -EINVAL a bad
// request or image, -EIO bytes that cannot be read from the image).
// Opens an image held in memory (borrowed until release_reader()); `error` is 0, EINVAL or EIO.
void cramfs_real_init_memory(cramfs_data* cramfs_data_info, const uint8_t* data, size_t size);
// Opens an image in a host file (its bytes are read into the context).
void cramfs_real_init(cramfs_data* cramfs_data_info, const char* imagefile);
cramfs_inode_context* cramfs_lookup(cramfs_data* cramfs_data_info, const char* path);
int cramfs_real_readdir(cramfs_data* cramfs_data_info, const char* path, void* buf, cramfs_dir_fill_t filler);
int cramfs_real_read(cramfs_data* cramfs_data_info, const char* path, uint8_t* buf, size_t size,
                     off_t offset);
int cramfs_read_block(cramfs_data* cramfs_data_info, uint32_t offset, uint32_t bsize, uint8_t* data,
                      uint32_t* size);
// Checks a file's block pointer table and the extent of each of its pages against the image,
// decompressing nothing: 0, or -EIO after the message a read of the file would give.
int cramfs_real_check(cramfs_data* cramfs_data_info, const char* path);

// The pages of one file as stored: its block pointer table at image offset `table` for `count`
// pages, in an image of `image_size` bytes at `image` (borrowed). Every look is bounds-checked,
// so any values are safe. Stateless; usable from any thread.
struct cramfs_stored_pages {
    const uint8_t* image = nullptr;
    size_t image_size = 0;
    uint64_t table = 0;
    uint32_t count = 0;

    enum span_status { SPAN_OK = 0, SPAN_TABLE_OUTSIDE, SPAN_TOO_LONG, SPAN_OUTSIDE };
    bool table_in_image() const;
    // Where page i's compressed bytes lie: [start, end), empty for a page of zeros.
    span_status span(uint32_t i, uint64_t& start, uint64_t& end) const;
    // Decompresses page i into `out` (blksize bytes); a short page gets a zero tail. False when
    // the page lies outside the image or does not decode.
    bool inflate(uint32_t i, uint8_t* out) const;
};
int cramfs_real_readlink(cramfs_data* cramfs_data_info, const char* path, char* target, size_t size);
int cramfs_real_getattr(cramfs_data* cramfs_data_info, const char* path, struct stat* stbuf);
int cramfs_real_open(cramfs_data* cramfs_data_info, const char* path);
int cramfs_real_opendir(cramfs_data* cramfs_data_info, const char* path);

// ---- tree ----
entry* cramfs_load_memory(const uint8_t* buf, uint32_t size);
entry* cramfs_load(const char* imagefile);
// The first problem met while loading the tree (see cramfs_data::damage), or nullptr when it
// loaded completely.
const char* cramfs_damage(const entry* root);
// Bytes [offset, offset + size) of a file or link (clipped to its size): the count, 0 for a path
// that is no file, or -1 after a message naming the file when a page it covers does not decode.
int cramfs_read(entry* root_entry, const char* path, uint8_t* buffer, uint32_t size, uint32_t offset);
// The same for a node, silently: the count, or -1 when a page does not decode. Only the pages the
// range covers are decompressed.
int64_t cramfs_content_read(const entry* e, uint8_t* buffer, size_t size, uint64_t offset);
entry* cramfs_add_buffer(entry* root_entry, const char* path, const uint8_t* buffer, uint32_t size);
entry* cramfs_add(entry* root_entry, const char* path, const char* myfile);
int cramfs_rm(entry* root_entry, const char* path);
entry* cramfs_mkdir(entry* root_entry, const char* path);
entry* cramfs_find(entry* root_entry, const char* path);
int cramfs_cat(entry* root_entry, const char* path);
int cramfs_ls(entry* root_entry, int level);
// Writes the tree into a host directory (created when missing): files fresh, links, device
// nodes and fifos (as root), permission bits and owners (as root). Nothing is written outside
// the directory; refusals are reported. 0, or -1 when anything could not be dumped.
int cramfs_dump(entry* root_entry, const char* path);
// The same into an open directory, adding up what could not be done.
int cramfs_dump(entry* root_entry, const ConfinedDir& dir, dump_report& report);

// ---- writer ----
// Builds an image of a host directory: 0 when written, 1 when some entry cannot be stored as it
// is (too large, owner or device number too wide; each named, no output touched), -1 otherwise.
int mkfs_cramfs(const char* dirname, const char* outfile);
// Names (one line each, "mkcramfs: PATH: ...") what of the status record of an entry `path` a
// cramfs inode cannot hold: a file of 16 MiB or more, an owner over 16 bits, a group over 8
// bits, a device number with a major or minor over 8 bits. True when everything fits.
bool cramfs_check_limits(const std::string& path, const struct stat& st);
// The host scan with duplicates found; null when the directory cannot be read or holds an entry
// that cannot be stored (named on the message sink).
entry* cramfs_parse_directory(const char* dirname, int* fslen_ub);
int mkfs_cramfs_image(entry* root_entry, const char* outfile);
// Serialises the tree into `image` (its size is the image length). False when there is no image.
bool cramfs_mmap(entry* root_entry, std::vector<uint8_t>& image);
uint32_t cramfs_resize(entry* root_entry);
// Shares the data of files with equal content: each duplicate's `same` points at the first file
// in pre-order with its bytes. Files above 64 KiB are matched here; smaller ones are marked, and
// the writer matches them as it lays them out (cramfs_mmap, mkfs_cramfs_image), reading each
// once: their `same` is set from then on.
void eliminate_doubles(entry* root);

}  // namespace romforge
