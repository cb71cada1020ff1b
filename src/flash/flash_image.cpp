// Image files: saving a flash as a flat or compressed ("zlibmode") image plus its table file,
// loading a flat image by its partition table, and replacing one partition's content.
//
// Compressed image layout (little-endian; written, never loaded):
//   0      8          "zlibmode"
//   8      T each     the table bytes of every table partition, in start order (T = 512 / 1024)
//   then   12 + n     per other partition with a buffer: name[8] (NUL-filled), le32 n,
//                     n bytes of zlib level 9 over the partition's usable bytes
// Every file is written to a temporary beside it and renamed into place when complete, so a
// failed save never destroys the previous file.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/fatal.h"
#include "common/image_view.h"
#include "common/last_error.h"
#include "common/load_budget.h"
#include "common/message.h"
#include "common/parallel.h"
#include "common/progress.h"
#include "common/util.h"
#include "common/words.h"
#include "flash/flash.h"
#include "flash/flash_internal.h"
#include "flash/fs_layer.h"
#include "flash/fs_op.h"
#include "flash/table.h"

namespace romforge {

namespace {

int print_errno() {
    msg_error("error: %s\n", std::strerror(errno));
    return -1;
}

// A buffer for a whole partition read from an image, released with free() like every other
// partition buffer. A large one starts on a 2 MiB boundary and asks for huge pages: filling
// hundreds of megabytes through 4 KiB page faults costs as much as copying the bytes. Only whole
// huge pages inside the buffer are marked, so the resident size stays that of the buffer.
uint8_t* image_buffer(uint32_t size) {
    constexpr size_t HUGE = size_t(2) << 20;
    if (size < HUGE) return static_cast<uint8_t*>(std::malloc(size ? size : 1));
    void* p = nullptr;
    if (posix_memalign(&p, HUGE, size) != 0) return nullptr;
    ::madvise(p, size & ~(HUGE - 1), MADV_HUGEPAGE);
    return static_cast<uint8_t*>(p);
}

// Bytes of a slot's buffer that may be written out: at most `want`, never past the buffer.
uint32_t avail(const partition_data& p, uint32_t want) { return want <= p.buf_size ? want : p.buf_size; }

// Rebuilds the filesystem partitions whose tree changed since load or the last save, rows in
// table order (cramfs, squashfs, minifs), partitions in start order. Untouched and damaged
// partitions keep the bytes they were loaded with, so a signature over them stays valid and a
// save costs only the partitions that changed. -1 when a tree cannot be made into an image or a
// new image does not fit its partition.
int fs_rebuild_all(flash* f) {
    for (const fs_ops* ops : fs_rows()) {
        if (!ops->serialise) continue;
        for (int i = 0; i < flash_count(f); ++i) {
            partition_data& p = f->list[i];
            if (!p.fs || flash_partition_fs(&p) != ops) continue;
            // Only a tree that was changed is serialised again; every other partition keeps the
            // bytes it was loaded with. A filesystem that did not load completely is written
            // exactly as loaded: rebuilding it would keep only the part that could be read.
            if (p.fs_changed && p.fs_damaged == FS_DAMAGED_WHEN_READ) {
                // Changed, then found damaged: neither the loaded bytes nor a rebuild hold the
                // changes, so nothing is saved rather than a silent loss.
                msg_error(
                    "error: partition %s was found damaged after it was changed; its changes cannot be "
                    "saved\n",
                    p.info->name);
                return -1;
            }
            if (!p.fs_changed || p.fs_damaged) continue;
            std::vector<uint8_t> img;
            if (!fs_serialise(&p, img)) return -1;
            // Refused before a tree that reads the buffer is let go of, so a refusal keeps it.
            if (!partition_takes(p, img.size())) return -1;
            // A tree that reads its contents from the buffer goes before the buffer takes the
            // new image, and is loaded again from that image: the buffer is reused in place, so a
            // save holds the image twice at most (the loaded one and the rebuilt one).
            if (ops->reads_buffer) slot_release_fs(&p);
            int updated = partition_update(&p, img.data(), uint32_t(img.size()));
            std::vector<uint8_t>().swap(img);
            if (ops->reads_buffer) fs_reattach_quietly(&p);
            if (updated != 0) return -1;
        }
    }
    return 0;
}

int write_zlibmode(flash* f, AtomicFile& out, uint32_t T) {
    msg_info("zlibmode is ture, generate bin file in new style.\n");
    if (!out.write("zlibmode", 8)) return -1;
    for (int i = 0; i < flash_count(f); ++i) {
        partition_data& p = f->list[i];
        if (is_table_partition(&p) && p.buf && !out.write(p.buf, T)) return -1;
    }
    for (int i = 0; i < flash_count(f); ++i) {
        partition_data& p = f->list[i];
        if (is_table_partition(&p) || !p.buf) continue;
        uint32_t n = avail(p, p.info->partition_size);
        uLongf cap = uLongf(n) + n / 1000 + 13;
        std::vector<uint8_t> z(cap);
        int ret = compress2(z.data(), &cap, p.buf, n, 9);
        if (ret != Z_OK) {
            msg_error("%s:%d compress error, ret = %d.\n", "write_flash_zlibmode", __LINE__, ret);
            fatal(1);
        }
        uint8_t head[12] = {};
        std::memcpy(head, p.info->name, 7);
        put_le32(head + 8, uint32_t(cap));
        if (!out.write(head, 12) || !out.write(z.data(), cap)) return -1;
    }
    return 0;
}

// A standalone image is written back as the bare image of its one partition: rebuilt when its
// tree changed, as loaded otherwise. Its partition has no bound but the format's own, so it
// grows to hold a larger image.
int save_standalone(flash* f, const char* filename, int unchanged_fs) {
    partition_data& p = f->list[0];
    if (!p.info) return -1;
    if (!unchanged_fs && p.fs && p.fs_changed) {
        if (p.fs_damaged) {
            msg_error("error: partition %s is damaged: its changes cannot be saved\n", p.info->name);
            return -1;
        }
        std::vector<uint8_t> img;
        if (!fs_serialise(&p, img)) return -1;
        if (img.size() > 0xFFFFFFFFu) {
            msg_error("error: %s: an image of %zu bytes is too large\n", p.info->name, img.size());
            return -1;
        }
        const fs_ops* ops = flash_partition_fs(&p);
        if (ops && ops->reads_buffer) slot_release_fs(&p);
        if (img.size() > p.buf_size) {
            // A buffer inside the image file's view is not the slot's to grow: it is copied.
            uint8_t* grown = nullptr;
            if (image_view_contains(p.buf)) {
                grown = static_cast<uint8_t*>(std::malloc(img.size()));
                if (grown) std::memcpy(grown, p.buf, p.buf_size);
            } else {
                grown = static_cast<uint8_t*>(std::realloc(p.buf, img.size()));
            }
            if (!grown) {
                if (ops && ops->reads_buffer) fs_reattach_quietly(&p);
                msg_error("error: out of memory\n");
                return -1;
            }
            p.buf = grown;
            p.buf_size = uint32_t(img.size());
        }
        p.info->total_size = p.info->partition_size =
            uint32_t(std::max<size_t>(img.size(), p.info->total_size));
        int updated = partition_update(&p, img.data(), uint32_t(img.size()));
        if (ops && ops->reads_buffer) fs_reattach_quietly(&p);
        if (updated != 0) return -1;
        f->flash_size = p.info->total_size;
    }
    AtomicFile out;
    if (!out.open(filename)) return print_errno();
    if (!out.write(p.buf, avail(p, p.info->used_size))) return print_errno();
    if (!flash_view_intact(f)) return -1;
    if (!out.commit()) return print_errno();
    if (!unchanged_fs && !p.fs_damaged) p.fs_changed = 0;
    return 0;
}

}  // namespace

bool flash_view_intact(flash* f) {
    ImageView* v = flash_view(f);
    if (!v || v->intact()) return true;
    msg_error("error: %s changed since it was opened\n", v->path().c_str());
    error_set(ERR_IO, v->path() + " changed since it was opened");
    return false;
}

uint32_t flash_table_size(const flash* entry) {
    return entry->table_version == 2 ? table_v2.size : table_v1.size;
}

int flash_store_table(flash* entry, partition_data* p) {
    uint32_t T = flash_table_size(entry);
    if (!p->buf && !slot_new_buffer(p, T)) return -1;
    if (p->buf_size < T) {
        msg_error("error: partition %s (TOTAL size = 0x%x) cannot hold the partition table (0x%x)\n",
                  p->info->name, p->buf_size, T);
        return -1;
    }
    return entry->table_version == 2 ? flash_table_v2_write(&entry->flash_table, p->buf, T)
                                     : flash_table_write(&entry->flash_table, p->buf, T);
}

std::string take_table_file_path(flash* entry, size_t max) {
    std::string name = "table.bin";
    if (entry->state && entry->state->table_file_name) {
        name = *entry->state->table_file_name;
        entry->state->table_file_name.reset();
    }
    std::string path = flash_basedir(entry) + "/" + name;
    if (path.size() > max) path.resize(max);
    return path;
}

bool partition_takes(const partition_data& p, uint64_t size) {
    // A partition without usable bytes cannot take content either: its buffer is as large as
    // the partition, and growing it would overlap the next one.
    if (size <= p.info->partition_size) return true;
    msg_error("%s: %s bytes do not fit the partition's %s\n", p.info->name, with_commas(size).c_str(),
              with_commas(p.info->partition_size).c_str());
    msg_error("error: %s(%d) partition_size(%d) < new size(%d)\n", "partition_update", __LINE__,
              int(p.info->partition_size), int(size));
    return false;
}

int partition_update(partition_data* p, const void* buf, uint32_t size) {
    if (!p || !p->info) return -1;
    partition_info& pi = *p->info;
    if (!partition_takes(*p, size)) return -1;
    if (!p->buf || p->buf_size < pi.partition_size) {
        // Slots of a compressed-mode flash may have no buffer yet; keep what is there.
        uint32_t want = pi.total_size > pi.partition_size ? pi.total_size : pi.partition_size;
        uint8_t* nb = static_cast<uint8_t*>(std::malloc(want ? want : 1));
        if (!nb) return -1;
        std::memset(nb, 0xFF, want);
        if (p->buf) std::memcpy(nb, p->buf, p->buf_size);
        image_view_release_buffer(p->buf);
        p->buf = nb;
        p->buf_size = want;
    }
    // New content taken from the slot's own buffer would be erased by the fill below.
    std::vector<uint8_t> copy;
    const uint8_t* src = static_cast<const uint8_t*>(buf);
    if (src && size && src < p->buf + p->buf_size && p->buf < src + size) {
        copy.assign(src, src + size);
        src = copy.data();
    }
    pi.used_size = size;
    pi.crc32 = src && size ? crc32_of(src, size) : 0;
    std::memset(p->buf, 0xFF, pi.partition_size);
    if (src && size) std::memcpy(p->buf, src, size);
    return 0;
}

namespace {

// Where a flat image's bytes come from: memory, or a host file. A file is mapped when it can be
// (`view`): the partition buffers then point into the mapping and only the bytes a reader asks
// for are ever brought in; the CRC pass scans the file through short-lived mappings of its own
// (ImageView::scan), so it leaves nothing resident. A file that cannot be mapped is read piece by piece
// straight into the partition buffers (so an open never holds the file twice).
struct ImageSource {
    const uint8_t* mem = nullptr;
    int fd = -1;
    size_t size = 0;
    ImageView* view = nullptr;

    bool read(size_t off, uint8_t* dst, size_t n) const {
        if (mem) {
            std::memcpy(dst, mem + off, n);
            return true;
        }
        size_t done = 0;
        while (done < n) {
            ssize_t r = ::pread(fd, dst + done, n - done, off_t(off + done));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            done += size_t(r);
        }
        return true;
    }
};

// Bytes [off, off + len) of partition `part`, read from the image into its buffer, and the
// CRC-32 of those of them that lie below the partition's used size (crc_len bytes).
struct ReadPiece {
    int part = 0;
    uint32_t off = 0, len = 0;
    uint32_t crc = 0, crc_len = 0;
    bool ok = false;
    int err = 0;
};

// Pieces small enough to spread the partitions of an image over the readers.
constexpr uint32_t READ_PIECE = 8u << 20;

// The CRC of a piece of a partition whose buffer is the file's view, taken through a scan of the
// file (a mapping of its own, unmapped behind the pass), not through the view: faulting the
// view's pages in and dropping them again one MiB at a time costs several times the CRC. A file
// that shrinks meanwhile fails the piece.
void crc_piece(const ImageSource& src, const partition_info& pi, ReadPiece& r, bool simple) {
    errno = 0;
    const uint32_t end = r.off + r.len;
    const uint32_t crc_end = simple ? r.off : std::clamp(pi.used_size, r.off, end);
    uint32_t crc = 0;
    if (src.view->scan(size_t(pi.start_addr) + r.off, crc_end - r.off, [&](const uint8_t* p, size_t n) {
            crc = crc32_of(p, n, crc);
            return true;
        })) {
        r.crc = crc;
    } else {
        // Through pread when no mapping of its own can be had (or a page vanished: the read then
        // says why).
        constexpr uint32_t STEP = 256 * 1024;
        std::unique_ptr<uint8_t[]> buf;
        if (crc_end > r.off) buf = std::make_unique_for_overwrite<uint8_t[]>(std::min(STEP, crc_end - r.off));
        r.crc = 0;
        for (uint32_t at = r.off; at < crc_end;) {
            uint32_t n = std::min<uint32_t>(crc_end - at, STEP);
            if (!src.read(size_t(pi.start_addr) + at, buf.get(), n)) {
                r.err = errno;
                return;
            }
            r.crc = crc32_of(buf.get(), n, r.crc);
            at += n;
        }
    }
    r.crc_len = crc_end - r.off;
    r.ok = true;
}

void read_piece(const ImageSource& src, const partition_info& pi, uint8_t* buf, ReadPiece& r, bool simple) {
    if (src.view) return crc_piece(src, pi, r, simple);
    errno = 0;
    const uint32_t end = r.off + r.len;
    const uint32_t crc_end = simple ? r.off : std::clamp(pi.used_size, r.off, end);
    uint32_t at = r.off;
    // The content's CRC is taken in small steps right behind the read, while the bytes are
    // still in cache, instead of reading the whole partition a second time.
    while (at < crc_end) {
        uint32_t n = std::min<uint32_t>(crc_end - at, 256 * 1024);
        if (!src.read(size_t(pi.start_addr) + at, buf + at, n)) {
            r.err = errno;
            return;
        }
        r.crc = crc32_of(buf + at, n, r.crc);
        at += n;
    }
    r.crc_len = crc_end - r.off;
    if (at < end && !src.read(size_t(pi.start_addr) + at, buf + at, end - at)) {
        r.err = errno;
        return;
    }
    r.ok = true;
}

// Copying a large image out of the page cache into fresh buffers is CPU work (the copy and the
// clearing of new pages), so a few threads share it; a small image is read on this thread.
void read_pieces(const ImageSource& src, flash* f, std::vector<ReadPiece>& pieces, bool simple) {
    uint64_t bytes = 0;
    for (const ReadPiece& r : pieces) bytes += r.len;
    // A mapped image is only read for its CRC, which more readers share well.
    const unsigned max_readers = src.view ? 8 : 4;
    const unsigned readers = unsigned(std::min<uint64_t>(
        {max_readers, cpu_worker_count(), bytes / (uint64_t(4) * READ_PIECE) + 1, pieces.size()}));
    if (readers <= 1) {
        for (ReadPiece& r : pieces)
            read_piece(src, f->flash_table.tables[r.part], f->list[r.part].buf, r, simple);
        return;
    }
    parallel_for(pieces.size(), readers, [&](unsigned, size_t i) {
        ReadPiece& r = pieces[i];
        read_piece(src, f->flash_table.tables[r.part], f->list[r.part].buf, r, simple);
    });
}

int table_version_at(const uint8_t* p) {
    uint32_t magic = get_be32(p);
    return magic == table_v1.magic ? 1 : magic == table_v2.magic ? 2 : 0;
}

// The first 512-byte step holding a table magic; 0 when there is none. Without a table, the
// scan has read every byte of the file: `whole_crc` (when asked for) then gets the CRC-32 of the
// whole file, which a bare image needs. The first MiB is looked at in place (a flash image's
// table is usually there); the rest of the file is read in pieces by several readers, each
// through a scan of the file (or pread into a small buffer where no scan can be had, or straight
// from memory), and the first magic of all wins.
int find_table(const ImageSource& src, size_t& off, std::optional<uint32_t>* whole_crc) {
    constexpr size_t WINDOW = size_t(1) << 20;  // a multiple of 512
    const size_t first = std::min(WINDOW, src.size);
    std::vector<uint8_t> window(src.mem || src.view ? 0 : first);
    const uint8_t* w = src.mem ? src.mem : src.view ? src.view->data() : window.data();
    if (!src.mem && !src.view && !src.read(0, window.data(), first)) return 0;
    for (size_t at = 0; at + 4 <= first; at += 512)
        if (int version = table_version_at(w + at)) {
            off = at;
            return version;
        }
    uLong crc = whole_crc ? crc32_of(w, first) : 0;
    // A mapped file's pages are let go of behind the scan, so it leaves nothing resident.
    if (src.view) src.view->forget(0, first);

    struct piece {
        size_t begin, len;
        uint32_t crc = 0;
        bool ok = false, unreadable = false;
    };
    std::vector<piece> pieces;
    for (size_t at = first; at < src.size; at += READ_PIECE)
        pieces.push_back({at, std::min<size_t>(READ_PIECE, src.size - at)});
    std::atomic<size_t> found{SIZE_MAX};
    const unsigned readers = unsigned(std::min<size_t>({8, cpu_worker_count(), pieces.size()}));
    parallel_for(pieces.size(), std::max(1u, readers), [&](unsigned, size_t i) {
        piece& r = pieces[i];
        uint32_t c = 0;
        bool stopped = false;
        // One step of the piece at file offset `at`: false once the scan can stop.
        auto step = [&](size_t at, const uint8_t* p, size_t n) {
            if (at > found.load(std::memory_order_relaxed)) {  // an earlier table wins anyway
                stopped = true;
                return false;
            }
            for (size_t k = 0; k + 4 <= n; k += 512)
                if (table_version_at(p + k)) {
                    size_t hit = at + k, seen = found.load();
                    while (hit < seen && !found.compare_exchange_weak(seen, hit)) {
                    }
                    stopped = true;
                    return false;
                }
            if (whole_crc) c = crc32_of(p, n, c);
            return true;
        };
        size_t at = r.begin;
        if (src.view && src.view->scan(r.begin, r.len, [&](const uint8_t* p, size_t n) {
                bool go_on = step(at, p, n);
                at += n;
                return go_on;
            })) {
            r.crc = c;
            r.ok = !stopped;
            return;
        }
        // In memory, or read through pread into a small buffer.
        c = 0;
        stopped = false;
        constexpr size_t STEP = 256 * 1024;  // a multiple of 512
        std::unique_ptr<uint8_t[]> buf = src.mem ? nullptr : std::make_unique_for_overwrite<uint8_t[]>(STEP);
        for (size_t at = r.begin, end = r.begin + r.len; at < end; at += STEP) {
            size_t n = std::min(STEP, end - at);
            const uint8_t* p = src.mem ? src.mem + at : buf.get();
            if (!src.mem && !src.read(at, buf.get(), n)) {
                r.unreadable = true;
                return;
            }
            if (!step(at, p, n)) return;
        }
        r.crc = c;
        r.ok = true;
    });
    if (size_t hit = found.load(); hit != SIZE_MAX) {
        // As a scan from the start would: a piece before the table that cannot be read ends it.
        for (const piece& r : pieces)
            if (r.begin < hit && r.unreadable) return 0;
        uint8_t magic[4];
        if (!src.read(hit, magic, 4)) return 0;
        off = hit;
        return table_version_at(magic);
    }
    for (const piece& r : pieces) {
        if (!r.ok) return 0;
        crc = crc32_combine(crc, r.crc, z_off_t(r.len));
    }
    if (whole_crc) *whole_crc = uint32_t(crc);
    return 0;
}

// A file without a table that holds a bare filesystem image: one partition over the whole file,
// named by its handler's word, whose content is every byte of the file. nullptr when no handler
// recognises the bytes.
// CRC-32 of bytes [0, size) of a mapped source, read in pieces by a few readers. False when the file cannot
// be read.
bool crc_of_source(const ImageSource& src, size_t size, uint32_t& crc) {
    std::vector<ReadPiece> pieces;
    for (size_t off = 0; off < size; off += READ_PIECE)
        pieces.push_back(ReadPiece{0, uint32_t(off), uint32_t(std::min<size_t>(size - off, READ_PIECE))});
    partition_info whole{};
    whole.used_size = uint32_t(size);
    const unsigned readers = unsigned(std::min<uint64_t>({4, cpu_worker_count(), pieces.size()}));
    parallel_for(pieces.size(), std::max(1u, readers),
                 [&](unsigned, size_t i) { crc_piece(src, whole, pieces[i], false); });
    uLong c = 0;
    for (const ReadPiece& r : pieces) {
        if (!r.ok) return false;
        c = crc32_combine(c, r.crc, z_off_t(r.crc_len));
    }
    crc = uint32_t(c);
    return true;
}

// A file without a table that holds a bare filesystem image: one partition over the whole file,
// named by its handler's word, whose content is every byte of the file. nullptr when no handler
// recognises the bytes. A mapped file is used in place unless the format needs room after it.
flash* load_standalone(const ImageSource& src, const std::optional<uint32_t>& whole_crc) {
    const size_t size = src.size;
    LoadBudgetScope budget;
    const fs_ops* ops = nullptr;
    uint8_t* buf = nullptr;
    uint32_t crc = 0;
    if (src.view) {
        ops = fs_probe_image(src.view->data(), size);
        if (!ops) return nullptr;
        if (whole_crc)
            crc = *whole_crc;
        else if (!crc_of_source(src, size, crc))
            return nullptr;
        buf = src.view->data();
    } else {
        buf = image_buffer(uint32_t(size));
        if (!buf) return nullptr;
        size_t got = 0;
        while (got < size) {
            size_t n = std::min<size_t>(size - got, READ_PIECE);
            if (!src.read(got, buf + got, n)) break;
            got += n;
        }
        ops = got == size ? fs_probe_image(buf, size) : nullptr;
        if (ops) crc = whole_crc ? *whole_crc : crc32_of(buf, size);
    }
    flash* f = ops ? flash_alloc() : nullptr;
    if (!f) {
        image_view_release_buffer(buf);
        return nullptr;
    }
    // Room to work in after the image, erased, where the format needs it.
    uint32_t room = std::max<uint32_t>(uint32_t(size), ops->standalone_room);
    if (room > size) {
        uint8_t* grown = nullptr;
        if (src.view) {
            grown = static_cast<uint8_t*>(std::malloc(room));
            if (grown && !src.read(0, grown, size)) {
                std::free(grown);
                grown = nullptr;
            }
        } else {
            grown = static_cast<uint8_t*>(std::realloc(buf, room));
        }
        if (!grown) {
            image_view_release_buffer(buf);
            flash_free(f);
            return nullptr;
        }
        buf = grown;
        std::memset(buf + size, 0xFF, room - size);
    }
    f->standalone = 1;
    f->count = 1;
    f->flash_size = uint32_t(size);
    f->flash_table.count = 1;
    partition_info& pi = f->flash_table.tables[0];
    std::snprintf(pi.name, sizeof pi.name, "%s", ops->word);
    pi.file_system_type = int8_t(ops->type);
    pi.mode = 1;
    pi.total_size = pi.partition_size = room;
    pi.used_size = uint32_t(size);
    pi.crc32 = crc;
    partition_data& p = f->list[0];
    p.info = &pi;
    p.buf = buf;
    p.buf_size = room;
    p.crc32_passed = 1;
    fs_attach(&p, false);
    return f;
}

// `label` names the image in the reason a library caller gets (romforge_last_error); the
// command prints its own line for an image without a table.
flash* load_bin(const ImageSource& src, bool simple, const std::string& label) {
    const size_t size = src.size;
    if (size < 1024 && size > 0 && !simple)
        if (flash* bare = load_standalone(src, std::nullopt)) return bare;
    if (size < 1024 || size > 0xFFFFFFFFu) {
        error_set(ERR_FORMAT, label + ": not a flash image (" + std::to_string(size) + " bytes)");
        return nullptr;
    }
    flash* f = flash_alloc();
    if (!f) return nullptr;

    size_t off = 0;
    std::optional<uint32_t> whole_crc;
    int version = find_table(src, off, simple ? nullptr : &whole_crc);
    if (!version) {
        flash_free(f);
        if (!simple)
            if (flash* bare = load_standalone(src, whole_crc)) return bare;
        error_set(ERR_FORMAT, label + ": no partition table found");
        return nullptr;
    }
    uint32_t T = version == 2 ? table_v2.size : table_v1.size;
    if (size - off < T) {
        msg_error("error: partition table at 0x%x reaches past the end of the image (0x%x)\n", unsigned(off),
                  unsigned(size));
        error_set(ERR_FORMAT, label + ": the partition table reaches past the end of the image");
        flash_free(f);
        return nullptr;
    }
    std::vector<uint8_t> table(T);
    if (!src.read(off, table.data(), T)) {
        print_errno();
        flash_free(f);
        return nullptr;
    }
    int rc = version == 2 ? flash_table_v2_read(&f->flash_table, table.data(), T)
                          : flash_table_read(&f->flash_table, table.data(), T);
    if (rc != 0) {
        flash_free(f);
        return nullptr;
    }
    f->table_version = version;
    f->table_addr = uint32_t(off);
    f->flash_size = uint32_t(size);
    f->count = f->flash_table.count;
    if (f->count > table_sect(f).part_num) {
        msg_error("error: the partition table claims %d partitions; a version %d table holds at most %d\n",
                  f->count, version, table_sect(f).part_num);
        error_set(ERR_FORMAT, label + ": the partition table claims more partitions than it holds");
        flash_free(f);
        return nullptr;
    }

    // Every descriptor must describe bytes of this file before anything is copied.
    for (int j = 0; j < f->count; ++j) {
        const partition_info& pi = f->flash_table.tables[j];
        if (uint64_t(pi.start_addr) + pi.total_size > size) {
            error_set(ERR_FORMAT, label + ": partition " +
                                      std::string(pi.name, strnlen(pi.name, sizeof pi.name)) +
                                      " reaches past the end of the image (cut short?)");
            msg_error(
                "error: partition %s (START = 0x%x, TOTAL size = 0x%x) reaches past the end of the image "
                "(0x%x)\n",
                pi.name, pi.start_addr, pi.total_size, unsigned(size));
            f->count = 0;
            flash_free(f);
            return nullptr;
        }
        if (pi.used_size > pi.total_size || pi.reserved_size > pi.total_size) {
            error_set(ERR_FORMAT, label + ": partition " +
                                      std::string(pi.name, strnlen(pi.name, sizeof pi.name)) +
                                      " has sizes larger than itself");
            msg_error("error: partition %s (USED size = 0x%x, RESERVED size = 0x%x) > (TOTAL size = 0x%x)\n",
                      pi.name, pi.used_size, pi.reserved_size, pi.total_size);
            f->count = 0;
            flash_free(f);
            return nullptr;
        }
    }

    // Partitions that share bytes are reported; a filesystem standing in bytes that another
    // filesystem partition already covers is not expanded a second time (an image could
    // otherwise repeat one small bomb in every partition).
    std::vector<bool> second_fs(size_t(f->count), false);
    auto is_fs = [](const partition_info& pi) { return fs_ops_for(pi.file_system_type) != nullptr; };
    for (int j = 0; j < f->count; ++j)
        for (int i = 0; i < j; ++i) {
            const partition_info &a = f->flash_table.tables[i], &b = f->flash_table.tables[j];
            if (!a.total_size || !b.total_size) continue;
            uint64_t a_end = uint64_t(a.start_addr) + a.total_size,
                     b_end = uint64_t(b.start_addr) + b.total_size;
            if (a.start_addr >= b_end || b.start_addr >= a_end) continue;
            msg_warn("warning: partitions %s (0x%x-0x%llx) and %s (0x%x-0x%llx) overlap\n", a.name,
                     a.start_addr, (unsigned long long)a_end, b.name, b.start_addr,
                     (unsigned long long)b_end);
            if (is_fs(a) && is_fs(b)) second_fs[size_t(a.start_addr > b.start_addr ? i : j)] = true;
        }
    // All partitions of this image together stay within one memory budget.
    LoadBudgetScope budget;

    std::vector<ReadPiece> pieces;
    for (int j = 0; j < f->count; ++j) {
        partition_data& p = f->list[j];
        partition_info& pi = f->flash_table.tables[j];
        p.info = &pi;
        if (iequals(pi.name, "TABLE")) {
            f->table_enable = 1;
            f->table_addr = pi.start_addr;
        }
        p.buf = src.view ? src.view->data() + pi.start_addr : image_buffer(pi.total_size);
        if (!p.buf) continue;
        p.buf_size = pi.total_size;
        for (uint32_t off = 0; off < pi.total_size; off += std::min(pi.total_size - off, READ_PIECE))
            pieces.push_back(ReadPiece{j, off, std::min(pi.total_size - off, READ_PIECE)});
    }
    read_pieces(src, f, pieces, simple);
    // The file shrank under us or cannot be read: no half-read flash.
    for (const ReadPiece& r : pieces)
        if (!r.ok) {
            msg_error("error: partition %s cannot be read: %s\n", f->flash_table.tables[r.part].name,
                      std::strerror(r.err ? r.err : EIO));
            flash_free(f);
            return nullptr;
        }
    if (simple) {
        flash_sort(f);
        return f;
    }
    std::vector<uLong> crc(size_t(f->count), 0);
    for (const ReadPiece& r : pieces)
        if (r.crc_len) crc[size_t(r.part)] = crc32_combine(crc[size_t(r.part)], r.crc, z_off_t(r.crc_len));

    for (int j = 0; j < f->count; ++j) {
        partition_data& p = f->list[j];
        partition_info& pi = f->flash_table.tables[j];
        if (!p.buf) continue;
        p.crc32_passed = crc[size_t(j)] == pi.crc32 ? 1 : 0;
        if (second_fs[size_t(j)]) {
            p.fs_damaged = 1;
            msg_error(
                "error: partition %s overlaps another filesystem partition: not loaded, kept as loaded, "
                "changes refused\n",
                pi.name);
            continue;
        }
        fs_attach(&p, false);
        // A filesystem whose stored CRC does not match its bytes is read for salvage only, on
        // every format alike: an edit would save the damage again under a fresh CRC.
        if (pi.crc32_enable && !p.crc32_passed && !p.fs_damaged && flash_partition_fs(&p) && pi.used_size) {
            p.fs_damaged = 1;
            msg_warn(
                "warning: partition %s: stored CRC %08X does not match its content (%08X): kept as loaded, "
                "changes refused\n",
                pi.name, pi.crc32, unsigned(crc[size_t(j)]));
        }
    }
    flash_sort(f);
    return f;
}

}  // namespace

flash* flash_load_bin_memory(const uint8_t* data, size_t size, bool simple) {
    if (!data) return nullptr;
    ImageSource src;
    src.mem = data;
    src.size = size;
    return load_bin(src, simple, "image");
}

namespace {

// Opens a flat image file and loads it through pread; the messages are those of a mapping
// (the file cannot be opened or examined; an empty or special file cannot be mapped).
flash* load_bin_file(const char* filename, bool simple) {
    int fd = ::open(filename, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        msg_error("%s: %s\n", std::strerror(e), filename);
        error_set(e == ENOENT ? ERR_NOT_FOUND : ERR_IO, std::string(filename) + ": " + std::strerror(e));
        return nullptr;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        msg_error("%s: %s\n", std::strerror(errno), filename);
        ::close(fd);
        return nullptr;
    }
    if (st.st_size <= 0 || !S_ISREG(st.st_mode)) {
        msg_warn("Warning: failed to mmap %s\n", filename);
        ::close(fd);
        return nullptr;
    }
    ImageSource src;
    src.fd = fd;
    src.size = size_t(st.st_size);
    std::unique_ptr<ImageView> view = ImageView::map(fd, src.size, filename);
    src.view = view.get();
    const bool mapped = view != nullptr;  // the view then closes the descriptor
    flash* f = load_bin(src, simple, filename);
    if (f && view) {
        // A file that shrank or was rewritten while it was read gave some other bytes than its own.
        if (!view->intact()) {
            msg_error("error: %s changed while it was read\n", filename);
            error_set(ERR_IO, std::string(filename) + ": changed while it was read");
            flash_free(f);
            return nullptr;
        }
        bool used = false;
        for (int i = 0; i < flash_count(f); ++i) used = used || view->contains(f->list[i].buf);
        if (used) flash_view(f) = view.release();
    }
    if (!mapped) ::close(fd);
    return f;
}

}  // namespace

}  // namespace romforge

using namespace romforge;

extern "C" {

int flash_save_impl(flash* entry, const char* filename, int unchanged_fs) {
    if (!entry || !filename) return -1;
    // Checked again before the result replaces anything: the file may change during the save.
    if (!flash_view_intact(entry)) return -1;
    if (entry->standalone) return save_standalone(entry, filename, unchanged_fs);
    if (!unchanged_fs && fs_rebuild_all(entry) != 0) return -1;

    uint32_t T = flash_table_size(entry);
    for (int i = 0; i < flash_count(entry); ++i)
        if (is_table_partition(&entry->list[i]) && flash_store_table(entry, &entry->list[i]) != 0) return -1;

    AtomicFile out;
    if (!out.open(filename)) return print_errno();
    if (entry->new_style) {
        if (write_zlibmode(entry, out, T) != 0) return print_errno();
    } else {
        uint64_t total = 0;
        for (int i = 0; i < flash_count(entry); ++i)
            if (entry->list[i].info) total += entry->list[i].info->total_size;
        progress_set_partition_total(total);
        for (int i = 0; i < flash_count(entry); ++i) {
            partition_data& p = entry->list[i];
            if (p.buf && !out.pwrite(p.buf, avail(p, p.info->total_size), p.info->start_addr))
                return print_errno();
            if (p.info) progress_add_partition(p.info->total_size);
        }
    }

    // The table file goes first: a save killed between the two steps then leaves the old image
    // with a newer table file, never a finished image beside an older table file.
    std::vector<uint8_t> table_bytes;
    for (int i = 0; i < flash_count(entry); ++i) {
        partition_data& p = entry->list[i];
        if (is_table_partition(&p) && p.buf) table_bytes.insert(table_bytes.end(), p.buf, p.buf + T);
    }
    // The table file is named by the configuration, not by the user: made fresh, so a link
    // planted at its name beside the image is replaced rather than written through.
    if (!flash_view_intact(entry)) return -1;
    if (!write_file_fresh(take_table_file_path(entry, 254), table_bytes.data(), table_bytes.size()))
        return print_errno();
    if (!out.commit()) return print_errno();
    for (int i = 0; i < flash_count(entry); ++i)
        if (!unchanged_fs && !entry->list[i].fs_damaged) entry->list[i].fs_changed = 0;
    return 0;
}

int flash_simple_save_impl(flash* entry, const char* filename) {
    if (!entry || !filename || !flash_view_intact(entry)) return -1;
    AtomicFile out;
    if (!out.open(filename)) return print_errno();
    for (int i = 0; i < flash_count(entry); ++i) {
        partition_data& p = entry->list[i];
        if (p.buf && !out.pwrite(p.buf, avail(p, p.info->total_size), p.info->start_addr))
            return print_errno();
    }
    if (!flash_view_intact(entry)) return -1;
    if (!out.commit()) return print_errno();
    return 0;
}

flash* flash_load_bin_impl(const char* filename) {
    if (!filename) return nullptr;
    return load_bin_file(filename, false);
}

flash* flash_simple_load_bin_impl(const char* filename) {
    if (!filename) return nullptr;
    return load_bin_file(filename, true);
}

int flash_update_impl(flash* entry, const char* partition_name, const void* buf, uint32_t size) {
    partition_data* p = flash_get_partition(entry, partition_name);
    if (!p || partition_update(p, buf, size) != 0) return -1;
    // cramfs and squashfs trees are rebuilt from the new bytes. A mounted minifs device is
    // mounted again over the same buffer: its objects live in memory, so the old device would
    // still hold the replaced tree and write it back at the next save (a cleared DATA partition
    // would come back). A configuration-built minifs partition stays unmounted.
    const fs_ops* ops = flash_partition_fs(p);
    if (ops && (ops->attach_on_conf || p->fs)) {
        bool from_conf = ops->attach_on_conf;
        slot_release_fs(p);
        fs_attach(p, from_conf);
    }
    // After the attach, which starts a loaded tree clean: the new content is saved as a change.
    p->fs_changed = 1;
    return 0;
}

int flash_update_f_impl(flash* entry, const char* partition_name, const char* filename) {
    if (!entry || !partition_name || !filename) return -1;
    MappedFile m = x_fmmap(filename);
    if (!m) return -1;
    return flash_update(entry, partition_name, m.data(), m.size());
}

}  // extern "C"
