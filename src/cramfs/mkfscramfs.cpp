// The cramfs writer: the host directory scan, duplicate elimination, the resize pass and the
// serialiser shared by mkcramfs and by the flash core's rebuild on save.
//
// Pages are compressed independently, so the serialiser may hand them to worker threads: the
// pages of a batch of files are compressed in parallel and then laid out in order by the calling
// thread, which makes the image byte for byte the one a single thread writes.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <unordered_map>

#include "common/fatal.h"
#include "common/md5.h"
#include "common/util.h"
#include "cramfs/cramfs.h"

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
    std::fprintf(
        stderr,
        "Very long (%u bytes) filename `%s' found.\n Please increase MAX_INPUT_NAMELEN in mkcramfs and "
        "recompile.  Exiting.\n",
        unsigned(name.size()), name.c_str());
    fatal(8);
}

// ---- content of a node, wherever it lives ----

// A node's bytes for the writer: its buffer, or its host file mapped for the time of one use.
struct Content {
    MappedFile map;
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    bool available = false;
};

// Files, scanned or held in memory, and links with their target; directories and device nodes
// have none.
bool may_have_content(const entry* e) { return e->has_buf || (is_reg(e) && !e->path.empty()); }

Content get_content(const entry* e) {
    Content c;
    c.size = e->size;
    if (e->size == 0) return c;
    if (e->has_buf) {
        if (e->buf.size() >= e->size) {
            c.data = e->buf.data();
            c.available = true;
        }
        return c;
    }
    if (is_reg(e) && !e->path.empty()) {
        c.map = x_fmmap(e->path);
        if (c.map && c.map.size() >= e->size) {
            c.data = c.map.data();
            c.available = true;
        }
    }
    return c;
}

void digest(entry* e) {
    if (e->flags) return;
    Content c = get_content(e);
    if (c.available) {
        md5(c.data, c.size, e->md5sum);
        e->flags |= 1;
    } else {
        e->flags |= 2;
    }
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

uint32_t parse_directory(entry* root_entry, const std::string& name, entry* dir, int64_t& fslen_ub) {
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
        entry* e = cramfs_node_new(root_entry->image, n, &st);
        if (S_ISDIR(st.st_mode)) {
            e->size = parse_directory(root_entry, full, e, fslen_ub);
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

    bool room(size_t len) {
        if (pos + len <= img.size()) return true;
        overflow = true;
        return false;
    }
};

void check_offset(uint64_t off) {
    if (off >= CRAMFS_OFFSET_LIMIT) {
        std::fprintf(stderr, "filesystem too big.  Exiting.\n");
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
            if (e->child) {
                if (stack.size() >= CRAMFS_MAXENTRIES) {
                    std::fprintf(
                        stderr,
                        "Exceeded MAXENTRIES.  Raise this value in mkcramfs and recompile.  Exiting.\n");
                    fatal(8);
                }
                stack.push_back(e);
            }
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

unsigned worker_count() {
    unsigned t = cramfs_settings.threads;
    if (t == 0) t = cpu_worker_count();
    return t;
}

// Files whose pages are compressed together before being laid out.
struct Job {
    entry* e = nullptr;
    Content content;
    std::vector<uint8_t> zeros;  // stands in for a host file that can no longer be read
    uint32_t pages = 0;
    size_t first_page = 0;  // index into the batch's page outputs
};

struct Page {
    Page() {}  // left uninitialised: every page is written before it is read
    uint8_t data[CRAMFS_MAX_COMPRESSED_PAGE];
    uLongf len = 0;
};

void compress_pages(std::vector<Job>& jobs, std::vector<Page>& pages, unsigned threads) {
    // Flatten to (job, page) pairs so any worker can take any page.
    std::vector<std::pair<uint32_t, uint32_t>> work;
    work.reserve(pages.size());
    for (uint32_t j = 0; j < jobs.size(); ++j)
        for (uint32_t p = 0; p < jobs[j].pages; ++p) work.emplace_back(j, p);
    auto run_one = [&](size_t k) {
        Job& job = jobs[work[k].first];
        uint32_t p = work[k].second;
        const uint8_t* src = job.content.data + size_t(p) * blksize;
        uLong len = std::min<uLong>(blksize, job.e->size - uLong(p) * blksize);
        Page& out = pages[job.first_page + p];
        out.len = sizeof out.data;
        // compressBound(4096) is well inside the 8192-byte page bound, so this cannot fail.
        compress(out.data, &out.len, src, len);
    };
    if (threads <= 1 || work.size() < 2) {
        for (size_t k = 0; k < work.size(); ++k) run_one(k);
        return;
    }
    std::atomic<size_t> next{0};
    auto worker = [&] {
        for (size_t k; (k = next.fetch_add(1)) < work.size();) run_one(k);
    };
    unsigned n = unsigned(std::min<size_t>(threads, work.size()));
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < n; ++t) pool.emplace_back(worker);
    worker();
    for (auto& t : pool) t.join();
}

bool write_data(Writer& w, entry* root, cramfs_data* d) {
    std::vector<entry*> order;
    preorder(root, order);
    const unsigned threads = worker_count();
    constexpr size_t BATCH_BYTES = size_t(16) << 20;
    constexpr size_t BATCH_FILES = 2048;

    size_t k = 1;  // order[0] is the root
    std::vector<Page> pages;
    while (k < order.size()) {
        // Gather the next batch of nodes in pre-order.
        std::vector<Job> jobs;
        std::vector<entry*> batch;
        size_t bytes = 0, total_pages = 0;
        while (k < order.size() && bytes < BATCH_BYTES && jobs.size() < BATCH_FILES) {
            entry* e = order[k++];
            if (is_dir(e)) continue;
            batch.push_back(e);
            if (e->same || e->size == 0 || !may_have_content(e)) continue;
            Job job;
            job.e = e;
            job.content = get_content(e);
            if (!job.content.available) {
                // The host file vanished or shrank since the scan: its inode already carries
                // the size, so its pages are written as zeros to keep the image consistent.
                job.zeros.assign(e->size, 0);
                job.content.data = job.zeros.data();
            }
            job.pages = cramfs_pages(e->size);
            job.first_page = total_pages;
            total_pages += job.pages;
            bytes += e->size;
            jobs.push_back(std::move(job));
        }
        if (pages.size() < total_pages) pages.resize(total_pages);
        compress_pages(jobs, pages, threads);

        size_t j = 0;
        for (entry* e : batch) {
            if (e->same) {
                e->offset = e->same->offset;
                check_offset(e->offset);
                cramfs_set_inode_offset(w.img.data() + e->dir_offset, e->offset / 4);
                continue;
            }
            check_offset(w.pos);
            e->offset = uint32_t(w.pos);
            cramfs_set_inode_offset(w.img.data() + e->dir_offset, uint32_t(w.pos / 4));
            if (j >= jobs.size() || jobs[j].e != e) continue;  // no content
            Job& job = jobs[j++];
            d->total_blocks += int32_t(job.pages);
            size_t table = w.pos;
            if (!w.room(size_t(job.pages) * 4)) return false;
            w.pos += size_t(job.pages) * 4;
            for (uint32_t p = 0; p < job.pages; ++p) {
                const Page& pg = pages[job.first_page + p];
                if (!w.room(pg.len)) return false;
                std::memcpy(w.img.data() + w.pos, pg.data, pg.len);
                w.pos += pg.len;
                put_le32(w.img.data() + table + 4 * size_t(p), uint32_t(w.pos));
            }
            w.pos = (w.pos + 3) & ~size_t(3);
        }
        // Mappings of this batch are released here, when its jobs go away.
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
    struct Bucket {
        std::vector<entry*> pending;  // earlier nodes of this size not digested yet
        std::unordered_map<std::string, std::vector<entry*>> by_digest;  // originals, pre-order
        bool seen = false;
    };
    std::unordered_map<uint32_t, Bucket> buckets;
    std::vector<entry*> order;
    preorder(root, order);
    for (entry* n : order) {
        if (n->size == 0 || is_dir(n) || !may_have_content(n)) continue;
        Bucket& b = buckets[n->size];
        if (!b.seen) {
            b.seen = true;
            b.pending.push_back(n);
            continue;
        }
        for (entry* o : b.pending) {
            digest(o);
            if (o->flags & 1) b.by_digest[std::string(reinterpret_cast<char*>(o->md5sum), 16)].push_back(o);
        }
        b.pending.clear();
        digest(n);
        if (!(n->flags & 1)) continue;
        auto& originals = b.by_digest[std::string(reinterpret_cast<char*>(n->md5sum), 16)];
        if (!originals.empty()) {
            Content cn = get_content(n);
            for (entry* o : originals) {
                Content co = get_content(o);
                if (cn.available && co.available && std::memcmp(cn.data, co.data, n->size) == 0) {
                    n->same = o;
                    break;
                }
            }
        }
        if (!n->same) originals.push_back(n);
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
    ub = (ub + blksize - 1) / blksize * blksize;
    d->fslen_ub = int32_t(std::min<int64_t>(ub, INT32_MAX));
    root->size = listing;

    size_t cap;
    if (ub > int64_t(CRAMFS_MAX_IMAGE)) {
        std::fprintf(
            stderr,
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
    if (!ok || len > cap) {
        std::fprintf(stderr, "not enough space allocated for ROM image (%d allocated, %d used)\n", int(cap),
                     int(len));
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

entry* cramfs_parse_directory(const char* dirname, int* fslen_ub) {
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
    try {
        root->size = parse_directory(root, dirname, root, ub);
    } catch (...) {
        cramfs_free(root);
        throw;
    }
    if (fslen_ub) *fslen_ub += int(std::min<int64_t>(ub, INT32_MAX));
    eliminate_doubles(root);
    return root;
}

int mkfs_cramfs_image(entry* root, const char* outfile) {
    // The image is complete in memory before the output is touched, and it replaces the output
    // only once written whole: a build that fails or ends on the way leaves an existing file
    // as it was.
    std::vector<uint8_t> image;
    if (!cramfs_mmap(root, image)) return -1;
    if (!outfile || !write_file_atomic(outfile, image.data(), image.size())) {
        std::fprintf(stderr, "ROM image write failed (%d %d)\n", -1, int(image.size()));
        return -1;
    }
    return 0;
}

int mkfs_cramfs(const char* dirname, const char* outfile) {
    int fslen_ub = 0;
    entry* root = cramfs_parse_directory(dirname, &fslen_ub);
    if (!root) {
        std::fprintf(stderr, "%s\n", std::strerror(errno));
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
