// The cramfs writer: the host directory scan, duplicate elimination, the resize pass and the
// serialiser shared by mkcramfs and by the flash core's rebuild on save.
//
// Pages are compressed independently, so the serialiser may hand them to worker threads: the
// pages of a batch of files are compressed in parallel and then laid out in order by the calling
// thread, which makes the image byte for byte the one a single thread writes.
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "common/fatal.h"
#include "common/md5.h"
#include "common/message.h"
#include "common/progress.h"
#include "common/util.h"
#include "cramfs/cramfs.h"
#include "cramfs/cramfs_workers.h"

namespace romforge {

namespace {

bool is_dir(const entry* e) { return (e->mode & S_IFMT) == S_IFDIR; }
bool is_reg(const entry* e) { return (e->mode & S_IFMT) == S_IFREG; }
uint32_t dirent_len(const entry* e) { return CRAMFS_INODE_SIZE + cramfs_padded_namelen(e->name.size()); }

void inode_append(entry* dir, entry* e) {
    e->parent = dir;
    e->prev = dir->last_child;
    if (dir->last_child)
        dir->last_child->next = e;
    else
        dir->child = e;
    dir->last_child = e;
}

[[noreturn]] void long_name(const std::string& name) {
    msg_error(
        "Very long (%u bytes) filename `%s' found.\n Please increase MAX_INPUT_NAMELEN in mkcramfs and "
        "recompile.  Exiting.\n",
        unsigned(name.size()), name.c_str());
    fatal(8);
}

// ---- content of a node, wherever it lives ----

// Device nodes, FIFOs and sockets: their inode's size is a device number (or 0) and their
// offset is 0, since they have no data (a reader that follows the offset finds nothing).
bool is_special(const entry* e) {
    uint32_t t = e->mode & S_IFMT;
    return t == S_IFCHR || t == S_IFBLK || t == S_IFIFO || t == S_IFSOCK;
}

// Files, scanned, loaded or held in memory, and links with their target; directories and
// special objects have none.
bool may_have_content(const entry* e) {
    return !is_special(e) && (e->has_buf || e->stored || (is_reg(e) && !e->path.empty()));
}

// A loaded file whose pages go into the new image as they are stored.
bool copies_pages(const entry* e) { return e->stored && cramfs_settings.copy_pages; }

cramfs_stored_pages stored_pages_of(const entry* e) {
    const std::vector<uint8_t>* img = e->image ? e->image->image_bytes.get() : nullptr;
    if (!img) return {};
    return cramfs_stored_pages{img->data(), img->size(), e->stored_offset, cramfs_pages(e->size)};
}

// Bytes [off, off + len) of a node's content: a view of its buffer, or read from its host file
// into `scratch` (reused between calls, so the writer neither maps nor allocates per file). Null
// when the content is no longer there: the host file vanished or shrank since the scan.
const uint8_t* read_content(const entry* e, uint64_t off, size_t len, std::vector<uint8_t>& scratch) {
    // A loaded node's `path` is its image path, never a host file: its pages are decompressed.
    if (e->stored) {
        if (scratch.size() < len) scratch.resize(len);
        return cramfs_content_read(e, scratch.data(), len, off) == int64_t(len) ? scratch.data() : nullptr;
    }
    if (e->has_buf) return e->buf.size() >= e->size ? e->buf.data() + off : nullptr;
    if (!e->scanned.empty() && off + len <= e->scanned.size()) return e->scanned.data() + off;
    if (!is_reg(e) || e->path.empty()) return nullptr;
    int fd = ::open(e->path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && uint64_t(st.st_size) >= e->size;
    if (ok) {
        if (scratch.size() < len) scratch.resize(len);
        size_t done = 0;
        while (done < len) {
            ssize_t r = ::pread(fd, scratch.data() + done, len - done, off_t(off + done));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            done += size_t(r);
        }
        ok = done == len;
    }
    ::close(fd);
    return ok ? scratch.data() : nullptr;
}

void preorder(entry* root, std::vector<entry*>& out) {
    std::vector<entry*> todo{root};
    while (!todo.empty()) {
        entry* n = todo.back();
        todo.pop_back();
        out.push_back(n);
        // Children in list order: push them reversed so the first is taken next.
        std::vector<entry*> kids;
        for (entry* c = n->child; c; c = c->next) kids.push_back(c);
        for (auto it = kids.rbegin(); it != kids.rend(); ++it) todo.push_back(*it);
    }
}

// ---- directory scan ----

// Owners and device numbers the inode cannot hold as they are. The device number is read back in
// the old 8-bit major / 8-bit minor form, so anything wider would come back as another device.
bool device_fits(dev_t rdev) { return major(rdev) <= 0xFF && minor(rdev) <= 0xFF; }

// Names every host entry the format cannot store without loss. The scan goes on, so one run
// lists them all; the caller then refuses to write an image.
bool check_limits(const std::string& path, const struct stat& st) {
    bool ok = true;
    if (S_ISREG(st.st_mode) && uint64_t(st.st_size) > CRAMFS_MAX_FILE_SIZE) {
        msg_error("mkcramfs: %s: file of %llu bytes exceeds the cramfs limit of %u bytes\n", path.c_str(),
                  (unsigned long long)st.st_size, CRAMFS_MAX_FILE_SIZE);
        ok = false;
    }
    if (st.st_uid > 0xFFFF) {
        msg_error("mkcramfs: %s: owner %u does not fit cramfs's 16-bit owner field\n", path.c_str(),
                  unsigned(st.st_uid));
        ok = false;
    }
    if (st.st_gid > 0xFF) {
        msg_error("mkcramfs: %s: group %u does not fit cramfs's 8-bit group field\n", path.c_str(),
                  unsigned(st.st_gid));
        ok = false;
    }
    if ((S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) && !device_fits(st.st_rdev)) {
        msg_error("mkcramfs: %s: device %u:%u does not fit cramfs's 8-bit major and minor numbers\n",
                  path.c_str(), unsigned(major(st.st_rdev)), unsigned(minor(st.st_rdev)));
        ok = false;
    }
    return ok;
}

uint32_t parse_directory(entry* root_entry, const std::string& name, entry* dir, int64_t& fslen_ub,
                         bool& storable) {
    std::vector<std::string> names;
    if (list_directory(name, names) < 0) {
        std::perror(name.c_str());
        fatal(8);
    }
    uint32_t total = 0;
    for (const std::string& n : names) {
        // The inode's name field holds 252 bytes; longer host names cannot be stored.
        if (n.size() >= 256 || n.size() > CRAMFS_MAX_NAMELEN) long_name(n);
        std::string full = name + "/" + n;
        struct stat st;
        if (::lstat(full.c_str(), &st) != 0) {
            std::perror(n.c_str());
            continue;
        }
        if (!check_limits(full, st)) storable = false;
        entry* e = cramfs_node_new(root_entry->image, n, &st);
        if (S_ISDIR(st.st_mode)) {
            e->size = parse_directory(root_entry, full, e, fslen_ub, storable);
        } else if (S_ISREG(st.st_mode)) {
            e->path = full;
            if (uint64_t(st.st_size) >= 0x1000000) e->size = CRAMFS_MAX_FILE_SIZE;
        } else if (S_ISLNK(st.st_mode)) {
            // A link keeps its target as its data, as the kernel reads it back.
            std::vector<char> target(st.st_size > 0 ? size_t(st.st_size) + 1 : 4096);
            ssize_t len = ::readlink(full.c_str(), target.data(), target.size());
            if (len < 0) {
                std::perror(n.c_str());
                delete e;
                continue;
            }
            e->buf.assign(target.data(), target.data() + len);
            e->has_buf = true;
            e->size = uint32_t(len);
        } else {
            e->size = uint32_t(st.st_rdev);
        }
        inode_append(dir, e);
        total += dirent_len(e);
        fslen_ub += dirent_len(e) + (is_dir(e) ? 0 : e->size);
    }
    return total;
}

// ---- resize pass ----

uint32_t resize_rec(entry* node, int64_t& ub) {
    uint32_t listing = 0;
    for (entry* c = node->child; c; c = c->next) {
        ub += dirent_len(c);
        listing += dirent_len(c);
        if (is_dir(c)) {
            c->size = resize_rec(c, ub);
        } else if (c->size && (is_reg(c) || c->has_buf)) {  // links carry their target
            if (c->size > CRAMFS_MAX_FILE_SIZE) c->size = CRAMFS_MAX_FILE_SIZE;
            ub += int64_t(c->size) + 3 + 30 * int64_t(cramfs_pages(c->size));
        }
    }
    return listing;
}

// ---- serialiser ----

struct Writer {
    std::vector<uint8_t>& img;
    size_t pos = 0;
    bool overflow = false;
    bool unreadable = false;  // a loaded file's content could not be read (said already)

    bool room(size_t len) {
        if (pos + len <= img.size()) return true;
        overflow = true;
        return false;
    }
};

void check_offset(uint64_t off) {
    if (off >= CRAMFS_OFFSET_LIMIT) {
        msg_error("filesystem too big.  Exiting.\n");
        fatal(8);
    }
}

bool write_directory_structure(Writer& w, entry* root, cramfs_data* d) {
    std::vector<entry*> stack;
    entry* list = root->child;
    while (true) {
        size_t mark = stack.size();
        for (entry* e = list; e; e = e->next) {
            if (e->name.size() > CRAMFS_MAX_NAMELEN) long_name(e->name);
            uint32_t padded = cramfs_padded_namelen(e->name.size());
            if (!w.room(CRAMFS_INODE_SIZE + padded)) return false;
            e->dir_offset = uint32_t(w.pos);
            cramfs_inode ino;
            ino.mode = e->mode;
            ino.uid = e->uid;
            ino.gid = e->gid;
            ino.size = e->size;
            ino.namelen = padded / 4;
            cramfs_encode_inode(w.img.data() + w.pos, ino);
            d->total_nodes++;
            std::memcpy(w.img.data() + w.pos + CRAMFS_INODE_SIZE, e->name.data(), e->name.size());
            w.pos += CRAMFS_INODE_SIZE + padded;
            // Directories whose listings are still to be written: the stack grows with the tree.
            if (e->child) stack.push_back(e);
        }
        std::reverse(stack.begin() + long(mark), stack.end());
        if (stack.empty()) return true;
        entry* dir = stack.back();
        stack.pop_back();
        check_offset(w.pos);
        cramfs_set_inode_offset(w.img.data() + dir->dir_offset, uint32_t(w.pos / 4));
        list = dir->child;
    }
}

// One zlib stream kept for all the pages a worker compresses: deflateReset between pages gives
// the bytes a fresh compress() would, without setting up and tearing down the stream's state
// (and faulting its memory in again) for every page.
class PageCompressor {
   public:
    PageCompressor() { ready_ = deflateInit(&zs_, Z_DEFAULT_COMPRESSION) == Z_OK; }
    ~PageCompressor() {
        if (ready_) deflateEnd(&zs_);
    }
    PageCompressor(const PageCompressor&) = delete;
    PageCompressor& operator=(const PageCompressor&) = delete;

    // Compresses one page into out (CRAMFS_MAX_COMPRESSED_PAGE bytes); returns the length.
    uint32_t page(const uint8_t* src, uint32_t len, uint8_t* out) {
        if (ready_ && deflateReset(&zs_) == Z_OK) {
            zs_.next_in = const_cast<Bytef*>(src);
            zs_.avail_in = len;
            zs_.next_out = out;
            zs_.avail_out = CRAMFS_MAX_COMPRESSED_PAGE;
            if (deflate(&zs_, Z_FINISH) == Z_STREAM_END) return uint32_t(zs_.total_out);
        }
        // compressBound(4096) is well inside the 8192-byte page bound, so this cannot fail.
        uLongf n = CRAMFS_MAX_COMPRESSED_PAGE;
        compress(out, &n, src, len);
        return uint32_t(n);
    }

   private:
    z_stream zs_{};
    bool ready_ = false;
};

// Pages of consecutive files in write order, compressed by one worker: small files travel
// together so a worker's hand-off costs little against its work, and large files are cut into
// several units so their pages spread over the workers too.
struct Segment {
    const entry* e = nullptr;
    uint32_t first_page = 0, pages = 0;
};
struct Unit {
    std::vector<Segment> segments;
    uint32_t pages = 0;
    std::vector<uint8_t> out;    // the compressed pages back to back
    std::vector<uint32_t> ends;  // end of each page within `out`
    bool done = false;
    const entry* unreadable = nullptr;  // a loaded file whose pages did not decode
};
constexpr uint32_t UNIT_PAGES = 32;

struct WorkerScratch {
    PageCompressor z;
    std::vector<uint8_t> in;
};

void compress_unit(Unit& u, WorkerScratch& ws) {
    u.out.resize(size_t(u.pages) * CRAMFS_MAX_COMPRESSED_PAGE);
    u.ends.resize(u.pages);
    uint32_t at = 0, page = 0;
    for (const Segment& sg : u.segments) {
        const entry* e = sg.e;
        uint64_t off = uint64_t(sg.first_page) * blksize;
        size_t len = size_t(std::min<uint64_t>(uint64_t(sg.pages) * blksize, e->size - off));
        const uint8_t* src = read_content(e, off, len, ws.in);
        if (!src && e->stored && !u.unreadable) u.unreadable = e;  // the caller says so
        if (!src) {
            // The host file vanished or shrank since the scan: its inode already carries the
            // size, so its pages are written as zeros to keep the image consistent.
            ws.in.assign(len, 0);
            src = ws.in.data();
        }
        for (uint32_t p = 0; p < sg.pages; ++p) {
            uint32_t n = uint32_t(std::min<size_t>(blksize, len - size_t(p) * blksize));
            at += ws.z.page(src + size_t(p) * blksize, n, u.out.data() + at);
            u.ends[page++] = at;
        }
    }
    u.out.resize(at);
}

// Compresses the units on worker threads while the caller lays them out strictly in order; a
// window bounds how far the workers may run ahead (and so the memory held by finished pages).
// The workers are stopped and joined when the pipeline goes away, also on an early return.
class PagePipeline {
   public:
    PagePipeline(std::vector<Unit>& units, unsigned threads) : units_(units) {
        window_ = size_t(threads) * 4 + 8;
        if (threads > 1 && units.size() > 1)
            for (unsigned t = 0; t < threads; ++t) pool_.emplace_back(&PagePipeline::run, this);
        else
            inline_ = std::make_unique<WorkerScratch>();
    }
    ~PagePipeline() {
        {
            std::lock_guard<std::mutex> lock(m_);
            stop_ = true;
        }
        room_.notify_all();
        for (auto& t : pool_) t.join();
    }
    PagePipeline(const PagePipeline&) = delete;
    PagePipeline& operator=(const PagePipeline&) = delete;

    // Waits for unit k (taken in order 0, 1, ...) to be compressed.
    Unit& take(size_t k) {
        if (inline_) {
            compress_unit(units_[k], *inline_);
            return units_[k];
        }
        std::unique_lock<std::mutex> lock(m_);
        taker_waiting_ = true;
        done_.wait(lock, [&] { return units_[k].done; });
        taker_waiting_ = false;
        return units_[k];
    }
    // Unit k is laid out: its pages are released and the workers may run further ahead.
    void release(size_t k) {
        std::vector<uint8_t>().swap(units_[k].out);
        std::vector<uint32_t>().swap(units_[k].ends);
        if (inline_) return;
        bool wake;
        {
            std::lock_guard<std::mutex> lock(m_);
            laid_ = k + 1;
            wake = idle_ > 0;
        }
        if (wake) room_.notify_all();
    }

   private:
    void run() {
        WorkerScratch ws;
        for (;;) {
            size_t k;
            {
                std::unique_lock<std::mutex> lock(m_);
                idle_++;
                room_.wait(lock, [&] { return stop_ || next_ >= units_.size() || next_ < laid_ + window_; });
                idle_--;
                if (stop_ || next_ >= units_.size()) return;
                k = next_++;
            }
            compress_unit(units_[k], ws);
            bool wake;
            {
                std::lock_guard<std::mutex> lock(m_);
                units_[k].done = true;
                wake = taker_waiting_;
            }
            if (wake) done_.notify_one();
        }
    }

    std::vector<Unit>& units_;
    std::vector<std::thread> pool_;
    std::unique_ptr<WorkerScratch> inline_;
    std::mutex m_;
    std::condition_variable done_, room_;
    size_t next_ = 0, laid_ = 0, window_ = 0;
    unsigned idle_ = 0;           // workers waiting for room
    bool taker_waiting_ = false;  // the caller waits for a unit
    bool stop_ = false;
};

// Lays out a loaded file's pages as they are stored, after its new block pointer table at
// `table`: the bytes are copied, only the table (image offsets) is written anew.
bool copy_pages(Writer& w, const entry* e, size_t table, uint32_t pages) {
    const cramfs_stored_pages sp = stored_pages_of(e);
    for (uint32_t p = 0; p < pages; ++p) {
        uint64_t start = 0, end = 0;
        if (sp.span(p, start, end) != cramfs_stored_pages::SPAN_OK) {
            msg_error("cramfs: content of %s cannot be read\n", e->path.c_str());
            w.unreadable = true;
            return false;
        }
        size_t len = size_t(end - start);
        if (!w.room(len)) return false;
        if (len) std::memcpy(w.img.data() + w.pos, sp.image + start, len);
        w.pos += len;
        put_le32(w.img.data() + table + 4 * size_t(p), uint32_t(w.pos));
    }
    return true;
}

// The size bound of the resize pass allows each file its expanded size plus a little per page,
// which holds for pages compressed here. Files whose pages are copied need exactly their table
// and stored bytes: usually far less (the image is allocated at the bound, so this keeps a
// rebuild's memory near the image's size), and more only for pages another writer stored longer
// than a page. This is the change to the bound.
int64_t copied_pages_bound_change(entry* root) {
    std::vector<entry*> order;
    preorder(root, order);
    int64_t change = 0;
    for (const entry* e : order) {
        if (!copies_pages(e) || e->same) continue;
        const cramfs_stored_pages sp = stored_pages_of(e);
        int64_t stored = 0;
        for (uint32_t p = 0; p < sp.count; ++p) {
            uint64_t start = 0, end = 0;
            if (sp.span(p, start, end) == cramfs_stored_pages::SPAN_OK) stored += int64_t(end - start);
        }
        // As resize_rec counts it: the size, 3 bytes of alignment and 30 per page (the table's 4
        // among them).
        change += stored + 4 * int64_t(sp.count) - int64_t(e->size) - 30 * int64_t(sp.count);
    }
    return change;
}

bool write_data(Writer& w, entry* root, cramfs_data* d) {
    std::vector<entry*> order;
    preorder(root, order);
    std::vector<Unit> units;
    for (size_t k = 1; k < order.size(); ++k) {  // order[0] is the root
        entry* e = order[k];
        if (is_dir(e) || e->same || e->size == 0 || !may_have_content(e) || copies_pages(e)) continue;
        uint32_t pages = cramfs_pages(e->size);
        for (uint32_t p = 0; p < pages;) {
            if (units.empty() || units.back().pages >= UNIT_PAGES) units.emplace_back();
            Unit& u = units.back();
            uint32_t n = std::min(UNIT_PAGES - u.pages, pages - p);
            u.segments.push_back({e, p, n});
            u.pages += n;
            p += n;
        }
    }
    PagePipeline pipeline(units, cramfs_worker_count());

    // The units hold the pages in exactly the order the walk below lays them out.
    size_t unit = 0, segment = 0, page = 0;
    Unit* cur = nullptr;
    for (size_t k = 1; k < order.size(); ++k) {
        entry* e = order[k];
        if (is_dir(e)) continue;
        if (e->same) {
            e->offset = e->same->offset;
            check_offset(e->offset);
            cramfs_set_inode_offset(w.img.data() + e->dir_offset, e->offset / 4);
            continue;
        }
        if (is_special(e)) {
            e->offset = 0;  // no data: the inode's offset stays 0
            continue;
        }
        check_offset(w.pos);
        e->offset = uint32_t(w.pos);
        cramfs_set_inode_offset(w.img.data() + e->dir_offset, uint32_t(w.pos / 4));
        if (e->size == 0 || !may_have_content(e)) continue;
        uint32_t pages = cramfs_pages(e->size);
        d->total_blocks += int32_t(pages);
        progress_add(1, e->size);
        size_t table = w.pos;
        if (!w.room(size_t(pages) * 4)) return false;
        w.pos += size_t(pages) * 4;
        if (copies_pages(e)) {
            if (!copy_pages(w, e, table, pages)) return false;
            w.pos = (w.pos + 3) & ~size_t(3);
            continue;
        }
        for (uint32_t p = 0; p < pages;) {
            if (cur && segment == cur->segments.size()) {
                pipeline.release(unit++);
                cur = nullptr;
            }
            if (!cur) {
                cur = &pipeline.take(unit);
                segment = page = 0;
                if (cur->unreadable) {
                    msg_error("cramfs: content of %s cannot be read\n", cur->unreadable->path.c_str());
                    w.unreadable = true;
                    return false;
                }
            }
            const Segment& sg = cur->segments[segment++];
            for (uint32_t q = 0; q < sg.pages; ++q, ++p, ++page) {
                uint32_t start = page ? cur->ends[page - 1] : 0;
                uint32_t len = cur->ends[page] - start;
                if (!w.room(len)) return false;
                std::memcpy(w.img.data() + w.pos, cur->out.data() + start, len);
                w.pos += len;
                put_le32(w.img.data() + table + 4 * size_t(p), uint32_t(w.pos));
            }
        }
        w.pos = (w.pos + 3) & ~size_t(3);
    }
    for (entry* e : order) std::vector<uint8_t>().swap(e->scanned);
    return true;
}

}  // namespace

uint32_t cramfs_resize(entry* root) {
    if (!root) return 0;
    int64_t ub = root->name == "/" ? CRAMFS_SUPER_SIZE : 0;
    uint32_t listing = resize_rec(root, ub);
    if (root->name == "/" && root->image) {
        ub = (ub + blksize - 1) / blksize * blksize;
        root->image->fslen_ub = int32_t(std::min<int64_t>(ub, INT32_MAX));
    }
    return listing;
}

void eliminate_doubles(entry* root) {
    // Only files sharing their size with another one can be duplicates; their digests are taken
    // on the workers, then matched in pre-order so each duplicate points at the first original.
    std::vector<entry*> order, candidates;
    preorder(root, order);
    std::unordered_map<uint32_t, uint32_t> per_size;
    for (entry* n : order)
        if (n->size != 0 && !is_dir(n) && may_have_content(n)) per_size[n->size]++;
    for (entry* n : order)
        if (n->size != 0 && !is_dir(n) && may_have_content(n) && per_size[n->size] > 1)
            candidates.push_back(n);
    if (candidates.empty()) return;

    const unsigned threads = cramfs_worker_count();
    std::vector<std::vector<uint8_t>> scratch(std::max(1u, threads));
    // Small host files read here are kept for the writer (within a budget), so each is opened
    // and read once; a tree of many small files spends much of its time in those system calls.
    constexpr uint32_t KEEP_FILE = 64 * 1024;
    constexpr uint64_t KEEP_TOTAL = uint64_t(64) << 20;
    std::atomic<uint64_t> kept{0};
    cramfs_parallel_for(candidates.size(), threads, [&](unsigned w, size_t k) {
        entry* e = candidates[k];
        if (e->flags) return;  // already digested (or known to have no content)
        const uint8_t* c = read_content(e, 0, e->size, scratch[w]);
        if (c) {
            md5(c, e->size, e->md5sum);
            e->flags |= 1;
            if (!e->has_buf && e->size <= KEEP_FILE && kept.fetch_add(e->size) + e->size <= KEEP_TOTAL)
                e->scanned.assign(c, c + e->size);
        } else {
            e->flags |= 2;
        }
    });

    // Equal digests alone never make two files one: the bytes are compared too.
    std::unordered_map<std::string, std::vector<entry*>> originals;  // size + digest, pre-order
    std::vector<uint8_t> a, b;
    for (entry* n : candidates) {
        if (!(n->flags & 1)) continue;
        std::string key(reinterpret_cast<const char*>(&n->size), sizeof n->size);
        key.append(reinterpret_cast<const char*>(n->md5sum), 16);
        auto& list = originals[key];
        const uint8_t* cn = list.empty() ? nullptr : read_content(n, 0, n->size, a);
        for (entry* o : list) {
            const uint8_t* co = cn ? read_content(o, 0, o->size, b) : nullptr;
            if (co && std::memcmp(cn, co, n->size) == 0) {
                n->same = o;
                break;
            }
        }
        if (!n->same) list.push_back(n);
    }
}

bool cramfs_mmap(entry* root, std::vector<uint8_t>& image) {
    image.clear();
    if (!root || !root->image) return false;
    cramfs_data* d = root->image;
    d->total_blocks = 0;
    d->total_nodes = 1;
    int64_t ub = CRAMFS_SUPER_SIZE;
    uint32_t listing = resize_rec(root, ub);
    ub += copied_pages_bound_change(root);
    ub = (ub + blksize - 1) / blksize * blksize;
    d->fslen_ub = int32_t(std::min<int64_t>(ub, INT32_MAX));
    root->size = listing;

    size_t cap;
    if (ub > int64_t(CRAMFS_MAX_IMAGE)) {
        msg_warn(
            "warning: guestimate of required size (upper bound) is %dMB, but maximum image size is %uMB.  We "
            "might die prematurely.\n",
            int(ub / 1048576), 272u);
        cap = CRAMFS_MAX_IMAGE;
    } else {
        cap = ub ? size_t(ub) : 1;
    }
    image.assign(cap, 0);
    Writer w{image, CRAMFS_SUPER_SIZE};
    bool ok = w.room(0) && cap >= CRAMFS_SUPER_SIZE && write_directory_structure(w, root, d) &&
              write_data(w, root, d);
    size_t len = (w.pos + blksize - 1) / blksize * blksize;
    if (w.unreadable) {
        image.clear();
        image.shrink_to_fit();
        return false;
    }
    if (!ok || len > cap) {
        msg_error("not enough space allocated for ROM image (%d allocated, %d used)\n", int(cap), int(len));
        image.clear();
        image.shrink_to_fit();
        return false;
    }
    image.resize(len);

    cramfs_super s;
    s.magic = CRAMFS_MAGIC;
    s.size = uint32_t(len);
    s.flags = CRAMFS_FLAGS_WRITTEN;
    std::memcpy(s.signature, CRAMFS_SIGNATURE, 16);
    s.fsid.crc = uint32_t(crc32(0L, Z_NULL, 0));
    s.fsid.edition = 0;
    s.fsid.blocks = uint32_t(d->total_blocks);
    s.fsid.files = uint32_t(d->total_nodes);
    std::memcpy(s.name, CRAMFS_NAME, 10);
    s.root.mode = root->mode;
    s.root.uid = root->uid;
    s.root.gid = root->gid;
    s.root.size = listing;
    s.root.offset = CRAMFS_SUPER_SIZE / 4;
    cramfs_encode_super(image.data(), s);
    put_le32(image.data() + 32, crc32_of(image.data(), len, s.fsid.crc));
    return true;
}

namespace {

// The host scan. Null when the directory cannot be read (errno set) or when some entry cannot be
// stored as it is (`*refused` set, every such entry already named).
entry* parse_tree(const char* dirname, int* fslen_ub, bool* refused) {
    *refused = false;
    struct stat st;
    if (::stat(dirname, &st) != 0) {
        std::perror(dirname);
        return nullptr;
    }
    auto* d = new cramfs_data;
    cramfs_data_init(d);
    entry* root = cramfs_node_new(d, "/", nullptr);
    root->mode = uint32_t(st.st_mode);
    root->uid = uint32_t(st.st_uid);
    root->gid = uint32_t(st.st_gid);
    int64_t ub = 0;
    bool storable = check_limits(dirname, st);
    try {
        root->size = parse_directory(root, dirname, root, ub, storable);
    } catch (...) {
        cramfs_free(root);
        throw;
    }
    if (!storable) {
        msg_error("mkcramfs: the entries above cannot be stored in cramfs; no image written\n");
        cramfs_free(root);
        *refused = true;
        return nullptr;
    }
    if (fslen_ub) *fslen_ub += int(std::min<int64_t>(ub, INT32_MAX));
    eliminate_doubles(root);
    return root;
}

}  // namespace

entry* cramfs_parse_directory(const char* dirname, int* fslen_ub) {
    bool refused = false;
    return parse_tree(dirname, fslen_ub, &refused);
}

int mkfs_cramfs_image(entry* root, const char* outfile) {
    // The image is complete in memory before the output is touched, and it replaces the output
    // only once written whole: a build that fails or ends on the way leaves an existing file
    // as it was.
    std::vector<uint8_t> image;
    if (!cramfs_mmap(root, image)) return -1;
    if (!outfile || !write_file_atomic(outfile, image.data(), image.size())) {
        msg_error("ROM image write failed (%d %d)\n", -1, int(image.size()));
        return -1;
    }
    return 0;
}

int mkfs_cramfs(const char* dirname, const char* outfile) {
    int fslen_ub = 0;
    bool refused = false;
    entry* root = parse_tree(dirname, &fslen_ub, &refused);
    if (refused) return 1;
    if (!root) {
        msg_error("%s\n", std::strerror(errno));
        return -1;
    }
    int rc;
    try {
        rc = mkfs_cramfs_image(root, outfile);
    } catch (...) {
        cramfs_free(root);
        throw;
    }
    cramfs_free(root);
    return rc;
}

}  // namespace romforge
