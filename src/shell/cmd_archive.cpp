// Shell handlers that build squashfs images from host trees or archives and export a
// filesystem partition of the current image as an archive.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "archive/archive_build.h"
#include "common/message.h"
#include "common/util.h"
#include "common/words.h"
#include "flash/export.h"
#include "shell/complete.h"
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

// The option a refusal of squashfs_mkfs_check is about, as it was given.
std::string option_of_refusal(const std::string& why, const squashfs_mkfs_options& o,
                              const char* block_text) {
    if (why.rfind("block size", 0) == 0)
        return std::string("-b ") + (block_text ? block_text : std::to_string(o.block_size).c_str());
    if (why.rfind("squashfs version", 0) == 0 || why.rfind("the 3.x", 0) == 0) return "-3";
    if (why.rfind("compressor ", 0) == 0) return "-c " + o.compressor;
    return "-X " + o.compressor_options;
}

}  // namespace

// mksqfs <directory|archive> <image file> [-b SIZE] [-3] [-j N] [--no-fragments] [--exportable]
//        [--all-root] [-c COMPRESSOR] [-X OPTIONS]
int cmd_mksqfs(int argc, char** argv) {
    squashfs_mkfs_options o;
    const char* positional[2] = {nullptr, nullptr};
    int npos = 0;
    std::string why;
    const char* block_text = nullptr;  // -b as given, for the message
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // The value of an option: false, with the reason, when it is missing.
        auto text_value = [&](const char*& out) {
            if (i + 1 >= argc) {
                why = "option " + a + " needs a value";
                return false;
            }
            out = argv[++i];
            return true;
        };
        auto size_value = [&](uint64_t& v) {
            const char* t = nullptr;
            if (!text_value(t)) return false;
            if (parse_size(t, v)) return true;
            why = "option " + a + ": \"" + t + "\" is not a size (a number, K or M after it)";
            return false;
        };
        uint64_t v = 0;
        const char* t = nullptr;
        if (a == "-b") {
            if (!size_value(v)) return shell_usage_not_right(why.c_str());
            o.block_size = uint32_t(v);
            block_text = argv[i];
        } else if (a == "-j") {
            if (!size_value(v)) return shell_usage_not_right(why.c_str());
            if (v < 1 || v > 1024)
                return shell_usage_not_right(
                    ("option -j: " + std::to_string(v) + " workers, 1 to 1024 allowed").c_str());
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
            if (!text_value(t)) return shell_usage_not_right(why.c_str());
            o.compressor = t;
        } else if (a == "-X") {
            if (!text_value(t)) return shell_usage_not_right(why.c_str());
            o.compressor_options = t;
        } else if (!a.empty() && a[0] == '-') {
            why = "unknown option " + a + did_you_mean(a, shell_options_of("mksqfs"));
            return shell_usage_not_right(why.c_str());
        } else if (npos < 2) {
            positional[npos++] = argv[i];
        } else {
            return shell_usage_not_right(("one word too many: " + a).c_str());
        }
    }
    if (npos != 2)
        return shell_usage_not_right(npos == 0 ? "no source and no image file given" : "no image file given");
    if (!squashfs_mkfs_check(o, why)) {
        msg_error("mksqfs: %s: %s\n", option_of_refusal(why, o, block_text).c_str(), why.c_str());
        return CMD_FAILED;
    }
    struct stat st;
    if (::stat(positional[0], &st) != 0) {
        msg_error("mksqfs: %s: %s\n", positional[0], std::strerror(errno));
        return CMD_FAILED;
    }
    if (shell_output_is_input(positional[1], positional[0])) return CMD_FAILED;
    return mkfs_squashfs_source(positional[0], positional[1], o) == 0 ? CMD_OK : CMD_FAILED;
}

// export <partition> <archive file>
int cmd_export(int argc, char** argv) {
    if (argc != 3) return shell_usage_not_right();
    flash* image = shell_image_or_complain();
    if (!image) return CMD_USAGE;
    if (shell_output_is_input(argv[2])) return CMD_FAILED;
    return flash_export(image, argv[1], argv[2]) == 0 ? CMD_OK : CMD_FAILED;
}

}  // namespace romforge
