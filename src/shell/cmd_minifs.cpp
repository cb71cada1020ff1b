// Shell handlers that build and unpack minifs images.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "common/message.h"
#include "common/util.h"
#include "minifs/minifs.h"
#include "shell/handlers.h"

namespace romforge {

namespace {
constexpr size_t kDefaultMinifsSize = 0x1400000;  // 20 MiB

int usage_not_right() {
    std::printf("\tusage not right, please see help\n");
    return -2;
}
}  // namespace

int cmd_mkminifs(int argc, char** argv) {
    if (argc - 1 < 2) return usage_not_right();
    size_t size = kDefaultMinifsSize;
    if (argc - 1 >= 3) {
        size = size_t(uint32_t(str2int(argv[3])));
        if (size % 0x10000) {
            std::printf("the size must align in 64K!!!\n");
            return usage_not_right();
        }
    }
    minifs_device* dev = minifs_mount("", "/", nullptr, size, nullptr);
    if (!dev) {
        // Too small a size (below two blocks) or no memory: nothing could be built.
        std::printf("error: %s %d\n", "cmd_mkminifs", __LINE__);
        return -1;
    }
    // A tree that cannot be stored whole gives no image at all: an image missing some of its
    // files would look like a good build.
    if (minifs_load(dev, argv[1], 1) != 0) {
        minifs_umount(dev);
        msg_error("error: mkminifs: %s cannot be stored whole, no image written\n", argv[1]);
        return CMD_FAILED;
    }
    int rc = minifs_mkimg(dev, argv[2]);
    minifs_umount(dev);
    if (rc < 0) {
        std::printf("error: %s %d\n", "cmd_mkminifs", __LINE__);
        return -1;
    }
    return 0;
}

int cmd_unminifs(int argc, char** argv) {
    if (argc - 1 < 2) return usage_not_right();
    const char* image = argv[1];
    const char* dir = argv[2];
    if (file_exists(dir)) {
        std::printf("error: dir [%s] already exist!\n", dir);
        return -1;
    }
    if (::mkdir(dir, 0755) != 0) {
        std::printf("error: %s %d\n", "cmd_unminifs", __LINE__);
        return -1;
    }
    FILE* f = std::fopen(image, "rb");
    if (!f) {
        std::printf("error: %s %d\n", "cmd_unminifs", __LINE__);
        return -1;
    }
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || st.st_size <= 0) {
        std::printf("error: %s %d\n", "cmd_unminifs", __LINE__);
        std::fclose(f);
        return -1;
    }
    size_t size = size_t(st.st_size);
    if (size % 0x10000) std::printf("warning: minfis image file ought to be align in 64K\n");
    size_t bufSize = std::max(size, kDefaultMinifsSize);
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[bufSize]);
    if (!buffer) {
        std::printf("error: %s %d\n", "cmd_unminifs", __LINE__);
        std::fclose(f);
        return -1;
    }
    std::memset(buffer.get(), 0xFF, bufSize);
    if (std::fread(buffer.get(), 1, size, f) != size) {
        std::printf("error: %s %d\n", "cmd_unminifs", __LINE__);
        std::fclose(f);
        return -1;
    }
    int result = 0;
    minifs_device* dev = minifs_mount("", "/", buffer.get(), bufSize, nullptr);
    if (!dev || minifs_dump(dev, dir, "/") < 0) {
        std::printf("error: %s %d\n", "cmd_unminifs", __LINE__);
        result = -1;
    }
    minifs_umount(dev);
    std::fclose(f);
    return result;
}

}  // namespace romforge
