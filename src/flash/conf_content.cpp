#include "flash/conf_content.h"

#include <sys/stat.h>

#include "archive/archive_build.h"
#include "common/message.h"
#include "common/util.h"
#include "romforge/romforge.h"

namespace romforge {

namespace {

// 20 MiB, which is 320 blocks of 64 KiB.
constexpr uint32_t kDefaultMinifsSize = 0x1400000;  // as mkminifs

bool build_minifs(const std::string& path, const char* partition, bool archive, uint32_t size,
                  std::vector<uint8_t>& out) {
    size = size ? size / 0x10000 * 0x10000 : kDefaultMinifsSize;
    minifs_device* dev = minifs_mount("", "/", nullptr, size, nullptr);
    if (!dev) {
        msg_error("error: minifs of %u bytes cannot be made\n", size);
        return false;
    }
    int loaded;
    if (archive) {
        archive_node tree;
        loaded = -1;
        if (archive_read_tree(path, tree)) {
            archive_warn_unkept_xattrs(tree, partition, "minifs");
            loaded = minifs_load_archive(dev, tree, partition);
        }
    } else {
        loaded = minifs_load(dev, path.c_str(), 1);
    }
    bool ok = loaded == 0 && minifs_mmap(dev, out);
    minifs_umount(dev);
    return ok;
}

}  // namespace

int conf_build_content(const std::string& path, const char* partition, int fs_type, uint32_t size,
                       std::vector<uint8_t>& out) {
    bool dir = is_directory(path);
    bool fs = fs_type == FS_TYPE_CRAMFS || fs_type == FS_TYPE_SQUASHFS || fs_type == FS_TYPE_MINIFS;
    // Only a filesystem partition reads an archive as a tree; any other keeps its bytes.
    bool archive = !dir && fs && is_archive_file(path);
    if (!dir && !archive) return 0;
    const char* what = dir ? "directory" : "archive";
    bool ok = false;
    switch (fs_type) {
        case FS_TYPE_CRAMFS: {
            entry* tree = nullptr;
            if (dir) {
                tree = cramfs_parse_directory(path.c_str(), nullptr);
            } else {
                archive_node root;
                if (archive_read_tree(path, root)) {
                    archive_warn_unkept_xattrs(root, partition, "cramfs");
                    tree = cramfs_tree_from_archive(root);
                }
            }
            // With no tree the build is skipped and ok stays false; cramfs_free is then called
            // with null.
            ok = tree && cramfs_mmap(tree, out);
            cramfs_free(tree);
            break;
        }
        case FS_TYPE_SQUASHFS: {
            // One options object serves both steps, so the tree is made and written under the same
            // settings.
            squashfs_mkfs_options o;
            squashfs_entry* tree = nullptr;
            if (dir) {
                tree = squashfs_scan_host(path, o);
            } else {
                archive_node root;
                if (archive_read_tree(path, root)) {
                    archive_warn_unkept_xattrs(root, partition, "squashfs");
                    tree = squashfs_tree_from_archive(root, o);
                }
            }
            ok = tree && squashfs_build_image(tree, o, out);
            squashfs_free(tree);
            break;
        }
        case FS_TYPE_MINIFS:
            ok = build_minifs(path, partition, archive, size, out);
            break;
        // Only a directory gets here, because archive is true for none but the three types handled
        // above.
        default:
            msg_error(
                "error: partition %s: content %s is a %s, but only a CRAMFS, SQUASHFS or MINIFS partition "
                "is built from one\n",
                partition, path.c_str(), what);
            return -1;
    }
    if (!ok) {
        msg_error("error: partition %s: no filesystem could be built from the %s %s\n", partition, what,
                  path.c_str());
        return -1;
    }
    return 1;
}

}  // namespace romforge
