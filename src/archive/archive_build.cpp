#include "archive/archive_build.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "common/message.h"
#include "common/util.h"

namespace romforge {

namespace {

uint16_t squashfs_type_of(uint32_t mode) {
    switch (mode & S_IFMT) {
        case S_IFDIR: return SQFS_IFDIR;
        case S_IFREG: return SQFS_IFREG;
        case S_IFLNK: return SQFS_IFLNK;
        case S_IFBLK: return SQFS_IFBLK;
        case S_IFCHR: return SQFS_IFCHR;
        case S_IFIFO: return SQFS_IFIFO;
        default: return SQFS_IFSOCK;
    }
}

struct squashfs_from_archive {
    const squashfs_mkfs_options& o;
    uint32_t next_ino = 1;
    std::map<uint32_t, squashfs_stat> inodes;  // archive inode -> the status its first name got

    squashfs_stat stat_of(const archive_node& n) {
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
        if (type == SQFS_IFBLK || type == SQFS_IFCHR)
            st.st_rdev = squashfs_encode_rdev(o.version, n.rdev_major, n.rdev_minor);
        if (type == SQFS_IFREG) st.st_size = n.data ? int64_t(n.data->size()) : 0;
        st.st_ino = next_ino++;
        if (n.inode) inodes.emplace(n.inode, st);
        return st;
    }

    bool dir(const archive_node& from, squashfs_entry* to) {
        for (const auto& [name, child] : from.children) {
            squashfs_content content;
            uint32_t type = child->mode & S_IFMT;
            if (type == S_IFREG) {
                content = child->data;
            } else if (type == S_IFLNK) {
                auto v = std::make_shared<std::vector<uint8_t>>(child->link_target.begin(), child->link_target.end());
                v->push_back(0);
                content = std::move(v);
            }
            squashfs_entry* node = squashfs_tree_insert(to, name, stat_of(*child), content);
            if (!node) return false;
            if (type == S_IFDIR && !dir(*child, node)) return false;
        }
        return true;
    }
};

}  // namespace

squashfs_entry* squashfs_tree_from_archive(const archive_node& root, const squashfs_mkfs_options& o) {
    squashfs_from_archive b{o, 1, {}};
    squashfs_entry* tree = squashfs_new_tree(o, b.stat_of(root));
    if (!tree) {
        msg_error("squashfs: out of memory\n");
        return nullptr;
    }
    if (!b.dir(root, tree)) {
        squashfs_free(tree);
        return nullptr;
    }
    return tree;
}

int mkfs_squashfs_source(const std::string& source, const std::string& outfile, const squashfs_mkfs_options& o) {
    struct stat st;
    if (::stat(source.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return mkfs_squashfs_options(source, outfile, o);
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
    squashfs_entry* tree = squashfs_tree_from_archive(root, o);
    if (!tree) return -1;
    std::vector<uint8_t> image;
    bool ok = squashfs_build_image(tree, o, image);
    squashfs_free(tree);
    if (!ok) return -1;
    if (!write_file_atomic(outfile, image.data(), image.size())) {
        msg_error("squashfs: cannot write %s: %s\n", outfile.c_str(), std::strerror(errno));
        return -1;
    }
    return 0;
}

}  // namespace romforge
