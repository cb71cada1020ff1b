// Stat and directory listings over the three loaded trees.
#include "flash/fs_entries.h"

#include <sys/stat.h>

#include <cstring>

#include "cramfs/cramfs.h"
#include "flash/flash.h"
#include "flash/fs_layer.h"
#include "minifs/minifs.h"
#include "minifs/minifs_core.h"
#include "squashfs/squashfs.h"

namespace romforge {

// Gives one answer shape, fs_entry_stat, for entries held in cramfs, squashfs or minifs
// structures. Both public queries switch on the partition's file_system_type, cast its untyped fs
// pointer to match, look the path up and convert the node found. The listing first runs the stat
// query on its own path, which settles a missing filesystem, a missing path and a non-directory
// before any child is walked. Two plain converters sit beside them: one turns a stat back into
// attributes to set, the other renders an xattr value as text.
fs_attr fs_attr_of(const fs_entry_stat& st) {
    fs_attr a;
    a.set_mode = a.set_owner = a.set_mtime = true;
    // Type bits are dropped, so 0100644 becomes 0644.
    a.mode = st.mode & 07777u;
    a.uid = st.uid;
    a.gid = st.gid;
    a.mtime = st.mtime;
    return a;
}

namespace {

// ---- cramfs ---------------------------------------------------------------------------------

fs_entry_stat cramfs_stat_of(const entry* e) {
    fs_entry_stat st;
    st.mode = e->mode;
    st.uid = e->uid;
    st.gid = e->gid;
    st.has_mtime = false;
    uint32_t type = e->mode & S_IFMT;
    if (type == S_IFREG || type == S_IFLNK) st.size = e->size;
    if (type == S_IFCHR || type == S_IFBLK) {
        // The size field of a device holds its number in the 16-bit major:minor encoding.
        st.rdev_major = (e->size >> 8) & 0xFF;
        st.rdev_minor = e->size & 0xFF;
    }
    // The shorter of the recorded size and the buffer bounds the copy: size 12 over an 8-byte
    // buffer yields 8 bytes. Without a buffer the target stays empty while st.size still holds the
    // recorded length.
    if (type == S_IFLNK && e->has_buf) {
        size_t n = e->size <= e->buf.size() ? e->size : e->buf.size();
        st.link_target.assign(reinterpret_cast<const char*>(e->buf.data()), n);
    }
    return st;
}

const entry* cramfs_lookup_entry(entry* root, const std::string& path) {
    if (path.empty() || path == "/") return root;
    return cramfs_find(root, path.c_str());
}

// ---- squashfs -------------------------------------------------------------------------------

fs_entry_stat squashfs_stat_of(const squashfs_entry* e) {
    fs_entry_stat st;
    const squashfs_stat& s = e->stbuf;
    uint32_t type = s.st_mode & SQFS_IFMT;
    // Block devices carry 0x3000 inside the squashfs code; callers see the POSIX value.
    st.mode = (type == 0x3000 ? uint32_t(S_IFBLK) : type) | (s.st_mode & 07777u);
    st.uid = s.st_uid;
    st.gid = s.st_gid;
    st.mtime = s.st_mtime_s;
    st.ino = s.st_ino;
    // A zero or negative count becomes 0, the value for "none stored".
    st.nlink = s.st_nlink > 0 ? uint32_t(s.st_nlink) : 0;
    // Taken from the converted mode, not from the raw type; otherwise block devices would miss the
    // S_IFBLK test below.
    uint32_t t = st.mode & S_IFMT;
    if (t == S_IFREG) st.size = uint64_t(s.st_size > 0 ? s.st_size : 0);
    if (t == S_IFCHR || t == S_IFBLK) {
        uint32_t r = s.st_rdev;
        // Major is bits 8 to 19; minor is the low 8 bits plus bits 20 to 31 moved down to 8 to 19.
        // For 0x00100803 that gives major 8 and minor 0x103 (259).
        st.rdev_major = (r >> 8) & 0xFFF;
        st.rdev_minor = (r & 0xFF) | ((r >> 12) & 0xFFF00);
    }
    if (t == S_IFLNK && e->content()) {
        const char* c = reinterpret_cast<const char*>(e->content());
        // The target ends at the first NUL or at the end of the content, and the size is then set
        // from that text so the two agree.
        st.link_target.assign(c, strnlen(c, e->content_size()));
        st.size = st.link_target.size();
    }
    st.xattrs.reserve(e->xattrs.size());
    for (const squashfs_xattr& x : e->xattrs) st.xattrs.push_back({x.name, x.value});
    return st;
}

const squashfs_entry* squashfs_lookup_entry(squashfs_entry* root, const std::string& path) {
    if (path.empty() || path == "/") return root;
    return squashfs_find(root, path);
}

// ---- minifs ---------------------------------------------------------------------------------

fs_entry_stat minifs_stat_of(minifs_Object* o) {
    fs_entry_stat st;
    minifs_Object* target = o;
    // A hard link reports its target's attributes and object id, so both names show the same ino.
    // One without a resolved target is described from its own header.
    if (o->Header.type == MINIFS_OBJECT_TYPE_HARDLINK && o->variant.hardLinkVariant.equiv_obj)
        target = o->variant.hardLinkVariant.equiv_obj;
    const minifs_ObjectHeader& h = target->Header;
    st.mode = h.yst_mode;
    st.uid = h.yst_uid;
    st.gid = h.yst_gid;
    st.mtime = h.yst_mtime;
    st.ino = target->objectId;
    // The object type decides the file type bits, and only the permission bits of the stored mode
    // are kept. Types not listed keep the stored mode whole and size 0.
    switch (h.type) {
        case MINIFS_OBJECT_TYPE_FILE:
            st.mode = (st.mode & 07777u) | S_IFREG;
            st.size = h.rawFileSize;  // fileSize counts the stored (possibly compressed) stream
            break;
        case MINIFS_OBJECT_TYPE_DIRECTORY:
            st.mode = (st.mode & 07777u) | S_IFDIR;
            break;
        case MINIFS_OBJECT_TYPE_SYMLINK:
            st.mode = (st.mode & 07777u) | S_IFLNK;
            // The alias field may be filled to its end without a NUL, so its own size bounds the
            // scan.
            st.link_target.assign(h.alias, strnlen(h.alias, sizeof h.alias));
            st.size = st.link_target.size();
            break;
        default:
            break;
    }
    return st;
}

minifs_Object* minifs_lookup_entry(minifs_device* dev, const std::string& path) {
    // The lookup gets a path with a leading slash: "etc/rc" becomes "/etc/rc" and "" becomes "/".
    std::string p = path.empty() || path[0] != '/' ? "/" + path : path;
    return minifs_FindObjectByName(dev, p.c_str());
}

// The result may point into `path`, so it is valid only while that string lives.
const char* no_such(const std::string& path) { return path.empty() ? "/" : path.c_str(); }

}  // namespace

std::string fs_xattr_value_text(const std::vector<uint8_t>& value) {
    // Just one final NUL is set aside. A NUL anywhere else fails the printable test and sends the
    // whole value, final NUL included, to hex. The bytes 61 62 00 give "ab\000", 61 00 62 give
    // 0x610062, and an empty value gives a pair of quotes.
    size_t text = value.size() && value.back() == 0 ? value.size() - 1 : value.size();
    bool printable = true;
    for (size_t i = 0; i < text && printable; ++i) printable = value[i] >= 0x20 && value[i] < 0x7f;
    static const char hex[] = "0123456789abcdef";
    std::string s;
    if (!printable) {
        s = "0x";
        for (uint8_t b : value) {
            s += hex[b >> 4];
            s += hex[b & 15];
        }
        return s;
    }
    s = "\"";
    for (size_t i = 0; i < text; ++i) {
        char c = char(value[i]);
        if (c == '"' || c == '\\') s += '\\';
        s += c;
    }
    if (text < value.size()) s += "\\000";
    return s + "\"";
}

// `st` is written only on success and `why` only on failure. A case that finds no node breaks out
// to the shared "no such file" message, while an unhandled type returns from the default case with
// its own reason.
int fs_entry_stat_of(partition_data* p, const std::string& path, fs_entry_stat& st, std::string& why) {
    if (!p || !p->info || !p->fs) {
        why = "partition has no filesystem";
        return -1;
    }
    switch (p->info->file_system_type) {
        case FS_TYPE_CRAMFS:
            if (const entry* e = cramfs_lookup_entry(static_cast<entry*>(p->fs), path)) {
                st = cramfs_stat_of(e);
                return 0;
            }
            break;
        case FS_TYPE_SQUASHFS:
            if (const squashfs_entry* e = squashfs_lookup_entry(static_cast<squashfs_entry*>(p->fs), path)) {
                st = squashfs_stat_of(e);
                return 0;
            }
            break;
        case FS_TYPE_MINIFS:
            if (minifs_Object* o = minifs_lookup_entry(static_cast<minifs_device*>(p->fs), path)) {
                st = minifs_stat_of(o);
                return 0;
            }
            break;
        default:
            why = "partition has no filesystem";
            return -1;
    }
    why = std::string("no such file or directory: ") + no_such(path);
    return -1;
}

int fs_entry_list(partition_data* p, const std::string& path, fs_entry_visit visit, void* ctx,
                  std::string& why) {
    fs_entry_stat dir;
    // Success here means the same lookup below finds its node again, which is why `d` is used
    // there without a null test.
    if (fs_entry_stat_of(p, path, dir, why) != 0) return -1;
    if ((dir.mode & S_IFMT) != S_IFDIR) {
        why = std::string("not a directory: ") + no_such(path);
        return -1;
    }
    switch (p->info->file_system_type) {
        case FS_TYPE_CRAMFS: {
            const entry* d = cramfs_lookup_entry(static_cast<entry*>(p->fs), path);
            // A visitor that stops early ends the walk, but the result is still 0; callers must
            // record the stop in `ctx`.
            for (const entry* c = d->child; c; c = c->next)
                if (!visit(ctx, c->name, cramfs_stat_of(c))) break;
            return 0;
        }
        case FS_TYPE_SQUASHFS: {
            const squashfs_entry* d = squashfs_lookup_entry(static_cast<squashfs_entry*>(p->fs), path);
            for (const squashfs_entry* c = d->child; c; c = c->next)
                if (!visit(ctx, c->name, squashfs_stat_of(c))) break;
            return 0;
        }
        case FS_TYPE_MINIFS: {
            minifs_Object* d = minifs_lookup_entry(static_cast<minifs_device*>(p->fs), path);
            list_head* head = &d->variant.dirVariant.children;
            // The list is circular, so the walk ends on returning to the head; the null test
            // covers a head that was never linked.
            for (list_head* l = head->next; l && l != head; l = l->next) {
                minifs_Object* c = minifs_sibling_object(l);
                // Objects marked deleted or unlinked can still sit in the children list and must
                // not be shown as entries.
                if (c->deleted || c->unlinked) continue;
                std::string name(c->Header.name, strnlen(c->Header.name, sizeof c->Header.name));
                if (!visit(ctx, name, minifs_stat_of(c))) break;
            }
            return 0;
        }
        default:
            break;
    }
    why = "partition has no filesystem";
    return -1;
}

}  // namespace romforge
