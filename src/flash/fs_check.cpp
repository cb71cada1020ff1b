// Full reads of cramfs, squashfs and minifs images for check, inspect, diff and scan (fs_check.h).
#include "flash/fs_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "common/bytes.h"
#include "common/parallel.h"
#include "common/util.h"
#include "cramfs/cramfs.h"
#include "cramfs/cramfs_format.h"
#include "flash/fs_guard.h"
#include "minidb/minidb.h"
#include "minifs/compr.h"
#include "minifs/minifs.h"
#include "minifs/minifs_core.h"
#include "squashfs/format4.h"
#include "squashfs/sq3_format.h"
#include "squashfs/squashfs.h"

namespace romforge {

namespace {

std::string hex(uint64_t v) {
    char b[24];
    std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
    return b;
}

void add(std::vector<problem>& out, const std::string& path, int64_t offset, const std::string& what) {
    out.push_back(problem{"", path, offset, what});
}

char kind_of_mode(uint32_t mode) {
    switch (mode & S_IFMT) {
        case S_IFDIR:
            return 'd';
        case S_IFREG:
            return 'f';
        case S_IFLNK:
            return 'l';
        case S_IFCHR:
            return 'c';
        case S_IFBLK:
            return 'b';
        case S_IFIFO:
            return 'p';
        case S_IFSOCK:
            return 's';
        default:
            return '?';
    }
}

// Names inside an image may hold any byte; the report shows only printable ones.
std::string clean(const std::string& s) {
    std::string r = s;
    for (char& c : r)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return r;
}

void sort_files(fs_summary& s) {
    std::sort(s.files.begin(), s.files.end(),
              [](const fs_file& a, const fs_file& b) { return a.path < b.path; });
}

// ---- cramfs -----------------------------------------------------------------------------------

// CRC-32 of a file's content, read page by page so a large file costs one page. A page that does
// not decode counts as zeros from there to the end; false then.
bool cramfs_content_crc(const entry* e, uint32_t& crc) {
    uint8_t page[blksize];
    crc = 0;
    bool readable = true;
    for (uint64_t at = 0; at < e->size; at += blksize) {
        size_t want = size_t(std::min<uint64_t>(blksize, e->size - at));
        if (readable && cramfs_content_read(e, page, want, at) != int64_t(want)) readable = false;
        if (!readable) std::memset(page, 0, want);
        crc = crc32_of(page, want, crc);
    }
    return readable;
}

void cramfs_walk(const entry* e, int depth, fs_summary& s, std::vector<problem>& out) {
    if (depth > 256) return;  // the loader refuses loops; this only bounds the recursion
    for (const entry* c = e->child; c; c = c->next) {
        fs_file f;
        f.path = clean(c->path);
        f.kind = kind_of_mode(c->mode);
        f.mode = c->mode;
        f.uid = c->uid;
        f.gid = c->gid;
        if (f.kind == 'f') {
            f.size = c->size;
            // The tree decompresses a file's pages only when it is read: this is where a page
            // that does not decode is found.
            if (!cramfs_content_crc(c, f.content_crc))
                add(out, f.path, int64_t(c->stored_offset), "cramfs: file content does not decode");
        } else if (f.kind == 'l') {
            f.target = clean(std::string(c->buf.begin(), c->buf.end()));
            f.size = c->buf.size();
            f.content_crc = crc32_of(c->buf.data(), c->buf.size());
        } else if (f.kind == 'c' || f.kind == 'b') {
            f.rdev_major = (c->size >> 8) & 0xFF;
            f.rdev_minor = c->size & 0xFF;
        }
        s.files.push_back(f);
        if (f.kind == 'd') cramfs_walk(c, depth + 1, s, out);
    }
}

}  // namespace

fs_summary check_read_cramfs(const uint8_t* data, size_t size, const fs_check_options&,
                             std::vector<problem>& out) {
    fs_summary s;
    s.type = "cramfs";
    s.version = "2";
    s.magic = "cramfs";
    s.compressor = "zlib";
    s.block_size = blksize;
    size_t sb = 0;
    if (size >= CRAMFS_SUPER_SIZE && get_le32(data) == CRAMFS_MAGIC)
        sb = 0;
    else if (size >= CRAMFS_ALT_SUPER_OFFSET + CRAMFS_SUPER_SIZE &&
             get_le32(data + CRAMFS_ALT_SUPER_OFFSET) == CRAMFS_MAGIC)
        sb = CRAMFS_ALT_SUPER_OFFSET;
    else {
        add(out, "", 0, "cramfs: no superblock (magic missing)");
        return s;
    }
    cramfs_super su = cramfs_decode_super(data + sb);
    s.flags = su.flags;
    s.inodes = su.fsid.files;
    s.bytes_used = su.size;
    bool sound = true;
    if (su.size > size) {
        add(out, "", int64_t(sb + 4),
            "cramfs: image size " + hex(su.size) + " is larger than the partition content " + hex(size));
        sound = false;
    } else if ((su.flags & 1) && sb == 0 && su.size >= CRAMFS_SUPER_SIZE) {
        // The image CRC is taken with its own field as zero.
        static const uint8_t zero[4] = {};
        uint32_t crc = crc32_of(data, 32);
        crc = crc32_of(zero, 4, crc);
        crc = crc32_of(data + 36, su.size - 36, crc);
        if (crc != su.fsid.crc) {
            add(out, "", 32,
                "cramfs: image CRC mismatch (stored " + hex(su.fsid.crc) + ", computed " + hex(crc) + ")");
            sound = false;
        }
    }

    entry* root = nullptr;
    guarded_result g =
        run_guarded([&] { root = cramfs_load_memory(data, uint32_t(std::min<size_t>(size, 0xFFFFFFFFu))); });
    if (!root) {
        add(out, "", int64_t(sb),
            "cramfs: the image does not load: " +
                first_line(g.output, g.failure.empty() ? "refused" : g.failure));
        return s;
    }
    std::unique_ptr<entry, void (*)(entry*)> guard(root, cramfs_free);
    if (const char* why = cramfs_damage(root))
        add(out, "", int64_t(sb), std::string("cramfs: ") + clean(why));
    fs_file r;
    r.path = "/";
    r.kind = 'd';
    r.mode = root->mode;
    r.uid = root->uid;
    r.gid = root->gid;
    s.files.push_back(r);
    size_t bad_before = out.size();
    cramfs_walk(root, 0, s, out);
    s.loaded = sound && out.size() == bad_before && !cramfs_damage(root);
    sort_files(s);
    return s;
}

// ---- squashfs ---------------------------------------------------------------------------------

namespace {

const char* sqfs_compressor_name(unsigned id) {
    switch (id) {
        case 1:
            return "gzip";
        case 2:
            return "lzma";
        case 3:
            return "lzo";
        case 4:
            return "xz";
        case 5:
            return "lz4";
        case 6:
            return "zstd";
        default:
            return "unknown";
    }
}

// The regular files of a walk, by their place in the summary: their contents are decoded
// afterwards, in parallel.
using sqfs_contents = std::vector<std::pair<size_t, const squashfs_entry*>>;

// Every file's content is decoded here, so damage anywhere shows; the first damaged file in
// walk order is named in `damage` (when it is still empty). The decoding of contents, which is
// the work of a check, is spread over the workers; the results are taken in walk order.
void sqfs_contents_crc(const sqfs_contents& files, fs_summary& s, std::string& damage) {
    std::vector<uint8_t> ok(files.size(), 0);
    std::vector<uint32_t> crc(files.size(), 0);
    // Files are read in the order of their tails' fragment blocks, in runs that each go to one
    // worker: the tails of small files share fragment blocks in whatever order their maker
    // packed them, and a worker's block cache then decompresses each block about once.
    std::vector<size_t> order(files.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
    auto frag_of = [&](size_t k) {
        const squashfs_stored_blocks* st = files[k].second->stored.get();
        return st && st->has_fragment ? st->frag_start : UINT64_MAX;
    };
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return frag_of(a) < frag_of(b); });
    // A run ends after 256 files or 1 MiB of content, so large files spread over the workers.
    std::vector<size_t> runs{0};
    uint64_t bytes = 0;
    for (size_t i = 0; i < order.size(); ++i) {
        bytes += squashfs_file_size(files[order[i]].second);
        if (i + 1 - runs.back() >= 256 || bytes >= (uint64_t(1) << 20)) {
            runs.push_back(i + 1);
            bytes = 0;
        }
    }
    if (runs.back() != order.size()) runs.push_back(order.size());
    parallel_for(runs.size() - 1, cpu_worker_count(), [&](unsigned, size_t run) {
        for (size_t i = runs[run]; i < runs[run + 1]; ++i) {
            size_t k = order[i];
            ok[k] = squashfs_content_crc(files[k].second, crc[k]) ? 1 : 0;
        }
    });
    for (size_t k = 0; k < files.size(); ++k) {
        fs_file& f = s.files[files[k].first];
        if (ok[k]) {
            f.size = squashfs_file_size(files[k].second);
            f.content_crc = crc[k];
        } else if (damage.empty()) {
            damage = "damaged data in " + files[k].second->path;
        }
    }
}

void sqfs_walk(const squashfs_entry* e, int depth, fs_summary& s, std::map<uint32_t, int>& links,
               sqfs_contents& contents) {
    if (depth > 1024) return;
    for (const squashfs_entry* c = e->child; c; c = c->next) {
        fs_file f;
        f.path = clean(c->path);
        uint16_t t = c->stbuf.st_mode & SQFS_IFMT;
        f.kind = t == SQFS_IFDIR    ? 'd'
                 : t == SQFS_IFREG  ? 'f'
                 : t == SQFS_IFLNK  ? 'l'
                 : t == SQFS_IFCHR  ? 'c'
                 : t == SQFS_IFBLK  ? 'b'
                 : t == SQFS_IFIFO  ? 'p'
                 : t == SQFS_IFSOCK ? 's'
                                    : '?';
        f.mode = c->stbuf.st_mode;
        f.uid = c->stbuf.st_uid;
        f.gid = c->stbuf.st_gid;
        f.mtime = c->stbuf.st_mtime_s;
        if (f.kind == 'f') {
            contents.emplace_back(s.files.size(), c);
        } else if (f.kind == 'l') {
            const uint8_t* p = c->content();
            size_t n = c->content_size();
            size_t len = p ? size_t(std::find(p, p + n, uint8_t(0)) - p) : 0;
            f.target = clean(std::string(
                reinterpret_cast<const char*>(p ? p : reinterpret_cast<const uint8_t*>("")), len));
            f.size = len;
            f.content_crc = crc32_of(p, len);
        } else if (f.kind == 'c' || f.kind == 'b') {
            uint32_t rd = c->stbuf.st_rdev;
            f.rdev_major = (rd >> 8) & 0xFFF;
            f.rdev_minor = (rd & 0xFF) | ((rd >> 12) & 0xFFF00);
        }
        for (const squashfs_xattr& x : c->xattrs) f.xattrs.push_back({x.name, x.value});
        if (f.kind != 'd') {
            f.link_group = c->cur_inode.inode_number;
            links[f.link_group]++;
        }
        s.files.push_back(f);
        if (f.kind == 'd') sqfs_walk(c, depth + 1, s, links, contents);
    }
}

}  // namespace

fs_summary check_read_squashfs(const uint8_t* data, size_t size, const fs_check_options&,
                               std::vector<problem>& out) {
    fs_summary s;
    s.type = "squashfs";
    if (size < 32) {
        add(out, "", 0, "squashfs: no superblock");
        return s;
    }
    uint32_t magic = get_le32(data);
    uint16_t major = get_le16(data + 28), minor = get_le16(data + 30);
    s.version = std::to_string(major) + "." + std::to_string(minor);
    if (magic == sqfs4::MAGIC && size >= sqfs4::SUPER_SIZE && major == 4 && minor == 0) {
        squashfs_super_block_4 sb;
        sqfs4::decode_super(data, sb);
        s.magic = "hsqs";
        s.compressor = sqfs_compressor_name(sb.compression);
        s.block_size = sb.block_size;
        s.flags = sb.flags;
        s.inodes = sb.inodes;
        s.bytes_used = sb.bytes_used;
        s.mkfs_time = sb.mkfs_time;
    } else if (magic == sqfs3::MAGIC && size >= sqfs3::SUPER_SIZE && major == 3) {
        sqfs3::super_block sb;
        sqfs3::decode_super(data, sb);
        s.magic = "shsq";
        // The variant stores each block with zlib or LZMA, told apart block by block.
        s.compressor = "zlib+lzma";
        s.block_size = sb.block_size;
        s.flags = sb.flags;
        s.inodes = sb.inodes;
        s.bytes_used = sb.bytes_used;
        s.mkfs_time = sb.mkfs_time;
    } else {
        s.magic = magic == sqfs4::MAGIC ? "hsqs" : magic == sqfs3::MAGIC ? "shsq" : "";
        add(out, "", 0,
            s.magic.empty() ? "squashfs: no superblock (magic missing)"
                            : "squashfs: version " + s.version + " with magic " + s.magic +
                                  " is not read by this system");
        return s;
    }
    bool sound = true;
    if (s.bytes_used > size) {
        add(out, "", s.magic == "hsqs" ? 40 : 63,
            "squashfs: bytes_used " + hex(s.bytes_used) + " is larger than the partition content " +
                hex(size));
        sound = false;
    }
    squashfs_entry* root = nullptr;
    // The bytes stay as they are for the whole check: the tree reads them in place.
    guarded_result g = run_guarded([&] { root = squashfs_load_memory(data, size, nullptr, true); });
    if (!root) {
        add(out, "", 0,
            "squashfs: the image does not load: " +
                first_line(g.output, g.failure.empty() ? "refused" : g.failure));
        return s;
    }
    std::unique_ptr<squashfs_entry, void (*)(squashfs_entry*)> guard(root, squashfs_free);
    fs_file r;
    r.path = "/";
    r.kind = 'd';
    r.mode = root->stbuf.st_mode;
    r.uid = root->stbuf.st_uid;
    r.gid = root->stbuf.st_gid;
    r.mtime = root->stbuf.st_mtime_s;
    for (const squashfs_xattr& x : root->xattrs) r.xattrs.push_back({x.name, x.value});
    s.files.push_back(r);
    std::map<uint32_t, int> links;
    std::string damage = root->image ? root->image->damage : std::string();
    sqfs_contents contents;
    sqfs_walk(root, 0, s, links, contents);
    sqfs_contents_crc(contents, s, damage);
    // Files whose data does not decode are listed without a checksum; the tree as a whole is
    // not sound.
    if (!damage.empty()) {
        add(out, "", 0, "squashfs: " + damage);
        add(out, "", -1, "squashfs: " + clean(damage));
        sound = false;
    }
    if (root->image && s.magic == "hsqs") {
        // The options record as stored, by compressor (little-endian fields).
        const std::vector<uint8_t>& o = root->image->comp_options;
        auto le32_at = [&](size_t at) { return int64_t(get_le32(o.data() + at)); };
        auto le16_at = [&](size_t at) { return int64_t(get_le16(o.data() + at)); };
        auto& opts = s.compressor_options;
        if (s.compressor == "gzip" && o.size() >= 8) {
            opts.emplace_back("compression_level", le32_at(0));
            opts.emplace_back("window_size", le16_at(4));
            opts.emplace_back("strategies", le16_at(6));
        } else if (s.compressor == "xz" && o.size() >= 8) {
            opts.emplace_back("dictionary_size", le32_at(0));
            opts.emplace_back("filters", le32_at(4));
        } else if (s.compressor == "lzo" && o.size() >= 8) {
            opts.emplace_back("algorithm", le32_at(0));
            opts.emplace_back("compression_level", le32_at(4));
        } else if (s.compressor == "lz4" && o.size() >= 8) {
            opts.emplace_back("version", le32_at(0));
            opts.emplace_back("flags", le32_at(4));
        } else if (s.compressor == "zstd" && o.size() >= 4) {
            opts.emplace_back("compression_level", le32_at(0));
        }
    }
    for (fs_file& f : s.files)
        if (f.link_group && links[f.link_group] < 2) f.link_group = 0;
    s.loaded = sound;
    sort_files(s);
    return s;
}

// ---- minifs -----------------------------------------------------------------------------------

namespace {

struct minifs_walk_ctx {
    minifs_device* dev;
    fs_summary* s;
    std::vector<problem>* out;
    std::set<const minifs_Object*> seen;
    std::vector<std::pair<std::string, std::vector<uint8_t>>> dbs;  // *.db files for the MiniDB check
    bool check_db;
    std::map<uint32_t, size_t> by_id;  // object id -> index in files
};

// The file interface trusts the header's content length and pads what the stored stream does
// not cover, so a damaged header or stream would read back "fine". Here the stream is walked on
// its own: every record must be whole and decode, and there must be exactly one record per
// 8 KiB block of the header's content length, with nothing left after the last one.
std::string minifs_stream_problem(minifs_Object* obj) {
    uint32_t len = obj->variant.fileVariant.fileSize;
    uint32_t want = obj->Header.rawFileSize;
    uint64_t blocks = (uint64_t(want) + MINIFS_FILE_BLOCK - 1) / MINIFS_FILE_BLOCK;
    uint32_t pos = 0;
    uint32_t rec = 0;
    std::vector<uint8_t> stored(MINIFS_FILE_BLOCK), plain(MINIFS_FILE_BLOCK);
    for (; pos < len; ++rec) {
        if (rec >= MINIFS_MAX_FILE_BLOCKS)
            return "stored stream holds more than " + std::to_string(rec) + " records";
        uint8_t head[MINIFS_BLOCK_INFO_BYTES];
        if (len - pos < uint32_t(MINIFS_BLOCK_INFO_BYTES) ||
            minifs_ReadDataFromObject(obj, head, pos, MINIFS_BLOCK_INFO_BYTES) != MINIFS_BLOCK_INFO_BYTES)
            return "stored stream ends inside record " + std::to_string(rec);
        pos += MINIFS_BLOCK_INFO_BYTES;
        block_info info = minifs_decode_block_info(head);
        if (info.magic != MINIFS_BLOCK_MAGIC || info.comprSize > MINIFS_FILE_BLOCK ||
            info.sizeLow != minifs_size_check(info.comprSize))
            return "record " + std::to_string(rec) + " has a bad header";
        if (len - pos < info.comprSize ||
            minifs_ReadDataFromObject(obj, stored.data(), pos, int(info.comprSize)) != int(info.comprSize))
            return "stored stream ends inside record " + std::to_string(rec);
        pos += info.comprSize;
        if (minifs_crc32(0, stored.data(), info.comprSize) != info.crc)
            return "record " + std::to_string(rec) + " CRC mismatch";
        uint32_t n = MINIFS_FILE_BLOCK;
        if (info.is_compress ? minifs_uncompress(plain.data(), &n, stored.data(), info.comprSize) != 0
                             : info.comprSize != MINIFS_FILE_BLOCK)
            return "record " + std::to_string(rec) + " does not decode";
    }
    if (rec != blocks)
        return "content length " + std::to_string(want) + " in the header needs " + std::to_string(blocks) +
               " records, the stored stream holds " + std::to_string(rec);
    return "";
}

void minifs_walk(minifs_walk_ctx& c, minifs_Object* dir, const std::string& dpath, int depth) {
    if (depth > 256) {
        add(*c.out, dpath, -1, "minifs: directories nested too deep");
        return;
    }
    list_head* head = &dir->variant.dirVariant.children;
    size_t guard = 0;
    for (list_head* l = head->next; l != head; l = l->next) {
        if (++guard > 1000000) {
            add(*c.out, dpath, -1, "minifs: directory listing does not end");
            return;
        }
        minifs_Object* o = minifs_sibling_object(l);
        if (o->unlinked) continue;  // a name the mount refused: the device's damage names it
        if (!c.seen.insert(o).second) {
            add(*c.out, dpath, -1, "minifs: an object appears twice in the tree");
            return;
        }
        fs_file f;
        f.path = (dpath == "/" ? "" : dpath) + "/" + clean(o->Header.name);
        f.mode = o->Header.yst_mode;
        f.uid = o->Header.yst_uid;
        f.gid = o->Header.yst_gid;
        f.mtime = o->Header.yst_mtime;
        minifs_Object* target = o;
        if (o->Header.type == MINIFS_OBJECT_TYPE_HARDLINK) {
            target = o->variant.hardLinkVariant.equiv_obj;
            f.link_group = target ? target->objectId : 0;
            if (!target) add(*c.out, f.path, -1, "minifs: hard link without its object");
        }
        uint32_t type = target ? uint32_t(target->Header.type) : uint32_t(MINIFS_OBJECT_TYPE_UNKNOWN);
        f.kind = type == MINIFS_OBJECT_TYPE_DIRECTORY ? 'd'
                 : type == MINIFS_OBJECT_TYPE_FILE    ? 'f'
                 : type == MINIFS_OBJECT_TYPE_SYMLINK ? 'l'
                 : type == MINIFS_OBJECT_TYPE_SPECIAL ? kind_of_mode(f.mode)
                                                      : '?';
        if (target && target != o) {
            f.mode = target->Header.yst_mode;
            f.uid = target->Header.yst_uid;
            f.gid = target->Header.yst_gid;
            f.mtime = target->Header.yst_mtime;
        }
        if (f.kind == 'l') {
            f.target = clean(target->Header.alias);
            f.size = f.target.size();
            f.content_crc = crc32_of(target->Header.alias, std::strlen(target->Header.alias));
        } else if (f.kind == 'f') {
            minifs_Handle* h = minifs_open(c.dev, f.path.c_str(), MINIFS_O_RDWR, 0);
            if (!h) {
                add(*c.out, f.path, -1, "minifs: file does not open");
            } else {
                uint32_t n = minifs_size(h);
                std::vector<uint8_t> buf(n);
                int rc = n ? minifs_read(h, buf.data(), n, 0) : 0;
                if (rc < 0 || uint32_t(rc) != n || h->loadFailed)
                    add(*c.out, f.path, -1,
                        "minifs: file content does not decode (" + std::to_string(rc) + " of " +
                            std::to_string(n) + " bytes)");
                if (target) {
                    std::string why = minifs_stream_problem(target);
                    if (!why.empty()) add(*c.out, f.path, -1, "minifs: " + why);
                }
                f.size = n;
                f.content_crc = crc32_of(buf.data(), buf.size());
                minifs_close(h);
                if (c.check_db && f.path.size() > 3 && f.path.compare(f.path.size() - 3, 3, ".db") == 0)
                    c.dbs.emplace_back(f.path, std::move(buf));
            }
        }
        if (f.kind == '?') add(*c.out, f.path, -1, "minifs: object of unknown type " + std::to_string(type));
        if (o->Header.type != MINIFS_OBJECT_TYPE_HARDLINK) c.by_id[o->objectId] = c.s->files.size();
        c.s->files.push_back(f);
        if (f.kind == 'd' && target == o) minifs_walk(c, o, f.path, depth + 1);
    }
}

// Opens a MiniDB file held in memory: MiniDB works on a host file, so the bytes go to a private
// temporary file that is removed again.
bool minidb_sound(const std::vector<uint8_t>& bytes) {
    const char* tmpdir = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/romforge-check-XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = ::mkstemp(name.data());
    if (fd < 0) return true;  // cannot judge; not the image's fault
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (w <= 0) break;
        done += size_t(w);
    }
    ::close(fd);
    bool ok = true;
    if (done == bytes.size()) {
        idb_ptr db = minidb_open(name.data());
        ok = db != nullptr;
        if (db) db->Close();
    }
    ::unlink(name.data());
    return ok;
}

}  // namespace

fs_summary check_read_minifs(const uint8_t* data, size_t size, const fs_check_options& opt,
                             std::vector<problem>& out) {
    const bool check_db = opt.check_db;
    fs_summary s;
    s.type = "minifs";
    s.version = "1";
    s.magic = "none";
    s.compressor = "zlib";
    s.block_size = MINIFS_FILE_BLOCK;
    // Mounting works in place and may tidy the storage; the image itself is never touched.
    std::vector<uint8_t> copy(data, data + size);
    minifs_device* dev = nullptr;
    size_t before = out.size();
    minifs_walk_ctx c{nullptr, &s, &out, {}, {}, check_db, {}};
    guarded_result g = run_guarded([&] {
        dev = minifs_mount("", "/", copy.data(), copy.size(), nullptr);
        if (!dev || !dev->root) return;
        c.dev = dev;
        fs_file r;
        r.path = "/";
        r.kind = 'd';
        r.mode = dev->root->Header.yst_mode;
        r.uid = dev->root->Header.yst_uid;
        r.gid = dev->root->Header.yst_gid;
        r.mtime = dev->root->Header.yst_mtime;
        s.files.push_back(r);
        if (!dev->damage.empty()) add(out, "", -1, "minifs: " + clean(dev->damage));
        c.seen.insert(dev->root);
        minifs_walk(c, dev->root, "/", 0);
        s.inodes = s.files.size();
        s.free_bytes = int64_t(dev->FreePages) * MINIFS_DATA_BYTES;
        s.bytes_used = uint64_t(std::max(0, dev->page_count - dev->FreePages)) * MINIFS_PAGE_BYTES;
        s.block_size = MINIFS_FILE_BLOCK;
    });
    if (dev) {
        guarded_result u = run_guarded([&] { minifs_umount(dev); });
        (void)u;
    }
    if (!g.ok) {
        add(out, "", 0, "minifs: " + g.failure);
        return s;
    }
    if (!c.dev) {
        add(out, "", 0, "minifs: the image does not mount: " + first_line(g.output, "refused"));
        return s;
    }
    // Hard links of minifs name their object by id; give the object the group as well.
    std::set<uint32_t> groups;
    for (const fs_file& f : s.files)
        if (f.link_group) groups.insert(f.link_group);
    for (uint32_t id : groups) {
        auto it = c.by_id.find(id);
        if (it != c.by_id.end()) s.files[it->second].link_group = id;
    }
    for (const auto& db : c.dbs) {
        // Named through the pair: clang 14 cannot capture a structured binding in a lambda.
        bool ok = true;
        guarded_result d = run_guarded([&] { ok = minidb_sound(db.second); });
        if (!d.ok || !ok)
            add(out, db.first, -1, "MiniDB: the database does not open (bad header or record CRC)");
    }
    s.loaded = out.size() == before;
    sort_files(s);
    return s;
}

}  // namespace romforge
