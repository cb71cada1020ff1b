// The cramfs writer: the host directory scan, duplicate elimination, the resize pass and the
// serialiser shared by mkcramfs and by the flash core's rebuild on save.
//
// Pages are compressed independently, so the serialiser may hand them to worker threads: the
// pages of a batch of files are compressed in parallel and then laid out in order by the calling
// thread, which makes the image byte for byte the one a single thread writes.
#include <dirent.h>
#include <fcntl.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <sys/mman.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "common/batch_read.h"
#include "common/fatal.h"
#include "common/message.h"
#include "common/progress.h"
#include "common/util.h"
#include "cramfs/cramfs.h"
#include "cramfs/cramfs_workers.h"

// Whether the allocator is a sanitizer's rather than glibc's.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define ROMFORGE_FOREIGN_MALLOC 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define ROMFORGE_FOREIGN_MALLOC 1
#endif
#endif
#ifndef ROMFORGE_FOREIGN_MALLOC
#define ROMFORGE_FOREIGN_MALLOC 0
#endif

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

// A name the inode's name field cannot hold ends the build: the line that names the limit, then
// the message scripts know.
[[noreturn]] void long_name(const std::string& path, const std::string& name) {
    msg_error("mkcramfs: %s: name of %u bytes exceeds the cramfs limit of %u bytes\n", path.c_str(),
              unsigned(name.size()), CRAMFS_MAX_NAMELEN);
    msg_error(
        "Very long (%u bytes) filename `%s' found.\n Please increase MAX_INPUT_NAMELEN in mkcramfs and "
        "recompile.  Exiting.\n",
        unsigned(name.size()), name.c_str());
    fatal(1);
}

// ---- content of a node, wherever it lives ----

// Device nodes, FIFOs and sockets: their inode's size is a device number (or 0) and their
// offset is 0, since they have no data (a reader that follows the offset finds nothing).
bool is_special(const entry* e) {
    uint32_t t = e->mode & S_IFMT;
    return t == S_IFCHR || t == S_IFBLK || t == S_IFIFO || t == S_IFSOCK;
}

// A regular file of the host scan: its content is in the host file named by its root's `path`
// (the scanned directory) and the names on the way down to it. The name is put together when the
// file is read, so a tree of a few hundred thousand files keeps no path for each of them.
constexpr uint8_t HOST_FILE = 8;

// The host path of a node that has one (see HOST_FILE) in `out`; an empty string otherwise.
const std::string& host_path(const entry* e, std::string& out) {
    if (!(e->flags & HOST_FILE)) return e->path;
    size_t len = 0;
    const entry* top = e;
    for (; top->parent; top = top->parent) len += top->name.size() + 1;
    out.resize(top->path.size() + len);
    size_t at = out.size();
    for (const entry* n = e; n->parent; n = n->parent) {
        at -= n->name.size();
        std::memcpy(&out[at], n->name.data(), n->name.size());
        out[--at] = '/';
    }
    std::memcpy(&out[0], top->path.data(), top->path.size());
    return out;
}

// Files, scanned, loaded or held in memory, and links with their target; directories and
// special objects have none.
bool may_have_content(const entry* e) {
    return !is_special(e) &&
           (e->has_buf || e->stored || (is_reg(e) && ((e->flags & HOST_FILE) || !e->path.empty())));
}

// Duplicate search. Files of one size with others are candidates. Those up to SMALL_FILE bytes
// lie within one unit of the writer's work (below), and are matched while the image is laid
// out, from a checksum the worker takes as it compresses them: each is read once, by a worker.
// Larger ones are matched before the writer starts (eliminate_doubles).
constexpr uint8_t NO_MATCH = 2;          // unreadable: never a duplicate, nor an original
constexpr uint8_t MATCH_AS_WRITTEN = 4;  // a small candidate, for the writer to match
constexpr uint32_t SMALL_FILE = 16 * blksize;
// Larger files are read for their checksum and compared in pieces of this size.
constexpr uint64_t COMPARE_PIECE = 64 * blksize;

// A loaded file whose pages go into the new image as they are stored.
bool copies_pages(const entry* e) { return e->stored && cramfs_settings().copy_pages; }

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
    std::string name;
    const std::string& path = host_path(e, name);
    if (!is_reg(e) || path.empty()) return nullptr;
    // What the scan found as a regular file and is one no longer (a link, a FIFO that would
    // block) is not read; one that shrank ends before the bytes asked for: the read comes short.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return nullptr;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    if (scratch.size() < len) scratch.resize(len);
    size_t done = 0;
    while (done < len) {
        ssize_t r = ::pread(fd, scratch.data() + done, len - done, off_t(off + done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        done += size_t(r);
    }
    ::close(fd);
    return done == len ? scratch.data() : nullptr;
}

void preorder(entry* root, std::vector<entry*>& out) {
    std::vector<entry*> todo{root};
    while (!todo.empty()) {
        entry* n = todo.back();
        todo.pop_back();
        out.push_back(n);
        // Children in list order, then reversed in place so the first is taken next.
        size_t mark = todo.size();
        for (entry* c = n->child; c; c = c->next) todo.push_back(c);
        std::reverse(todo.begin() + long(mark), todo.end());
    }
}

// ---- directory scan ----

// Owners and device numbers the inode cannot hold as they are. The device number is read back in
// the old 8-bit major / 8-bit minor form, so anything wider would come back as another device.
bool device_fits(dev_t rdev) { return major(rdev) <= 0xFF && minor(rdev) <= 0xFF; }

// Names every host entry the format cannot store without loss. The scan goes on, so one run
// lists them all; the caller then refuses to write an image.
}  // namespace

bool cramfs_check_limits(const std::string& path, const struct stat& st) {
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

namespace {

// What the scan found about one host directory. The scan threads fill these in any order; the
// calling thread then replays them in the order one recursive walk meets them, so the tree, the
// messages and the refusals are exactly that walk's.
bool fits_limits(const struct stat& st) {
    return !(S_ISREG(st.st_mode) && uint64_t(st.st_size) > CRAMFS_MAX_FILE_SIZE) && st.st_uid <= 0xFFFF &&
           st.st_gid <= 0xFF && !((S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) && !device_fits(st.st_rdev));
}

struct ScanDir;
// One per host entry, alive until the whole scan is linked: kept small, since a tree of a few
// hundred thousand entries holds as many. The entry itself carries the name and the status
// fields an inode keeps; the full status record is kept only for an entry that does not fit.
struct ScanItem {
    entry* e = nullptr;                  // owned by the scan until linked into the tree
    ScanDir* sub = nullptr;              // a directory's own listing
    int stat_errno = 0;                  // lstat failed: named, and the entry is left out
    int link_errno = 0;                  // readlink failed: likewise
    bool xattrs = false;                 // the host entry has extended attributes, which cramfs cannot keep
    std::unique_ptr<struct stat> unfit;  // what the inode cannot hold, named when linked
};
struct ScanDir {
    std::string path;    // host path as messages name it
    int list_errno = 0;  // the directory could not be listed: the build ends
    std::vector<ScanItem> items;
};

class HostScan {
   public:
    HostScan(cramfs_data* image, const std::string& root) : image_(image) {
        dirs_.push_back(std::make_unique<ScanDir>());
        dirs_.back()->path = root;
        queue_.push_back(dirs_.back().get());
    }
    ~HostScan() {
        for (auto& d : dirs_)
            for (ScanItem& it : d->items) delete it.e;
    }
    HostScan(const HostScan&) = delete;
    HostScan& operator=(const HostScan&) = delete;

    ScanDir& root() { return *dirs_.front(); }

    void run(unsigned threads) {
        std::vector<std::thread> pool;
        for (unsigned t = 1; t < threads; ++t) pool.push_back(context_thread([this] { work(); }));
        work();
        for (auto& t : pool) t.join();
        if (failure_) std::rethrow_exception(failure_);
    }

   private:
    void work() {
        for (;;) {
            ScanDir* d;
            {
                std::unique_lock<std::mutex> lock(m_);
                more_.wait(lock, [&] { return !queue_.empty() || busy_ == 0; });
                if (queue_.empty()) return;
                d = queue_.back();
                queue_.pop_back();
                busy_++;
            }
            std::vector<ScanDir*> found;
            try {
                list(*d, found);
            } catch (...) {
                std::lock_guard<std::mutex> lock(m_);
                if (!failure_) failure_ = std::current_exception();
            }
            {
                std::lock_guard<std::mutex> lock(m_);
                busy_--;
                if (failure_) found.clear();
                for (ScanDir* f : found) queue_.push_back(f);
            }
            more_.notify_all();
        }
    }

    void list(ScanDir& d, std::vector<ScanDir*>& found) {
        int fd = ::open(d.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* dp = fd < 0 ? nullptr : ::fdopendir(fd);
        if (!dp) {
            d.list_errno = errno;
            if (fd >= 0) ::close(fd);
            return;
        }
        std::vector<std::string> names;
        while (struct dirent* de = ::readdir(dp)) {
            if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
            names.emplace_back(de->d_name);
        }
        std::sort(names.begin(), names.end());
        d.items.resize(names.size());
        for (size_t k = 0; k < names.size(); ++k) {
            ScanItem& it = d.items[k];
            it.e = cramfs_node_new(image_, std::string(), nullptr);
            entry* e = it.e;
            e->name = std::move(names[k]);
            struct stat st;
            if (::fstatat(fd, e->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                it.stat_errno = errno;
                continue;
            }
            it.xattrs = ::llistxattr((d.path + "/" + e->name).c_str(), nullptr, 0) > 0;
            if (!fits_limits(st)) it.unfit = std::make_unique<struct stat>(st);
            e->mode = uint32_t(st.st_mode);
            e->size = S_ISDIR(st.st_mode) ? 0 : uint32_t(st.st_size);
            e->uid = uint32_t(st.st_uid);
            e->gid = uint32_t(st.st_gid);
            if (S_ISDIR(st.st_mode)) {
                auto sub = std::make_unique<ScanDir>();
                sub->path = d.path + "/" + e->name;
                it.sub = sub.get();
                found.push_back(sub.get());
                std::lock_guard<std::mutex> lock(m_);
                dirs_.push_back(std::move(sub));
            } else if (S_ISREG(st.st_mode)) {
                e->flags |= HOST_FILE;
                if (uint64_t(st.st_size) >= 0x1000000) e->size = CRAMFS_MAX_FILE_SIZE;
            } else if (S_ISLNK(st.st_mode)) {
                // A link keeps its target as its data, as the kernel reads it back.
                std::vector<char> target(st.st_size > 0 ? size_t(st.st_size) + 1 : 4096);
                ssize_t len = ::readlinkat(fd, e->name.c_str(), target.data(), target.size());
                if (len < 0) {
                    it.link_errno = errno;
                    continue;
                }
                e->buf.assign(target.data(), target.data() + len);
                e->has_buf = true;
                e->size = uint32_t(len);
            } else {
                e->size = uint32_t(st.st_rdev);
            }
        }
        ::closedir(dp);
    }

    cramfs_data* image_;
    std::vector<std::unique_ptr<ScanDir>> dirs_;  // owns every listing; guarded by m_ while scanning
    std::vector<ScanDir*> queue_;
    std::mutex m_;
    std::condition_variable more_;
    unsigned busy_ = 0;
    std::exception_ptr failure_;
};

// Links what the scan found under dir, in name order, naming every problem as the walk meets
// it; returns the length of dir's listing.
uint32_t link_scanned(ScanDir& sd, entry* dir, int64_t& fslen_ub, bool& storable, bool& xattrs) {
    if (sd.list_errno) {
        errno = sd.list_errno;
        std::perror(sd.path.c_str());
        fatal(1);
    }
    uint32_t total = 0;
    for (ScanItem& it : sd.items) {
        const std::string& n = it.e->name;
        // The inode's name field holds 252 bytes; longer host names cannot be stored.
        if (n.size() >= 256 || n.size() > CRAMFS_MAX_NAMELEN) long_name(sd.path + "/" + n, n);
        if (it.stat_errno) {
            errno = it.stat_errno;
            std::perror(n.c_str());
            continue;
        }
        if (it.unfit && !cramfs_check_limits(sd.path + "/" + n, *it.unfit)) storable = false;
        xattrs = xattrs || it.xattrs;
        if (it.link_errno) {
            errno = it.link_errno;
            std::perror(n.c_str());
            continue;
        }
        entry* e = it.e;
        it.e = nullptr;
        inode_append(dir, e);
        if (it.sub) e->size = link_scanned(*it.sub, e, fslen_ub, storable, xattrs);
        total += dirent_len(e);
        fslen_ub += dirent_len(e) + (is_dir(e) ? 0 : e->size);
    }
    return total;
}

uint32_t parse_directory(entry* root_entry, const std::string& name, int64_t& fslen_ub, bool& storable) {
    uint32_t len;
    bool xattrs;
    {
        HostScan scan(root_entry->image, name);
        scan.run(cramfs_worker_count());
        xattrs = ::llistxattr(name.c_str(), nullptr, 0) > 0;
        len = link_scanned(scan.root(), root_entry, fslen_ub, storable, xattrs);
    }
#if defined(__GLIBC__) && !ROMFORGE_FOREIGN_MALLOC
    // The scan's listings lie between the nodes that stay, on the heaps of the threads that
    // made them: freed, their pages would stay with the process through the build. Handing them
    // back costs a walk over the free lists. (Only glibc's own heaps can be trimmed: under a
    // sanitizer's allocator glibc's arenas were never set up, and trimming them faults.)
    ::malloc_trim(0);
#endif
    // Said once per build, as for an archive.
    if (xattrs) msg_warn("%s: extended attributes are not kept by cramfs\n", name.c_str());
    return len;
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

// The image is written once, front to back, by one thread while the workers compress: in 4 KiB
// pages that thread takes a page fault (and a cleared page) for every 4 KiB it lays out, a good
// part of its work on trees of small files. Large pages, where the system grants them, take
// that down 512-fold; only the whole large pages inside the buffer are asked for.
void advise_huge_pages(uint8_t* p, size_t len) {
#ifdef MADV_HUGEPAGE
    constexpr uintptr_t HUGE = uintptr_t(2) << 20;
    uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + HUGE - 1) & ~(HUGE - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(p) + len) & ~(HUGE - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)p;
    (void)len;
#endif
}

// The image grows at its end within a capacity reserved once (the upper bound): only the bytes
// written are touched, instead of zeroing and faulting in the whole bound up front, and the
// buffer never moves, so offsets written earlier can be patched in place.
struct Writer {
    Writer(std::vector<uint8_t>& image, size_t capacity) : img(image), cap(capacity) {}
    std::vector<uint8_t>& img;
    size_t cap = 0;
    size_t pos = 0;
    bool overflow = false;
    bool unreadable = false;  // a loaded file's content could not be read (said already)

    bool room(size_t len) {
        if (pos + len <= cap) return true;
        overflow = true;
        return false;
    }
    // len zero bytes at the end, for the caller to fill; null when past the capacity.
    uint8_t* append(size_t len) {
        if (!room(len)) return nullptr;
        img.resize(pos + len);
        uint8_t* p = img.data() + pos;
        pos += len;
        return p;
    }
    bool append(const uint8_t* src, size_t len) {
        if (!room(len)) return false;
        img.insert(img.end(), src, src + len);
        pos += len;
        return true;
    }
    // Zeros up to the next 4-byte boundary; cap is a multiple of 4, so they always fit.
    void align4() { append(((pos + 3) & ~size_t(3)) - pos); }

    // Where final bytes may go while the rest is still being laid out (mkcramfs writing a
    // file): every byte before pos from `streamed` on is final once a file's data is complete,
    // and it is handed over in pieces of at least STREAM_PIECE bytes.
    static constexpr size_t STREAM_PIECE = size_t(1) << 20;
    // True when the bytes are in the file: those before the image CRC's progress are then let go
    // (their pages returned to the system), so the build holds a window of the image, not all
    // of it.
    std::function<bool(size_t, size_t)> sink;
    size_t streamed = SIZE_MAX;  // set where the data starts: the inodes before it change late
    size_t released = 0;         // the pages before this are gone
    // The image CRC of the final bytes, taken piece by piece while the workers compress rather
    // than over the whole image at the end: the CRC-32 of [data, summed), on its own.
    static constexpr size_t CRC_PIECE = size_t(1) << 20;
    size_t data = SIZE_MAX, summed = 0;
    uint32_t data_crc = 0;
    void laid_out() {
        if (data != SIZE_MAX && pos - summed >= CRC_PIECE) {
            data_crc = crc32_of(img.data() + summed, pos - summed, data_crc);
            summed = pos;
        }
        if (sink && pos > streamed && pos - streamed >= STREAM_PIECE) {
            bool kept = sink(streamed, pos);
            streamed = pos;
            if (kept) release(std::min(streamed, summed));
        }
    }
    // Returns the whole pages of [released, end) that hold final, written and summed bytes.
    void release(size_t end) {
        constexpr uintptr_t PAGE = 4096;
        uintptr_t base = reinterpret_cast<uintptr_t>(img.data());
        uintptr_t from = (base + std::max(released, data) + PAGE - 1) & ~(PAGE - 1);
        uintptr_t to = (base + end) & ~(PAGE - 1);
        if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
        released = std::max(released, end);
    }
    // Where the data starts: everything after it is final once laid out.
    void data_starts() { streamed = data = summed = pos; }
    // The CRC-32 of the image's first len bytes (len >= pos, the bytes before data final now).
    uint32_t image_crc(size_t len) const {
        if (data == SIZE_MAX) return crc32_of(img.data(), len, 0);
        uint32_t c = crc32_of(img.data(), data, 0);
        c = uint32_t(crc32_combine(c, data_crc, z_off_t(summed - data)));
        return crc32_of(img.data() + summed, len - summed, c);
    }
};

void check_offset(uint64_t off) {
    if (off >= CRAMFS_OFFSET_LIMIT) {
        msg_error("filesystem too big.  Exiting.\n");
        fatal(1);
    }
}

bool write_directory_structure(Writer& w, entry* root, cramfs_data* d) {
    std::vector<entry*> stack;
    entry* list = root->child;
    while (true) {
        size_t mark = stack.size();
        for (entry* e = list; e; e = e->next) {
            if (e->name.size() > CRAMFS_MAX_NAMELEN) long_name(e->name, e->name);
            uint32_t padded = cramfs_padded_namelen(e->name.size());
            e->dir_offset = uint32_t(w.pos);
            uint8_t* at = w.append(CRAMFS_INODE_SIZE + padded);
            if (!at) return false;
            cramfs_inode ino;
            ino.mode = e->mode;
            ino.uid = e->uid;
            ino.gid = e->gid;
            ino.size = e->size;
            ino.namelen = padded / 4;
            cramfs_encode_inode(at, ino);
            d->total_nodes++;
            std::memcpy(at + CRAMFS_INODE_SIZE, e->name.data(), e->name.size());
            // Directories whose listings are still to be written: the stack grows with the tree.
            if (e->child) stack.push_back(e);
        }
        std::reverse(stack.begin() + long(mark), stack.end());
        if (stack.empty()) {
            // The inodes get their data offsets while the data is laid out; the data's own bytes
            // are final as soon as each file is written.
            w.data_starts();
            return true;
        }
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
    // Set by the worker for a small candidate (the whole file): the CRC-32 of the bytes it
    // compressed, or none when they could not be read and zeros were compressed instead.
    uint32_t crc = 0;
    bool summed = false;
    bool zeros = false;  // the bytes could not be read: zeros were compressed in their place
};
// A buffer that grows without clearing: a unit's room for its compressed pages is sized for the
// worst case (every page stored at its bound), but only the bytes a worker writes are touched, so
// the memory a slot holds follows what its units really compress to.
class PageBuffer {
   public:
    uint8_t* data() { return p_.get(); }
    const uint8_t* data() const { return p_.get(); }
    // Room for at least n bytes; the contents are not kept.
    void reserve(size_t n) {
        if (n <= size_) return;
        p_.reset(new uint8_t[n]);  // default-initialised: not zero-filled
        size_ = n;
    }

   private:
    std::unique_ptr<uint8_t[]> p_;
    size_t size_ = 0;
};

struct Unit {
    std::vector<Segment> segments;
    uint32_t pages = 0;
    PageBuffer out;                     // the compressed pages back to back, up to ends.back()
    std::vector<uint32_t> ends;         // end of each page within `out`
    const entry* unreadable = nullptr;  // a loaded file whose pages did not decode
};
// A unit ends at UNIT_PAGES pages or once it holds UNIT_BYTES of input: each slot of the window
// holds a unit's compressed pages and each worker its input, so the bytes bound times the window
// is most of what the workers hold, while a unit of tiny files still takes many of them in one
// batch. A small candidate is never cut: it goes whole into one unit, which may then hold up to
// SMALL_FILE bytes more.
constexpr uint32_t UNIT_PAGES = 32;
constexpr uint64_t UNIT_BYTES = 8 * blksize;
static_assert(UNIT_PAGES * blksize >= SMALL_FILE, "a small candidate fits one unit");

bool is_host_file(const entry* e) {
    return !e->stored && !e->has_buf && is_reg(e) && ((e->flags & HOST_FILE) || !e->path.empty());
}

// Where a segment's bytes start in its file, and how many there are.
uint64_t segment_offset(const Segment& sg) { return uint64_t(sg.first_page) * blksize; }
size_t segment_bytes(const Segment& sg) {
    return size_t(std::min<uint64_t>(uint64_t(sg.pages) * blksize, sg.e->size - segment_offset(sg)));
}

struct WorkerScratch {
    PageCompressor z;
    std::vector<uint8_t> in;   // a unit's host bytes, read in one batch
    std::vector<uint8_t> one;  // a segment read on its own
    std::unique_ptr<BatchReader> reader;
    std::vector<BatchReader::Item> items;
    std::vector<std::string> paths;       // the items' host paths, kept for their buffers
    std::vector<const uint8_t*> batched;  // per segment: its bytes from the batch, or null

    // Reads the bytes of the unit's host files in one batch (its segments span at most
    // UNIT_PAGES pages); what is left null is read on its own.
    void read_batch(const Unit& u) {
        batched.assign(u.segments.size(), nullptr);
        if (reader && !reader->active()) return;
        items.clear();
        size_t total = 0, n = 0;
        if (paths.size() < u.segments.size()) paths.resize(u.segments.size());  // never moved below
        for (const Segment& sg : u.segments) {
            if (!is_host_file(sg.e)) continue;
            std::string& path = paths[n++];
            if (&host_path(sg.e, path) != &path) path = sg.e->path;
            BatchReader::Item it;
            it.path = path.c_str();
            it.offset = segment_offset(sg);
            it.len = segment_bytes(sg);
            total += it.len;
            items.push_back(it);
        }
        if (items.empty()) return;  // a loaded tree's pages: no ring is set up for them
        if (!reader) reader = std::make_unique<BatchReader>();
        if (!reader->active()) return;
        if (in.size() < total) in.resize(total);
        size_t at = 0;
        for (BatchReader::Item& it : items) {
            it.dst = in.data() + at;
            at += it.len;
        }
        reader->read(items.data(), items.size());
        size_t k = 0;
        for (size_t i = 0; i < u.segments.size(); ++i) {
            if (!is_host_file(u.segments[i].e)) continue;
            const BatchReader::Item& it = items[k++];
            if (it.got == int64_t(it.len)) batched[i] = it.dst;
        }
    }
};

// A segment whose bytes the batch did not bring (not a host file, or one the batch could not
// read whole) is read by read_content, which then also tells a file that is gone from one
// that is there.
void compress_unit(Unit& u, WorkerScratch& ws) {
    // Grown only, never cut back: the slot's buffer is reused without clearing it again.
    u.out.reserve(size_t(u.pages) * CRAMFS_MAX_COMPRESSED_PAGE);
    u.ends.resize(u.pages);
    ws.read_batch(u);
    uint32_t at = 0, page = 0;
    for (size_t k = 0; k < u.segments.size(); ++k) {
        Segment& sg = u.segments[k];
        const entry* e = sg.e;
        const size_t len = segment_bytes(sg);
        const uint8_t* src = ws.batched[k] ? ws.batched[k] : read_content(e, segment_offset(sg), len, ws.one);
        if (!src && e->stored && !u.unreadable) u.unreadable = e;  // the caller says so
        if (src && (e->flags & MATCH_AS_WRITTEN)) {
            sg.crc = crc32_of(src, len, 0);
            sg.summed = true;
        }
        if (!src) {
            // The host file vanished or shrank since the scan: its inode already carries the
            // size, so its pages are written as zeros to keep the image consistent.
            ws.one.assign(len, 0);
            src = ws.one.data();
            sg.zeros = true;
        }
        for (uint32_t p = 0; p < sg.pages; ++p) {
            uint32_t n = uint32_t(std::min<size_t>(blksize, len - size_t(p) * blksize));
            at += ws.z.page(src + size_t(p) * blksize, n, u.out.data() + at);
            u.ends[page++] = at;
        }
    }
}

// Cuts the files whose pages are compressed into units, in the order they are laid out, one unit
// at a time as the pipeline needs it, so only the units in flight exist: small files travel
// together, and a small candidate is never cut (its worker sums the whole file). `planned`
// says, per node of `order`, whether its pages go through a unit; it is decided before the
// layout starts, which then changes `same` of nodes the planner may still pass.
class UnitPlanner {
   public:
    UnitPlanner(const std::vector<entry*>& order, const std::vector<bool>& planned)
        : order_(order), planned_(planned) {}

    // Fills u with the next unit; false when every page is in a unit already.
    bool next(Unit& u) {
        u.segments.clear();
        u.pages = 0;
        u.unreadable = nullptr;
        uint64_t bytes = 0;
        for (;;) {
            const entry* e = k_ < order_.size() ? order_[k_] : nullptr;
            if (page_ == pages_) {  // on to the next file with pages of its own
                do {
                    if (++k_ >= order_.size()) return u.pages > 0;
                } while (!planned_[k_]);
                e = order_[k_];
                page_ = 0;
                pages_ = cramfs_pages(e->size);
                whole_ = (e->flags & MATCH_AS_WRITTEN) && pages_ <= UNIT_PAGES;
                if (whole_ && u.pages && (u.pages + pages_ > UNIT_PAGES || bytes + e->size > UNIT_BYTES))
                    return true;
            }
            if (u.pages >= UNIT_PAGES || bytes >= UNIT_BYTES) return true;
            const uint32_t room = uint32_t(std::max<uint64_t>(1, (UNIT_BYTES - bytes) / blksize));
            const uint32_t n = whole_ ? pages_ : std::min({UNIT_PAGES - u.pages, pages_ - page_, room});
            u.segments.push_back({e, page_, n});
            bytes += segment_bytes(u.segments.back());
            u.pages += n;
            page_ += n;
        }
    }

   private:
    const std::vector<entry*>& order_;
    const std::vector<bool>& planned_;
    size_t k_ = 0;  // order_[0] is the root
    uint32_t page_ = 0, pages_ = 0;
    bool whole_ = false;  // the current file goes into one unit whole
};

// Compresses the units on worker threads while the caller lays them out strictly in order; a
// window bounds how far the workers may run ahead (and so the memory held by finished pages).
// Unit k lives in slot k % window. The caller plans the units (a short walk each): the first
// window of them at the start, then unit k + window as soon as it has laid unit k out and its
// slot is free, so the workers only ever take planned units and nobody waits for a lock. The
// workers are stopped and joined when the pipeline goes away, also on an early return.
class PagePipeline {
   public:
    PagePipeline(UnitPlanner& planner, bool several, unsigned threads) : planner_(planner) {
        const bool parallel = threads > 1 && several;
        window_ = parallel ? size_t(threads) * 2 + 4 : 1;
        slots_ = std::make_unique<Slot[]>(window_);
        if (!parallel) {
            inline_ = std::make_unique<WorkerScratch>();
            return;
        }
        for (size_t k = 0; k < window_; ++k) plan(k);
        // The caller compresses too while it has nothing to lay out, so `threads` threads
        // compress in all: one of them is the caller's.
        helper_ = std::make_unique<WorkerScratch>();
        for (unsigned t = 1; t < threads; ++t) pool_.push_back(context_thread([this] { run(); }));
    }
    ~PagePipeline() {
        stop_.store(true);
        planned_.store(planned_.load() | END);
        planned_.notify_all();
        for (auto& t : pool_) t.join();
    }
    PagePipeline(const PagePipeline&) = delete;
    PagePipeline& operator=(const PagePipeline&) = delete;

    // Waits for unit k (taken in order 0, 1, ...; one the planner has) to be compressed.
    Unit& take(size_t k) {
        Slot& s = slots_[k % window_];
        if (inline_) {
            planner_.next(s.unit);
            compress_unit(s.unit, *inline_);
            return s.unit;
        }
        while (s.done.load(std::memory_order_acquire) != k + 1) {
            // Rather than sleep, compress the next planned unit no worker has taken. Only this
            // thread plans, so when there is none to take it stays so until unit k is done,
            // and waiting for k loses no work.
            size_t j = next_.load();
            if (j < (planned_.load(std::memory_order_acquire) & ~END)) {
                if (next_.compare_exchange_weak(j, j + 1)) compress(j, *helper_);
                continue;
            }
            size_t seen = s.done.load(std::memory_order_acquire);
            if (seen != k + 1) s.done.wait(seen, std::memory_order_acquire);
        }
        return s.unit;
    }
    // Unit k is laid out: its slot takes the unit a window further on.
    void release(size_t k) {
        if (!inline_) plan(k + window_);
    }

   private:
    static constexpr size_t END = size_t(1) << (sizeof(size_t) * 8 - 1);  // no more units
    struct Slot {
        Unit unit;
        std::atomic<size_t> done{0};  // k + 1 once unit k in this slot is compressed
    };

    // Plans unit k (the next one) into its free slot and hands it to the workers.
    void plan(size_t k) {
        size_t p = planned_.load(std::memory_order_relaxed);
        if (p & END) return;
        const bool more = planner_.next(slots_[k % window_].unit);
        planned_.store(more ? k + 1 : k | END, std::memory_order_release);
        planned_.notify_all();
    }

    // The hand-off goes through atomics alone: the thread laying out never waits for a lock
    // that a descheduled worker holds, and nobody sleeps unless it has to wait anyway.
    void run() {
        WorkerScratch ws;
        for (;;) {
            size_t k = next_.fetch_add(1);
            for (size_t p = planned_.load(std::memory_order_acquire); k >= (p & ~END);
                 p = planned_.load(std::memory_order_acquire)) {
                if (p & END) return;
                planned_.wait(p, std::memory_order_acquire);
            }
            if (stop_.load()) return;
            compress(k, ws);
        }
    }

    void compress(size_t k, WorkerScratch& ws) {
        Slot& s = slots_[k % window_];
        compress_unit(s.unit, ws);
        s.done.store(k + 1, std::memory_order_release);
        s.done.notify_all();
    }

    UnitPlanner& planner_;
    std::unique_ptr<Slot[]> slots_;
    std::vector<std::thread> pool_;
    std::unique_ptr<WorkerScratch> inline_;  // one thread: the caller compresses each unit as it takes it
    std::unique_ptr<WorkerScratch> helper_;  // the caller's own, for the units it compresses
    size_t window_ = 0;
    std::atomic<size_t> next_{0};     // the next unit a worker takes
    std::atomic<size_t> planned_{0};  // units planned, with END once there are no more
    std::atomic<bool> stop_{false};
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
        if (!w.append(sp.image + start, len)) return false;
        put_le32(w.img.data() + table + 4 * size_t(p), uint32_t(w.pos));
    }
    return true;
}

// The size bound of the resize pass allows each file its expanded size plus a little per page,
// which holds for pages compressed here. Files whose pages are copied need exactly their table
// and stored bytes: usually far less (the image is allocated at the bound, so this keeps a
// rebuild's memory near the image's size), and more only for pages another writer stored longer
// than a page. This is the change to the bound.
int64_t copied_pages_bound_change(const std::vector<entry*>& order) {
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

// Candidates met so far, each new one matched against the earlier ones in pre-order: the
// originals of one size and checksum are chained (first -> later), so matching allocates nothing
// per file, and a duplicate points at the first whose bytes are equal. Equal checksums are
// confirmed byte for byte, reading both files again; a file that cannot be read then is neither
// a duplicate nor an original.
//
// A tree of small files makes nearly every file an original, so the index is an open-addressed
// table of 32-bit original numbers (the key is recomputed from the original), some 20 bytes an
// original instead of a node-based map's 70 or so.
class DuplicateMatcher {
   public:
    explicit DuplicateMatcher(size_t expected = 0) {
        originals_.reserve(expected);
        crc_.reserve(expected);
        later_.reserve(expected);
        size_t slots = 64;
        while (slots * 3 < expected * 4) slots *= 2;
        table_.assign(slots, EMPTY);
    }

    // The earlier file with e's bytes (crc is their CRC-32), or null, in which case e is an
    // original from now on.
    entry* match(entry* e, uint32_t crc) {
        const uint64_t key = uint64_t(e->size) << 32 | crc;
        uint32_t& slot = find(key);
        if (slot != EMPTY) {
            uint32_t last = slot;
            for (uint32_t o = slot; o != EMPTY; o = later_[o]) {
                last = o;
                int same = same_content(e, originals_[o]);
                if (same < 0) return nullptr;
                if (same) return originals_[o];
            }
            later_[last] = uint32_t(originals_.size());
        } else {
            slot = uint32_t(originals_.size());
            keys_++;
        }
        originals_.push_back(e);
        crc_.push_back(crc);
        later_.push_back(EMPTY);
        if (keys_ * 4 > table_.size() * 3) grow();
        return nullptr;
    }

   private:
    static constexpr uint32_t EMPTY = UINT32_MAX;
    // Whether e and o (of one size) hold the same bytes, compared a piece at a time so a large
    // file costs two pieces of memory, not twice its size: 1 or 0, or -1 when e cannot be read.
    int same_content(const entry* e, const entry* o) {
        for (uint64_t off = 0; off < e->size; off += COMPARE_PIECE) {
            const size_t len = size_t(std::min<uint64_t>(COMPARE_PIECE, e->size - off));
            const uint8_t* ce = read_content(e, off, len, a_);
            if (!ce) return -1;
            const uint8_t* co = read_content(o, off, len, b_);
            if (!co || std::memcmp(ce, co, len) != 0) return 0;
        }
        return 1;
    }
    uint64_t key_of(uint32_t o) const { return uint64_t(originals_[o]->size) << 32 | crc_[o]; }
    static size_t hash(uint64_t key) { return size_t((key * 0x9E3779B97F4A7C15ull) >> 20); }
    // The slot holding key's first original, or the empty slot where it goes.
    uint32_t& find(uint64_t key) {
        const size_t mask = table_.size() - 1;
        for (size_t i = hash(key) & mask;; i = (i + 1) & mask)
            if (table_[i] == EMPTY || key_of(table_[i]) == key) return table_[i];
    }
    void grow() {
        std::vector<uint32_t> old(table_.size() * 2, EMPTY);
        old.swap(table_);
        const size_t mask = table_.size() - 1;
        for (uint32_t o : old) {
            if (o == EMPTY) continue;
            size_t i = hash(key_of(o)) & mask;
            while (table_[i] != EMPTY) i = (i + 1) & mask;
            table_[i] = o;
        }
    }

    std::vector<uint32_t> table_;  // first original of each key, or EMPTY
    size_t keys_ = 0;
    std::vector<entry*> originals_;
    std::vector<uint32_t> crc_;    // per original: its checksum
    std::vector<uint32_t> later_;  // per original: the next of its key, or EMPTY
    std::vector<uint8_t> a_, b_;
};

// Appends `count` compressed pages of unit u from its page `from` on; each page's end goes into
// the file's block pointer table at `table`, from the file's page `first` on.
bool append_pages(Writer& w, const Unit& u, size_t from, uint32_t count, size_t table, uint32_t first) {
    for (uint32_t q = 0; q < count; ++q) {
        const size_t page = from + q;
        const uint32_t start = page ? u.ends[page - 1] : 0;
        if (!w.append(u.out.data() + start, u.ends[page] - start)) return false;
        put_le32(w.img.data() + table + 4 * size_t(first + q), uint32_t(w.pos));
    }
    return true;
}

// Lays out e's pages compressed on this thread, after its block pointer table at `table`: for a
// file no unit holds (see write_data).
bool compress_here(Writer& w, const entry* e, size_t table, uint32_t pages, WorkerScratch& ws) {
    Unit one;
    one.segments.push_back({e, 0, pages});
    one.pages = pages;
    compress_unit(one, ws);
    return append_pages(w, one, 0, pages, table, 0);
}

// order: the tree in pre-order.
bool write_data(Writer& w, const std::vector<entry*>& order, cramfs_data* d) {
    std::vector<bool> planned(order.size());
    size_t candidates = 0;
    uint64_t pages_planned = 0;
    for (size_t k = 1; k < order.size(); ++k) {  // order[0] is the root
        entry* e = order[k];
        if (is_dir(e) || e->same || e->size == 0 || !may_have_content(e) || copies_pages(e)) continue;
        planned[k] = true;
        uint32_t pages = cramfs_pages(e->size);
        candidates += (e->flags & MATCH_AS_WRITTEN) && pages <= UNIT_PAGES;
        pages_planned += pages;
    }
    UnitPlanner planner(order, planned);
    PagePipeline pipeline(planner, pages_planned > UNIT_PAGES, cramfs_worker_count());

    // The units hold the pages in exactly the order the walk below lays them out.
    size_t unit = 0, segment = 0, page = 0;
    Unit* cur = nullptr;
    // The next segment in that order, its unit taken once compressed; null when a loaded file's
    // pages in it did not decode (said here).
    auto next_segment = [&]() -> Segment* {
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
                return nullptr;
            }
        }
        return &cur->segments[segment];
    };
    DuplicateMatcher matcher(candidates);
    // Files laid out as zeros because their bytes were gone, and the thread's own compressor
    // for a copy matched to one of them before the write: the copy is written from its own
    // bytes instead of sharing those zeros.
    std::unordered_set<const entry*> zeroed;
    std::unique_ptr<WorkerScratch> own;
    for (size_t k = 1; k < order.size(); ++k) {
        entry* e = order[k];
        if (is_dir(e)) continue;
        bool here = false;
        if (e->same && zeroed.count(e->same) && !e->stored) {
            e->same = nullptr;
            here = true;
        }
        if (!here && !e->same && (e->flags & MATCH_AS_WRITTEN) && e->size && may_have_content(e) &&
            !copies_pages(e)) {
            Segment* sg = next_segment();
            if (!sg) return false;
            if (sg->summed) e->same = matcher.match(e, sg->crc);
            if (e->same) {  // its pages, compressed already, are left out
                segment++;
                page += sg->pages;
            }
        }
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
        if (!w.append(size_t(pages) * 4)) return false;
        bool ok = true;
        if (copies_pages(e)) {
            ok = copy_pages(w, e, table, pages);
        } else if (here) {
            if (!own) own = std::make_unique<WorkerScratch>();
            ok = compress_here(w, e, table, pages, *own);
        } else {
            for (uint32_t p = 0; ok && p < pages;) {
                const Segment* sg = next_segment();
                if (!sg) return false;
                segment++;
                if (sg->zeros) zeroed.insert(e);
                ok = append_pages(w, *cur, page, sg->pages, table, p);
                page += sg->pages;
                p += sg->pages;
            }
        }
        if (!ok) return false;
        w.align4();
        w.laid_out();
    }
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
    // Only files sharing their size with another one can be duplicates. Small ones are marked
    // for the writer, which matches them as it lays them out; of the others a CRC-32 each is
    // taken on the workers, then they are matched in pre-order so each duplicate points at the
    // first original. The checksum only sorts files into groups: equal bytes alone make two
    // files one, so a fast checksum serves as well as a cryptographic digest here, at a
    // fraction of its cost.
    std::vector<entry*> order, candidates;
    preorder(root, order);
    // Files met of each size, up to 2: small sizes counted in a table, the others in a map.
    std::vector<uint8_t> small(SMALL_FILE + 1);
    std::unordered_map<uint32_t, uint8_t> others;
    auto seen = [&](uint32_t size) -> uint8_t& { return size <= SMALL_FILE ? small[size] : others[size]; };
    for (entry* n : order)
        if (n->size != 0 && !is_dir(n) && may_have_content(n)) {
            uint8_t& c = seen(n->size);
            if (c < 2) c++;
        }
    for (entry* n : order) {
        if (n->size == 0 || is_dir(n) || !may_have_content(n) || seen(n->size) < 2 || (n->flags & NO_MATCH))
            continue;
        if (n->size <= SMALL_FILE && !n->stored)
            n->flags |= MATCH_AS_WRITTEN;
        else
            candidates.push_back(n);
    }
    if (candidates.empty()) return;

    const unsigned threads = cramfs_worker_count();
    std::vector<std::vector<uint8_t>> scratch(std::max(1u, threads));
    // Large files of one size rarely share their first page: checksums of that page rule most
    // of them out before any is read whole (eight different 15 MiB files cost eight pages, not
    // 120 MiB read and summed twice).
    std::vector<uint32_t> head(candidates.size());
    std::vector<size_t> large;  // one page or less: the first page is the whole file
    for (size_t k = 0; k < candidates.size(); ++k)
        if (candidates[k]->size > blksize) large.push_back(k);
    cramfs_parallel_for(large.size(), threads, [&](unsigned w, size_t j) {
        size_t k = large[j];
        entry* e = candidates[k];
        const uint8_t* c = read_content(e, 0, blksize, scratch[w]);
        if (c)
            head[k] = crc32_of(c, blksize, 0);
        else
            e->flags |= NO_MATCH;
    });
    {
        std::unordered_map<uint64_t, uint32_t> per_head;
        per_head.reserve(candidates.size());
        auto key = [&](size_t k) { return uint64_t(candidates[k]->size) << 32 | head[k]; };
        for (size_t k = 0; k < candidates.size(); ++k)
            if (!(candidates[k]->flags & NO_MATCH)) per_head[key(k)]++;
        size_t kept_candidates = 0;
        for (size_t k = 0; k < candidates.size(); ++k)
            if (!(candidates[k]->flags & NO_MATCH) && per_head[key(k)] > 1)
                candidates[kept_candidates++] = candidates[k];
        candidates.resize(kept_candidates);
    }
    if (candidates.empty()) return;
    std::vector<uint32_t> crc(candidates.size());
    cramfs_parallel_for(candidates.size(), threads, [&](unsigned w, size_t k) {
        entry* e = candidates[k];
        uint32_t sum = 0;
        for (uint64_t off = 0; off < e->size; off += COMPARE_PIECE) {
            const size_t len = size_t(std::min<uint64_t>(COMPARE_PIECE, e->size - off));
            const uint8_t* c = read_content(e, off, len, scratch[w]);
            if (!c) {
                e->flags |= NO_MATCH;
                return;
            }
            sum = crc32_of(c, len, sum);
        }
        crc[k] = sum;
    });

    DuplicateMatcher matcher(candidates.size());
    for (size_t k = 0; k < candidates.size(); ++k)
        if (!(candidates[k]->flags & NO_MATCH)) candidates[k]->same = matcher.match(candidates[k], crc[k]);
}

namespace {

bool build_image(entry* root, std::vector<uint8_t>& image, std::function<bool(size_t, size_t)> sink) {
    image.clear();
    if (!root || !root->image) return false;
    cramfs_data* d = root->image;
    d->total_blocks = 0;
    d->total_nodes = 1;
    int64_t ub = CRAMFS_SUPER_SIZE;
    uint32_t listing = resize_rec(root, ub);
    std::vector<entry*> order;
    preorder(root, order);
    ub += copied_pages_bound_change(order);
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
    image.reserve(cap);
    // Streamed, the image is let go behind the layout a piece at a time; large pages there would
    // be split at every piece, and the system's collapsing of partly released ranges back into
    // large pages fills them again: a peak that varies from run to run.
    if (!sink) advise_huge_pages(image.data(), cap);
    Writer w(image, cap);
    w.sink = std::move(sink);
    bool ok = w.append(CRAMFS_SUPER_SIZE) && write_directory_structure(w, root, d) && write_data(w, order, d);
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
    put_le32(image.data() + 32, w.image_crc(len));
    return true;
}

// Outputs the image may be streamed to as it is laid out: a regular file or a new one, written
// through a temporary beside it. Devices, pipes and other special files are written in place,
// so they are opened only once the image is whole, as before.
bool streamable_output(const char* path) {
    struct stat st;
    if (::stat(path, &st) == 0) return S_ISREG(st.st_mode);
    return errno == ENOENT;
}

}  // namespace

bool cramfs_mmap(entry* root, std::vector<uint8_t>& image) { return build_image(root, image, nullptr); }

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
    root->path = dirname;  // where the host files below it are read from
    root->mode = uint32_t(st.st_mode);
    root->uid = uint32_t(st.st_uid);
    root->gid = uint32_t(st.st_gid);
    int64_t ub = 0;
    bool storable = cramfs_check_limits(dirname, st);
    try {
        root->size = parse_directory(root, dirname, ub, storable);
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

namespace {

// mkfs_cramfs_image, calling `built` once the image is whole in memory and the tree is no longer
// needed, before the image is written out.
int write_image(entry* root, const char* outfile, const std::function<void()>& built) {
    // The image replaces the output only once written whole: a build that fails or ends on the
    // way leaves an existing file as it was. Into a regular file, the finished data goes to the
    // temporary beside it while later pages are still being compressed, and its way to the
    // disk starts at once, so the flush that makes the result durable has little left to do.
    // The superblock and the directory inodes, which change until the end, follow last.
    std::vector<uint8_t> image;
    AtomicFile out;
    const bool streaming = outfile && streamable_output(outfile) && out.open(outfile);
    bool stream_ok = true;
    size_t head = SIZE_MAX, tail = 0;  // the streamed bytes: [head, tail)
    auto sink = [&](size_t from, size_t to) {
        if (!stream_ok) return false;
        if (!out.pwrite(image.data() + from, to - from, from)) {
            stream_ok = false;
            return false;
        }
        out.start_writeback(from, to - from);
        out.start_flush();
        head = std::min(head, from);
        tail = to;
        return true;
    };
    if (!build_image(root, image, streaming ? std::function<bool(size_t, size_t)>(sink) : nullptr)) return -1;
    if (built) built();
    bool written;
    if (streaming && stream_ok) {
        if (head == SIZE_MAX) head = tail = image.size();
        written = out.pwrite(image.data(), head, 0) &&
                  out.pwrite(image.data() + tail, image.size() - tail, tail) && out.commit();
    } else {
        out.abandon();
        written = outfile && write_file_atomic(outfile, image.data(), image.size());
    }
    if (!written) {
        int e = outfile ? errno : EINVAL;
        msg_error("ROM image write failed (%d %d)\n", -1, int(image.size()));
        msg_error("error: cannot write %s: %s\n", outfile ? outfile : "", std::strerror(e));
        return -1;
    }
    return 0;
}

// Frees a tree on a thread of its own (tens of thousands of nodes take milliseconds) while the
// caller goes on; joined when the freer goes away, also on an early return.
class TreeFreer {
   public:
    explicit TreeFreer(entry* root) : root_(root) {}
    ~TreeFreer() {
        if (thread_.joinable()) thread_.join();
        cramfs_free(root_);
    }
    TreeFreer(const TreeFreer&) = delete;
    TreeFreer& operator=(const TreeFreer&) = delete;
    void start() {
        try {
            thread_ = std::thread([r = root_] { cramfs_free(r); });
            root_ = nullptr;
        } catch (const std::system_error&) {
            // No thread to be had: the tree is freed at the end instead.
        }
    }

   private:
    entry* root_;
    std::thread thread_;
};

}  // namespace

int mkfs_cramfs_image(entry* root, const char* outfile) { return write_image(root, outfile, nullptr); }

int mkfs_cramfs(const char* dirname, const char* outfile) {
    int fslen_ub = 0;
    bool refused = false;
    entry* root = parse_tree(dirname, &fslen_ub, &refused);
    if (refused) return 1;
    if (!root) {
        msg_error("%s\n", std::strerror(errno));
        return -1;
    }
    // The tree goes while the image is written out: the disk's flush and the replacement of
    // the old image take longer than freeing it.
    TreeFreer tree(root);
    return write_image(root, outfile, [&tree] { tree.start(); });
}

}  // namespace romforge
