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

// Where a file's data is, found by reading it once: runs of zero bytes of at least 64 KiB, in
// whole 4 KiB pages, are holes (a filesystem image stores such runs as holes or compresses them
// to nothing; an archive would otherwise hold them in full). False when the file cannot be
// read; `sparse` is left false for a file without such a run.
bool find_extents(const archive_writer::source& read, uint64_t size, archive_node& n) {
    constexpr uint64_t page = 4096, min_hole = 64 * 1024, piece = 1u << 20;
    std::vector<uint8_t> buf(size_t(std::min<uint64_t>(piece, size)));
    std::vector<archive_extent> holes;
    uint64_t run_start = 0, run_len = 0;  // the zero pages met last
    auto end_run = [&] {
        if (run_len >= min_hole) holes.push_back({run_start, run_len});
        run_len = 0;
    };
    for (uint64_t done = 0; done < size;) {
        size_t want = size_t(std::min<uint64_t>(buf.size(), size - done));
        int64_t got = read(done, buf.data(), want);
        if (got <= 0 || uint64_t(got) > want) return false;
        for (uint64_t at = 0; at < uint64_t(got); at += page) {
            size_t len = size_t(std::min<uint64_t>(page, uint64_t(got) - at));
            const uint8_t* p = buf.data() + at;
            bool zero = (done + at) % page == 0 && (len == page || done + at + len == size) && p[0] == 0 &&
                        std::memcmp(p, p + 1, len - 1) == 0;
            if (!zero) {
                end_run();
                continue;
            }
            if (run_len == 0) run_start = done + at;
            run_len += len;
        }
        done += uint64_t(got);
    }
    end_run();
    if (holes.empty()) return true;
    n.sparse = true;
    n.extents.clear();
    uint64_t at = 0;
    for (const archive_extent& h : holes) {
        if (h.offset > at) n.extents.push_back({at, h.offset - at});
        at = h.offset + h.length;
    }
    if (at < size) n.extents.push_back({at, size - at});
    return true;
}

struct exporter {
    partition_data* p;
    const fs_ops* ops;
    archive_writer& out;
    std::map<uint64_t, std::string> first_name;  // inode -> first path written with it
    bool failed = false;

    struct child {
        std::string name;
        fs_entry_stat st;
    };

    static bool collect(void* ctx, const std::string& name, const fs_entry_stat& st) {
        static_cast<std::vector<child>*>(ctx)->push_back({name, st});
        return true;
    }

    bool dir(const std::string& path) {
        std::vector<child> children;
        std::string why;
        if (fs_entry_list(p, path.empty() ? "/" : "/" + path, collect, &children, why) != 0) {
            msg_error("export: %s/%s: %s\n", p->info->name, path.c_str(), why.c_str());
            return false;
        }
        for (const child& c : children) {
            std::string rel = path.empty() ? c.name : path + "/" + c.name;
            // No archive member is longer than a host path may be; this also bounds the depth
            // of the walk whatever a damaged tree nests.
            if (rel.size() > kMaxMemberPath) {
                msg_error("export: %s/%.64s...: path longer than %zu bytes\n", p->info->name, rel.c_str(),
                          kMaxMemberPath);
                return false;
            }
            archive_node n;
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
                msg_warn("export: %s/%s is a socket, which an archive cannot hold: skipped\n", p->info->name,
                         rel.c_str());
                continue;
            }
            std::string hardlink;
            if (type != S_IFDIR && c.st.ino) {
                auto [it, fresh] = first_name.emplace(c.st.ino, rel);
                if (!fresh) hardlink = it->second;
            }
            if (type == S_IFREG && hardlink.empty() && c.st.size) {
                std::string from = "/" + rel;
                bool unreadable = false;
                auto read = [&](uint64_t offset, uint8_t* buffer, size_t count) -> int64_t {
                    int got = offset > 0xFFFFFFFFu || count > 0x40000000u
                                  ? -1
                                  : ops->read(p->fs, from.c_str(), buffer, uint32_t(count), uint32_t(offset));
                    unreadable = got <= 0;
                    return got;
                };
                if (!find_extents(read, c.st.size, n) || !out.add_file(rel, n, c.st.size, read)) {
                    if (unreadable) msg_error("export: cannot read %s/%s\n", p->info->name, rel.c_str());
                    return false;
                }
                progress_add(1, c.st.size);
                continue;
            }
            if (!out.add(type == S_IFDIR ? rel + "/" : rel, n, hardlink)) return false;
            if (type != S_IFDIR) progress_add(1, 0);
            if (type == S_IFDIR && !dir(rel)) return false;
        }
        return true;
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
    exporter e{p, ops, out, {}, false};
    if (!out.add("./", r) || !e.dir("") || !out.close()) return -1;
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
