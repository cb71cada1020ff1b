// Shell handlers over the flash image core: building an image from a configuration, the
// current image's open/list/read/edit/dump/save commands, release strings and merge
// containers. Argument counts include the command word (argv[0]).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common/message.h"
#include "common/util.h"
#include "common/words.h"
#include "flash/flash.h"
#include "flash/fs_op.h"
#include "shell/handlers.h"
#include "shell/session.h"
#include "shell/shell.h"

namespace romforge {

namespace {

// What was read from a damaged partition is handed out for salvage: said, and not a success.
int salvage_status(const char* cmd, flash* image, const char* full) {
    if (!fsop_damaged(image, full)) return CMD_OK;
    std::string part(full, std::strcspn(full, "/"));
    msg_warn("%s: warning: partition %s is damaged: what was read from %s may be wrong\n", cmd, part.c_str(),
             full);
    return CMD_FAILED;
}

// "; did you mean ROOT?" for a partition name that is nearly one of the image's.
std::string partition_hint(const flash* image, const char* name) {
    std::vector<std::string> names;
    for (int i = 0; image && i < image->count && i < FLASH_MAX_PARTITIONS; ++i)
        if (image->list[i].info)
            names.emplace_back(image->list[i].info->name, strnlen(image->list[i].info->name, 8));
    return did_you_mean(name, names);
}

}  // namespace

flash* shell_open_image(const char* path) {
    shell_session& s = shell_state();
    // Taken before the bytes are read: a change made after this is one a save must not undo.
    s.opened_path = path;
    s.opened_id = file_identity_of(path);
    flash* image = flash_load_bin(path);
    if (image) return image;
    // A file that cannot be read, or an image found damaged, has been named by the loader
    // already; only a file without any table gets this line.
    struct stat st;
    std::string why = romforge_last_error();
    bool no_table = why.find("no partition table found") != std::string::npos ||
                    why.find("not a flash image") != std::string::npos;
    if (::stat(path, &st) == 0 && S_ISREG(st.st_mode) && no_table)
        msg_error("%s: no partition table found\n", path);
    return nullptr;
}

int cmd_mkflash(int argc, char** argv) {
    if (argc < 3) return shell_usage_not_right();
    int unchanged_fs = 0;
    if (argc == 4) {
        if (std::strcmp(argv[3], "unchanged_fs") != 0) {
            msg_error("mkflash: \"%s\" is not a known word; the third word can only be unchanged_fs\n",
                      argv[3]);
            msg_error("Don't want to change filesystem data must using string \"unchanged_fs\" \n");
            return CMD_SHOW_USAGE;
        }
        unchanged_fs = 1;
    }
    if (shell_output_is_input(argv[2], argv[1])) return CMD_FAILED;
    flash_ptr f(flash_load_conf(argv[1]));
    if (!f) {
        msg_error("mkflash error.\n");
        return CMD_FAILED;
    }
    int rc = flash_save(f.get(), argv[2], unchanged_fs);
    if (rc < 0) {
        msg_error("%s: the image could not be saved\n", argv[2]);
        return CMD_FAILED;
    }
    return CMD_OK;
}

int cmd_flash_open(int argc, char** argv) {
    shell_session& s = shell_state();
    s.root_entry.reset();
    s.unsaved = false;
    if (argc < 2) return shell_usage_not_right();
    s.root_entry.reset(shell_open_image(argv[1]));
    shell_note_image_file(argv[1]);
    return s.root_entry ? CMD_OK : CMD_FAILED;
}

int cmd_flash_rm(int argc, char** argv) {
    flash* image = shell_image_or_complain();
    if (!image) return CMD_USAGE;
    if (argc < 2) return shell_usage_not_right();
    int below = 0;
    if (fsop_rm(image, argv[1], &below) != 0) return CMD_FAILED;
    // A directory goes with everything below it: say how much went.
    if (below > 0) std::printf("removed %s and %d entries below it\n", argv[1], below);
    return CMD_OK;
}

int cmd_flash_ls(int argc, char** argv) {
    flash* image = shell_image_or_complain();
    if (!image) return CMD_SHOW_USAGE;
    if (argc == 1) {
        flash_printf(image);
        return CMD_OK;
    }
    if (argc == 2) return fsop_ls(image, argv[1]) == 0 ? salvage_status("ls", image, argv[1]) : CMD_FAILED;
    // -l@ lists each entry's extended attributes below it.
    if (argc == 3 && (std::strcmp(argv[1], "-l") == 0 || std::strcmp(argv[1], "-l@") == 0))
        return fsop_ls_long(image, argv[2], argv[1][2] == '@') == 0 ? salvage_status("ls", image, argv[2])
                                                                    : CMD_FAILED;
    if (argc == 3 && argv[1][0] == '-')
        return shell_usage_not_right(
            (std::string("unknown option ") + argv[1] + did_you_mean(argv[1], {"-l", "-l@"})).c_str());
    return shell_usage_not_right();
}

int cmd_flash_add(int argc, char** argv) {
    flash* image = shell_image_or_complain();
    if (!image) return CMD_USAGE;
    if (argc < 3) return shell_usage_not_right();
    if (fsop_add(image, argv[1], argv[2]) == 0) return CMD_OK;
    shell_execute_error(__func__);
    return CMD_FAILED;
}

int cmd_flash_cat(int argc, char** argv) {
    flash* image = shell_image_or_complain();
    if (!image) return CMD_USAGE;
    if (argc < 2) return shell_usage_not_right();
    constexpr uint32_t kCatMax = 0x400000;
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kCatMax]);
    if (!buf) {
        msg_error("%s failed at %s %d\n", "malloc", "main", __LINE__);
        return CMD_FAILED;
    }
    int64_t n;
    {
        // The reason follows the line the content ends with.
        fsop_quiet quiet;
        n = fsop_read(image, argv[1], buf.get(), kCatMax, 0);
    }
    if (n > 0) std::fwrite(buf.get(), 1, size_t(n), stdout);
    std::printf("\n");
    if (n < 0) {
        std::fflush(stdout);
        msg_error("error: %s\n", fsop_last_reason().c_str());
        return CMD_FAILED;
    }
    return salvage_status("cat", image, argv[1]);
}

int cmd_flash_get(int argc, char** argv) {
    flash* image = shell_image_or_complain();
    if (!image) return CMD_USAGE;
    if (argc != 3) return shell_usage_not_right();
    if (shell_output_is_input(argv[2])) return CMD_FAILED;
    struct stat st;
    if (::lstat(argv[2], &st) == 0 && S_ISLNK(st.st_mode)) {
        msg_error("get: %s is a symbolic link, not written\n", argv[2]);
        return CMD_FAILED;
    }
    fs_entry_stat es;
    if (fsop_stat(image, argv[1], es) != 0) return CMD_FAILED;
    if ((es.mode & S_IFMT) != S_IFREG) {
        msg_error("get: %s: %s\n", argv[1],
                  (es.mode & S_IFMT) == S_IFDIR ? "is a directory" : "not a regular file");
        return CMD_FAILED;
    }
    // In pieces, so that a file costs memory for one piece only, whatever its size.
    AtomicFile out;
    if (!out.open(argv[2])) {
        msg_error("get: cannot write %s: %s\n", argv[2], std::strerror(errno));
        return CMD_FAILED;
    }
    constexpr uint32_t kPiece = 1u << 20;
    std::vector<uint8_t> piece(kPiece);
    for (uint64_t done = 0; done < es.size;) {
        uint64_t want = std::min<uint64_t>(kPiece, es.size - done);
        int64_t got = fsop_read(image, argv[1], piece.data(), want, done);
        if (got <= 0) {
            out.abandon();
            msg_error("get: %s: file content cannot be read\n", argv[1]);  // after the reader's reason
            return CMD_FAILED;
        }
        if (!out.write(piece.data(), size_t(got))) {
            int e = errno;
            out.abandon();
            msg_error("get: cannot write %s: %s\n", argv[2], std::strerror(e));
            return CMD_FAILED;
        }
        done += uint64_t(got);
    }
    if (!out.commit()) {
        msg_error("get: cannot write %s: %s\n", argv[2], std::strerror(errno));
        return CMD_FAILED;
    }
    return salvage_status("get", image, argv[1]);
}

int cmd_flash_save(int argc, char** argv) {
    flash* image = shell_image_or_complain();
    if (!image) return CMD_USAGE;
    if (argc < 2) return shell_usage_not_right();
    // The table file goes beside the image.
    flash_set_basedir(image, dirname_of(argv[1]));
    if (shell_save_image(image, argv[1]) >= 0) return CMD_OK;
    shell_execute_error(__func__);
    msg_error("%s: the image could not be saved\n", argv[1]);
    return CMD_FAILED;
}

int cmd_flash_dump(int argc, char** argv) {
    flash* image = shell_image_or_complain();
    if (!image) return CMD_USAGE;
    if (argc < 2) return shell_usage_not_right();
    // Whatever could not be dumped has been reported; a script must not take it for success.
    return flash_dump(image, argv[1]) < 0 ? CMD_FAILED : CMD_OK;
}

int cmd_par_dump(int argc, char** argv) {
    flash* image = shell_image_or_complain();
    if (!image) return CMD_USAGE;
    if (argc < 3) return shell_usage_not_right();
    if (shell_output_is_input(argv[2])) return CMD_FAILED;
    return flash_partition_dump(image, argv[1], argv[2]) < 0 ? CMD_FAILED : CMD_OK;
}

int cmd_partition(int argc, char** argv) {
    flash* image = shell_image_or_complain();
    if (!image) return CMD_USAGE;
    if (argc != 3) return shell_usage_not_right();
    if (!flash_get_partition(image, argv[1]))
        msg_error("partition: %s: no such partition%s\n", argv[1], partition_hint(image, argv[1]).c_str());
    else if (flash_update_f(image, argv[1], argv[2]) >= 0)
        return CMD_OK;
    shell_execute_error(__func__);
    return CMD_FAILED;
}

int cmd_clear(int argc, char** argv) {
    flash* image = shell_image_or_complain();
    if (!image) return CMD_USAGE;
    if (argc != 2) return shell_usage_not_right();
    if (!flash_get_partition(image, argv[1]))
        msg_error("clear: %s: no such partition%s\n", argv[1], partition_hint(image, argv[1]).c_str());
    else if (flash_update(image, argv[1], nullptr, 0) >= 0)
        return CMD_OK;
    msg_error("clear partition failed, may be this partition is not exist\n");
    return CMD_FAILED;
}

namespace {

// Writes a byte-for-byte loaded image back over its own file. The partitions are laid over the
// file's original bytes rather than written alone, so whatever no partition covers (a tail past
// the last partition, a gap before the first) survives and only the stamped block changes.
bool write_back_image(flash* image, const char* file) {
    std::vector<uint8_t> bytes;
    if (!read_file(file, bytes)) {
        msg_error("error: %s\n", std::strerror(errno));
        return false;
    }
    for (int i = 0; i < image->count && i < FLASH_MAX_PARTITIONS; ++i) {
        const partition_data& p = image->list[i];
        if (!p.buf || !p.info || p.info->start_addr >= bytes.size()) continue;
        size_t len = std::min<size_t>({p.info->total_size, p.buf_size, bytes.size() - p.info->start_addr});
        std::memcpy(bytes.data() + p.info->start_addr, p.buf, len);
    }
    if (!write_file_atomic(file, bytes.data(), bytes.size())) {
        msg_error("error: %s\n", std::strerror(errno));
        return false;
    }
    return true;
}

// release and unrelease: load the file byte for byte, stamp or clear the block, write it back.
// The image is the command's own; the session's current image stays as it was.
int release_image(const char* file, int release_flag, const char* str) {
    flash_ptr image(flash_simple_load_bin(file));
    if (!image) {
        msg_error("error: %s is not a flash image, nothing changed\n", file);
        return CMD_FAILED;
    }
    bool ok = flash_add_release(image.get(), release_flag, str) >= 0 && write_back_image(image.get(), file);
    return ok ? CMD_OK : CMD_FAILED;
}

}  // namespace

int cmd_release(int argc, char** argv) {
    if (argc < 3) {
        msg_error("error: arguments not enough, please check\n");
        msg_error("ex. ./romforge release flash.bin \"V1.0.0 build 20180523\"\n");
        return CMD_FAILED;
    }
    return release_image(argv[1], 1, argv[2]);
}

int cmd_unrelease(int argc, char** argv) {
    if (argc < 2) {
        msg_error("error: arguments not enough, please check\n");
        msg_error("ex. ./romforge unrelease flash.bin\"\n");
        return CMD_FAILED;
    }
    return release_image(argv[1], 0, nullptr);
}

// showrelease [bin file]: the release string of a file, or of the current image.
int cmd_showrelease(int argc, char** argv) {
    if (argc > 2) return shell_usage_not_right();
    flash_ptr own;
    const flash* image = nullptr;
    std::string label;
    if (argc == 2) {
        own.reset(flash_simple_load_bin(argv[1]));
        if (!own) {
            msg_error("error: %s is not a flash image\n", argv[1]);
            return CMD_FAILED;
        }
        image = own.get();
        label = argv[1];
    } else {
        image = shell_image_or_complain();
        if (!image) return CMD_USAGE;
        label = "the current image";
    }
    std::string text;
    int found = flash_release_string(image, text);
    if (found == 0) {
        // Not a failure of the command, but a script asking for the string must see it is missing.
        std::printf("%s: no release string\n", label.c_str());
        return CMD_FAILED;
    }
    std::printf("%s\n", text.c_str());
    if (found < 0) {
        msg_warn("warning: %s: the release block's CRC does not match: the string may be damaged\n",
                 label.c_str());
        return CMD_FAILED;
    }
    return CMD_OK;
}

int cmd_merge(int argc, char** argv) {
    if (argc < 3) return shell_usage_not_right();
    flash_ptr f(flash_load_conf(argv[1]));
    if (!f) {
        msg_error("error: %s(%d) flash_load_conf return entry is NULL\n", "cmd_merge", __LINE__);
        return CMD_FAILED;
    }
    int rc = image_merge(argv[1], f.get(), argv[2]);
    return rc < 0 ? CMD_FAILED : CMD_OK;
}

int cmd_split(int argc, char** argv) {
    if (argc < 2) return shell_usage_not_right();
    // A split that could not write its files must not look like success to a build script.
    return image_split(argv[1], argc > 2 ? argv[2] : nullptr) < 0 ? CMD_FAILED : CMD_OK;
}

}  // namespace romforge
