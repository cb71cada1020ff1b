// Shell handlers that build squashfs images from host trees or archives and export a
// filesystem partition of the current image as an archive.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "archive/archive_build.h"
#include "common/message.h"
#include "common/util.h"
#include "flash/export.h"
#include "shell/handlers.h"
#include "shell/session.h"
#include "squashfs/mkfs.h"

namespace romforge {

namespace {

// A whole decimal number, optionally with a K or M suffix (KiB, MiB).
bool parse_size(const char* text, uint64_t& out) {
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text, &end, 10);
    if (end == text || errno || text[0] == '-') return false;
    if (*end == 'k' || *end == 'K')
        v <<= 10, ++end;
    else if (*end == 'm' || *end == 'M')
        v <<= 20, ++end;
    if (*end || v > (1ull << 32)) return false;
    out = v;
    return true;
}

}  // namespace

// mksqfs <directory|archive> <image file> [-b SIZE] [-3] [-j N] [--no-fragments] [--exportable]
//        [--all-root] [-c COMPRESSOR] [-X OPTIONS]
int cmd_mksqfs(int argc, char** argv) {
    squashfs_mkfs_options o;
    const char* positional[2] = {nullptr, nullptr};
    int npos = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](uint64_t& v) {
            if (i + 1 >= argc || !parse_size(argv[i + 1], v)) return false;
            ++i;
            return true;
        };
        uint64_t v = 0;
        if (a == "-b") {
            if (!value(v)) return shell_usage_not_right();
            o.block_size = uint32_t(v);
        } else if (a == "-j") {
            if (!value(v) || v < 1 || v > 1024) return shell_usage_not_right();
            o.workers = int(v);
        } else if (a == "-3") {
            o.version = 3;
        } else if (a == "--no-fragments") {
            o.no_fragments = true;
        } else if (a == "--exportable") {
            o.exportable = true;
        } else if (a == "--all-root") {
            o.all_root = true;
        } else if (a == "-c") {
            if (i + 1 >= argc) return shell_usage_not_right();
            o.compressor = argv[++i];
        } else if (a == "-X") {
            if (i + 1 >= argc) return shell_usage_not_right();
            o.compressor_options = argv[++i];
        } else if (!a.empty() && a[0] == '-') {
            return shell_usage_not_right();
        } else if (npos < 2) {
            positional[npos++] = argv[i];
        } else {
            return shell_usage_not_right();
        }
    }
    if (npos != 2) return shell_usage_not_right();
    std::string why;
    if (!squashfs_mkfs_check(o, why)) {
        msg_error("mksqfs: %s\n", why.c_str());
        return CMD_FAILED;
    }
    return mkfs_squashfs_source(positional[0], positional[1], o) == 0 ? CMD_OK : CMD_FAILED;
}

// export <partition> <archive file>
int cmd_export(int argc, char** argv) {
    if (argc != 3) return shell_usage_not_right();
    flash* image = shell_image_or_complain();
    if (!image) return CMD_USAGE;
    return flash_export(image, argv[1], argv[2]) == 0 ? CMD_OK : CMD_FAILED;
}

}  // namespace romforge
