// Building a squashfs image from a host directory or any other source of nodes (archives come
// in through squashfs_tree_insert too), through the writers that rebuild loaded images.
#include "squashfs/mkfs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <new>

#include "common/build_time.h"
#include "common/fatal.h"
#include "common/message.h"
#include "common/util.h"
#include "squashfs/build.h"
#include "squashfs/compressor.h"
#include "squashfs/format4.h"
#include "squashfs/sq3_format.h"
#include "squashfs/state.h"

namespace romforge {

// Builds a squashfs tree in memory and turns it into an image. squashfs_new_tree makes the root
// and the superblock settings, squashfs_tree_insert hangs nodes below it, and squashfs_scan_host
// uses both to mirror a host directory. squashfs_build_image or squashfs_build_file then writes
// the tree, and squashfs_free releases it through its root. Options should pass
// squashfs_mkfs_check first, because squashfs_new_tree uses the block size and compressor without
// checking them again.
uint32_t squashfs_encode_rdev(int version, uint32_t major, uint32_t minor) {
    if (version == 3) return ((major & 0xFF) << 8) | (minor & 0xFF);
    // The minor number is split around the major one: its low 8 bits stay at the bottom and the
    // rest starts at bit 20. Major 8, minor 300 (0x12C) gives 0x2C | 0x800 | 0x100000 = 0x10082C.
    return (minor & 0xFF) | ((major & 0xFFF) << 8) | ((minor & ~0xFFu) << 12);
}

// The inverse of squashfs_encode_rdev. For 4.0, 0x10082C gives major 8 from bits 8 to 19, and
// minor 0x2C | 0x100 = 300.
void squashfs_decode_rdev(int version, uint32_t rdev, uint32_t* major, uint32_t* minor) {
    if (version == 3) {
        *major = (rdev >> 8) & 0xFF;
        *minor = rdev & 0xFF;
        return;
    }
    *major = (rdev >> 8) & 0xFFF;
    *minor = (rdev & 0xFF) | ((rdev >> 12) & 0xFFF00);
}

bool squashfs_check_device(int version, const std::string& path, uint32_t major, uint32_t minor) {
    uint32_t major_max = version == 3 ? 0xFF : 0xFFF, minor_max = version == 3 ? 0xFF : 0xFFFFF;
    if (major <= major_max && minor <= minor_max) return true;
    if (version == 3)
        msg_error("squashfs: %s: device %u:%u does not fit squashfs 3.x's 8-bit major and minor numbers\n",
                  path.c_str(), major, minor);
    else
        msg_error(
            "squashfs: %s: device %u:%u does not fit squashfs's 12-bit major and 20-bit minor numbers\n",
            path.c_str(), major, minor);
    return false;
}

bool squashfs_keeps_xattr(const std::string& name) {
    for (const char* prefix : {"user.", "trusted.", "security."}) {
        size_t n = std::strlen(prefix);
        // Something must follow the prefix, so a bare "user." is refused, as is
        // "system.posix_acl_access".
        if (name.size() > n && name.compare(0, n, prefix) == 0) return true;
    }
    return false;
}

bool squashfs_mkfs_check(const squashfs_mkfs_options& o, std::string& error) {
    uint32_t b = o.block_size;
    // A power of two has a single bit set, so b & (b - 1) is 0: 131072 passes, while 100000 does
    // not. The minimum already rules out 0.
    if (b < sqfs::MIN_BLOCK_SIZE || b > sqfs::MAX_BLOCK_SIZE || (b & (b - 1)) != 0) {
        error = "block size must be a power of two between 4096 and 1048576";
        return false;
    }
    if (o.version != 3 && o.version != 4) {
        error = "squashfs version must be 3 or 4";
        return false;
    }
    if (o.version == 4) {
        const compressor* c = lookup_compressor(o.compressor.c_str());
        if (!c->supported) {
            error = "compressor " + o.compressor + " is not available";
            return false;
        }
        // This record is discarded; squashfs_new_tree makes the one that is kept.
        std::vector<uint8_t> record;
        bool ok;
        {
            squashfs_build_state trial;  // the options are tried, not kept
            ok = squashfs_compressor_setup(c, o.compressor_options, b, record, error);
        }
        if (!ok) return false;
    } else if (o.compressor != "xz" || !o.compressor_options.empty()) {
        // For 3.x only the name "xz" without options passes; anything else is refused, not
        // ignored.
        error = "the 3.x variant has one compressor (LZMA)";
        return false;
    }
    return true;
}

// Returns the root, or null when something could not be allocated. The options must have passed
// squashfs_mkfs_check. With indexed false the tree keeps no path table, and squashfs_tree_insert
// then cannot detect duplicates, so the caller must supply unique names.
squashfs_entry* squashfs_new_tree(const squashfs_mkfs_options& o, const squashfs_stat& root_st,
                                  bool indexed) {
    auto* info = new (std::nothrow) squashfs_data;
    if (!info) return nullptr;
    info->version = o.version;
    info->entry_table = hash_new_growing(800, nullptr);
    // Only noted here, so that a missing table ends in the same clean-up as a failed root below.
    bool index_ok = info->entry_table != nullptr;
    uint16_t flags =
        sqfs::DUPLICATE | (o.exportable ? sqfs::EXPORT : 0) | (o.no_fragments ? sqfs::NO_FRAG : 0);
    // The exponent of the block size, for example 17 for 131072. It would stay 0 for a size that
    // squashfs_mkfs_check refuses.
    int block_log = 0;
    for (int n = 12; n <= 20; n++)
        if ((1u << n) == o.block_size) block_log = n;
    if (o.version == 4) {
        squashfs_super_block_4& sb = info->super4;
        sb.s_magic = sqfs4::MAGIC;
        sb.block_size = o.block_size;
        sb.block_log = uint16_t(block_log);
        sb.flags = uint16_t(flags | sqfs4::NO_XATTR);
        sb.compression = uint16_t(lookup_compressor(o.compressor.c_str())->id);
        sb.s_major = 4;
        // The options record the image will store; the writer takes its settings from it as it
        // does from the record of a loaded image.
        std::string error;
        {
            squashfs_build_state setup;  // only the record stays
            squashfs_compressor_setup(lookup_compressor(o.compressor.c_str()), o.compressor_options,
                                      o.block_size, info->comp_options, error);
        }
        // The flag tells readers that an options record follows the superblock, so it is set only
        // when there is one.
        if (!info->comp_options.empty()) sb.flags = uint16_t(sb.flags | sqfs4::COMP_OPT);
    } else {
        sqfs3::super_block sb;
        sb.s_magic = sqfs3::MAGIC;
        sb.s_major = 3;
        sb.s_minor = 1;
        sb.block_size = o.block_size;
        // This older field has 16 bits: 32768 is stored as it is, while 65536 and above are stored
        // as 0 and found in block_size alone.
        sb.block_size_1 = uint16_t(o.block_size > 0xFFFF ? 0 : o.block_size);
        sb.block_log = uint16_t(block_log);
        sb.flags = uint8_t(flags);
        // The 3.x superblock is kept as encoded bytes, unlike the 4.0 one, which stays a struct.
        sqfs3::encode_super(info->super3.data(), sb);
    }
    squashfs_stat st = root_st;
    // The root is made a directory whatever type root_st carries; only its 12 permission bits are
    // taken over.
    st.st_mode = uint16_t(SQFS_IFDIR | (st.st_mode & 07777));
    inode in;
    in.type = 1;
    in.mode = st.st_mode;
    in.uid = st.st_uid;
    in.gid = st.st_gid;
    in.time = st.st_mtime_s;
    in.inode_number = st.st_ino;
    squashfs_entry* root = index_ok ? squashfs_entry_new(info, "/", &in, &st) : nullptr;
    // The root goes into the index as "/", while its children are indexed as "/name".
    if (!root || hash_add(info->entry_table, "/", root) != 0) {
        delete info;  // and the root with its arena
        return nullptr;
    }
    if (!indexed) {
        hash_release(info->entry_table);
        info->entry_table = nullptr;
    }
    info->root_entry = root;
    return root;
}

// Adds one node under parent and returns it, or null with the tree unchanged. For a regular file
// content holds its bytes; for a symbolic link it holds the target with a closing zero byte. For a
// device, st_rdev must already be encoded for the image's version.
squashfs_entry* squashfs_tree_insert(squashfs_entry* parent, const std::string& name, const squashfs_stat& st,
                                     squashfs_content content) {
    if (!parent || !parent->image || (parent->stbuf.st_mode & SQFS_IFMT) != SQFS_IFDIR) return nullptr;
    if (!is_safe_entry_name(name) || name.size() > sqfs::MAX_NAME) {
        msg_error("squashfs: unusable name \"%s\" in %s\n", name.c_str(),
                  parent->path.empty() ? "/" : parent->path.c_str());
        return nullptr;
    }
    std::string path = parent->path + "/" + name;
    // The number of slashes is the depth: "/a/b" has 2. Only directories are counted, so a file
    // may still lie in a directory at the limit.
    if ((st.st_mode & SQFS_IFMT) == SQFS_IFDIR &&
        std::count(path.begin(), path.end(), '/') > SQUASHFS_MAX_DEPTH) {
        msg_error("squashfs: %.256s: directories nested deeper than %d\n", path.c_str(), SQUASHFS_MAX_DEPTH);
        return nullptr;
    }
    squashfs_data* image = parent->image;
    // Without an index this check is skipped, and uniqueness is up to the caller.
    if (image->entry_table && hash_get(image->entry_table, path.c_str())) {
        msg_error("squashfs: %s is present twice\n", path.c_str());
        return nullptr;
    }
    inode in;
    uint16_t type = st.st_mode & SQFS_IFMT;
    in.mode = st.st_mode;
    in.uid = st.st_uid;
    in.gid = st.st_gid;
    in.time = st.st_mtime_s;
    in.inode_number = st.st_ino;
    // The types are the basic inode numbers 1 to 7. The meaning of data depends on the type: a
    // file's size, a link target's length, or a device number.
    switch (type) {
        case SQFS_IFDIR:
            in.type = 1;
            break;
        case SQFS_IFREG:
            in.type = 2;
            // Null content counts as size 0; the host scan sets the real size afterwards.
            in.data = content ? int64_t(content->size()) : 0;
            break;
        case SQFS_IFLNK:
            in.type = 3;
            // The closing zero byte is not part of the length: "bin/sh" comes as 7 bytes and gives
            // 6.
            in.data = content && !content->empty() ? int64_t(content->size() - 1) : 0;
            break;
        case SQFS_IFBLK:
            in.type = 4;
            in.data = st.st_rdev;
            break;
        case SQFS_IFCHR:
            in.type = 5;
            in.data = st.st_rdev;
            break;
        case SQFS_IFIFO:
            in.type = 6;
            break;
        case SQFS_IFSOCK:
            in.type = 7;
            break;
        default:
            msg_error("squashfs: %s has an unknown file type\n", path.c_str());
            return nullptr;
    }
    squashfs_entry* node = squashfs_entry_new(image, name, &in, &st);
    if (!node) return nullptr;
    node->buf = std::move(content);
    // Path and index entry come before the node is attached to its parent, so a failure here can
    // delete the node without leaving a child pointer behind.
    if (!squashfs_set_path(node, path) ||
        (image->entry_table && hash_add(image->entry_table, path.c_str(), node) != 0)) {
        squashfs_entry_delete(node);
        return nullptr;
    }
    entry_add_child(parent, node);
    return node;
}

namespace {

// The state of one walk over a host directory, shared by all levels of the recursion in dir.
// squashfs_scan_host fills the fields by position, so their order matters.
struct host_scan {
    const squashfs_mkfs_options& o;
    // Host inode -> the status and content its first name got, so later names share both.
    std::map<std::pair<dev_t, ino_t>, std::pair<squashfs_stat, squashfs_content>> seen;
    // The next image inode number. The root is the first to go through stat_of and so gets 1.
    uint32_t next_ino = 1;
    bool dropped_xattrs = false;  // a 3.x build met a node with extended attributes
    bool dropped_names = false;   // a 4.0 build met attributes outside the namespaces it keeps

    // Prints the reason from errno, so it must be called before anything else can change errno. It
    // returns false so that callers can report and leave in one statement.
    bool fail(const std::string& path, const char* what) {
        msg_error("squashfs: cannot %s %s: %s\n", what, path.c_str(), std::strerror(errno));
        return false;
    }

    // Each call uses up an inode number, so it is called once per node, not once per name. Later
    // names of a hard-linked file reuse the first result and with it the number.
    squashfs_stat stat_of(const struct stat& s) {
        squashfs_stat st;
        uint16_t type;
        switch (s.st_mode & S_IFMT) {
            case S_IFDIR:
                type = SQFS_IFDIR;
                break;
            case S_IFREG:
                type = SQFS_IFREG;
                break;
            case S_IFLNK:
                type = SQFS_IFLNK;
                break;
            case S_IFBLK:
                type = SQFS_IFBLK;
                break;
            case S_IFCHR:
                type = SQFS_IFCHR;
                break;
            case S_IFIFO:
                type = SQFS_IFIFO;
                break;
            // Sockets land here, together with any type not listed above.
            default:
                type = SQFS_IFSOCK;
                break;
        }
        st.st_mode = uint16_t(type | (s.st_mode & 07777));
        // The host's link count is not taken over; each node starts with 1.
        st.st_nlink = 1;
        st.st_uid = o.all_root ? 0 : uint32_t(s.st_uid);
        st.st_gid = o.all_root ? 0 : uint32_t(s.st_gid);
        // Access and change times are set to this same clamped value, so reading a host file does
        // not alter the image.
        st.st_mtime_s = build_clamp_time(uint32_t(s.st_mtime));
        st.st_atime_s = st.st_ctime_s = st.st_mtime_s;
        if (type == SQFS_IFBLK || type == SQFS_IFCHR)
            st.st_rdev = squashfs_encode_rdev(o.version, major(s.st_rdev), minor(s.st_rdev));
        st.st_ino = next_ino++;
        return st;
    }

    // The size the build takes of a regular file, which it reads (a piece at a time) only then,
    // and fails on when it cannot.
    bool size_regular(const std::string& path, const struct stat& s, int64_t& size) {
        // A negative size becomes huge when cast to unsigned and is refused too.
        if (uint64_t(s.st_size) > squashfs_state().limits.max_file_size) {
            // No system call failed here, so errno is set by hand for the message that fail
            // prints.
            errno = EFBIG;
            return fail(path, "read");
        }
        size = int64_t(s.st_size);
        return true;
    }

    // The extended attributes of a host node (not through a link), in name order; none where
    // the host filesystem has none. 4.0 images only: the 3.x variant has no place for them.
    bool xattrs(const std::string& path, squashfs_entry* node) {
        node->xattrs.clear();
        if (o.version != 4) {
            // Noted, so the build can say once that they are not kept.
            dropped_xattrs = dropped_xattrs || ::llistxattr(path.c_str(), nullptr, 0) > 0;
            return true;
        }
        std::vector<char> names;
        // The list is fetched in two calls, one for its size and one for its bytes. If it grew in
        // between, the second call fails with ERANGE and the loop starts over.
        for (;;) {
            ssize_t n = ::llistxattr(path.c_str(), nullptr, 0);
            if (n < 0 && (errno == ENOTSUP || errno == ENODATA)) return true;
            if (n < 0) return fail(path, "list extended attributes of");
            if (n == 0) return true;
            names.resize(size_t(n));
            n = ::llistxattr(path.c_str(), names.data(), names.size());
            if (n >= 0) {
                // The list may also have shrunk, so the unused tail is cut off before parsing.
                names.resize(size_t(n));
                break;
            }
            if (errno != ERANGE) return fail(path, "list extended attributes of");
        }
        std::vector<std::string> sorted;
        // The names stand one after another, each closed by a zero byte. For "user.a" followed by
        // "user.b", at takes the values 0, 7 and 14.
        for (size_t at = 0; at < names.size();) {
            std::string name(names.data() + at);
            at += name.size() + 1;
            if (name.empty()) continue;
            if (squashfs_keeps_xattr(name))
                sorted.push_back(name);
            else
                dropped_names = true;  // said once, after the scan
        }
        // The host may list attributes in any order; sorting keeps that order out of the image.
        std::sort(sorted.begin(), sorted.end());
        for (const std::string& name : sorted) {
            squashfs_xattr x;
            x.name = name;
            // The same size-then-read retry as for the list. An attribute that vanished is left
            // out without failing the scan.
            for (;;) {
                ssize_t n = ::lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
                if (n < 0 && errno == ENODATA) break;  // gone since it was listed
                if (n < 0) return fail(path, "read extended attributes of");
                x.value.resize(size_t(n));
                n = ::lgetxattr(path.c_str(), name.c_str(), x.value.data(), x.value.size());
                if (n >= 0) {
                    x.value.resize(size_t(n));
                    node->xattrs.push_back(std::move(x));
                    break;
                }
                if (errno != ERANGE) return fail(path, "read extended attributes of");
            }
        }
        return true;
    }

    // Adds the entries of one host directory below node, entering each subdirectory as soon as it
    // is inserted. It stops at the first failure, leaving a partial tree for squashfs_scan_host to
    // free. The depth limit in squashfs_tree_insert also bounds this recursion.
    bool dir(const std::string& host, squashfs_entry* node, bool top = true) {
        std::vector<std::string> names;
        if (list_directory(host, names) < 0) return fail(host, "read directory");
        // Entries are examined relative to their directory, not by walking the whole path again
        // for each; a directory below the top is never entered through a link.
        int dfd = ::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (top ? 0 : O_NOFOLLOW));
        if (dfd < 0) return fail(host, "read directory");
        // Closes the directory on every way out of the function. The descriptor stays open while
        // subdirectories are scanned, so one is in use per level.
        struct fd_closer {
            int fd;
            ~fd_closer() { ::close(fd); }
        } closer{dfd};
        for (const std::string& name : names) {
            std::string path = host + "/" + name;
            struct stat s;
            // Links are examined themselves, not their targets, so they enter the image as links.
            if (::fstatat(dfd, name.c_str(), &s, AT_SYMLINK_NOFOLLOW) != 0) return fail(path, "examine");
            // Must come before stat_of, which encodes the device number and would drop bits that
            // do not fit.
            if ((S_ISCHR(s.st_mode) || S_ISBLK(s.st_mode)) &&
                !squashfs_check_device(o.version, path, major(s.st_rdev), minor(s.st_rdev)))
                return false;
            squashfs_stat st;
            squashfs_content content;
            // Inode numbers are unique only within one filesystem, so the device is part of the
            // key.
            auto key = std::make_pair(s.st_dev, s.st_ino);
            auto it = S_ISDIR(s.st_mode) ? seen.end() : seen.find(key);
            if (it != seen.end()) {
                // Another name of a node already met: the copied status carries the same inode
                // number, which ties the names together.
                st = it->second.first;
                content = it->second.second;
            } else {
                st = stat_of(s);
                if (S_ISREG(s.st_mode)) {
                    if (!size_regular(path, s, st.st_size)) return false;
                } else if (S_ISLNK(s.st_mode)) {
                    // Some filesystems report a size of 0 for links, so 4096 bytes are added to
                    // whatever the host says.
                    std::vector<char> t(size_t(s.st_size > 0 ? s.st_size : 0) + 4096);
                    ssize_t n = ::readlinkat(dfd, name.c_str(), t.data(), t.size());
                    if (n < 0) return fail(path, "read link");
                    auto v = std::make_shared<std::vector<uint8_t>>(t.begin(), t.begin() + n);
                    // squashfs_tree_insert expects this zero byte and subtracts it from the
                    // length.
                    v->push_back(0);
                    content = std::move(v);
                }
                // A node with a single link cannot turn up under a second name, so it is not
                // remembered and the map stays small.
                if (s.st_nlink > 1 && !S_ISDIR(s.st_mode)) seen.emplace(key, std::make_pair(st, content));
            }
            squashfs_entry* child = squashfs_tree_insert(node, name, st, content);
            if (!child || !xattrs(path, child)) return false;
            if (S_ISREG(s.st_mode)) {
                // The file was inserted without content and so with size 0. It is marked for
                // reading from the host at build time, and its real size is filled in.
                child->on_host = true;
                child->cur_inode.data = st.st_size;
            }
            // The child is already in the tree, since its own entries need it as their parent.
            if (S_ISDIR(s.st_mode) && !dir(path, child, false)) return false;
        }
        return true;
    }
};

}  // namespace

// Returns a root that the caller must release with squashfs_free, or null after a message. File
// contents are not loaded, so the host directory must still be in place when the image is built.
squashfs_entry* squashfs_scan_host(const std::string& dirname, const squashfs_mkfs_options& o, bool indexed) {
    struct stat s;
    // lstat does not follow a final link, so a dirname that is itself a link to a directory is
    // refused.
    if (::lstat(dirname.c_str(), &s) != 0 || !S_ISDIR(s.st_mode)) {
        msg_error("squashfs: %s is not a directory\n", dirname.c_str());
        return nullptr;
    }
    host_scan scan{o, {}, 1, false, false};
    squashfs_stat root_st = scan.stat_of(s);
    squashfs_entry* root = squashfs_new_tree(o, root_st, indexed);
    if (!root) {
        msg_error("squashfs: out of memory\n");
        return nullptr;
    }
    root->image->host_root = dirname;
    // The root has attributes of its own, which dir does not collect because it handles only the
    // entries below.
    if (!scan.xattrs(dirname, root) || !scan.dir(dirname, root)) {
        squashfs_free(root);
        return nullptr;
    }
    if (scan.dropped_xattrs)
        msg_warn("%s: extended attributes are not kept by squashfs 3.x\n", dirname.c_str());
    if (scan.dropped_names)
        msg_warn(
            "%s: extended attributes outside the user, trusted and security namespaces are not kept by "
            "squashfs\n",
            dirname.c_str());
    return root;
}

// Builds the whole image in memory. The changed settings are in force until this function returns.
bool squashfs_build_image(const squashfs_entry* root, const squashfs_mkfs_options& o,
                          std::vector<uint8_t>& image) {
    // The worker count of this build only: the build takes its state from this copy.
    squashfs_context settings = squashfs_state();
    settings.workers = o.workers;
    squashfs_state_scope in_force(settings);
    return squashfs_mmap(root, image);
}

// Writes the image to outfile and returns 0, or -1 on failure. A seekable file is written through
// a sink as the build proceeds; other output gets an image completed in memory first.
int squashfs_build_file(const squashfs_entry* root, const squashfs_mkfs_options& o,
                        const std::string& outfile) {
    // Takes the error as an argument because it may come from errno or from the sink.
    auto cannot_write = [&](int error) {
        msg_error("squashfs: cannot write %s: %s\n", outfile.c_str(), std::strerror(error));
        return -1;
    };
    AtomicFile file;
    if (!file.open(outfile)) return cannot_write(errno);
    if (!file.seekable()) {
        std::vector<uint8_t> image;
        if (!squashfs_build_image(root, o, image)) return -1;
        if (!file.write(image.data(), image.size()) || !file.commit()) return cannot_write(errno);
        return 0;
    }
    squashfs_sink sink(file);
    // The worker count of this build only: the build takes its state from this copy.
    squashfs_context settings = squashfs_state();
    settings.workers = o.workers;
    squashfs_state_scope in_force(settings);
    // A build that ends the process takes the unfinished file with it.
    fatal_handler previous = set_fatal_handler(fatal_throw_handler);
    bool written;
    try {
        written = squashfs_write_sink(root, sink);
    } catch (const FatalExit& e) {
        // The earlier handler goes back before fatal is called again, so the exit reaches the
        // caller's handler with its original status instead of being thrown from here.
        set_fatal_handler(previous);
        file.abandon();
        fatal(e.status);
    }
    set_fatal_handler(previous);
    if (!written) return -1;
    // The writer can finish although a write failed; the sink keeps that error, so it is checked
    // before the commit.
    if (sink.error) {
        file.abandon();
        return cannot_write(sink.error);
    }
    if (!file.commit()) return cannot_write(errno);
    return 0;
}

int mkfs_squashfs_options(const std::string& dirname, const std::string& outfile,
                          const squashfs_mkfs_options& o) {
    std::string why;
    // Checked before scanning, so that bad options cost no walk over the directory and do not
    // reach squashfs_new_tree.
    if (!squashfs_mkfs_check(o, why)) {
        msg_error("squashfs: %s\n", why.c_str());
        return -1;
    }
    // Names of one directory listing are unique, and nothing looks a path up in this tree.
    squashfs_entry* root = squashfs_scan_host(dirname, o, false);
    if (!root) return -1;
    // The result is held so that the tree is freed after success and failure alike.
    int rc = squashfs_build_file(root, o, outfile);
    squashfs_free(root);
    return rc;
}

int mkfs_squashfs(const std::string& dirname, const std::string& outfile) {
    return mkfs_squashfs_options(dirname, outfile, squashfs_mkfs_options());
}

}  // namespace romforge
