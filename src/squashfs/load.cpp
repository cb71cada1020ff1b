// Loading an image from memory: the version check, the version-independent tree scan, and the
// content loader that decompresses every file's blocks on several threads and then reports, in
// scan order, exactly what a one-by-one load would have reported.
#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "common/bytes.h"
#include "common/fatal.h"
#include "common/load_budget.h"
#include "common/message.h"
#include "squashfs/format4.h"
#include "squashfs/reader.h"
#include "squashfs/state.h"

namespace romforge {

void append_msg(std::string& out, const char* fmt, ...) {
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (n > 0) out.append(text, std::min(size_t(n), sizeof text - 1));
}

namespace {

// Deeper trees are refused: nothing legitimate nests this far, and it bounds the recursion.
constexpr int MAX_DEPTH = 1024;

struct file_job {
    squashfs_entry* node = nullptr;
    inode in;
    std::vector<uint32_t> list;
    std::shared_ptr<std::vector<uint8_t>> content;
    long shared_from = -1;  // a hard link of an earlier job: shares its content
    long fragment = -1;     // index into scan_ctx::frags, -1 without a tail in a fragment
    long first_task = 0, task_count = 0;
};

struct block_task {
    long job;
    uint32_t block;  // block number within the file
    uint64_t pos;
    uint32_t word;
    int failed = 0;
    std::string msgs;
};

struct frag_block {
    uint64_t start = 0;
    uint32_t word = 0;
    std::vector<uint8_t> data;  // block_size bytes, zero beyond what decompressed
    bool failed = false;
    bool done = false;  // decompressed (or failed) already
    std::string msgs;
};

struct scan_event {
    long job = -1;     // a file whose content is loaded
    std::string line;  // else a line for standard output
};

struct scan_ctx {
    squashfs_reader& r;
    std::vector<file_job> jobs;
    std::vector<scan_event> events;
    std::vector<frag_block> frags;
    std::unordered_map<uint32_t, long> frag_index;   // fragment number -> frags slot
    std::unordered_set<uint64_t> dirs_seen;          // directory inode references
    std::unordered_map<uint64_t, long> file_by_ref;  // file inode reference -> job
    uint64_t total = 0, cap = 0;
    size_t finished = 0;     // events already reported
    size_t loaded_jobs = 0;  // jobs whose content has been read
};

void run_parallel(size_t count, const std::function<void(size_t)>& work);

void mark_unreadable(squashfs_reader& r, squashfs_entry* node) {
    node->unreadable = true;
    if (r.info->damage.empty()) r.info->damage = "damaged data in " + node->path;
}

[[noreturn]] void scan_abort(scan_ctx& c, int site);
void finish(scan_ctx& c);

void account(scan_ctx& c, uint64_t bytes, int site) {
    c.total += bytes;
    if (c.total > c.cap) scan_abort(c, site);
    if (!load_budget_take(bytes)) {
        msg_error("squashfs error: content passes the memory budget of %llu bytes for one image\n",
                  (unsigned long long)load_budget_limit());
        scan_abort(c, site);
    }
}

void scan_dir(scan_ctx& c, const std::string& parent_name, uint32_t start_block, uint32_t offset,
              squashfs_entry* p_entry, int depth) {
    squashfs_reader& r = c.r;
    // A directory reached twice (one of its own ancestors, or linked from two places) would make
    // the tree endless or needlessly large.
    if (depth > MAX_DEPTH || !c.dirs_seen.insert((uint64_t(start_block) << 16) | offset).second)
        scan_abort(c, 1);
    inode di;
    dir d;
    if (!r.ops->squashfs_opendir(r, start_block, offset, di, d)) scan_abort(c, 2);
    for (const undir_ent& e : d.dirs) {
        std::string path = parent_name + "/" + e.name;
        inode in;
        if (!r.ops->read_inode(r, e.start_block, e.offset, in)) scan_abort(c, 3);
        squashfs_entry* node = squashfs_dir_fill(p_entry, e.name, in);
        if (!node) scan_abort(c, 4);
        if (in.xattr != sqfs4::INVALID_XATTR && r.info->version == 4 &&
            !read_xattrs_4(r, in.xattr, node->xattrs))
            scan_abort(c, 15);
        switch (in.mode & SQFS_IFMT) {
            case SQFS_IFDIR:
                scan_dir(c, path, e.start_block, e.offset, node, depth + 1);
                break;
            case SQFS_IFREG: {
                if (in.data == 0) break;
                uint64_t ref = (uint64_t(e.start_block) << 16) | e.offset;
                file_job job;
                job.node = node;
                auto it = c.file_by_ref.find(ref);
                if (it != c.file_by_ref.end()) {
                    job.shared_from = it->second;
                    node->cur_inode.no_holes = c.jobs[size_t(it->second)].node->cur_inode.no_holes;
                } else {
                    if (uint64_t(in.data) > squashfs_state.limits.max_file_size) scan_abort(c, 5);
                    account(c, uint64_t(in.data), 6);
                    if (!r.ops->read_block_list(r, in, job.list)) scan_abort(c, 7);
                    node->cur_inode.no_holes =
                        r.info->version == 4 &&
                        std::find(job.list.begin(), job.list.end(), 0u) == job.list.end();
                    if (in.fragment != sqfs4::INVALID_FRAG && in.frag_bytes > 0) {
                        auto f = c.frag_index.find(in.fragment);
                        if (f == c.frag_index.end()) {
                            frag_block fb;
                            if (!r.ops->read_fragment(r, in.fragment, fb.start, fb.word)) scan_abort(c, 8);
                            account(c, r.block_size, 9);
                            f = c.frag_index.emplace(in.fragment, long(c.frags.size())).first;
                            c.frags.push_back(std::move(fb));
                        }
                        if (uint64_t(in.offset) + in.frag_bytes > r.block_size) scan_abort(c, 10);
                        job.fragment = f->second;
                    }
                    c.file_by_ref.emplace(ref, long(c.jobs.size()));
                }
                job.in = in;
                c.events.push_back({long(c.jobs.size()), {}});
                c.jobs.push_back(std::move(job));
                break;
            }
            case SQFS_IFLNK: {
                auto target = std::make_shared<std::vector<uint8_t>>(in.symlink.begin(), in.symlink.end());
                target->push_back(0);
                node->buf = std::move(target);
                break;
            }
            default: {
                scan_event ev;
                append_msg(ev.line, "[%s %d] %s has other type %d]\n", r.ops->scan_name, 11, path.c_str(),
                           e.type);
                c.events.push_back(std::move(ev));
                break;
            }
        }
    }
}

// The stored blocks of a file just loaded, for copying by a rebuild; null when a block would
// lie outside the image (it decoded, but nothing unchecked is handed on).
std::shared_ptr<const squashfs_stored_blocks> stored_blocks_of(const scan_ctx& c, const file_job& job) {
    const squashfs_reader& r = c.r;
    auto s = std::make_shared<squashfs_stored_blocks>();
    s->content = job.content;
    s->start = uint64_t(job.in.start);
    uint64_t pos = s->start;
    for (uint32_t word : job.list) {
        uint32_t len = word & ~sqfs4::COMPRESSED_BIT_BLOCK;
        if (len > r.block_size || pos > r.size || r.size - pos < len) return nullptr;
        pos += len;
    }
    s->words = job.list;
    if (job.fragment >= 0) {
        const frag_block& fb = c.frags[size_t(job.fragment)];
        uint32_t len = fb.word & ~sqfs4::COMPRESSED_BIT_BLOCK;
        if (len == 0 || len > r.block_size || fb.start > r.size || r.size - fb.start < len) return s;
        s->has_fragment = true;
        s->fragment = job.in.fragment;
        s->frag_start = fb.start;
        s->frag_word = fb.word;
        s->frag_offset = job.in.offset;
        s->frag_bytes = job.in.frag_bytes;
    }
    return s;
}

// Decompresses the content of every job not yet loaded, then reports the events in order: lines
// go to standard output, and the first file whose content failed ends the load as the scan would.
void finish(scan_ctx& c) {
    squashfs_reader& r = c.r;
    const uint32_t bs = r.block_size;
    std::vector<block_task> tasks;
    for (size_t j = c.loaded_jobs; j < c.jobs.size(); j++) {
        file_job& job = c.jobs[j];
        if (job.shared_from >= 0) continue;
        try {
            job.content = std::make_shared<std::vector<uint8_t>>(size_t(job.in.data));
        } catch (const std::bad_alloc&) {
            job.content.reset();
            continue;  // reported in order below
        }
        job.first_task = long(tasks.size());
        uint64_t pos = uint64_t(job.in.start);
        for (uint32_t k = 0; k < job.list.size(); k++) {
            uint32_t word = job.list[k];
            if (word != 0) tasks.push_back({long(j), k, pos, word, 0, {}});
            pos += word & ~sqfs4::COMPRESSED_BIT_BLOCK;
        }
        job.task_count = long(tasks.size()) - job.first_task;
    }
    c.loaded_jobs = c.jobs.size();
    std::vector<size_t> frag_todo;
    for (size_t f = 0; f < c.frags.size(); f++)
        if (!c.frags[f].done) {
            c.frags[f].done = true;
            frag_todo.push_back(f);
        }

    run_parallel(tasks.size() + frag_todo.size(), [&](size_t i) {
        thread_local std::vector<uint8_t> scratch;
        if (i >= tasks.size()) {
            frag_block& fb = c.frags[frag_todo[i - tasks.size()]];
            std::vector<uint8_t> data(bs, 0);
            if (r.ops->read_data_block(r, fb.start, fb.word, data.data(), fb.msgs) < 0) fb.failed = true;
            fb.data = std::move(data);
            return;
        }
        block_task& t = tasks[i];
        file_job& job = c.jobs[size_t(t.job)];
        uint64_t at = uint64_t(t.block) * bs;
        size_t want = size_t(std::min<uint64_t>(bs, uint64_t(job.in.data) - at));
        uint8_t* dst = job.content->data() + at;
        if (want == bs) {
            // Straight into place; bytes past a short result stay zero.
            if (r.ops->read_data_block(r, t.pos, t.word, dst, t.msgs) < 0) t.failed = 1;
            return;
        }
        scratch.assign(bs, 0);
        if (r.ops->read_data_block(r, t.pos, t.word, scratch.data(), t.msgs) < 0) {
            t.failed = 1;
            return;
        }
        std::memcpy(dst, scratch.data(), want);
    });

    for (; c.finished < c.events.size(); c.finished++) {
        scan_event& ev = c.events[c.finished];
        if (ev.job < 0) {
            msg_info("%s", ev.line.c_str());
            continue;
        }
        file_job& job = c.jobs[size_t(ev.job)];
        if (job.shared_from >= 0) {
            const file_job& first = c.jobs[size_t(job.shared_from)];
            job.content = first.content;
            job.node->buf = job.content;
            if (first.node->unreadable) mark_unreadable(r, job.node);
            job.node->stored = first.node->stored;
            continue;
        }
        if (!job.content) {
            c.finished++;
            msg_error("squashfs error aborting: [%s %d]\n", r.ops->scan_name, 12);
            fatal(1);
        }
        // A block that does not decode costs its file only: the file keeps no bytes and reads
        // fail naming it, the rest of the tree loads, and the image is marked damaged so it is
        // kept as loaded instead of being rebuilt from what could be read.
        const std::string* bad = nullptr;
        int site = 0;
        for (long t = job.first_task; t < job.first_task + job.task_count && !bad; t++)
            if (tasks[size_t(t)].failed) {
                bad = &tasks[size_t(t)].msgs;
                site = 13;
            }
        if (!bad && job.fragment >= 0 && c.frags[size_t(job.fragment)].failed) {
            bad = &c.frags[size_t(job.fragment)].msgs;
            site = 14;
        }
        if (bad) {
            msg_error("%s", bad->c_str());
            msg_error("squashfs error: [%s %d] %s: damaged data, the file cannot be read\n", r.ops->scan_name,
                      site, job.node->path.c_str());
            mark_unreadable(r, job.node);
            job.content.reset();
            continue;
        }
        if (job.fragment >= 0) {
            frag_block& fb = c.frags[size_t(job.fragment)];
            uint64_t at = uint64_t(job.in.blocks) * bs;
            std::memcpy(job.content->data() + at, fb.data.data() + job.in.offset, job.in.frag_bytes);
        }
        job.node->buf = job.content;
        if (r.info->source) job.node->stored = stored_blocks_of(c, job);
    }
    // Fragment blocks are only needed while their files are filled.
    for (frag_block& fb : c.frags) std::vector<uint8_t>().swap(fb.data);
}

void scan_abort(scan_ctx& c, int site) {
    finish(c);  // what came before the failure is reported first, in order
    msg_error("squashfs error aborting: [%s %d]\n", c.r.ops->scan_name, site);
    fatal(1);
}

void run_parallel(size_t count, const std::function<void(size_t)>& work) {
    size_t threads = std::min<size_t>(size_t(squashfs_state.worker_count()), count / 4 + 1);
    if (threads <= 1) {
        for (size_t i = 0; i < count; i++) work(i);
        return;
    }
    std::atomic<size_t> next{0};
    auto loop = [&] {
        for (size_t i; (i = next.fetch_add(1)) < count;) work(i);
    };
    std::vector<std::thread> pool;
    for (size_t t = 1; t < threads; t++) pool.emplace_back(loop);
    loop();
    for (auto& t : pool) t.join();
}

}  // namespace

void squashfs_scan_tree(squashfs_reader& r, squashfs_entry* root, uint32_t start_block, uint32_t offset) {
    scan_ctx c{r, {}, {}, {}, {}, {}, {}, 0, 0, 0, 0};
    c.cap = squashfs_state.limits.max_total_content;
    if (c.cap == 0) c.cap = std::max<uint64_t>(uint64_t(256) << 20, uint64_t(r.size) * 1024);
    if (r.info->version == 4 && squashfs_state.copy_blocks)
        r.info->source = std::make_shared<const std::vector<uint8_t>>(r.image, r.image + r.size);
    if (root->cur_inode.xattr != sqfs4::INVALID_XATTR && r.info->version == 4 &&
        !read_xattrs_4(r, root->cur_inode.xattr, root->xattrs))
        scan_abort(c, 15);
    scan_dir(c, "/", start_block, offset, root, 0);
    finish(c);
}

squashfs_data::~squashfs_data() {
    if (entry_table) hash_release(entry_table);
}

squashfs_entry* squashfs_load_memory(const uint8_t* buf, size_t size, const char* label) {
    LoadBudgetScope budget;  // joins the image's scope when loaded as a partition
    std::unique_ptr<squashfs_data> info(new (std::nothrow) squashfs_data);
    if (!info) {
        msg_error("squashfs error: [%s %d]\n", "squashfs_load", 1);
        return nullptr;
    }
    int version = 0;
    if (size >= sqfs4::SUPER_SIZE && get_le32(buf) == sqfs4::MAGIC && get_le32(buf + 28) == 4)
        version = 4;
    else if (size >= 119 && get_le32(buf) == sqfs4::MAGIC_LZMA_VARIANT && get_le16(buf + 28) == 3)
        version = 3;
    info->version = version;
    info->entry_table = version ? hash_new_growing(800, nullptr) : nullptr;
    squashfs_reader r;
    r.image = buf;
    r.size = size;
    r.info = info.get();
    r.label = label;
    // The 3.x reader's own state goes when the load ends, however it ends: some 3.x table
    // failures end the process, which a throwing fatal handler turns into an exception.
    struct version_state_release {
        squashfs_reader& r;
        int version;
        ~version_state_release() {
            if (version == 3) squashfs_release_3(r);
        }
    } release_state{r, version};
    squashfs_entry* root = nullptr;
    if (info->entry_table) root = version == 4 ? squashfs_init_memory_4(r) : squashfs_init_memory_3(r);
    if (!root) {
        if (!r.reported) msg_error("squashfs error: [%s %d]\n", "squashfs_load", 2);
        return nullptr;
    }
    // From here the tree owns its context: squashfs_free(root) releases both.
    info->root_entry = root;
    squashfs_data* image = info.release();
    std::unique_ptr<squashfs_entry, void (*)(squashfs_entry*)> tree(root, squashfs_free);
    hash_add(image->entry_table, "/", root);
    squashfs_scan_tree(r, root, r.root_start_block, r.root_offset);
    image->inode_table = std::move(r.inode_table);
    image->directory_table = std::move(r.directory_table);
    budget.keep();
    return tree.release();
}

}  // namespace romforge
