// Shell handlers that edit the trees of the current image's filesystem partitions: mkdir, ln -s
// and symlink, chmod, chown and mv. Failures are reported on standard error by the operation layer;
// the handlers return CMD_FAILED for them so batch and one-shot runs stop with a status.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/message.h"
#include "flash/flash.h"
#include "flash/fs_op.h"
#include "shell/handlers.h"
#include "shell/session.h"

namespace romforge {

namespace {

int result(int r) { return r < 0 ? CMD_FAILED : CMD_OK; }

// A whole unsigned number of at most `max`, in the given base.
bool number(const char* text, int base, unsigned long max, unsigned long& out) {
    if (!text || !*text) return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtoul(text, &end, base);
    return errno == 0 && *end == '\0' && text[0] != '-' && out <= max;
}

}  // namespace

int cmd_flash_mkdir(int argc, char** argv) {
    flash* image = shell_image_or_complain();
    if (!image) return CMD_USAGE;
    if (argc != 2) return shell_usage_not_right();
    return result(fsop_mkdir(image, argv[1], 0755));
}

int cmd_flash_ln(int argc, char** argv) {
    flash* image = shell_image_or_complain();
    if (!image) return CMD_USAGE;
    if (argc != 4 || std::strcmp(argv[1], "-s") != 0) {
        // The filesystems keep no hard links of their own making: only symbolic links are made.
        if (argc == 3) msg_error("error: ln makes symbolic links only: ln -s <target> <flash path>\n");
        if (argc == 4)
            return shell_usage_not_right((std::string("unknown option ") + argv[1] + "; only -s").c_str());
        return shell_usage_not_right(argc == 3 ? "-s missing" : nullptr);
    }
    return result(fsop_symlink(image, argv[2], argv[3]));
}

int cmd_flash_symlink(int argc, char** argv) {
    flash* image = shell_image_or_complain();
    if (!image) return CMD_USAGE;
    if (argc != 3) return shell_usage_not_right();
    return result(fsop_symlink(image, argv[1], argv[2]));
}

int cmd_flash_chmod(int argc, char** argv) {
    flash* image = shell_image_or_complain();
    if (!image) return CMD_USAGE;
    if (argc != 3) return shell_usage_not_right();
    unsigned long mode = 0;
    if (!number(argv[1], 8, 07777, mode)) {
        msg_error("error: %s is not an octal mode (0 to 7777)\n", argv[1]);
        return CMD_FAILED;
    }
    return result(fsop_chmod(image, argv[2], uint32_t(mode)));
}

int cmd_flash_chown(int argc, char** argv) {
    flash* image = shell_image_or_complain();
    if (!image) return CMD_USAGE;
    if (argc != 3) return shell_usage_not_right();
    std::string spec = argv[1];
    size_t colon = spec.find(':');
    unsigned long uid = 0, gid = 0;
    if (colon == std::string::npos || !number(spec.substr(0, colon).c_str(), 10, 0xFFFFFFFFul, uid) ||
        !number(spec.substr(colon + 1).c_str(), 10, 0xFFFFFFFFul, gid)) {
        msg_error("error: %s is not <uid>:<gid> (numbers)\n", argv[1]);
        return CMD_FAILED;
    }
    return result(fsop_chown(image, argv[2], uint32_t(uid), uint32_t(gid)));
}

int cmd_flash_mv(int argc, char** argv) {
    flash* image = shell_image_or_complain();
    if (!image) return CMD_USAGE;
    if (argc != 3) return shell_usage_not_right();
    return result(fsop_rename(image, argv[1], argv[2]));
}

}  // namespace romforge
