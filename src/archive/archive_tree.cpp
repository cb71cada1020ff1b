#include "archive/archive_tree.h"

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>
#include <sys/stat.h>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <new>

#include "common/build_time.h"
#include "common/message.h"
#include "common/util.h"

namespace romforge {

namespace {

// archive_read_free also closes the archive, so each early return in the functions below releases
// the reader.
struct reader_deleter {
    void operator()(struct archive* a) const { archive_read_free(a); }
};
using reader_ptr = std::unique_ptr<struct archive, reader_deleter>;

// A reader of tar (every variant), cpio and zip archives, compressed or not, over a file or, when
// `data` is given, over memory.
reader_ptr open_reader(const std::string& path, const void* data = nullptr, size_t size = 0) {
    reader_ptr a(archive_read_new());
    if (!a) return nullptr;
    archive_read_support_filter_all(a.get());
    archive_read_support_format_tar(a.get());
    archive_read_support_format_gnutar(a.get());
    archive_read_support_format_cpio(a.get());
    archive_read_support_format_zip(a.get());
    int r = data ? archive_read_open_memory(a.get(), data, size)
                 : archive_read_open_filename(a.get(), path.c_str(), 65536);
    if (r != ARCHIVE_OK) return nullptr;
    return a;
}

// Splits a stored name into components, dropping "", "." and leading slashes. False for "..".
bool split_name(const std::string& name, std::vector<std::string>& parts) {
    parts.clear();
    size_t i = 0;
    // The test is <= so that the piece after the last slash, possibly empty, gets its turn before
    // i passes the end. "./usr//bin/" yields "usr" and "bin", and "/" yields nothing.
    while (i <= name.size()) {
        size_t j = name.find('/', i);
        if (j == std::string::npos) j = name.size();
        std::string c = name.substr(i, j - i);
        // Refused and not resolved, even where the path would stay inside the tree, as "a/../b"
        // would. `parts` may be partly filled by then.
        if (c == "..") return false;
        if (!c.empty() && c != ".") parts.push_back(c);
        i = j + 1;
    }
    return true;
}

// Gives each path a single spelling to serve as a key: "./a//b" and "a/b" both become "a/b" after
// split_name.
std::string join(const std::vector<std::string>& parts) {
    std::string s;
    for (const std::string& p : parts) s += (s.empty() ? "" : "/") + p;
    return s;
}

struct tree_builder {
    archive_node& root;
    const archive_read_options& o;
    uint64_t content = 0;
    uint32_t entries = 0;
    uint32_t next_inode = 1;
    std::map<uint32_t, std::vector<archive_node*>> groups;  // inode -> its names, first name first
    uint64_t path_bytes = 0;

    bool refuse(const std::string& name, const char* why) {
        // A hostile name may be a megabyte long: its start names it well enough.
        if (name.size() > 256)
            msg_error("archive: entry \"%.256s...\" %s\n", name.c_str(), why);
        else
            msg_error("archive: entry \"%s\" %s\n", name.c_str(), why);
        return false;
    }

    // Counts one more node of the tree, with its full path, against the limits.
    bool count_node(const std::string& name, size_t path_size, bool listed) {
        if (!listed && ++entries > o.max_entries)
            return refuse(name, "takes the archive over its limit of entries");
        path_bytes += path_size;
        if (path_bytes > o.max_path_bytes) return refuse(name, "takes the archive's paths over their limit");
        return true;
    }

    // The node at `parts` below the root (the root itself for none), or null. Found through the
    // directories rather than a table of every path, which would cost memory per entry.
    archive_node* find(const std::vector<std::string>& parts) {
        archive_node* at = &root;
        for (const std::string& c : parts) {
            auto it = at->children.find(c);
            if (it == at->children.end()) return nullptr;
            at = it->second.get();
        }
        return at;
    }

    // The directory that holds `parts` (all but the last), made implicitly as needed.
    archive_node* parent_of(const std::string& name, const std::vector<std::string>& parts) {
        archive_node* dir = &root;
        std::string path;
        for (size_t i = 0; i + 1 < parts.size(); ++i) {
            path += (path.empty() ? "" : "/") + parts[i];
            auto it = dir->children.find(parts[i]);
            if (it == dir->children.end()) {
                if (!count_node(name, path.size(), false)) return nullptr;
                auto n = std::make_unique<archive_node>();
                n->name = parts[i];
                n->mode = S_IFDIR | 0755;
                n->mtime = build_clamp_time(0);
                n->implicit = true;
                archive_node* raw = n.get();
                dir->children.emplace(parts[i], std::move(n));
                dir = raw;
            } else if ((it->second->mode & S_IFMT) != S_IFDIR) {
                refuse(name, "lies below an entry that is not a directory");
                return nullptr;
            } else {
                dir = it->second.get();
            }
        }
        return dir;
    }

    // The entry's extended attributes, in name order; a name given twice keeps its last value
    // (later pax records override earlier ones). Names and values count against the content
    // limit, as they take memory as content does.
    bool read_xattrs(struct archive_entry* e, const std::string& name, std::vector<archive_xattr>& out) {
        std::map<std::string, std::vector<uint8_t>> by_name;
        // The reset call rewinds the attribute list and returns its length, so it must come before
        // the first call for a next item.
        int count = archive_entry_xattr_reset(e);
        for (int i = 0; i < count; ++i) {
            const char* xname = nullptr;
            const void* value = nullptr;
            size_t size = 0;
            if (archive_entry_xattr_next(e, &xname, &value, &size) != ARCHIVE_OK) break;
            std::string n = xname ? xname : "";
            if (n.empty()) return refuse(name, "has an extended attribute without a name");
            if (n.size() > archive_xattr_name_max)
                return refuse(name, "has an extended attribute name over 255 bytes");
            if (size > archive_xattr_value_max)
                return refuse(name, "has an extended attribute value over 64 KiB");
            if (!value) size = 0;
            // Compares with what is left instead of adding to the total, which could overflow.
            // With a limit of 1000 and 900 used, 101 more bytes are refused and 100 are accepted.
            if (n.size() + size > o.max_content - content)
                return refuse(name, "takes the archive's content over its limit");
            // A repeated name is counted each time it occurs, although only its last value is
            // kept.
            content += n.size() + size;
            const auto* v = static_cast<const uint8_t*>(value);
            by_name[n].assign(v, v + size);
        }
        out.clear();
        for (auto& [n, v] : by_name) out.push_back({n, std::move(v)});
        return true;
    }

    // The bytes of a regular file entry into n.data, holes as zeros, and the places of its data
    // in n.extents when the archive stored the file sparse (GNU sparse headers, pax 0.0/0.1/1.0,
    // bsdtar's sparse files): libarchive hands over the data blocks with their offsets and
    // skips the holes, so a file that is only a hole has no block at all. An archive that does
    // not give the size in the header (a streamed zip member) has the size of its data. Holes
    // take memory like data and count against the content limit alike.
    bool read_content(struct archive* a, struct archive_entry* e, const std::string& name, archive_node& n) {
        bool size_known = archive_entry_size_is_set(e) != 0;
        int64_t declared = size_known ? archive_entry_size(e) : 0;
        if (declared < 0 || uint64_t(declared) > o.max_content - content)
            return refuse(name, "takes the archive's content over its limit");
        std::shared_ptr<std::vector<uint8_t>> v;
        std::vector<archive_extent> extents;
        uint64_t covered = 0;  // bytes given as data
        try {
            v = std::make_shared<std::vector<uint8_t>>(size_t(declared));
            for (;;) {
                const void* block = nullptr;
                size_t len = 0;
                la_int64_t offset = 0;
                int r = archive_read_data_block(a, &block, &len, &offset);
                if (r == ARCHIVE_EOF) break;
                if (r < ARCHIVE_WARN || offset < 0) {
                    const char* why = archive_error_string(a);
                    msg_error("archive: cannot read \"%s\": %s\n", name.c_str(), why ? why : "truncated");
                    return false;
                }
                if (len == 0) continue;
                uint64_t end = uint64_t(offset) + len;
                if (end > v->size()) {
                    if (size_known) return refuse(name, "has data past its size");
                    if (end - v->size() > o.max_content - content - v->size())
                        return refuse(name, "takes the archive's content over its limit");
                    v->resize(size_t(end));
                }
                std::memcpy(v->data() + offset, block, len);
                covered += len;
                if (!extents.empty() && extents.back().offset + extents.back().length == uint64_t(offset))
                    extents.back().length += len;
                else
                    extents.push_back({uint64_t(offset), uint64_t(len)});
            }
        } catch (const std::bad_alloc&) {
            return refuse(name, "does not fit in memory");
        }
        content += v->size();
        // Data that covers the file is no sparse file, whatever the header said.
        n.sparse = covered != v->size();
        if (!n.sparse) extents.clear();
        n.extents = std::move(extents);
        if (v->empty()) v.reset();
        n.data = std::move(v);
        return true;
    }

    bool add(struct archive* a, struct archive_entry* e) {
        const char* raw = archive_entry_pathname(e);
        std::string name = raw ? raw : "";
        if (++entries > o.max_entries) return refuse(name, "takes the archive over its limit of entries");
        std::vector<std::string> parts;
        if (!split_name(name, parts)) return refuse(name, "leaves the tree (\"..\")");
        size_t path_size = parts.empty() ? 0 : parts.size() - 1;
        for (const std::string& c : parts) {
            if (c.size() > 255) return refuse(name, "has a name component over 255 bytes");
            path_size += c.size();
        }
        if (path_size > archive_path_max) return refuse(name, "has a path over 4095 bytes");
        mode_t type = archive_entry_filetype(e);
        const char* hard = archive_entry_hardlink(e);
        archive_node n;
        archive_node* link_target = nullptr;  // the earlier name a hard link links to
        n.mode = uint32_t(type) | uint32_t(archive_entry_perm(e) & 07777);
        int64_t uid = archive_entry_uid(e), gid = archive_entry_gid(e);
        n.uid = uid < 0 || uid > 0xFFFFFFFF ? 0 : uint32_t(uid);
        n.gid = gid < 0 || gid > 0xFFFFFFFF ? 0 : uint32_t(gid);
        int64_t t = archive_entry_mtime(e);
        n.mtime = t < 0 ? 0 : t > 0xFFFFFFFF ? 0xFFFFFFFF : t;
        n.mtime = build_clamp_time(uint32_t(n.mtime));

        if (hard) {
            std::vector<std::string> tparts;
            if (!split_name(hard, tparts)) return refuse(name, "is a hard link that leaves the tree");
            archive_node* target = find(tparts);
            if (!target || (target->mode & S_IFMT) == S_IFDIR || target->implicit)
                return refuse(name, "is a hard link to no earlier file of the archive");
            if (!target->inode) target->inode = next_inode++;
            link_target = target;
            // One inode: the same status and content as the name it links to.
            n.mode = target->mode;
            n.uid = target->uid;
            n.gid = target->gid;
            n.mtime = target->mtime;
            n.rdev_major = target->rdev_major;
            n.rdev_minor = target->rdev_minor;
            n.link_target = target->link_target;
            n.data = target->data;
            n.sparse = target->sparse;
            n.extents = target->extents;
            n.inode = target->inode;
            n.xattrs = target->xattrs;
            // cpio newc stores a link group's bytes with its last name only, the earlier names
            // being empty; other writers may repeat them. Bytes met on any name are the
            // inode's: every name of the group takes them.
            if (type == AE_IFREG && (n.mode & S_IFMT) == S_IFREG && archive_entry_size_is_set(e) &&
                archive_entry_size(e) > 0) {
                if (!read_content(a, e, name, n)) return false;
                std::vector<archive_node*>& group = groups[n.inode];
                if (group.empty()) group.push_back(target);
                for (archive_node* m : group) {
                    m->data = n.data;
                    m->sparse = n.sparse;
                    m->extents = n.extents;
                }
            }
        } else {
            if (!read_xattrs(e, name, n.xattrs)) return false;
            switch (type) {
                case AE_IFDIR:
                case AE_IFIFO:
                case AE_IFSOCK:
                    break;
                case AE_IFCHR:
                case AE_IFBLK:
                    n.rdev_major = uint32_t(archive_entry_rdevmajor(e));
                    n.rdev_minor = uint32_t(archive_entry_rdevminor(e));
                    break;
                case AE_IFLNK: {
                    const char* target = archive_entry_symlink(e);
                    n.link_target = target ? target : "";
                    if (n.link_target.empty()) return refuse(name, "is a symbolic link without a target");
                    if (n.link_target.size() > 4095) return refuse(name, "has a link target over 4095 bytes");
                    break;
                }
                case AE_IFREG:
                    if (!read_content(a, e, name, n)) return false;
                    break;
                default:
                    return refuse(name, "has an unknown file type");
            }
        }
        if (parts.empty()) {  // the root itself ("/" or ".")
            if ((n.mode & S_IFMT) != S_IFDIR) return refuse(name, "names the root but is not a directory");
            root.mode = n.mode;
            root.uid = n.uid;
            root.gid = n.gid;
            root.mtime = n.mtime;
            root.xattrs = std::move(n.xattrs);
            return true;
        }
        archive_node* dir = parent_of(name, parts);
        if (!dir) return false;
        std::string path = join(parts);
        auto it = dir->children.find(parts.back());
        if (it != dir->children.end()) {
            archive_node& old = *it->second;
            // A directory listed after its children were met: it takes the listed status.
            if (old.implicit && (n.mode & S_IFMT) == S_IFDIR) {
                old.mode = n.mode;
                old.uid = n.uid;
                old.gid = n.gid;
                old.mtime = n.mtime;
                old.xattrs = std::move(n.xattrs);
                old.implicit = false;
                return true;
            }
            return refuse(name, "appears twice in the archive");
        }
        if (!count_node(name, path.size(), true)) return false;
        auto node = std::make_unique<archive_node>(std::move(n));
        node->name = parts.back();
        if (node->inode) {
            std::vector<archive_node*>& group = groups[node->inode];
            if (group.empty()) group.push_back(link_target);
            group.push_back(node.get());
        }
        dir->children.emplace(parts.back(), std::move(node));
        return true;
    }
};

struct writer_deleter {
    void operator()(struct archive* a) const { archive_write_free(a); }
};

// While alive, this thread's locale has the UTF-8 character set (the rest of the process is
// untouched). libarchive converts names from the locale's character set into the UTF-8 of pax
// headers: under the C locale every name with a byte above 0x7F fails that conversion and is
// marked hdrcharset=BINARY; under UTF-8 only names that are not valid UTF-8 are.
// The locale is made once per thread (making one loads the locale files), and switched to per
// entry.
class utf8_names {
   public:
    utf8_names() {
        thread_local const owned_locale utf8;
        loc_ = utf8.loc;
        if (loc_) old_ = ::uselocale(loc_);
    }
    ~utf8_names() {
        if (loc_) ::uselocale(old_);
    }
    utf8_names(const utf8_names&) = delete;
    utf8_names& operator=(const utf8_names&) = delete;

   private:
    struct owned_locale {
        locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        owned_locale() = default;
        owned_locale(const owned_locale&) = delete;
        owned_locale& operator=(const owned_locale&) = delete;
        ~owned_locale() {
            if (loc) ::freelocale(loc);
        }
    };
    locale_t loc_ = static_cast<locale_t>(0);
    locale_t old_ = static_cast<locale_t>(0);
};

bool ends_with(const std::string& s, const char* suffix) {
    size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

}  // namespace

// Decides by content, never by the file's name: the first header has to parse. Reaching the end at
// once also counts, so an archive without entries is accepted, while an empty file is turned away
// before it is opened.
bool is_archive_file(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return false;
    reader_ptr a = open_reader(path);
    if (!a) return false;
    struct archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    return r == ARCHIVE_OK || r == ARCHIVE_WARN || r == ARCHIVE_EOF;
}

namespace {

bool read_tree(const std::string& path, const void* data, size_t size, archive_node& root,
               const archive_read_options& o) {
    root = archive_node();
    root.mode = S_IFDIR | 0755;
    root.mtime = build_clamp_time(0);
    reader_ptr a = open_reader(path, data, size);
    if (!a) {
        msg_error("archive: cannot open %s: %s\n", path.c_str(), std::strerror(errno ? errno : EINVAL));
        return false;
    }
    tree_builder b{root, o, 0, 0, 1, {}};
    for (;;) {
        struct archive_entry* e = nullptr;
        int r = archive_read_next_header(a.get(), &e);
        if (r == ARCHIVE_EOF) return true;
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
            const char* why = archive_error_string(a.get());
            msg_error("archive: %s: %s\n", path.c_str(), why ? why : "unreadable");
            return false;
        }
        if (!b.add(a.get(), e)) return false;
    }
}

}  // namespace

bool archive_read_tree(const std::string& path, archive_node& root, const archive_read_options& o) {
    return read_tree(path, nullptr, 0, root, o);
}

bool archive_read_tree_memory(const void* data, size_t size, archive_node& root,
                              const archive_read_options& o) {
    // open_reader takes a null pointer to mean "read the file at path". This byte stands in for
    // null data, so that memory is read with length 0 and no file called "archive in memory" is
    // looked for.
    static const uint8_t empty = 0;
    return read_tree("archive in memory", data ? data : &empty, data ? size : 0, root, o);
}

struct archive_writer::impl {
    std::unique_ptr<struct archive, writer_deleter> a;
    AtomicFile out;
    std::string path;
    bool failed = false;
    bool reported = false;  // the failure's message has been printed
    int write_errno = 0;    // why the output refused bytes, for the message

    static la_ssize_t write_cb(struct archive* a, void* self, const void* buf, size_t n) {
        auto* me = static_cast<impl*>(self);
        if (!me->out.write(buf, n)) {
            me->failed = true;
            me->write_errno = errno ? errno : EIO;
            archive_set_error(a, me->write_errno, "%s", std::strerror(me->write_errno));
            return -1;
        }
        return la_ssize_t(n);
    }
    // What went wrong, in words: the output's own error, else libarchive's.
    const char* reason(const char* fallback) {
        if (write_errno) return std::strerror(write_errno);
        const char* why = a ? archive_error_string(a.get()) : nullptr;
        return why ? why : fallback;
    }
};

archive_writer::archive_writer() : p_(std::make_unique<impl>()) {}
// Defined here and not in the class, because destroying the unique_ptr needs the complete impl
// type.
archive_writer::~archive_writer() = default;

bool archive_writer::open(const std::string& path) {
    p_->path = path;
    // A suffix that names another kind of file (.zip, .7z, .cpio...) would give a pax archive
    // under a misleading name: refused before anything is written.
    size_t slash = path.rfind('/');
    size_t name = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = path.rfind('.');
    if (dot != std::string::npos && dot > name) {
        static const char* const known[] = {"tar", "pax",  "gz",  "tgz",  "xz", "txz",
                                            "zst", "tzst", "bz2", "tbz2", "lz4"};
        std::string suffix = path.substr(dot + 1);
        bool ok = false;
        for (const char* k : known) ok = ok || suffix == k;
        if (!ok) {
            msg_error(
                "archive: cannot write %s: unknown archive suffix \".%s\" (a pax archive is written as .tar "
                "or "
                ".pax, compressed as .gz/.tgz, .xz/.txz, .zst/.tzst, .bz2/.tbz2 or .lz4)\n",
                path.c_str(), suffix.c_str());
            return false;
        }
    }
    if (!p_->out.open(path)) {
        msg_error("archive: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    p_->a.reset(archive_write_new());
    struct archive* a = p_->a.get();
    if (!a) return false;
    archive_write_set_format_pax(a);
    // Extended attributes only as SCHILY.xattr records: GNU tar, star and bsdtar all read those,
    // while GNU tar warns about every LIBARCHIVE.xattr record it meets. A libarchive without the
    // option writes both kinds, which is still a good archive.
    archive_write_set_format_option(a, "pax", "xattrheader", "SCHILY");
    int r = ARCHIVE_OK;
    if (ends_with(path, ".gz") || ends_with(path, ".tgz"))
        r = archive_write_add_filter_gzip(a);
    else if (ends_with(path, ".xz") || ends_with(path, ".txz"))
        r = archive_write_add_filter_xz(a);
    else if (ends_with(path, ".zst") || ends_with(path, ".tzst"))
        r = archive_write_add_filter_zstd(a);
    else if (ends_with(path, ".bz2") || ends_with(path, ".tbz2"))
        r = archive_write_add_filter_bzip2(a);
    else if (ends_with(path, ".lz4"))
        r = archive_write_add_filter_lz4(a);
    // The archive is the whole file: no padding of the last block beyond what tar needs. The
    // output goes out in pieces of 256 KiB, not 10 KiB (one system call each); with the last
    // block not padded the bytes are the same.
    archive_write_set_bytes_per_block(a, 256 * 1024);
    archive_write_set_bytes_in_last_block(a, 1);
    if (r != ARCHIVE_OK || archive_write_open(a, p_.get(), nullptr, &impl::write_cb, nullptr) != ARCHIVE_OK) {
        const char* why = archive_error_string(a);
        msg_error("archive: cannot write %s: %s\n", path.c_str(), why ? why : "unsupported compression");
        p_->a.reset();
        return false;
    }
    return true;
}

// Only a regular file that holds data and is not a hard link gets a size. write_entry relies on
// this: with no read function, a nonzero size means n.data is set.
bool archive_writer::add(const std::string& path, const archive_node& n, const std::string& hardlink) {
    uint64_t size = hardlink.empty() && (n.mode & S_IFMT) == S_IFREG && n.data ? n.data->size() : 0;
    return write_entry(path, n, hardlink, size, nullptr);
}

// For content that is not held in memory: `read` is called with an offset, a buffer and the number
// of bytes wanted, and returns how many it supplied.
bool archive_writer::add_file(const std::string& path, const archive_node& n, uint64_t size,
                              const source& read) {
    return write_entry(path, n, "", size, &read);
}

bool archive_writer::write_entry(const std::string& path, const archive_node& n, const std::string& hardlink,
                                 uint64_t size, const source* read) {
    struct archive* a = p_->a.get();
    if (!a) return false;
    utf8_names charset;
    struct archive_entry* e = archive_entry_new();
    if (!e) return false;
    archive_entry_set_pathname(e, path.c_str());
    archive_entry_set_filetype(e, n.mode & S_IFMT);
    archive_entry_set_perm(e, n.mode & 07777);
    archive_entry_set_uid(e, n.uid);
    archive_entry_set_gid(e, n.gid);
    archive_entry_set_mtime(e, n.mtime, 0);
    uint32_t type = n.mode & S_IFMT;
    if (!hardlink.empty()) {
        archive_entry_set_hardlink(e, hardlink.c_str());
        size = 0;
    } else if (type == S_IFLNK) {
        archive_entry_set_symlink(e, n.link_target.c_str());
    } else if (type == S_IFCHR || type == S_IFBLK) {
        archive_entry_set_rdevmajor(e, n.rdev_major);
        archive_entry_set_rdevminor(e, n.rdev_minor);
    }
    archive_entry_set_size(e, la_int64_t(size));
    // A sparse file goes out as a pax sparse member: only its data extents take room.
    const bool sparse = type == S_IFREG && size && n.sparse;
    if (sparse)
        for (const archive_extent& x : n.extents)
            archive_entry_sparse_add_entry(e, la_int64_t(x.offset), la_int64_t(x.length));
    for (const archive_xattr& x : n.xattrs)
        archive_entry_xattr_add_entry(e, x.name.c_str(), x.value.data(), x.value.size());
    if (type != S_IFREG) size = 0;
    bool ok = archive_write_header(a, e) >= ARCHIVE_WARN;
    // Held bytes go out as they are; read ones in pieces, so that a file costs memory for one
    // piece only, whatever its size.
    bool read_failed = false;
    if (ok && size && !read) {
        ok = archive_write_data(a, n.data->data(), size_t(size)) == la_ssize_t(size);
    } else if (ok && size) {
        constexpr size_t piece = 1u << 20;
        std::vector<uint8_t> buf(size_t(std::min<uint64_t>(piece, size)));
        // The writer takes the whole file and leaves the holes out; their zeros are not read.
        size_t next_extent = 0;
        auto in_hole = [&](uint64_t at, uint64_t& hole_end) {
            if (!sparse) return false;
            while (next_extent < n.extents.size() &&
                   n.extents[next_extent].offset + n.extents[next_extent].length <= at)
                ++next_extent;
            hole_end = next_extent < n.extents.size() ? n.extents[next_extent].offset : size;
            return hole_end > at;
        };
        for (uint64_t done = 0; ok && done < size;) {
            size_t want = size_t(std::min<uint64_t>(buf.size(), size - done));
            uint64_t hole_end = 0;
            int64_t got;
            if (in_hole(done, hole_end)) {
                want = size_t(std::min<uint64_t>(want, hole_end - done));
                std::memset(buf.data(), 0, want);
                got = int64_t(want);
            } else {
                if (sparse && next_extent < n.extents.size()) {
                    const archive_extent& x = n.extents[next_extent];
                    want = size_t(std::min<uint64_t>(want, x.offset + x.length - done));
                }
                got = (*read)(done, buf.data(), want);
            }
            if (got <= 0 || uint64_t(got) > want) {
                read_failed = true;
                break;
            }
            ok = archive_write_data(a, buf.data(), size_t(got)) == la_ssize_t(got);
            done += uint64_t(got);
        }
    }
    archive_entry_free(e);
    if (read_failed) {
        p_->reported = p_->failed = true;  // the entry promised bytes it cannot have: the archive is not kept
        return false;
    }
    if (!ok) {
        msg_error("archive: cannot write %s into %s: %s\n", path.c_str(), p_->path.c_str(),
                  p_->reason("failed"));
        p_->failed = true;
        p_->reported = true;
    }
    return ok;
}

bool archive_writer::close() {
    if (!p_->a) return false;
    bool closed = archive_write_close(p_->a.get()) == ARCHIVE_OK;
    // The last block, flushed by the close, may be the one the disk refuses.
    if ((!closed || p_->failed) && !p_->reported)
        msg_error("archive: cannot write %s: %s\n", p_->path.c_str(), p_->reason("failed"));
    bool ok = closed && !p_->failed;
    p_->a.reset();
    if (!ok || !p_->out.commit()) {
        if (ok) msg_error("archive: cannot write %s: %s\n", p_->path.c_str(), std::strerror(errno));
        p_->out.abandon();
        return false;
    }
    return true;
}

}  // namespace romforge
