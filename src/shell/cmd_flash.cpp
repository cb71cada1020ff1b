// Shell handlers over the flash image core: building an image from a configuration, the
// current image's open/list/read/edit/dump/save commands, release strings and merge
// containers. Argument counts include the command word (argv[0]).
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "common/fatal.h"
#include "common/util.h"
#include "flash/flash.h"
#include "shell/handlers.h"
#include "shell/session.h"

namespace romforge {

int cmd_mkflash(int argc, char** argv) {
    if (argc < 3) return shell_usage_not_right();
    int unchanged_fs = 0;
    if (argc == 4) {
        if (std::strcmp(argv[3], "unchanged_fs") != 0) {
            std::printf("Don't want to change filesystem data must using string \"unchanged_fs\" \n");
            return -1;
        }
        unchanged_fs = 1;
    }
    flash_ptr f(flash_load_conf(argv[1]));
    if (!f) {
        std::printf("mkflash error.\n");
        return 0;
    }
    flash_save(f.get(), argv[2], unchanged_fs);
    return 0;
}

int cmd_flash_open(int argc, char** argv) {
    shell_session& s = shell_state();
    s.root_entry.reset();
    if (argc < 2) return shell_usage_not_right();
    s.root_entry.reset(flash_load_bin(argv[1]));
    return 0;
}

int cmd_flash_rm(int argc, char** argv) {
    flash* image = shell_image_or_complain();
    if (!image) return -2;
    if (argc < 2) return shell_usage_not_right();
    int below = flash_subtree_count(image, argv[1]);
    int r = flash_rm(image, argv[1]);
    // A refusal has been reported; the usage text would only hide it.
    if (r < 0 && flash_name_damaged(image, argv[1])) return CMD_FAILED;
    // A directory goes with everything below it: say how much went.
    if (r >= 0 && below > 0) std::printf("removed %s and %d entries below it\n", argv[1], below);
    return r;
}

int cmd_flash_ls(int argc, char** argv) {
    flash* image = shell_image_or_complain();
    if (!image) return -1;
    if (argc == 1) {
        flash_printf(image);
        return 0;
    }
    if (argc == 2) return flash_partition_ls(image, argv[1]) < 0 ? -1 : 0;
    if (argc == 3 && std::strcmp(argv[1], "-l") == 0) return flash_partition_ls_long(image, argv[2]) < 0 ? -1 : 0;
    return shell_usage_not_right();
}

int cmd_flash_add(int argc, char** argv) {
    flash* image = shell_image_or_complain();
    if (!image) return -2;
    if (argc < 3) return shell_usage_not_right();
    if (flash_add(image, argv[1], argv[2]) < 0) {
        shell_execute_error(__func__);
        return CMD_FAILED;
    }
    return 0;
}

int cmd_flash_cat(int argc, char** argv) {
    flash* image = shell_image_or_complain();
    if (!image) return -2;
    if (argc < 2) return shell_usage_not_right();
    constexpr uint32_t kCatMax = 0x400000;
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kCatMax]);
    if (!buf) {
        std::printf("%s failed at %s %d\n", "malloc", "main", __LINE__);
        return -1;
    }
    int n = flash_read(image, argv[1], buf.get(), kCatMax, 0);
    if (n > 0) std::fwrite(buf.get(), 1, size_t(n), stdout);
    std::printf("\n");
    return 0;
}

int cmd_flash_save(int argc, char** argv) {
    flash* image = shell_image_or_complain();
    if (!image) return -2;
    if (argc < 2) return shell_usage_not_right();
    // The table file goes beside the image.
    flash_set_basedir(dirname_of(argv[1]));
    if (flash_save(image, argv[1], 0) < 0) shell_execute_error(__func__);
    return 0;
}

int cmd_flash_dump(int argc, char** argv) {
    flash* image = shell_image_or_complain();
    if (!image) return -2;
    if (argc < 2) return shell_usage_not_right();
    // Whatever could not be dumped has been reported; a script must not take it for success.
    return flash_dump(image, argv[1]) < 0 ? CMD_FAILED : CMD_OK;
}

int cmd_par_dump(int argc, char** argv) {
    flash* image = shell_image_or_complain();
    if (!image) return -2;
    if (argc < 3) return shell_usage_not_right();
    flash_partition_dump(image, argv[1], argv[2]);
    return 0;
}

int cmd_partition(int argc, char** argv) {
    flash* image = shell_image_or_complain();
    if (!image) return -2;
    if (argc != 3) return shell_usage_not_right();
    if (flash_update_f(image, argv[1], argv[2]) < 0) shell_execute_error(__func__);
    return 0;
}

int cmd_clear(int argc, char** argv) {
    flash* image = shell_image_or_complain();
    if (!image) return -2;
    if (argc != 2) return shell_usage_not_right();
    if (flash_update(image, argv[1], nullptr, 0) < 0)
        std::printf("clear partition failed, may be this partition is not exist\n");
    return 0;
}

namespace {

// Writes a byte-for-byte loaded image back over its own file. The partitions are laid over the
// file's original bytes rather than written alone, so whatever no partition covers (a tail past
// the last partition, a gap before the first) survives and only the stamped block changes.
bool write_back_image(flash* image, const char* file) {
    std::vector<uint8_t> bytes;
    if (!read_file(file, bytes)) {
        std::printf("error: %s\n", std::strerror(errno));
        return false;
    }
    for (int i = 0; i < image->count && i < FLASH_MAX_PARTITIONS; ++i) {
        const partition_data& p = image->list[i];
        if (!p.buf || !p.info || p.info->start_addr >= bytes.size()) continue;
        size_t len = std::min<size_t>({p.info->total_size, p.buf_size, bytes.size() - p.info->start_addr});
        std::memcpy(bytes.data() + p.info->start_addr, p.buf, len);
    }
    if (!write_file_atomic(file, bytes.data(), bytes.size())) {
        std::printf("error: %s\n", std::strerror(errno));
        return false;
    }
    return true;
}

// release and unrelease: load the file byte for byte, stamp or clear the block, write it back.
// Ends the process.
[[noreturn]] void release_image(const char* file, int release_flag, const char* str) {
    flash* image = flash_simple_load_bin(file);
    // The session holds the image (releasing any open one), so it goes with the session when a
    // caller catches the end of the process.
    shell_state().root_entry.reset(image);
    if (!image) {
        std::printf("error: %s is not a flash image, nothing changed\n", file);
        fatal(1);
    }
    if (flash_add_release(image, release_flag, str) < 0) fatal(1);
    fatal(write_back_image(image, file) ? 0 : 1);
}

}  // namespace

int cmd_release(int argc, char** argv) {
    if (argc < 3) {
        std::printf("error: arguments not enough, please check\n");
        std::printf("ex. ./romforge release flash.bin \"V1.0.0 build 20180523\"\n");
        fatal(1);
    }
    release_image(argv[1], 1, argv[2]);
}

int cmd_unrelease(int argc, char** argv) {
    if (argc < 2) {
        std::printf("error: arguments not enough, please check\n");
        std::printf("ex. ./romforge unrelease flash.bin\"\n");
        fatal(1);
    }
    release_image(argv[1], 0, nullptr);
}

int cmd_merge(int argc, char** argv) {
    if (argc < 3) return shell_usage_not_right();
    flash_ptr f(flash_load_conf(argv[1]));
    if (!f) {
        std::printf("error: %s(%d) flash_load_conf return entry is NULL\n", "cmd_merge", __LINE__);
        return 0;
    }
    image_merge(argv[1], f.get(), argv[2]);
    return 0;
}

int cmd_split(int argc, char** argv) {
    if (argc < 2) return shell_usage_not_right();
    int r = image_split(argv[1], argc > 2 ? argv[2] : nullptr);
    // A split that could not write its files must not look like success to a build script.
    fatal(r < 0 ? 1 : 0);
}

}  // namespace romforge
