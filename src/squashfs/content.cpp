// Reading the contents of regular files: held bytes of added files, the stored blocks of a
// loaded image, decompressed a block at a time when they are read, or the host files of a
// scanned directory, read a piece at a time.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "common/message.h"
#include "common/parallel.h"
#include "common/util.h"
#include "squashfs/format_common.h"
#include "squashfs/reader.h"

namespace romforge {

namespace {

constexpr uint32_t SIZE_MASK = ~sqfs::COMPRESSED_BIT_BLOCK;

// The last block each thread decompressed, so that reads in pieces smaller than a block (or
// reads of many tails of one fragment block) decompress it once. Keyed by the load's
// generation, which no other load shares, and the block's place in the image.
struct block_cache {
    uint64_t generation = 0, pos = 0;
    uint32_t word = 0;
    int length = -1;
    std::vector<uint8_t> data;
};

// Where a sequential read of a file stands, so that reading a large file from start to end
// does not walk its block list from the start for every piece.
struct block_cursor {
    const squashfs_stored_blocks* stored = nullptr;
    uint64_t generation = 0;
    size_t block = 0;
    uint64_t pos = 0;
};

thread_local block_cache data_cache, fragment_cache;
thread_local block_cursor cursor;

void damaged(const squashfs_entry* e, const std::string& msgs) {
    if (!msgs.empty()) msg_error("%s", msgs.c_str());
    msg_error("squashfs error: %s: damaged data, the file cannot be read\n", e->path.c_str());
}

// The decompressed block stored at `pos` with size word `word`: block_size bytes, zero past what
// it decompressed to. Null when it does not decode (the reasons appended to `msgs`).
const uint8_t* decode(const squashfs_data& img, block_cache& cache, uint64_t pos, uint32_t word,
                      std::string& msgs) {
    const squashfs_reader& r = *img.reader;
    if (cache.generation == img.generation && cache.pos == pos && cache.word == word && cache.length >= 0)
        return cache.data.data();
    cache.generation = 0;
    cache.data.resize(r.block_size);
    int n = r.ops->read_data_block(r, pos, word, cache.data.data(), msgs);
    if (n < 0) return nullptr;
    // Only what the block did not fill is cleared: a whole block is never written twice.
    if (size_t(n) < cache.data.size()) std::memset(cache.data.data() + n, 0, cache.data.size() - size_t(n));
    cache.generation = img.generation;
    cache.pos = pos;
    cache.word = word;
    cache.length = n;
    return cache.data.data();
}

// Image position of block `k` of a stored file: the sum of the stored lengths before it.
uint64_t block_position(const squashfs_data& img, const squashfs_stored_blocks& s, size_t k) {
    block_cursor& c = cursor;
    if (c.stored != &s || c.generation != img.generation || c.block > k) c = {&s, img.generation, 0, s.start};
    for (; c.block < k; c.block++) c.pos += s.words[c.block] & SIZE_MASK;
    return c.pos;
}

// Copies [offset, offset + size) of a stored file into `out`. False when a block it covers
// does not decode.
bool read_stored(const squashfs_entry* e, uint64_t offset, uint8_t* out, size_t size, std::string& msgs) {
    const squashfs_data& img = *e->image;
    const squashfs_stored_blocks& s = *e->stored;
    const uint64_t bs = img.reader->block_size;
    const uint64_t tail_at = uint64_t(s.words.size()) * bs;
    while (size > 0) {
        uint64_t k = offset / bs;
        uint64_t in_block = offset % bs;
        size_t n = size_t(std::min<uint64_t>(size, bs - in_block));
        if (k < s.words.size()) {
            uint32_t word = s.words[size_t(k)];
            uint64_t pos = block_position(img, s, size_t(k));
            if (word == 0) {
                std::memset(out, 0, n);  // a hole
            } else if (n == bs) {
                // A whole block goes straight into the caller's buffer: no copy through the cache,
                // which a read of whole blocks would not use again.
                const squashfs_reader& r = *img.reader;
                int got = r.ops->read_data_block(r, pos, word, out, msgs);
                if (got < 0) return false;
                if (size_t(got) < n) std::memset(out + got, 0, n - size_t(got));
            } else {
                const uint8_t* block = decode(img, data_cache, pos, word, msgs);
                if (!block) return false;
                std::memcpy(out, block + in_block, n);
            }
        } else if (s.has_fragment && offset >= tail_at && offset - tail_at < s.frag_bytes) {
            uint64_t at = offset - tail_at;
            n = size_t(std::min<uint64_t>(size, s.frag_bytes - at));
            const uint8_t* block = decode(img, fragment_cache, s.frag_start, s.frag_word, msgs);
            if (!block) return false;
            std::memcpy(out, block + s.frag_offset + at, n);
        } else {
            std::memset(out, 0, n);  // past what the image stores of the file
        }
        out += n;
        offset += n;
        size -= n;
    }
    return true;
}

// The host file of an on_host node, open for reading: a regular file, never through a link.
// -1 with errno set.
int open_host(const squashfs_entry* e) {
    int fd = ::open((e->image->host_root + e->path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = ESTALE;
        return -1;
    }
    return fd;
}

// Exactly `size` bytes from `offset`; false with errno set (ESTALE when the file ends first).
bool read_host(int fd, uint8_t* out, size_t size, uint64_t offset) {
    while (size > 0) {
        ssize_t n = ::pread(fd, out, size, off_t(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            errno = ESTALE;
            return false;
        }
        out += n;
        size -= size_t(n);
        offset += uint64_t(n);
    }
    return true;
}

struct fd_closer {
    int fd;
    ~fd_closer() {
        if (fd >= 0) {
            int saved = errno;
            ::close(fd);
            errno = saved;
        }
    }
};

}  // namespace

std::string squashfs_host_failure(const squashfs_entry* e, int error) {
    std::string path = e->image ? e->image->host_root + e->path : e->path;
    const char* why = error == ESTALE ? "it changed while the image was made" : std::strerror(error);
    return "squashfs: cannot read " + path + ": " + why + "\n";
}

uint64_t squashfs_file_size(const squashfs_entry* e) {
    if (!e) return 0;
    if (e->buf) return e->buf->size();
    if (e->on_host) return uint64_t(std::max<int64_t>(e->stbuf.st_size, 0));
    if (e->stored) return e->stored->size;
    return 0;
}

int64_t squashfs_read_node(const squashfs_entry* e, uint64_t offset, uint8_t* buffer, size_t size,
                           bool report) {
    uint64_t len = squashfs_file_size(e);
    if (offset >= len) return 0;
    size_t n = size_t(std::min<uint64_t>(size, len - offset));
    if (e->buf) {
        std::memcpy(buffer, e->buf->data() + offset, n);
        return int64_t(n);
    }
    if (e->on_host) {
        fd_closer f{open_host(e)};
        if (f.fd < 0 || !read_host(f.fd, buffer, n, offset)) {
            if (report) msg_error("%s", squashfs_host_failure(e, errno).c_str());
            return -1;
        }
        return int64_t(n);
    }
    std::string msgs;
    if (!read_stored(e, offset, buffer, n, msgs)) {
        if (report) damaged(e, msgs);
        return -1;
    }
    return int64_t(n);
}

bool squashfs_stream_node(const squashfs_entry* e, const std::function<bool(const uint8_t*, size_t)>& piece,
                          bool report) {
    uint64_t len = squashfs_file_size(e);
    if (e->buf) return len == 0 || piece(e->buf->data(), size_t(len));
    if (len == 0) return true;
    const size_t bs = e->on_host ? size_t(128) << 10 : e->image->reader->block_size;
    // The thread's piece buffer, reused from file to file (a checksum pass streams thousands);
    // a stream started from within a piece gets one of its own.
    thread_local std::vector<uint8_t> reused;
    thread_local bool in_use = false;
    std::vector<uint8_t> own;
    std::vector<uint8_t>& chunk = in_use ? own : reused;
    struct use_scope {
        bool& flag;
        bool was;
        ~use_scope() { flag = was; }
    } scope{in_use, in_use};
    in_use = true;
    if (chunk.size() < bs) chunk.resize(bs);
    if (e->on_host) {
        fd_closer f{open_host(e)};
        for (uint64_t at = 0; at < len;) {
            size_t n = size_t(std::min<uint64_t>(bs, len - at));
            if (f.fd < 0 || !read_host(f.fd, chunk.data(), n, at)) {
                if (report) msg_error("%s", squashfs_host_failure(e, errno).c_str());
                return false;
            }
            if (!piece(chunk.data(), n)) return false;
            at += n;
        }
        return true;
    }
    std::string msgs;
    for (uint64_t at = 0; at < len;) {
        size_t n = size_t(std::min<uint64_t>(bs, len - at));
        if (!read_stored(e, at, chunk.data(), n, msgs)) {
            if (report) damaged(e, msgs);
            return false;
        }
        if (!piece(chunk.data(), n)) return false;
        at += n;
    }
    return true;
}

bool squashfs_content_crc(const squashfs_entry* e, uint32_t& crc) {
    uint32_t sum = 0;
    bool ok = squashfs_stream_node(
        e,
        [&](const uint8_t* p, size_t n) {
            sum = crc32_of(p, n, sum);
            return true;
        },
        false);
    crc = sum;
    return ok;
}

std::vector<uint8_t> squashfs_node_bytes(const squashfs_entry* e, bool* ok) {
    std::vector<uint8_t> out;
    bool good = true;
    uint64_t len = squashfs_file_size(e);
    if (len > 0) {
        out.resize(size_t(len));
        good = squashfs_read_node(e, 0, out.data(), out.size()) == int64_t(len);
        if (!good) out.clear();
    }
    if (ok) *ok = good;
    return out;
}

void squashfs_read_pieces(squashfs_piece* pieces, size_t count, unsigned threads) {
    // Large pieces are cut at block boundaries into parts of about 1 MiB, so that the blocks
    // of one large file are decompressed by several threads.
    struct part {
        squashfs_piece* piece;
        uint64_t offset;
        size_t size;
        uint8_t* out;
        uint64_t fragment;  // image position of the fragment block it reads from, or UINT64_MAX
    };
    std::vector<part> parts;
    parts.reserve(count);
    for (size_t k = 0; k < count; ++k) {
        squashfs_piece& p = pieces[k];
        p.ok = true;
        const squashfs_entry* e = p.node;
        const squashfs_stored_blocks* s = e && e->lazy() ? e->stored.get() : nullptr;
        uint64_t bs = s ? e->image->reader->block_size : uint64_t(1) << 20;
        uint64_t cut = std::max<uint64_t>(bs, (uint64_t(1) << 20) / bs * bs);
        uint64_t tail_at = s ? uint64_t(s->words.size()) * bs : UINT64_MAX;
        for (uint64_t at = p.offset, end = p.offset + p.size, next; at < end; at = next) {
            next = std::min<uint64_t>(end, (at / cut + 1) * cut);
            bool tail = s && s->has_fragment && next > tail_at;
            parts.push_back(
                {&p, at, size_t(next - at), p.out + (at - p.offset), tail ? s->frag_start : UINT64_MAX});
        }
    }
    std::stable_sort(parts.begin(), parts.end(),
                     [](const part& a, const part& b) { return a.fragment < b.fragment; });
    // Runs of about 1 MiB of content, and of as many small parts as spreads them over the threads
    // a few runs each.
    const unsigned t = std::max(1u, threads);
    const size_t per_run = std::clamp<size_t>(parts.size() / (size_t(t) * 4), 32, 1024);
    std::vector<size_t> runs{0};
    uint64_t bytes = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
        bytes += parts[i].size;
        if (i + 1 - runs.back() >= per_run || bytes >= (uint64_t(1) << 20)) {
            runs.push_back(i + 1);
            bytes = 0;
        }
    }
    if (runs.back() != parts.size()) runs.push_back(parts.size());
    std::vector<uint8_t> failed(count, 0);
    parallel_for(runs.size() - 1, t, [&](unsigned, size_t run) {
        for (size_t i = runs[run]; i < runs[run + 1]; ++i) {
            const part& q = parts[i];
            if (squashfs_read_node(q.piece->node, q.offset, q.out, q.size, false) != int64_t(q.size))
                failed[size_t(q.piece - pieces)] = 1;
        }
    });
    for (size_t k = 0; k < count; ++k)
        if (failed[k] || !pieces[k].node) pieces[k].ok = false;
}

}  // namespace romforge
