// Shell handlers that build and unpack minifs images.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "archive/archive_build.h"
#include "common/confined.h"
#include "common/file_handle.h"
#include "common/message.h"
#include "common/util.h"
#include "minifs/minifs.h"
#include "shell/handlers.h"
#include "shell/session.h"

namespace romforge {

namespace {
constexpr size_t kDefaultMinifsSize = 0x1400000;  // 20 MiB
}  // namespace

int cmd_mkminifs(int argc, char** argv) {
    if (argc - 1 < 2) return shell_usage_not_right();
    size_t size = kDefaultMinifsSize;
    if (argc - 1 >= 3) {
        size = size_t(uint32_t(str2int(argv[3])));
        if (size % 0x10000) {
            msg_error("the size must align in 64K!!!\n");
            return shell_usage_not_right();
        }
    }
    minifs_device* dev = minifs_mount("", "/", nullptr, size, nullptr);
    if (!dev) {
        // Too small a size (below two blocks) or no memory: nothing could be built.
        msg_error("error: %s %d\n", "cmd_mkminifs", __LINE__);
        return CMD_FAILED;
    }
    // A tree that cannot be stored whole gives no image at all: an image missing some of its
    // files would look like a good build.
    // An archive (recognised by content) stands for the directory it holds.
    int loaded;
    if (!is_directory(argv[1]) && is_archive_file(argv[1])) {
        archive_node tree;
        loaded = -1;
        if (archive_read_tree(argv[1], tree)) {
            archive_warn_unkept_xattrs(tree, argv[1], "minifs");
            loaded = minifs_load_archive(dev, tree, argv[1]);
        }
    } else {
        loaded = minifs_load(dev, argv[1], 1);
    }
    if (loaded != 0) {
        minifs_umount(dev);
        msg_error("error: mkminifs: %s cannot be stored whole, no image written\n", argv[1]);
        return CMD_FAILED;
    }
    int rc = minifs_mkimg(dev, argv[2]);
    int e = errno;
    minifs_umount(dev);
    if (rc < 0) {
        msg_error("error: %s %d\n", "cmd_mkminifs", __LINE__);
        msg_error("error: mkminifs: cannot write %s: %s\n", argv[2], std::strerror(e));
        return CMD_FAILED;
    }
    return CMD_OK;
}

int cmd_unminifs(int argc, char** argv) {
    if (argc - 1 < 2) return shell_usage_not_right();
    const char* image = argv[1];
    const char* dir = argv[2];
    auto fail = [](int line) {
        msg_error("error: %s %d\n", "cmd_unminifs", line);
        return CMD_FAILED;
    };
    // The directory must be new, so nothing planted beforehand can stand inside it; lstat, so a
    // link at the name counts as taken too.
    if (file_exists(dir)) {
        msg_error("error: dir [%s] already exist!\n", dir);
        return CMD_FAILED;
    }
    if (::mkdir(dir, 0755) != 0) return fail(__LINE__);
    ConfinedDir target;
    if (!target.open_root(dir, false)) return fail(__LINE__);
    // Held, so that every failure below closes the image file.
    file_ptr f(std::fopen(image, "rb"));
    if (!f) return fail(__LINE__);
    struct stat st;
    if (fstat(fileno(f.get()), &st) != 0 || st.st_size <= 0) return fail(__LINE__);
    size_t size = size_t(st.st_size);
    if (size % 0x10000) msg_warn("warning: minfis image file ought to be align in 64K\n");
    size_t bufSize = std::max(size, kDefaultMinifsSize);
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[bufSize]);
    if (!buffer) return fail(__LINE__);
    std::memset(buffer.get(), 0xFF, bufSize);
    if (std::fread(buffer.get(), 1, size, f.get()) != size) return fail(__LINE__);
    f.reset();
    int result = 0;
    dump_report report;
    minifs_device* dev = minifs_mount("", "/", buffer.get(), bufSize, nullptr);
    if (!dev || minifs_dump(dev, target, "/", report) < 0) result = fail(__LINE__);
    if (dev && !dev->nameDamage.empty()) {
        // What the image names can only be dumped in part: the entries the mount hid are not.
        msg_error("error: %s: %s, not dumped\n", image, dev->nameDamage.c_str());
        result = CMD_FAILED;
    }
    minifs_umount(dev);
    return result;
}

}  // namespace romforge
