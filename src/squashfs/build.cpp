#include "squashfs/build.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "common/fatal.h"
#include "common/message.h"
#include "common/parallel.h"
#include "common/progress.h"
#include "common/util.h"
#include "squashfs/reader.h"
#include "squashfs/state.h"

namespace romforge {

namespace {

constexpr uint32_t UNCOMPRESSED_BLOCK = 1u << 24;

bool all_zero(const uint8_t* p, size_t n) {
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        if (w) return false;
    }
    for (; n; p++, n--)
        if (*p) return false;
    return true;
}

// Two loaded files whose blocks stand in the same places of one image hold the same bytes.
bool same_place(const squashfs_entry* a, const squashfs_entry* b) {
    if (!a->lazy() || !b->lazy() || a->image != b->image) return false;
    const squashfs_stored_blocks& x = *a->stored;
    const squashfs_stored_blocks& y = *b->stored;
    if (&x == &y) return true;
    return x.size == y.size && x.start == y.start && x.words == y.words && x.has_fragment == y.has_fragment &&
           (!x.has_fragment || (x.frag_start == y.frag_start && x.frag_word == y.frag_word &&
                                x.frag_offset == y.frag_offset && x.frag_bytes == y.frag_bytes));
}

// Whether two regular files hold the same bytes. Held contents are compared in place, stored
// ones piece by piece as they are read; a file that cannot be read equals nothing.
bool same_content(const squashfs_entry* a, const squashfs_entry* b) {
    if (a == b || (a->buf && a->buf == b->buf)) return true;
    // A scan gives the names of one host inode one inode number, and no other name that number.
    if (a->on_host && b->on_host && a->image == b->image && a->stbuf.st_ino == b->stbuf.st_ino) return true;
    uint64_t size = squashfs_file_size(a);
    if (size != squashfs_file_size(b)) return false;
    if (size == 0) return true;
    if (a->buf && b->buf) return std::memcmp(a->content(), b->content(), size_t(size)) == 0;
    if (same_place(a, b)) return true;
    constexpr size_t piece = 64 * 1024;
    std::vector<uint8_t> x(piece), y(piece);
    for (uint64_t at = 0; at < size; at += piece) {
        size_t n = size_t(std::min<uint64_t>(piece, size - at));
        if (squashfs_read_node(a, at, x.data(), n, false) != int64_t(n) ||
            squashfs_read_node(b, at, y.data(), n, false) != int64_t(n) ||
            std::memcmp(x.data(), y.data(), n) != 0)
            return false;
    }
    return true;
}

bool known_type(uint16_t type) {
    switch (type) {
        case SQFS_IFREG:
        case SQFS_IFCHR:
        case SQFS_IFBLK:
        case SQFS_IFLNK:
        case SQFS_IFSOCK:
        case SQFS_IFIFO:
        case SQFS_IFDIR:
            return true;
        default:
            return false;
    }
}

}  // namespace

void squashfs_sink::write(uint64_t pos, const uint8_t* data, size_t size) {
    if (error || size == 0) return;
    constexpr size_t gather = size_t(1) << 20;
    if (pos != pending_at + pending.size()) {
        flush();
        if (error) return;
        pending_at = pos;
    }
    if (pending.empty() && size >= gather) {
        if (!file.pwrite(data, size, pos)) error = errno ? errno : EIO;
        pending_at = pos + size;
        return;
    }
    pending.insert(pending.end(), data, data + size);
    if (pending.size() >= gather) flush();
}

void squashfs_sink::flush() {
    if (!error && !pending.empty() && !file.pwrite(pending.data(), pending.size(), pending_at))
        error = errno ? errno : EIO;
    pending_at += pending.size();
    pending.clear();
}

squashfs_build::squashfs_build(const block_codec& c) : codec(c) {}

squashfs_build::~squashfs_build() { stop(); }

// ---- scans --------------------------------------------------------------------------------

inode_info* squashfs_build::lookup_inode(const squashfs_entry* node) {
    const squashfs_stat& st = node->stbuf;
    bool is_dir = (st.st_mode & SQFS_IFMT) == SQFS_IFDIR;
    inode_info*& chain = inode_hash[st.st_ino & 0xFFFF];
    // Identical status records are one inode with several names (a hard link). Directories are
    // never merged, and the contents must agree too, so that two different objects that happen
    // to share a status record are never made one.
    if (!is_dir)
        for (inode_info* ii = chain; ii; ii = ii->next)
            if (!ii->is_dir && ii->st() == st && same_content(ii->node, node)) {
                ii->nlink++;
                return ii;
            }
    inode_info* ii = &inodes.emplace_back();
    ii->node = node;
    ii->nlink = 1;
    ii->type = st.st_mode & SQFS_IFMT;
    ii->is_dir = is_dir;
    ii->inode_number = is_dir ? dir_counter++ : object_counter++;
    ii->next = chain;
    chain = ii;
    return chain;
}

namespace {

dir_info* dir_scan1(squashfs_build& b, const squashfs_entry* node) {
    dir_info* d = &b.dirs.emplace_back();
    for (const squashfs_entry* c = node->child; c; c = c->next) {
        if (c->name == "." || c->name == "..") continue;
        if (c->name.empty()) {
            // Only a hand-made tree can hold one; a listing cannot carry it.
            msg_error("squashfs error: File %s has an empty name, ignoring\n", c->path.c_str());
            continue;
        }
        uint16_t type = c->stbuf.st_mode & SQFS_IFMT;
        if (!known_type(type)) {
            msg_error("squashfs error: File %s has unrecognised filetype %d, ignoring\n", c->path.c_str(),
                      int(type));
            continue;
        }
        dir_info* sub = nullptr;
        if (type == SQFS_IFDIR) {
            sub = dir_scan1(b, c);
            d->directory_count++;
        }
        dir_ent* e = &b.ents.emplace_back();
        e->pri = c;
        e->inode = b.lookup_inode(c);
        if (sub) e->inode->dir = sub;
        if (sub) sub->self = e;
        d->list.push_back(e);
        d->count++;
        d->byte_count += c->name.size() + b.name_entry_size;
    }
    return d;
}

}  // namespace

void squashfs_build::scan(const squashfs_entry* root) {
    root_dir = dir_scan1(*this, root);
    // The image grows as the pipeline writes it; room for what it will most likely take (the
    // loaded image and the bytes added since) is set aside once, so that growing never holds
    // the image twice. Room never written costs no memory.
    uint64_t file_bytes = 0;
    for (const inode_info& ii : inodes)
        if (ii.type == SQFS_IFREG) file_bytes += ii.node->content_size();
    progress_set_total(file_bytes);
    if (!sink) {
        uint64_t expect = (root->image ? root->image->source_size : 0) + file_bytes;
        try {
            dest.reserve(size_t(std::min<uint64_t>(expect + (uint64_t(1) << 20), uint64_t(1) << 40)));
        } catch (const std::exception&) {
            // Grown as it goes instead.
        }
    }
    // Second pass: entries in byte order of their names; large directories get an index.
    for (dir_info& d : dirs) {
        std::stable_sort(d.list.begin(), d.list.end(), [](const dir_ent* a, const dir_ent* b) {
            return std::strcmp(a->name().c_str(), b->name().c_str()) < 0;
        });
        d.dir_is_ldir = !(d.count <= 256 && d.byte_count < 8192);
    }
    dir_ent* e = &ents.emplace_back();
    e->pri = root;
    e->inode = lookup_inode(root);
    e->inode->dir = root_dir;
    root_dir->self = e;
    root_ent = e;
}

// ---- pipeline -----------------------------------------------------------------------------

void squashfs_build::start(int workers) {
    const squashfs_build_settings& s = squashfs_state().build;
    block_size = s.block_size;
    int shift = 20 - (s.block_log ? s.block_log : 17);
    if (shift < 0) shift = 0;
    if (workers < 1) workers = 1;
    // Blocks in flight: a few per worker, enough to keep every worker busy while the caller takes
    // the results in order; a build's memory is this window and its tables, whatever the input.
    size_t W = size_t(512) << shift;
    size_t R = std::min<size_t>(size_t(64) << shift, size_t(3) * size_t(workers) + 8);
    reader_buffer = cache_init(block_size, int(R));
    fragment_buffer = cache_init(block_size, int(R));
    from_reader = queue_init(R);
    from_deflate = queue_init(R);
    to_writer = queue_init(W);
    from_writer = queue_init(1);
    announcement_limit = std::max<size_t>(256, 4 * R);
    sum_loaded_files(workers);
    // The workers run with this thread's settings, sink and handlers.
    const squashfs_worker_context ctx;
    auto worker = [this, ctx](void (squashfs_build::*body)()) {
        return std::thread([this, ctx, body] {
            squashfs_worker_scope adopt(ctx);
            (this->*body)();
        });
    };
    try {
        threads.push_back(worker(&squashfs_build::writer_main));
        // One pool compresses data blocks and fragment blocks alike, so a build never runs more
        // compressing threads than the worker count.
        for (int i = 0; i < workers; i++) threads.push_back(worker(&squashfs_build::deflator_main));
        threads.push_back(worker(&squashfs_build::reader_main));
    } catch (const std::system_error&) {
        fail_build("FATAL ERROR:Failed to create thread\n");
    }
}

void squashfs_build::stop() {
    if (stopped) return;
    stopped = true;
    halt = true;
    for (queue* q : {from_reader.get(), from_deflate.get(), to_writer.get(), from_writer.get()})
        if (q) queue_stop(q);
    for (cache* c : {reader_buffer.get(), fragment_buffer.get()})
        if (c) cache_stop(c);
    wake_announcement_waiter();
    for (auto& t : threads)
        if (t.joinable()) t.join();
    threads.clear();
}

void squashfs_build::worker_failed(const std::string& message) {
    {
        std::lock_guard<std::mutex> lock(failure_mutex);
        if (failure.empty()) failure = message;
    }
    halt = true;
    // Wake everyone; the caller reports the failure once it notices.
    for (queue* q : {from_reader.get(), from_deflate.get(), to_writer.get(), from_writer.get()})
        queue_stop(q);
    for (cache* c : {reader_buffer.get(), fragment_buffer.get()}) cache_stop(c);
    wake_announcement_waiter();
}

void squashfs_build::fail_build(const std::string& message) {
    stop();
    std::string text = message;
    {
        std::lock_guard<std::mutex> lock(failure_mutex);
        if (!failure.empty()) text = failure;
    }
    msg_error("%s", text.c_str());
    fatal(1);
}

bool squashfs_build::emit(file_buffer* b) {
    b->sequence = sequence++;
    // Nothing to compress in a file's or the end's announcement: it goes straight to the
    // caller, who takes everything in sequence order.
    if (b->kind == item_kind::file || b->kind == item_kind::end) return queue_put(from_deflate.get(), b);
    return queue_put(from_reader.get(), b);
}

bool squashfs_build::send_fragment() {
    file_buffer* b = frag_current;
    frag_current = nullptr;
    b->kind = item_kind::fragment;
    b->fragment = true;
    b->size = frag_fill;
    b->block = frag_number;
    return emit(b);
}

void squashfs_build::reader_main() {
    reader_scan(root_dir);
    if (stopped_flag()) return;
    if (frag_current && !send_fragment()) return;
    file_buffer* end = new_announcement();
    if (!end) return;
    end->kind = item_kind::end;
    emit(end);
}

void squashfs_build::reader_scan(dir_info* d) {
    for (dir_ent* e : d->list) {
        if (stopped_flag()) return;
        if (dir_info* sub = e->dir()) {
            reader_scan(sub);
        } else if (e->inode->type == SQFS_IFREG && !e->inode->read.exchange(true)) {
            if (!reader_file(e->inode)) return;
        }
    }
}

// The tail goes into a fragment for files smaller than a block, or for every file when fragments
// are always used; never when fragments are off. A loaded file whose blocks can be copied keeps
// the cut its maker chose (a short file stored as one block, a hole among them; a long file's
// tail in a fragment), so an unchanged image keeps its layout.
void squashfs_build::cut(const squashfs_entry* node, uint64_t size, uint32_t& tail, uint64_t& nblocks) const {
    const squashfs_build_settings& s = squashfs_state().build;
    tail = 0;
    if (node && squashfs_state().copy_blocks && node->lazy() && node->image && node->image->reader &&
        node->image->reader->block_size == block_size && node->stored->size == size) {
        const squashfs_stored_blocks& st = *node->stored;
        uint64_t whole = size / block_size, rest = size % block_size;
        if (!st.has_fragment && st.words.size() == whole + (rest ? 1 : 0)) {
            nblocks = st.words.size();
            return;
        }
        if (st.has_fragment && rest && !s.no_fragments && st.words.size() == whole && st.frag_bytes == rest) {
            tail = uint32_t(rest);
            nblocks = whole;
            return;
        }
    }
    if (!s.no_fragments && (s.always_use_fragments || size < block_size)) tail = uint32_t(size % block_size);
    nblocks = tail ? size / block_size : (size + block_size - 1) / block_size;
}

// Blocks of a loaded file whose content is unchanged are copied as they are stored: the build
// uses the image's own block size, compressor and options, so compressing the same bytes again
// would only cost time. Only when the file is cut into the same blocks. Its tail stays where it
// was in its fragment block, which is copied whole (once, for every file with a tail in it; the
// bytes of files since removed or changed stay unreferenced).
// A file whose blocks and tail are all copied as stored (`copy` from copy_of).
bool squashfs_build::copied_whole(const squashfs_stored_blocks* copy, uint32_t tail) {
    return copy && (!tail || (copy->has_fragment && copy->frag_bytes == tail));
}

const squashfs_stored_blocks* squashfs_build::copy_of(const squashfs_entry* node, uint64_t nblocks) const {
    if (squashfs_state().copy_blocks && node->lazy() && node->image && node->image->source &&
        node->image->reader && node->image->reader->block_size == block_size &&
        node->stored->words.size() == nblocks)
        return node->stored.get();
    return nullptr;
}

// Loaded files that are compressed again and share their size with another file need a checksum
// of their bytes for the duplicate check. Taking them one by one in the reader thread would
// decompress them on one core; they are taken here on every worker first (nothing is kept but
// the checksum).
void squashfs_build::sum_loaded_files(int workers) {
    if (!squashfs_state().build.duplicate_checking) return;
    std::unordered_map<uint64_t, int> sizes;
    std::vector<const squashfs_entry*> todo;
    for (const inode_info& ii : inodes) {
        if (ii.type != SQFS_IFREG) continue;
        uint64_t size = squashfs_file_size(ii.node);
        uint32_t tail = 0;
        uint64_t nblocks = 0;
        cut(ii.node, size, tail, nblocks);
        if (size == 0 || copied_whole(copy_of(ii.node, nblocks), tail)) continue;
        sizes[size]++;
        if (ii.node->lazy()) todo.push_back(ii.node);
    }
    std::erase_if(todo, [&](const squashfs_entry* n) { return sizes[squashfs_file_size(n)] < 2; });
    if (todo.empty()) return;
    std::vector<std::pair<bool, uint32_t>> out(todo.size());
    squashfs_context& settings = squashfs_state();
    parallel_for(todo.size(), unsigned(std::max(workers, 1)), [&](unsigned, size_t i) {
        squashfs_state_scope in_force(settings);
        out[i].first = squashfs_content_crc(todo[i], out[i].second);
    });
    for (size_t i = 0; i < todo.size(); i++) sums.emplace(todo[i], out[i]);
}

bool squashfs_build::reader_file(inode_info* ii) {
    const squashfs_build_settings& s = squashfs_state().build;
    const squashfs_entry* node = ii->node;
    const uint64_t size = squashfs_file_size(node);
    // Held bytes are read in place; a loaded file is read from its image where its bytes are
    // needed (a checksum, a tail, a block compressed again), a piece at a time.
    const uint8_t* content = node->buf ? node->content() : nullptr;
    // A host file of at most a block is read once, whole, into the reader's buffer: its checksum
    // and its tail come from there. Its blocks (and longer files') are read by the workers.
    const uint8_t* scratch = nullptr;
    if (node->on_host && size > 0 && size <= block_size) {
        if (host_buffer.size() < block_size) host_buffer.resize(block_size);
        if (squashfs_read_node(node, 0, host_buffer.data(), size_t(size), false) != int64_t(size))
            return damaged_file(node);
        scratch = host_buffer.data();
    }
    file_buffer* ann = new_announcement();
    if (!ann) return false;
    ann->kind = item_kind::file;
    ann->file = ii;
    ann->file_size = size;

    uint32_t tail = 0;
    uint64_t nblocks = 0;
    cut(node, size, tail, nblocks);
    const squashfs_stored_blocks* copy = copy_of(node, nblocks);
    const uint8_t* source = copy ? node->image->source : nullptr;
    const size_t source_size = source ? node->image->source_size : 0;
    bool copy_tail = copy && tail && copy->has_fragment && copy->frag_bytes == tail;
    // A file copied whole needs none of its bytes, unless a duplicate check reads them.
    const bool whole = copied_whole(copy, tail);
    // Where a copied file's blocks (or, without blocks, its tail) stand: its key among them.
    uint64_t place = 0;
    if (copy)
        place = copy->words.empty() ? copy->frag_start ^ (uint64_t(copy->frag_offset) << 40) : copy->start;

    // A file copied as stored is one with an earlier copied file that has its blocks in the same
    // places (the loaded image's own duplicates and hard links), found without reading either.
    // Its bytes are not compared with other files': that would decompress the whole image to
    // save what the loaded image did not save either.
    if (whole) {
        if (s.duplicate_checking) {
            auto range = copied_places.equal_range(place);
            for (auto it = range.first; it != range.second; ++it)
                if (same_place(it->second->node, node)) {
                    ann->duplicate = it->second;
                    return emit(ann);
                }
        }
    }
    // Other files: same size first, then a checksum, then the bytes. Checksums are taken only
    // once a second file of a size appears; records with one are found by size and checksum
    // together, so a tree of many files of one size does not walk them all for each new file. A
    // loaded file whose data does not decode is copied as it is stored, never matched.
    bool summed = false;
    uint32_t sum = 0;
    bool readable = true;
    auto sum_of = [&, this](const squashfs_entry* n, uint32_t& out) {
        if (n == node && scratch) {
            out = crc32_of(scratch, size_t(size));
            return true;
        }
        auto it = sums.find(n);
        if (it == sums.end()) return squashfs_content_crc(n, out);
        out = it->second.second;
        return it->second.first;
    };
    if (size > 0 && s.duplicate_checking && !whole) {
        auto it = dupl.find(size);
        if (it != dupl.end()) {
            readable = sum_of(node, sum);
            summed = true;
            for (file_record* r = it->second; r;) {
                file_record* following = r->next;
                uint32_t rsum = 0;
                if (sum_of(r->node, rsum)) {
                    r->checksum = rsum;
                    file_record*& chain = dupl_sum[(size << 32) ^ r->checksum];
                    r->next = chain;
                    chain = r;
                } else {
                    r->next = nullptr;  // unreadable: left out of the duplicate check
                }
                r = following;
            }
            dupl.erase(it);
        } else if (sizes_summed.count(size)) {
            readable = sum_of(node, sum);
            summed = true;
        }
        if (!readable && !whole) return damaged_file(node);
        if (summed && readable) {
            sizes_summed.insert(size);
            auto found = dupl_sum.find((size << 32) ^ sum);
            for (file_record* r = found == dupl_sum.end() ? nullptr : found->second; r; r = r->next) {
                if (r->file_size == size && r->checksum == sum && same_content(r->node, node)) {
                    ann->duplicate = r;
                    return emit(ann);
                }
            }
        }
    }
    if (size == 0 && empty_files_share) {
        if (!empty_record) {
            empty_record = &records.emplace_back();
            empty_record->node = node;
        }
        ann->record = empty_record;
        return emit(ann);
    }
    file_record* rec = &records.emplace_back();
    rec->file_size = size;
    rec->node = node;
    ann->record = rec;
    if (whole && s.duplicate_checking) {
        copied_places.emplace(place, rec);
    } else if (size > 0 && s.duplicate_checking && readable) {
        file_record*& chain = summed ? dupl_sum[(size << 32) ^ sum] : dupl[size];
        rec->checksum = sum;
        rec->next = chain;
        chain = rec;
    }
    ann->blocks = uint32_t(nblocks);
    bool must_send = false;
    // The tail's bytes: in place for held content, else read from the image.
    std::vector<uint8_t> read_tail;
    const uint8_t* tail_bytes = content ? content + nblocks * block_size : nullptr;
    if (scratch) tail_bytes = scratch + nblocks * block_size;
    if (tail && !copy_tail && !tail_bytes) {
        read_tail.resize(tail);
        if (squashfs_read_node(node, nblocks * block_size, read_tail.data(), tail, false) != int64_t(tail))
            return damaged_file(node);
        tail_bytes = read_tail.data();
    }
    // A tail whose bytes already stand in a fragment (the unchanged end of a file that differs
    // earlier, as in near-copies of a tree) points there instead of being packed again.
    tail_record* same_tail = nullptr;
    uint32_t tail_sum = 0;
    if (tail && !copy_tail && s.duplicate_checking) {
        tail_sum = crc32_of(tail_bytes, tail);
        auto range = tails.equal_range((uint64_t(tail) << 32) | tail_sum);
        // A loaded file's tail is not kept (that would hold most small files' bytes through the
        // build): it is read again for the rare candidate of the same size and checksum.
        std::vector<uint8_t> earlier;
        for (auto it = range.first; it != range.second && !same_tail; ++it) {
            const uint8_t* other = it->second.bytes;
            if (!other) {
                earlier.resize(tail);
                const squashfs_entry* n = it->second.node;
                if (squashfs_read_node(n, squashfs_file_size(n) - tail, earlier.data(), tail, false) !=
                    int64_t(tail))
                    continue;
                other = earlier.data();
            }
            if (std::memcmp(other, tail_bytes, tail) == 0) same_tail = &it->second;
        }
    }
    if (copy_tail) {
        auto it = copied_frags.find(copy->fragment);
        if (it == copied_frags.end()) {
            bool oom = false;
            file_buffer* fb = cache_get(fragment_buffer.get(), frag_started, false, &oom);
            if (!fb) {
                if (oom) worker_failed("FATAL ERROR:Out of memory in cache_get\n");
                return false;
            }
            uint32_t len = copy->frag_word & ~UNCOMPRESSED_BLOCK;
            if (len > block_size || copy->frag_start > source_size || source_size - copy->frag_start < len) {
                cache_block_put(fb);
                return damaged_file(node);
            }
            fb->kind = item_kind::fragment;
            fb->fragment = true;
            fb->block = frag_started;
            fb->size = len;
            fb->stored = source + copy->frag_start;
            fb->stored_word = copy->frag_word;
            it = copied_frags.emplace(copy->fragment, frag_started++).first;
            if (!emit(fb)) return false;
        }
        rec->fragment = it->second;
        rec->frag_offset = copy->frag_offset;
        rec->frag_size = tail;
        tail = 0;
    } else if (same_tail) {
        rec->fragment = same_tail->fragment;
        rec->frag_offset = same_tail->offset;
        rec->frag_size = tail;
        tail = 0;
    } else if (tail) {
        must_send = frag_current && frag_fill + tail > block_size;
        bool fits = frag_current && !must_send;
        // A block sent now or none open: the next one begun takes the next number.
        rec->fragment = fits ? frag_number : frag_started;
        rec->frag_offset = fits ? frag_fill : 0;
        rec->frag_size = tail;
    }
    if (!emit(ann)) return false;
    uint64_t copy_pos = copy ? copy->start : 0;
    for (uint64_t k = 0; k < nblocks; k++) {
        file_buffer* b = cache_get(reader_buffer.get(), sequence, false);
        if (!b) return false;
        b->kind = item_kind::data;
        b->src = content ? content + k * block_size : nullptr;
        b->from_node = content ? nullptr : node;
        b->damaged = false;
        b->size = uint32_t(std::min<uint64_t>(block_size, size - k * block_size));
        b->file_size = size;
        b->block = k;
        b->no_holes = node->cur_inode.no_holes;
        b->stored = nullptr;
        b->stored_word = 0;
        if (copy) {
            b->stored_word = copy->words[size_t(k)];
            uint32_t len = b->stored_word & ~UNCOMPRESSED_BLOCK;
            if (len > block_size || copy_pos > source_size || source_size - copy_pos < len) {
                cache_block_put(b);
                return damaged_file(node);
            }
            b->stored = source + copy_pos;
            copy_pos += len;
        }
        if (!emit(b)) return false;
    }
    if (tail) {
        if (must_send && !send_fragment()) return false;
        if (!frag_current) {
            bool oom = false;
            frag_current = cache_get(fragment_buffer.get(), frag_started, false, &oom);
            if (!frag_current) {
                if (oom) worker_failed("FATAL ERROR:Out of memory in cache_get\n");
                return false;
            }
            frag_current->stored = nullptr;  // the buffer may have held a copied block before
            frag_current->stored_word = 0;
            frag_number = frag_started++;
            frag_fill = 0;
        }
        std::memcpy(frag_current->data.data() + frag_fill, tail_bytes, tail);
        if (s.duplicate_checking) {
            tails.emplace((uint64_t(tail) << 32) | tail_sum,
                          tail_record{content ? tail_bytes : nullptr, node, frag_number, frag_fill});
        }
        frag_fill += tail;
    }
    return true;
}

// A loaded file whose bytes the build needs cannot be read: the image cannot be made without
// them. The build stops and reports it.
bool squashfs_build::damaged_file(const squashfs_entry* node) {
    worker_failed(unreadable(node, errno));
    return false;
}

std::string squashfs_build::unreadable(const squashfs_entry* node, int error) {
    if (node->on_host) return squashfs_host_failure(node, error);
    return "squashfs error: " + node->path + ": damaged data, the file cannot be read\n";
}

void squashfs_build::deflator_main() {
    const squashfs_build_settings& s = squashfs_state().build;
    // The compressor's state (large for xz and zstd) is made when the first block to compress
    // arrives: a rebuild that copies stored blocks may never need it.
    void* stream = nullptr;
    auto need_stream = [&] {
        if (!stream) stream = codec.make_stream(1, int(block_size));
        if (!stream) worker_failed("FATAL ERROR:deflator:: compressor_init failed\n");
        return stream != nullptr;
    };
    std::vector<uint8_t> scratch;
    queue* in = from_reader.get();
    void* p;
    while (queue_get(in, &p)) {
        file_buffer* b = static_cast<file_buffer*>(p);
        if (b->kind == item_kind::data && b->stored) {
            if (b->stored_word == 0) {
                b->c_byte = 0;  // a hole stays a hole
            } else {
                uint32_t len = b->stored_word & ~UNCOMPRESSED_BLOCK;
                std::memcpy(b->data.data(), b->stored, len);
                b->size = len;
                b->c_byte = b->stored_word;
            }
        } else if (b->kind == item_kind::data) {
            if (b->from_node) {
                b->input.resize(block_size);
                if (squashfs_read_node(b->from_node, b->block * block_size, b->input.data(), b->size,
                                       false) != int64_t(b->size)) {
                    b->failed = b->damaged = true;
                    b->error = errno;
                    if (!queue_put(from_deflate.get(), b)) break;
                    continue;
                }
                b->src = b->input.data();
            }
            if (s.sparse_files && !b->no_holes && all_zero(b->src, b->size)) {
                b->c_byte = 0;  // a hole
            } else {
                int r = 0, error = 0;
                if (!s.noD)
                    r = need_stream() ? codec.compress(stream, b->data.data(), b->src, int(b->size),
                                                       int(block_size), &error)
                                      : -1;
                if (r < 0) {
                    b->failed = true;
                    b->error = error;
                } else if (r > 0 && uint32_t(r) < b->size) {
                    b->size = uint32_t(r);
                    b->c_byte = uint32_t(r);
                } else {
                    std::memcpy(b->data.data(), b->src, b->size);
                    b->c_byte = b->size | UNCOMPRESSED_BLOCK;
                }
            }
        } else if (b->kind == item_kind::fragment && b->stored) {
            std::memcpy(b->data.data(), b->stored, b->size);
            b->c_byte = b->stored_word;
        } else if (b->kind == item_kind::fragment) {
            int r = 0, error = 0;
            if (!s.noF) {
                scratch.resize(block_size);
                r = need_stream() ? codec.compress(stream, scratch.data(), b->data.data(), int(b->size),
                                                   int(block_size), &error)
                                  : -1;
            }
            if (r < 0) {
                b->failed = true;
                b->error = error;
            } else if (r > 0 && uint32_t(r) < b->size) {
                std::memcpy(b->data.data(), scratch.data(), size_t(r));
                b->size = uint32_t(r);
                b->c_byte = uint32_t(r);
            } else {
                b->c_byte = b->size | UNCOMPRESSED_BLOCK;
            }
        }
        if (!queue_put(from_deflate.get(), b)) break;
    }
    if (stream) codec.free_stream(stream);
}

void squashfs_build::writer_main() {
    bool write_failed = false;
    void* p;
    while (queue_get(to_writer.get(), &p)) {
        if (!p) {
            if (!queue_put(from_writer.get(), write_failed ? this : nullptr)) return;
            continue;
        }
        file_buffer* b = static_cast<file_buffer*>(p);
        if (sink) {
            std::lock_guard<std::mutex> lock(pos_mutex);
            sink->write(b->block, b->data.data(), b->size);
        } else if (!write_failed) {
            std::lock_guard<std::mutex> lock(pos_mutex);
            try {
                if (dest.size() < b->block + b->size) dest.resize(size_t(b->block + b->size));
                std::memcpy(dest.data() + b->block, b->data.data(), b->size);
            } catch (const std::bad_alloc&) {
                write_failed = true;
            }
        }
        cache_block_put(b);
    }
}

file_buffer* squashfs_build::get_file_buffer() {
    for (;;) {
        auto it = pending.find(next_sequence);
        if (it == pending.end()) {
            void* p;
            if (!queue_get(from_deflate.get(), &p)) fail_build("FATAL ERROR:pipeline stopped\n");
            file_buffer* b = static_cast<file_buffer*>(p);
            pending.emplace(b->sequence, b);
            continue;
        }
        file_buffer* b = it->second;
        pending.erase(it);
        next_sequence++;
        if (b->damaged) fail_build(unreadable(b->from_node, b->error));
        if (b->failed) {
            char text[160];
            std::snprintf(text, sizeof text, "FATAL ERROR:mangle2:: %s compress failed with error code %d\n",
                          codec.name, b->error);
            fail_build(text);
        }
        if (b->kind != item_kind::fragment) return b;
        // A fragment block goes where the data stands when its turn comes.
        if (fragment_table.size() <= b->block) fragment_table.resize(size_t(b->block) + 1);
        fragment_table[size_t(b->block)] = {bytes, b->c_byte};
        fragments = uint32_t(fragment_table.size());
        place(b);
    }
}

void squashfs_build::place(file_buffer* b) {
    b->block = bytes;
    bytes += b->size;
    if (!queue_put(to_writer.get(), b)) fail_build("FATAL ERROR:pipeline stopped\n");
}

file_buffer* squashfs_build::new_announcement() {
    std::unique_lock<std::mutex> lock(announcement_mutex);
    announcement_back.wait(lock, [this] { return halt.load() || announcements_out < announcement_limit; });
    if (halt.load()) return nullptr;
    announcements_out++;
    if (free_announcements.empty()) return &announcements.emplace_back();
    file_buffer* b = free_announcements.back();
    free_announcements.pop_back();
    *b = file_buffer();
    return b;
}

void squashfs_build::release_announcement(file_buffer* b) {
    {
        std::lock_guard<std::mutex> lock(announcement_mutex);
        free_announcements.push_back(b);
        announcements_out--;
    }
    announcement_back.notify_one();
}

void squashfs_build::wake_announcement_waiter() {
    { std::lock_guard<std::mutex> lock(announcement_mutex); }
    announcement_back.notify_all();
}

void squashfs_build::write_file(inode_info* ii) {
    file_buffer* ann = get_file_buffer();
    if (ann->kind != item_kind::file || ann->file != ii)
        fail_build("FATAL ERROR:file order lost in the pipeline\n");
    progress_add(1, ann->file_size);
    file_record* rec = ann->record;
    file_record* duplicate = ann->duplicate;
    uint32_t blocks = ann->blocks;
    release_announcement(ann);
    if (duplicate) {
        ii->record = duplicate;
        return;
    }
    ii->record = rec;
    rec->start = bytes;
    if (blocks) rec->block_list.words.reset(new uint32_t[blocks]);
    block_words& list = rec->block_list;
    for (uint32_t k = 0; k < blocks; k++) {
        file_buffer* b = get_file_buffer();
        if (b->kind != item_kind::data) fail_build("FATAL ERROR:file order lost in the pipeline\n");
        if (b->c_byte == 0) {
            list.words[list.count++] = 0;
            rec->sparse += b->size;
            cache_block_put(b);
            continue;
        }
        list.words[list.count++] = b->c_byte;
        place(b);
    }
}

void squashfs_build::finish_data() {
    for (;;) {
        file_buffer* b = get_file_buffer();
        if (b->kind == item_kind::end) {
            release_announcement(b);
            break;
        }
        fail_build("FATAL ERROR:file order lost in the pipeline\n");
    }
    void* answer = nullptr;
    if (!queue_put(to_writer.get(), nullptr) || !queue_get(from_writer.get(), &answer) || answer)
        fail_build("FATAL ERROR:Write on destination failed\n");
    std::lock_guard<std::mutex> lock(pos_mutex);
    if (!sink && dest.size() < bytes) dest.resize(size_t(bytes));
}

void squashfs_build::write_destination(uint64_t pos, const uint8_t* data, size_t size) {
    bool ok = true;
    {
        std::lock_guard<std::mutex> lock(pos_mutex);
        if (sink) {
            sink->write(pos, data, size);
            return;
        }
        try {
            if (dest.size() < pos + size) dest.resize(size_t(pos + size));
            if (size) std::memcpy(dest.data() + pos, data, size);
        } catch (const std::bad_alloc&) {
            ok = false;
        }
    }
    if (!ok) fail_build("FATAL ERROR:Write on destination failed\n");
}

}  // namespace romforge
