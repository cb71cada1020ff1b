// Shell handlers that build and unpack minifs images.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "archive/archive_build.h"
#include "common/confined.h"
#include "common/file_handle.h"
#include "common/message.h"
#include "common/util.h"
#include "common/words.h"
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
            msg_error("mkminifs: a size of %s bytes is not a multiple of 64 KiB (65,536)\n",
                      with_commas(size).c_str());
            msg_error("the size must align in 64K!!!\n");
            return shell_usage_not_right("the size must be a multiple of 64 KiB");
        }
    }
    // The image file is the device's storage when it can be read back; a RAM disk otherwise.
    AtomicFile out;
    minifs_device* dev = nullptr;
    if (minifs_streams_to(argv[2], argv[1]) && out.open(argv[2])) dev = minifs_mount_image_file(size, out);
    const bool streamed = dev != nullptr;
    if (!streamed) {
        out.abandon();
        dev = minifs_mount("", "/", nullptr, size, nullptr);
    }
    if (!dev) {
        // Too small a size (below two blocks) or no memory: nothing could be built.
        msg_error("mkminifs: no minifs of %s bytes can be made (at least two 64 KiB blocks)\n",
                  with_commas(size).c_str());
        msg_error("error: %s %d\n", "cmd_mkminifs", __LINE__);
        return CMD_FAILED;
    }
    // A tree that cannot be stored whole gives no image at all: an image missing some of its
    // files would look like a good build.
    // An archive (recognised by content) stands for the directory it holds.
    int loaded;
    struct stat src_st;
    if (::stat(argv[1], &src_st) != 0) {
        msg_error("mkminifs: %s: %s\n", argv[1], std::strerror(errno));
        minifs_umount(dev);
        return CMD_FAILED;
    }
    if (shell_output_is_input(argv[2], argv[1])) {
        minifs_umount(dev);
        return CMD_FAILED;
    }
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
    int rc = streamed ? (minifs_finish_image_file(dev) && out.commit() ? 0 : -1) : minifs_mkimg(dev, argv[2]);
    int e = errno;
    minifs_umount(dev);
    if (rc < 0) {
        msg_error("mkminifs: %s cannot be written: %s\n", argv[2], std::strerror(e));
        msg_error("error: %s %d\n", "cmd_mkminifs", __LINE__);
        return CMD_FAILED;
    }
    return CMD_OK;
}

int cmd_unminifs(int argc, char** argv) {
    if (argc - 1 < 2) return shell_usage_not_right();
    const char* image = argv[1];
    const char* dir = argv[2];
    // The reason in the user's terms, then the line the command has always printed.
    auto fail = [](int line, const std::string& why) {
        msg_error("unminifs: %s\n", why.c_str());
        msg_error("error: %s %d\n", "cmd_unminifs", line);
        return CMD_FAILED;
    };
    auto sys = [](const char* what, const char* name) {
        return std::string(what) + " " + name + ": " + std::strerror(errno);
    };
    // The directory must be new, so nothing planted beforehand can stand inside it; lstat, so a
    // link at the name counts as taken too.
    if (file_exists(dir)) {
        msg_error("error: dir [%s] already exist!\n", dir);
        return CMD_FAILED;
    }
    if (::mkdir(dir, 0755) != 0) return fail(__LINE__, sys("cannot create", dir));
    ConfinedDir target;
    if (!target.open_root(dir, false)) return fail(__LINE__, sys("cannot open", dir));
    // Held, so that every failure below closes the image file.
    file_ptr f(std::fopen(image, "rb"));
    if (!f) return fail(__LINE__, sys("cannot read", image));
    struct stat st;
    if (fstat(fileno(f.get()), &st) != 0) return fail(__LINE__, sys("cannot read", image));
    if (st.st_size <= 0) return fail(__LINE__, std::string(image) + " is empty");
    size_t size = size_t(st.st_size);
    if (size % 0x10000) msg_warn("warning: minfis image file ought to be align in 64K\n");
    size_t bufSize = std::max(size, kDefaultMinifsSize);
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[bufSize]);
    if (!buffer) return fail(__LINE__, "out of memory for an image of " + with_commas(size) + " bytes");
    std::memset(buffer.get(), 0xFF, bufSize);
    if (std::fread(buffer.get(), 1, size, f.get()) != size) return fail(__LINE__, sys("cannot read", image));
    f.reset();
    int result = 0;
    dump_report report;
    minifs_device* dev = minifs_mount("", "/", buffer.get(), bufSize, nullptr);
    if (!dev)
        result = fail(__LINE__, std::string(image) + " cannot be mounted as a minifs image");
    else if (minifs_dump(dev, target, "/", report) < 0)
        result = fail(__LINE__, std::string("not everything of ") + image + " could be written to " + dir);
    if (dev && !dev->nameDamage.empty()) {
        // What the image names can only be dumped in part: the entries the mount hid are not.
        msg_error("error: %s: %s, not dumped\n", image, dev->nameDamage.c_str());
        result = CMD_FAILED;
    }
    minifs_umount(dev);
    return result;
}

}  // namespace romforge
