// Path-based cramfs reader over an image held in memory. Every inode, name, block table and page
// is fetched through bounds-checked reads of the image bytes; a read that would leave the image
// is reported the way a short read of the image file would be, with EIO as the error detail.
#include <libdeflate.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/fatal.h"
#include "common/message.h"
#include "common/util.h"
#include "cramfs/cramfs.h"

namespace romforge {

namespace {

// Marker stored for paths known to be missing; only its address matters.
char negative_marker;

void fill_stat(struct stat* st, const cramfs_inode& i) {
    std::memset(st, 0, sizeof *st);
    st->st_mode = mode_t(i.mode);
    st->st_uid = uid_t(i.uid);
    st->st_gid = gid_t(i.gid);
    st->st_nlink = 1;
    st->st_size = off_t(i.size);
}

bool in_image(const cramfs_data* d, uint64_t off, uint64_t len) {
    return off <= d->image_size && len <= d->image_size - off;
}

std::string child_path(const std::string& dir, const std::string& name) {
    return dir == "/" ? "/" + name : dir + "/" + name;
}

const char* eio_text() { return std::strerror(EIO); }

int block_table_error() {
    msg_error("readdir: can`t read full block table, errno %d, message %s\n", EIO, eio_text());
    return -EIO;
}

// Reads the n-word block pointer table of a file or link; false, after the "can`t read full
// block table" line, when the table reaches past the image.
bool read_block_table(cramfs_data* d, const cramfs_inode& i, uint32_t n, std::vector<uint32_t>& table) {
    uint64_t at = uint64_t(i.offset) * 4;
    if (!in_image(d, at, uint64_t(n) * 4)) {
        block_table_error();
        return false;
    }
    table.resize(n);
    for (uint32_t k = 0; k < n; ++k) table[k] = get_le32(d->image_data + at + 4 * uint64_t(k));
    return true;
}

// What an operation that works on one kind of node says when the path is missing or of another
// kind.
struct typed_lookup {
    const char* op;    // names the operation in its messages
    uint32_t type;     // S_IFDIR, S_IFREG, ...
    const char* kind;  // "dir", "file", "link"
    int wrong_type;    // the negated errno for a node of another kind
};

constexpr typed_lookup kReadDir{"readdir", S_IFDIR, "dir", -ENOTDIR};
constexpr typed_lookup kOpenDir{"opendir", S_IFDIR, "dir", -ENOTDIR};
constexpr typed_lookup kReadFile{"read", S_IFREG, "file", -EINVAL};
constexpr typed_lookup kReadLink{"readlink", S_IFLNK, "link", -EINVAL};

// The context of `path` when it is there and of the wanted kind; otherwise the message and the
// negated errno in `rc`.
cramfs_inode_context* lookup_typed(cramfs_data* d, const char* path, const typed_lookup& t, int& rc) {
    cramfs_inode_context* ctx = cramfs_lookup(d, path);
    if (!ctx) {
        msg_error("%s: know nothing about %s\n", t.op, path);
        rc = -ENOENT;
        return nullptr;
    }
    if ((ctx->inode.mode & S_IFMT) != t.type) {
        msg_error("%s: %s not a %s\n", t.op, path, t.kind);
        rc = t.wrong_type;
        return nullptr;
    }
    rc = 0;
    return ctx;
}

cramfs_stored_pages pages_of(const cramfs_data* d, const cramfs_inode& ino) {
    return cramfs_stored_pages{d->image_data, d->image_size, uint64_t(ino.offset) * 4,
                               cramfs_pages(ino.size)};
}

// The extent of page i of the file at `path`, or -EIO after the message a read gives for it.
int page_extent(const char* path, const cramfs_stored_pages& sp, uint32_t i, uint64_t& start, uint64_t& end) {
    switch (sp.span(i, start, end)) {
        case cramfs_stored_pages::SPAN_OK:
            return 0;
        case cramfs_stored_pages::SPAN_TABLE_OUTSIDE:
            return block_table_error();
        case cramfs_stored_pages::SPAN_TOO_LONG:
            msg_error(
                "read: block size bigger than PAGE_CACHE_SIZE * 2 while reading block %i from %s, bsize %i, "
                "foffset %i, block %i, boffset %i\n",
                int(i), path, int(int64_t(end) - int64_t(start)), int(sp.table + uint64_t(sp.count) * 4),
                int(end), int(start));
            return -EIO;
        case cramfs_stored_pages::SPAN_OUTSIDE:
            break;
    }
    msg_error("readdir: can`t read full block, errno %d, message %s\n", EIO, eio_text());
    msg_error("read: read block error %i: %s\n", -EIO, eio_text());
    return -EIO;
}

}  // namespace

cramfs_data::~cramfs_data() {
    if (lookup_table) hash_release(lookup_table);
    if (negative_lookup_table) hash_release(negative_lookup_table);
    if (entry_table) hash_release(entry_table);
}

void cramfs_data::release_reader() {
    if (lookup_table) hash_release(lookup_table);
    if (negative_lookup_table) hash_release(negative_lookup_table);
    lookup_table = hash_new_growing(400, nullptr);
    negative_lookup_table = hash_new_growing(400, nullptr);
    contexts.clear();
    contexts.push_back(std::make_unique<cramfs_inode_context>());
    root_context = contexts.back().get();
    image_data = nullptr;
    image_size = 0;
    std::vector<uint8_t>().swap(image_copy);
}

void cramfs_data_init(cramfs_data* d) {
    if (d->lookup_table) hash_release(d->lookup_table);
    if (d->negative_lookup_table) hash_release(d->negative_lookup_table);
    if (d->entry_table) hash_release(d->entry_table);
    d->image_data = nullptr;
    d->image_size = 0;
    d->image_copy.clear();
    d->super = cramfs_super{};
    d->negative_value = &negative_marker;
    d->last_node = 0;
    d->error = 0;
    d->total_blocks = d->total_nodes = d->fslen_ub = 0;
    d->lookup_table = hash_new_growing(400, nullptr);
    d->negative_lookup_table = hash_new_growing(400, nullptr);
    d->entry_table = hash_new_growing(400, nullptr);
    d->contexts.clear();
    d->contexts.push_back(std::make_unique<cramfs_inode_context>());
    d->root_context = d->contexts.back().get();
}

void cramfs_real_init_memory(cramfs_data* d, const uint8_t* data, size_t size) {
    cramfs_data_init(d);
    d->image_data = data;
    d->image_size = data ? size : 0;

    if (!in_image(d, 0, CRAMFS_SUPER_SIZE)) {
        msg_error("error:%s\n", eio_text());
        d->error = EIO;
        return;
    }
    d->super = cramfs_decode_super(d->image_data);
    if (d->super.magic != CRAMFS_MAGIC) {
        if (!in_image(d, CRAMFS_ALT_SUPER_OFFSET, CRAMFS_SUPER_SIZE)) {
            // Too short for a superblock at 512 as well: there is nothing more to examine.
            msg_error("wrong magic! is it really cramfs image file?\n");
            d->error = EIO;
            return;
        }
        d->super = cramfs_decode_super(d->image_data + CRAMFS_ALT_SUPER_OFFSET);
        if (d->super.magic != CRAMFS_MAGIC) {
            msg_error("wrong magic! is it really cramfs image file?\n");
            d->error = EINVAL;
        }
    }
    if (d->super.flags & ~CRAMFS_SUPPORTED_FLAGS) {
        msg_error("unsupported filesystem features, sorry :-(\n");
        d->error = EINVAL;
    }
    if ((d->super.root.mode & S_IFMT) != S_IFDIR) {
        msg_error("init: root is not a directory\n");
        d->error = EINVAL;
    }
    if (d->super.root.offset == 0) {
        msg_warn("warning: empty filesystem\n");
    } else if (!(d->super.flags & CRAMFS_FLAG_SHIFTED_ROOT_OFFSET)) {
        unsigned long root_off = (unsigned long)d->super.root.offset * 4;
        if (root_off != CRAMFS_SUPER_SIZE && root_off != CRAMFS_ALT_SUPER_OFFSET + CRAMFS_SUPER_SIZE) {
            msg_error("init: bad root offset %lu\n", root_off);
            // A root offset the superblock cannot have, in an image that passed every other
            // check, ends the command (status 22): the tree cannot be found. One that already
            // failed the checks above is simply not opened, so a stray partition of foreign bytes
            // does not take the whole session down.
            if (d->error == 0) fatal(22);
            d->error = EINVAL;
        }
    }

    d->root_context->ino = 1;
    d->root_context->inode = d->super.root;
    d->last_node = 2;
    hash_add(d->lookup_table, "/", d->root_context);
}

void cramfs_real_init(cramfs_data* d, const char* imagefile) {
    std::vector<uint8_t> bytes;
    FILE* f = std::fopen(imagefile, "rb");
    if (!f) {
        msg_error("open image file: %s\n", std::strerror(errno));
        cramfs_data_init(d);
        d->error = EINVAL;
        return;
    }
    std::fclose(f);
    if (!read_file(imagefile, bytes)) {
        cramfs_data_init(d);
        msg_error("error:%s\n", std::strerror(errno ? errno : EIO));
        d->error = EIO;
        return;
    }
    cramfs_real_init_memory(d, bytes.data(), bytes.size());
    d->image_copy = std::move(bytes);  // the vector's storage moves with it, so the view stays valid
    d->image_data = d->image_copy.data();
}

cramfs_inode_context* cramfs_lookup(cramfs_data* d, const char* path) {
    if (!path || !*path) return nullptr;
    if (auto* c = static_cast<cramfs_inode_context*>(hash_get(d->lookup_table, path))) return c;
    if (hash_get(d->negative_lookup_table, path)) return nullptr;

    std::vector<std::string> parts = strsplit(path, "/");
    std::string prev = "/";
    for (size_t k = 1; k < parts.size(); ++k) {
        std::string cur = child_path(prev, parts[k]);
        if (!hash_get(d->lookup_table, cur.c_str())) {
            int rc = cramfs_real_readdir(d, prev.c_str(), nullptr, nullptr);
            if (rc) {
                msg_error("lookup: error %d from readdir: %s\n", rc, std::strerror(-rc));
                return nullptr;
            }
        }
        prev = cur;
    }
    if (auto* c = static_cast<cramfs_inode_context*>(hash_get(d->lookup_table, path))) return c;
    hash_add(d->negative_lookup_table, path, d->negative_value);
    return nullptr;
}

int cramfs_real_readdir(cramfs_data* d, const char* path, void* buf, cramfs_dir_fill_t filler) {
    if (!path || !*path) {
        msg_error("readdir: attempt to read empty path name\n");
        return -EINVAL;
    }
    int rc;
    cramfs_inode_context* ctx = lookup_typed(d, path, kReadDir, rc);
    if (!ctx) return rc;
    if (filler) {
        filler(buf, ".", nullptr, 0);
        filler(buf, "..", nullptr, 0);
    }
    const cramfs_inode dir = ctx->inode;  // the context table may grow while listing
    if (dir.size == 0) return 0;
    const std::string dirpath = path;
    uint64_t off = uint64_t(dir.offset) * 4;
    int64_t remaining = dir.size;
    while (true) {
        if (!in_image(d, off, CRAMFS_INODE_SIZE)) {
            msg_error("readdir: can`t read full inode, errno %d, message %s\n", EIO, eio_text());
            return -EIO;
        }
        cramfs_inode child = cramfs_decode_inode(d->image_data + off);
        uint32_t namebytes = child.namelen * 4;
        if (!in_image(d, off + CRAMFS_INODE_SIZE, namebytes)) {
            msg_error("readdir: can`t read full direntry, errno %d, message %s\n", EIO, eio_text());
            return -EIO;
        }
        const char* raw = reinterpret_cast<const char*>(d->image_data + off + CRAMFS_INODE_SIZE);
        std::string name(raw, strnlen(raw, namebytes));
        off += CRAMFS_INODE_SIZE + namebytes;
        remaining -= CRAMFS_INODE_SIZE + namebytes;
        if (name.empty()) {
            msg_error("readdir: empty size name found! namelen %d, dsize %d, ioff %d\n", int(child.namelen),
                      int(remaining), int(off));
            // The listing ends here: what follows in it is lost, which makes the image damaged.
            if (d->damage.empty()) d->damage = "entry without a name in " + dirpath;
            return 0;
        }
        std::string cpath = child_path(dirpath, name);
        // A name that is not one path component would stand for another path ("a/b" for the
        // entry b of a directory a): only real names are known by their path.
        if (is_safe_entry_name(name) && !hash_get(d->lookup_table, cpath.c_str())) {
            d->contexts.push_back(std::make_unique<cramfs_inode_context>());
            cramfs_inode_context* c = d->contexts.back().get();
            c->ino = d->last_node++;
            c->inode = child;
            hash_add(d->lookup_table, cpath.c_str(), c);
        }
        if (filler) {
            struct stat st;
            fill_stat(&st, child);
            rc = filler(buf, name.c_str(), &st, 0);
            if (rc) return rc;
        }
        // A listing longer than its size field says (a damaged image) stops at the size.
        if (remaining <= 0) return 0;
    }
}

int cramfs_read_block(cramfs_data* d, uint32_t offset, uint32_t bsize, uint8_t* data, uint32_t* size) {
    if (bsize > CRAMFS_MAX_COMPRESSED_PAGE || !in_image(d, offset, bsize)) {
        msg_error("readdir: can`t read full block, errno %d, message %s\n", EIO, eio_text());
        return -EIO;
    }
    uLongf out = *size;
    int rc = uncompress(data, &out, d->image_data + offset, bsize);
    *size = uint32_t(out);
    return rc;
}

int cramfs_real_read(cramfs_data* d, const char* path, uint8_t* buf, size_t size, off_t offset) {
    int rc;
    cramfs_inode_context* ctx = lookup_typed(d, path, kReadFile, rc);
    if (!ctx) return rc;
    const cramfs_inode ino = ctx->inode;
    if (ino.size == 0 || offset < 0) return 0;
    const cramfs_stored_pages sp = pages_of(d, ino);
    const uint32_t n = sp.count;
    if (!sp.table_in_image()) return block_table_error();

    uint64_t first = uint64_t(offset) / blksize;
    uint64_t last = (uint64_t(offset) + size) / blksize;
    if (last > n) last = n;  // pages past the file's table do not exist
    if (last <= first) return 0;

    // Whole-page requests (the tree's) inflate straight into the caller's buffer.
    const size_t skip = size_t(uint64_t(offset) % blksize);
    std::vector<uint8_t> scratch;
    uint8_t* work = buf;
    if (skip) {
        scratch.assign((last - first) * blksize, 0);
        work = scratch.data();
    }
    size_t sum = 0;
    for (uint64_t i = first; i < last; ++i) {
        uint64_t start = 0, end = 0;
        rc = page_extent(path, sp, uint32_t(i), start, end);
        if (rc) {
            std::memset(work + sum, 0, blksize);  // what could not be read stays zero
            return rc;
        }
        if (start == end) {
            std::memset(work + sum, 0, blksize);
            sum += blksize;
            continue;
        }
        uint32_t got = blksize;
        rc = cramfs_read_block(d, uint32_t(start), uint32_t(end - start), work + sum, &got);
        if (rc) {
            std::memset(work + sum, 0, blksize);  // what could not be read stays zero
            msg_error("read: read block error %i: %s\n", rc, std::strerror(rc < 0 ? -rc : rc));
            return rc < 0 ? rc : -5;
        }
        sum += got;
    }
    size_t count = sum > skip ? sum - skip : 0;
    if (count > size) count = size;
    if (skip) std::memcpy(buf, work + skip, count);
    return int(count);
}

int cramfs_real_check(cramfs_data* d, const char* path) {
    int rc;
    cramfs_inode_context* ctx = lookup_typed(d, path, kReadFile, rc);
    if (!ctx) return rc;
    const cramfs_stored_pages sp = pages_of(d, ctx->inode);
    for (uint32_t i = 0; i < sp.count; ++i) {
        uint64_t start = 0, end = 0;
        rc = page_extent(path, sp, i, start, end);
        if (rc) return rc;
    }
    return 0;
}

bool cramfs_stored_pages::table_in_image() const {
    return table <= image_size && uint64_t(count) * 4 <= image_size - table;
}

cramfs_stored_pages::span_status cramfs_stored_pages::span(uint32_t i, uint64_t& start, uint64_t& end) const {
    if (i >= count || !table_in_image()) return SPAN_TABLE_OUTSIDE;
    // Word i of the table is where page i ends; page 0 starts right after the table.
    start = i == 0 ? table + uint64_t(count) * 4 : get_le32(image + table + 4 * uint64_t(i - 1));
    end = get_le32(image + table + 4 * uint64_t(i));
    if (end < start || end - start > CRAMFS_MAX_COMPRESSED_PAGE) return SPAN_TOO_LONG;
    // An empty page is a page of zeros wherever it claims to start.
    if (end > start && end > image_size) return SPAN_OUTSIDE;
    return SPAN_OK;
}

bool cramfs_stored_pages::inflate(uint32_t i, uint8_t* out) const {
    uint64_t start = 0, end = 0;
    if (span(i, start, end) != SPAN_OK) return false;
    size_t got = 0;
    if (end > start) {
        // One decompressor per thread, kept: a page is small, so setting one up per page (as
        // zlib's uncompress does) would cost about as much as decoding it. libdeflate checks the
        // stream's header and Adler-32 as zlib does and is several times faster.
        struct decompressor {
            libdeflate_decompressor* d = libdeflate_alloc_decompressor();
            ~decompressor() {
                if (d) libdeflate_free_decompressor(d);
            }
        };
        thread_local decompressor z;
        if (!z.d) return false;
        libdeflate_result r =
            libdeflate_zlib_decompress(z.d, image + start, size_t(end - start), out, blksize, &got);
        if (r != LIBDEFLATE_SUCCESS) return false;
    }
    // A page that decodes short (only the last one should) reads as zeros to its end, so every
    // page keeps its place in the file.
    std::memset(out + got, 0, blksize - got);
    return true;
}

int cramfs_real_readlink(cramfs_data* d, const char* path, char* target, size_t size) {
    int rc;
    cramfs_inode_context* ctx = lookup_typed(d, path, kReadLink, rc);
    if (!ctx) return rc;
    const cramfs_inode ino = ctx->inode;
    uint32_t n = cramfs_pages(ino.size);
    std::vector<uint32_t> table;
    if (!read_block_table(d, ino, n, table)) return -EIO;
    uint8_t text[blksize + 1];
    size_t sum = 0;
    const uint64_t page0 = (uint64_t(ino.offset) + n) * 4;
    for (uint32_t i = 0; i < n && sum < blksize; ++i) {
        uint64_t start = i == 0 ? page0 : table[i - 1];
        uint64_t end = table[i];
        int64_t bsize = int64_t(end) - int64_t(start);
        if (bsize < 0 || bsize > int64_t(blksize)) {
            msg_error(
                "read: block size bigger than PAGE_CACHE_SIZE while reading block %i from symlink %s, bsize "
                "%i, offset %i, block %i\n",
                int(i), path, int(bsize), int(start), int(end));
            return -EIO;
        }
        if (bsize == 0) {
            size_t z = blksize - sum;
            std::memset(text + sum, 0, z);
            sum += z;
            continue;
        }
        uint32_t got = uint32_t(blksize - sum);
        rc = cramfs_read_block(d, uint32_t(start), uint32_t(bsize), text + sum, &got);
        if (rc) {
            msg_error("readlink: read block error %i: %s\n", rc, std::strerror(rc < 0 ? -rc : rc));
            return rc < 0 ? rc : -5;
        }
        sum += got;
    }
    text[sum] = 0;
    if (size) {
        size_t len = strnlen(reinterpret_cast<char*>(text), sum);
        if (len > size - 1) len = size - 1;
        std::memcpy(target, text, len);
        target[len] = 0;
    }
    return 0;
}

int cramfs_real_getattr(cramfs_data* d, const char* path, struct stat* stbuf) {
    cramfs_inode_context* ctx = cramfs_lookup(d, path);
    if (!ctx) {
        msg_error("getattr: know nothing about %s\n", path);
        return -ENOENT;
    }
    fill_stat(stbuf, ctx->inode);
    return 0;
}

int cramfs_real_open(cramfs_data* d, const char* path) {
    int rc;
    lookup_typed(d, path, kReadFile, rc);
    return rc;
}

int cramfs_real_opendir(cramfs_data* d, const char* path) {
    int rc;
    lookup_typed(d, path, kOpenDir, rc);
    return rc;
}

}  // namespace romforge
