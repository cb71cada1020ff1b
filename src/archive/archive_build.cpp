#include "archive/archive_build.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <type_traits>

#include "common/message.h"
#include "common/util.h"
#include "minifs/format.h"
#include "minifs/minifs_core.h"

namespace romforge {

namespace {

// A mode whose type bits match none of the cases is stored as a socket, just as a real socket is.
uint16_t squashfs_type_of(uint32_t mode) {
    switch (mode & S_IFMT) {
        case S_IFDIR:
            return SQFS_IFDIR;
        case S_IFREG:
            return SQFS_IFREG;
        case S_IFLNK:
            return SQFS_IFLNK;
        case S_IFBLK:
            return SQFS_IFBLK;
        case S_IFCHR:
            return SQFS_IFCHR;
        case S_IFIFO:
            return SQFS_IFIFO;
        default:
            return SQFS_IFSOCK;
    }
}

// The result is empty for a version other than 4, so callers can assign it without testing the
// version.
std::vector<squashfs_xattr> squashfs_xattrs_of(const archive_node& n, int version) {
    std::vector<squashfs_xattr> out;
    if (version != 4) return out;
    for (const archive_xattr& x : n.xattrs)
        if (squashfs_keeps_xattr(x.name)) out.push_back({x.name, x.value});
    return out;
}

struct squashfs_from_archive {
    const squashfs_mkfs_options& o;
    uint32_t next_ino = 1;
    std::map<uint32_t, squashfs_stat> inodes;  // archive inode -> the status its first name got
    bool storable = true;                      // every device number fits

    squashfs_stat stat_of(const archive_node& n, const std::string& path = "/") {
        if (n.inode) {
            auto it = inodes.find(n.inode);
            if (it != inodes.end()) return it->second;
        }
        squashfs_stat st;
        st.st_mode = uint16_t(squashfs_type_of(n.mode) | (n.mode & 07777));
        st.st_nlink = 1;
        st.st_uid = o.all_root ? 0 : n.uid;
        st.st_gid = o.all_root ? 0 : n.gid;
        st.st_mtime_s = st.st_atime_s = st.st_ctime_s = uint32_t(n.mtime);
        uint16_t type = st.st_mode & SQFS_IFMT;
        if (type == SQFS_IFBLK || type == SQFS_IFCHR) {
            if (!squashfs_check_device(o.version, path, n.rdev_major, n.rdev_minor)) storable = false;
            st.st_rdev = squashfs_encode_rdev(o.version, n.rdev_major, n.rdev_minor);
        }
        if (type == SQFS_IFREG) st.st_size = n.data ? int64_t(n.data->size()) : 0;
        st.st_ino = next_ino++;
        if (n.inode) inodes.emplace(n.inode, st);
        return st;
    }

    // Node is archive_node or const archive_node: a tree taken (not const) loses each child once
    // it is in the squashfs tree, so the two trees are never both whole in memory.
    template <class Node>
    bool dir(Node& from, squashfs_entry* to, const std::string& prefix = "") {
        for (auto& [name, child] : from.children) {
            std::string path = prefix + "/" + name;
            squashfs_content content;
            uint32_t type = child->mode & S_IFMT;
            if (type == S_IFREG) {
                content = child->data;
            } else if (type == S_IFLNK) {
                auto v = std::make_shared<std::vector<uint8_t>>(child->link_target.begin(),
                                                                child->link_target.end());
                v->push_back(0);
                content = std::move(v);
            }
            squashfs_entry* node = squashfs_tree_insert(to, name, stat_of(*child, path.substr(1)), content);
            if (!node) return false;
            node->xattrs = squashfs_xattrs_of(*child, o.version);
            // The children keep the constness of their parent.
            if (type == S_IFDIR && !dir(static_cast<Node&>(*child), node, path)) return false;
            if constexpr (!std::is_const_v<Node>) child.reset();
        }
        return true;
    }
};

}  // namespace

// Prints at most one line, however many entries are affected. The match on "squashfs" is exact, so
// with "squashfs 3.x" any attribute at all causes the warning.
bool archive_warn_unkept_xattrs(const archive_node& root, const std::string& label, const char* fs) {
    bool namespaced = std::strcmp(fs, "squashfs") == 0;
    auto unkept = [&](const archive_node& n) {
        for (const archive_xattr& x : n.xattrs)
            if (!namespaced || !squashfs_keeps_xattr(x.name)) return true;
        return false;
    };
    bool found = unkept(root);
    archive_walk(root, [&](const std::string&, const archive_node& n) { found = found || unkept(n); });
    if (!found) return false;
    if (namespaced)
        msg_warn(
            "%s: extended attributes outside the user, trusted and security namespaces are not kept by "
            "squashfs\n",
            label.c_str());
    else
        msg_warn("%s: extended attributes are not kept by %s\n", label.c_str(), fs);
    return true;
}

namespace {

template <class Node>
squashfs_entry* tree_from_archive(Node& root, const squashfs_mkfs_options& o, bool indexed) {
    squashfs_from_archive b{o, 1, {}, true};
    squashfs_entry* tree = squashfs_new_tree(o, b.stat_of(root), indexed);
    if (!tree) {
        msg_error("squashfs: out of memory\n");
        return nullptr;
    }
    tree->xattrs = squashfs_xattrs_of(root, o.version);
    // Taken apart as the new tree is made, the archive tree gives back its memory in pieces
    // the size of a node.
    tree->image->heap_nodes = !std::is_const_v<Node>;
    if (!b.dir(root, tree) || !b.storable) {
        squashfs_free(tree);
        return nullptr;
    }
    return tree;
}

}  // namespace

squashfs_entry* squashfs_tree_from_archive(const archive_node& root, const squashfs_mkfs_options& o,
                                           bool indexed) {
    return tree_from_archive(root, o, indexed);
}

squashfs_entry* squashfs_tree_taking_archive(archive_node& root, const squashfs_mkfs_options& o,
                                             bool indexed) {
    return tree_from_archive(root, o, indexed);
}

int mkfs_squashfs_source(const std::string& source, const std::string& outfile,
                         const squashfs_mkfs_options& o) {
    struct stat st;
    if (::stat(source.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return mkfs_squashfs_options(source, outfile, o);
    if (!is_archive_file(source)) {
        msg_error("squashfs: %s is neither a directory nor an archive\n", source.c_str());
        return -1;
    }
    std::string why;
    if (!squashfs_mkfs_check(o, why)) {
        msg_error("squashfs: %s\n", why.c_str());
        return -1;
    }
    archive_node root;
    if (!archive_read_tree(source, root)) return -1;
    archive_warn_unkept_xattrs(root, source, o.version == 4 ? "squashfs" : "squashfs 3.x");
    squashfs_entry* tree = squashfs_tree_taking_archive(root, o, false);
    root = archive_node();  // what is left of it: the squashfs tree holds what the build needs
    if (!tree) return -1;
    int rc = squashfs_build_file(tree, o, outfile);
    squashfs_free(tree);
    return rc;
}

namespace {

// Whether a cramfs inode can hold the entry; each limit it exceeds is named.
bool fits_cramfs(const std::string& path, const archive_node& n) {
    bool fits = true;
    if (n.name.size() > CRAMFS_MAX_NAMELEN) {
        msg_error("mkcramfs: %s: name of %zu bytes exceeds the cramfs limit of %u bytes\n", path.c_str(),
                  n.name.size(), CRAMFS_MAX_NAMELEN);
        fits = false;
    }
    struct stat st {};
    st.st_mode = n.mode;
    st.st_uid = n.uid;
    st.st_gid = n.gid;
    st.st_size = off_t(n.data ? n.data->size() : 0);
    st.st_rdev = makedev(n.rdev_major, n.rdev_minor);
    return cramfs_check_limits(path, st) && fits;
}

// A cramfs root with the archive root's mode and owner.
entry* cramfs_root_of(const archive_node& root) {
    entry* tree = cramfs_new_root();
    tree->mode = root.mode;
    tree->uid = root.uid;
    tree->gid = root.gid;
    return tree;
}

// The finished tree, or null (and the tree freed) when an entry could not be stored.
entry* cramfs_tree_done(entry* tree, bool ok, bool storable) {
    if (!storable) msg_error("mkcramfs: the entries above cannot be stored in cramfs; no image written\n");
    if (!ok || !storable) {
        cramfs_free(tree);
        return nullptr;
    }
    eliminate_doubles(tree);
    return tree;
}

// The tree built through the path-based editing calls: what a name with a backslash or a
// name that is no name ("", ".", "..") becomes there is what it has always become.
entry* cramfs_tree_by_path(const archive_node& root) {
    entry* tree = cramfs_root_of(root);
    bool ok = true, storable = true;
    archive_walk(root, [&](const std::string& path, const archive_node& n) {
        if (!ok) return;
        std::string p = "/" + path;
        uint32_t type = n.mode & S_IFMT;
        // What an inode cannot hold is named, all of it, and no image is made.
        if (!fits_cramfs(path, n)) storable = false;
        if (!storable) return;
        entry* e = nullptr;
        if (type == S_IFDIR) {
            e = cramfs_mkdir(tree, p.c_str());
        } else if (type == S_IFREG) {
            size_t size = n.data ? n.data->size() : 0;
            e = cramfs_add_buffer(tree, p.c_str(), n.data ? n.data->data() : nullptr, uint32_t(size));
        } else if (type == S_IFLNK) {
            e = cramfs_add_buffer(tree, p.c_str(), reinterpret_cast<const uint8_t*>(n.link_target.data()),
                                  uint32_t(n.link_target.size()));
        } else {
            // Devices keep their number in the size field, fifos and sockets nothing.
            e = cramfs_add_buffer(tree, p.c_str(), nullptr, 0);
            if (e) {
                e->has_buf = false;
                e->size =
                    type == S_IFCHR || type == S_IFBLK ? uint32_t(makedev(n.rdev_major, n.rdev_minor)) : 0;
            }
        }
        if (!e) {
            msg_error("cramfs: %s cannot be stored\n", path.c_str());
            ok = false;
            return;
        }
        e->mode = n.mode;
        e->uid = n.uid;
        e->gid = n.gid;
    });
    return cramfs_tree_done(tree, ok, storable);
}

// Whether every name below `root` is one the direct build takes as it is: not empty, not "."
// or "..", and without a backslash (which the path-based calls read as a separator).
bool plain_names(const archive_node& root) {
    std::vector<const archive_node*> todo{&root};
    while (!todo.empty()) {
        const archive_node* n = todo.back();
        todo.pop_back();
        for (const auto& [name, child] : n->children) {
            if (name.empty() || name == "." || name == ".." || name.find('\\') != std::string::npos)
                return false;
            todo.push_back(child.get());
        }
    }
    return true;
}

// Builds the cramfs tree straight from the archive tree: each node is linked below its parent
// as the walk meets it (names come in byte order, the order of a cramfs listing), with no path
// kept per node and no index of paths, which would cost more than the nodes themselves on a
// tree of small files. The messages, refusals and the tree are those of the path-based build.
class DirectBuild {
   public:
    explicit DirectBuild(entry* tree) : tree_(tree) {}
    bool ok = true, storable = true;

    void walk(const archive_node& dir, entry* parent, const std::string& prefix) {
        for (const auto& [name, child] : dir.children) {
            std::string path = prefix.empty() ? name : prefix + "/" + name;
            entry* e = add(path, *child, parent);
            walk(*child, e, path);
        }
    }

   private:
    entry* add(const std::string& path, const archive_node& n, entry* parent) {
        if (!ok) return nullptr;
        uint32_t type = n.mode & S_IFMT;
        // What an inode cannot hold is named, all of it, and no image is made.
        if (!fits_cramfs(path, n)) storable = false;
        if (!storable) return nullptr;
        if (!parent || (parent->mode & S_IFMT) != S_IFDIR) {
            msg_error("cramfs: %s cannot be stored\n", path.c_str());
            ok = false;
            return nullptr;
        }
        entry* e = cramfs_node_new(tree_->image, n.name, nullptr);
        if (type == S_IFREG) {
            e->size = uint32_t(n.data ? n.data->size() : 0);
            if (e->size) e->buf.assign(n.data->data(), n.data->data() + e->size);
            e->has_buf = true;
        } else if (type == S_IFLNK) {
            e->size = uint32_t(n.link_target.size());
            e->buf.assign(n.link_target.begin(), n.link_target.end());
            e->has_buf = true;
        } else if (type != S_IFDIR) {
            // Devices keep their number in the size field, fifos and sockets nothing.
            e->size = type == S_IFCHR || type == S_IFBLK ? uint32_t(makedev(n.rdev_major, n.rdev_minor)) : 0;
        }
        if (e->has_buf && e->size > CRAMFS_MAX_FILE_SIZE) e->size = CRAMFS_MAX_FILE_SIZE;
        e->mode = n.mode;
        e->uid = n.uid;
        e->gid = n.gid;
        e->parent = parent;
        e->prev = parent->last_child;
        if (parent->last_child)
            parent->last_child->next = e;
        else
            parent->child = e;
        parent->last_child = e;
        parent->size += CRAMFS_INODE_SIZE + cramfs_padded_namelen(e->name.size());
        return e;
    }

    entry* tree_;
};

}  // namespace

entry* cramfs_tree_from_archive(const archive_node& root) {
    if (!plain_names(root)) return cramfs_tree_by_path(root);
    entry* tree = cramfs_root_of(root);
    DirectBuild build(tree);
    build.walk(root, tree, "");
    return cramfs_tree_done(tree, build.ok, build.storable);
}

int mkfs_cramfs_source(const char* source, const char* outfile) {
    struct stat st;
    if (!source || !outfile || (::stat(source, &st) == 0 && S_ISDIR(st.st_mode)) || !is_archive_file(source))
        return mkfs_cramfs(source, outfile);
    archive_node root;
    if (!archive_read_tree(source, root)) return -1;
    archive_warn_unkept_xattrs(root, source, "cramfs");
    entry* tree = cramfs_tree_from_archive(root);
    root = archive_node();  // the cramfs tree holds what the build needs
    if (!tree) return -1;
    int rc = mkfs_cramfs_image(tree, outfile);
    cramfs_free(tree);
    return rc;
}

int minifs_load_archive(minifs_device* dev, const archive_node& root, const std::string& label) {
    bool ok = true, owners = root.uid || root.gid, times = root.mtime != 0;
    auto refuse = [&](const std::string& path, const char* why) {
        msg_error("error: %s: %s, not stored\n", path.c_str(), why);
        ok = false;
    };
    archive_walk(root, [&](const std::string& path, const archive_node& n) {
        std::string p = "/" + path;
        uint32_t type = n.mode & S_IFMT;
        owners = owners || n.uid || n.gid;
        times = times || n.mtime != 0;
        if (n.name.size() > size_t(MINIFS_MAX_NAME_LENGTH)) {
            std::string why = "name of " + std::to_string(n.name.size()) + " bytes, longer than " +
                              std::to_string(MINIFS_MAX_NAME_LENGTH);
            return refuse(path, why.c_str());
        }
        if (type == S_IFDIR) {
            if (minifs_mkdir(dev, p.c_str(), n.mode & 07777) != 0)
                refuse(path, "directory cannot be created");
        } else if (type == S_IFREG) {
            size_t size = n.data ? n.data->size() : 0;
            if (size > MINIFS_MAX_FILE_SIZE) return refuse(path, "more bytes than a minifs file holds");
            minifs_Handle* h = minifs_open(dev, p.c_str(), MINIFS_O_CREATE | MINIFS_O_BINARY, n.mode & 07777);
            if (!h) return refuse(path, "cannot be created");
            bool good = size == 0 || minifs_write(h, n.data->data(), uint32_t(size), 0) == int(size);
            minifs_Object* obj = h->obj;
            good = good && minifs_sync(h) >= 0;
            minifs_close(h);
            if (!good) {
                if (obj) minifs_DeleteObject(obj);
                refuse(path, "does not fit in the image");
            }
        } else if (type == S_IFLNK) {
            if (n.link_target.size() > size_t(MINIFS_MAX_ALIAS_LENGTH))
                return refuse(path, "link target longer than a minifs link holds");
            if (minifs_symlink(dev, n.link_target.c_str(), p.c_str()) != 0)
                refuse(path, "link cannot be created");
        } else {
            refuse(path, "not a file, directory or symbolic link");
        }
    });
    minifs_warn_unkept(label, owners, times, false);  // the callers name extended attributes
    return ok ? 0 : -1;
}

}  // namespace romforge
