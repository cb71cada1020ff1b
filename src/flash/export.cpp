// export: the filesystem of a partition as a pax archive, every entry
// with what the filesystem stores (type, mode, owner, mtime, link target, device number,
// hard-link identity where the format has inode numbers, and extended attributes where it has
// them). Reads the loaded tree only.
#include "flash/export.h"

#include <sys/stat.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "archive/archive_tree.h"
#include "common/message.h"
#include "common/progress.h"
#include "common/util.h"
#include "flash/flash.h"
#include "flash/fs_entries.h"
#include "flash/fs_layer.h"

namespace romforge {

namespace {

constexpr size_t kMaxMemberPath = 4095;

std::vector<archive_xattr> xattrs_of(const fs_entry_stat& st) {
    std::vector<archive_xattr> out;
    out.reserve(st.xattrs.size());
    for (const fs_xattr& x : st.xattrs) out.push_back({x.name, x.value});
    return out;
}

// Runs of zero bytes of at least 64 KiB, in whole 4 KiB pages, are holes (a filesystem image
// stores such runs as holes or compresses them to nothing; an archive would otherwise hold them
// in full). The file is shown in pieces, in order, each starting on a page.
struct hole_finder {
    static constexpr uint64_t page = 4096, min_hole = 64 * 1024;
    uint64_t size;
    std::vector<archive_extent> holes;
    uint64_t run_start = 0, run_len = 0;  // the zero pages met last

    void end_run() {
        if (run_len >= min_hole) holes.push_back({run_start, run_len});
        run_len = 0;
    }
    void piece(uint64_t offset, const uint8_t* data, size_t n) {
        for (uint64_t at = 0; at < n; at += page) {
            size_t len = size_t(std::min<uint64_t>(page, n - at));
            const uint8_t* p = data + at;
            bool zero = p[0] == 0 && std::memcmp(p, p + 1, len - 1) == 0;
            if (!zero) {
                end_run();
                continue;
            }
            if (run_len == 0) run_start = offset + at;
            run_len += len;
        }
    }
    // The file's extents into `n` when it has holes (`sparse` is left false otherwise).
    void finish(archive_node& n) {
        end_run();
        if (holes.empty()) return;
        n.sparse = true;
        n.extents.clear();
        uint64_t at = 0;
        for (const archive_extent& h : holes) {
            if (h.offset > at) n.extents.push_back({at, h.offset - at});
            at = h.offset + h.length;
        }
        if (at < size) n.extents.push_back({at, size - at});
    }
};

// Contents are decompressed ahead of the writer into a window of this many bytes: the files of a
// batch that fit in it are read whole (by the workers where the type reads in parallel), and a
// larger file is read through it a window at a time, once to find its holes and once to write it.
constexpr size_t kWindow = size_t(64) << 20;
// Members listed ahead of the writer, at most (each costs its path and status).
constexpr size_t kBatchMembers = 16384;

struct exporter {
    exporter(partition_data* part, const fs_ops* o, archive_writer& w, unsigned t)
        : p(part), ops(o), out(w), threads(t) {}

    partition_data* p;
    const fs_ops* ops;
    archive_writer& out;
    unsigned threads;
    std::map<uint64_t, std::string> first_name;  // inode -> first path written with it

    // A member listed but not written yet. A regular file with `held` set has its `size` bytes
    // at `at` in the batch buffer once the batch is read (when `ok`).
    struct member {
        std::string rel;
        archive_node n;
        std::string hardlink;
        uint64_t size = 0;
        bool file = false, socket = false, held = false, ok = false;
        size_t at = 0;
    };
    std::vector<member> batch;
    std::unique_ptr<uint8_t[]> held;  // kWindow bytes, made when first needed
    size_t held_used = 0;
    std::unique_ptr<uint8_t[]> window;  // the window of a file read in pieces
    uint64_t window_at = 0;
    size_t window_len = 0;
    const member* window_of = nullptr;

    struct child {
        std::string name;
        fs_entry_stat st;
    };

    // Copies each entry into the vector behind ctx, so the listing is finished before dir() reads
    // files or descends.
    static bool collect(void* ctx, const std::string& name, const fs_entry_stat& st) {
        static_cast<std::vector<child>*>(ctx)->push_back({name, st});
        return true;
    }

    // Reads [offset, offset + n) of the member's file into `to` with the type's `read`, which
    // reports what fails. False then.
    bool read_serial(const member& m, uint64_t offset, uint8_t* to, size_t n) {
        std::string from = "/" + m.rel;
        while (n > 0) {
            size_t want = std::min<size_t>(n, size_t(1) << 20);
            int got = offset > 0xFFFFFFFFu
                          ? -1
                          : ops->read(p->fs, from.c_str(), to, uint32_t(want), uint32_t(offset));
            if (got <= 0 || size_t(got) > want) return false;
            to += got;
            offset += uint64_t(got);
            n -= size_t(got);
        }
        return true;
    }

    // The bytes of the member's file from `offset` (at most `want`, at least one): a pointer
    // into the batch buffer or the window, valid until the next call; null when they cannot be
    // read (after the reader's message).
    const uint8_t* bytes(const member& m, uint64_t offset, size_t want, size_t& got) {
        got = size_t(std::min<uint64_t>(want, m.size - offset));
        if (m.held && m.ok) return held.get() + m.at + offset;
        if (window_of != &m || offset < window_at || offset + got > window_at + window_len) {
            window_of = nullptr;
            if (!window) window = std::make_unique_for_overwrite<uint8_t[]>(kWindow);
            window_at = offset;
            window_len = size_t(std::min<uint64_t>(kWindow, m.size - offset));
            bool ok = false;
            if (ops->read_many && !m.held) {
                fs_read_request r{"/" + m.rel, offset, window_len, window.get(), false};
                ops->read_many(p->fs, &r, 1, threads);
                ok = r.ok;
            }
            // Read again one piece at a time for the reader's message (or the bytes after all).
            if (!ok && !read_serial(m, offset, window.get(), window_len)) return nullptr;
            window_of = &m;
        }
        return window.get() + (offset - window_at);
    }

    bool write_file(member& m) {
        bool unreadable = false;
        hole_finder holes{m.size, {}};
        for (uint64_t at = 0; at < m.size && !unreadable;) {
            size_t got = 0;
            const uint8_t* b = bytes(m, at, kWindow, got);
            if (!b) {
                unreadable = true;
                break;
            }
            holes.piece(at, b, got);
            at += got;
        }
        if (!unreadable) {
            holes.finish(m.n);
            auto read = [&](uint64_t offset, uint8_t* buffer, size_t count) -> int64_t {
                size_t got = 0;
                const uint8_t* b = bytes(m, offset, count, got);
                if (!b) {
                    unreadable = true;
                    return -1;
                }
                std::memcpy(buffer, b, got);
                return int64_t(got);
            };
            if (out.add_file(m.rel, m.n, m.size, read)) {
                progress_add(1, m.size);
                return true;
            }
        }
        if (unreadable) msg_error("export: cannot read %s/%s\n", p->info->name, m.rel.c_str());
        return false;
    }

    // Reads the held files of the batch (all at once where the type can), then writes the
    // batch's members in order.
    bool flush() {
        if (ops->read_many) {
            std::vector<fs_read_request> reads;
            std::vector<member*> of;
            for (member& m : batch)
                if (m.held) {
                    reads.push_back({"/" + m.rel, 0, size_t(m.size), held.get() + m.at, false});
                    of.push_back(&m);
                }
            if (!reads.empty()) ops->read_many(p->fs, reads.data(), reads.size(), threads);
            for (size_t k = 0; k < reads.size(); ++k) of[k]->ok = reads[k].ok;
        }
        bool ok = true;
        for (member& m : batch) {
            if (m.socket) {
                msg_warn("export: %s/%s is a socket, which an archive cannot hold: skipped\n", p->info->name,
                         m.rel.c_str());
                continue;
            }
            if (m.file) {
                ok = write_file(m);
            } else {
                uint32_t type = m.n.mode & S_IFMT;
                ok = out.add(type == S_IFDIR ? m.rel + "/" : m.rel, m.n, m.hardlink);
                if (ok && type != S_IFDIR) progress_add(1, 0);
            }
            if (!ok) break;
        }
        batch.clear();
        held_used = 0;
        window_of = nullptr;
        return ok;
    }

    void add(member&& m) {
        if (m.file && ops->read_many && m.size <= kWindow) {
            if (held_used + m.size > kWindow && !flush_pending()) return;
            if (!held) held = std::make_unique_for_overwrite<uint8_t[]>(kWindow);
            m.held = true;
            m.at = held_used;
            held_used += size_t(m.size);
        }
        batch.push_back(std::move(m));
        if (batch.size() >= kBatchMembers) flush_pending();
    }

    // A flush in the middle of the walk; a failure stops the walk at the next member.
    bool failed = false;
    bool flush_pending() {
        if (!failed && !flush()) failed = true;
        if (failed) batch.clear();
        return !failed;
    }

    bool dir(const std::string& path) {
        if (failed) return false;
        std::vector<child> children;
        std::string why;
        if (fs_entry_list(p, path.empty() ? "/" : "/" + path, collect, &children, why) != 0) {
            // What was listed before is written first, so that the failures come in walk order.
            if (flush_pending()) msg_error("export: %s/%s: %s\n", p->info->name, path.c_str(), why.c_str());
            return false;
        }
        for (const child& c : children) {
            if (failed) return false;
            std::string rel = path.empty() ? c.name : path + "/" + c.name;
            // No archive member is longer than a host path may be; this also bounds the depth
            // of the walk whatever a damaged tree nests.
            if (rel.size() > kMaxMemberPath) {
                if (flush_pending())
                    msg_error("export: %s/%.64s...: path longer than %zu bytes\n", p->info->name, rel.c_str(),
                              kMaxMemberPath);
                return false;
            }
            member m;
            m.rel = rel;
            archive_node& n = m.n;
            n.mode = c.st.mode;
            n.uid = c.st.uid;
            n.gid = c.st.gid;
            n.mtime = c.st.mtime;
            n.rdev_major = c.st.rdev_major;
            n.rdev_minor = c.st.rdev_minor;
            n.link_target = c.st.link_target;
            n.xattrs = xattrs_of(c.st);
            uint32_t type = c.st.mode & S_IFMT;
            if (type == S_IFSOCK) {  // tar has no socket entry
                m.socket = true;
                add(std::move(m));
                continue;
            }
            if (type != S_IFDIR && c.st.ino) {
                auto [it, fresh] = first_name.emplace(c.st.ino, rel);
                if (!fresh) m.hardlink = it->second;
            }
            m.file = type == S_IFREG && m.hardlink.empty() && c.st.size;
            m.size = m.file ? c.st.size : 0;
            add(std::move(m));
            if (type == S_IFDIR && !dir(rel)) return false;
        }
        return !failed;
    }
};

}  // namespace

int flash_export(flash* f, const char* partition_name, const char* archive_file) {
    partition_data* p = f ? flash_get_partition(f, partition_name) : nullptr;
    if (!p) {
        msg_error("error: %s not exist!\n", partition_name ? partition_name : "");
        return -1;
    }
    const fs_ops* ops = flash_partition_fs(p);
    if (!ops || !ops->read) {
        msg_error("export: %s is not a %s partition\n", p->info->name, fs_words_text(true).c_str());
        return -1;
    }
    if (!p->fs) {
        msg_error("export: %s holds no readable filesystem\n", p->info->name);
        return -1;
    }
    archive_writer out;
    if (!out.open(archive_file)) return -1;
    // The root comes first as "./", so its mode, owner and time survive a round trip.
    fs_entry_stat root;
    std::string why;
    if (fs_entry_stat_of(p, "/", root, why) != 0) {
        msg_error("export: %s: %s\n", p->info->name, why.c_str());
        return -1;
    }
    archive_node r;
    r.mode = root.mode;
    r.uid = root.uid;
    r.gid = root.gid;
    r.mtime = root.mtime;
    r.xattrs = xattrs_of(root);
    exporter e(p, ops, out, cpu_worker_count());
    if (!out.add("./", r) || !e.dir("") || !e.flush_pending() || !out.close()) return -1;
    // A tree that loaded only in part (entries the loader refused, data it could not place) is
    // in the archive as far as it could be read, for salvage; the export has still failed.
    if (p->fs_damaged) {
        const char* why = ops->problem ? ops->problem(p->fs) : nullptr;
        msg_error("export: %s is damaged (%s): the archive holds only what could be read\n", p->info->name,
                  why ? why : "filesystem");
        return -1;
    }
    return 0;
}

}  // namespace romforge
