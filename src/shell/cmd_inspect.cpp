// Shell handlers of the inspection commands: check, inspect, diff, map and scan. They read
// image files (or, where that fits, the current image) and never change them.
//
// Results: check gives 0 for a sound image, 1 when problems were found and 2 when the input is
// not a flash image (or cannot be read); diff gives 0 for the same images, 1 when they differ
// and 2 on error. These are returned as they are, so the one-shot form exits with them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/host_io.h"
#include "common/message.h"
#include "common/util.h"
#include "common/words.h"
#include "inspect/inspect.h"
#include "shell/handlers.h"
#include "shell/session.h"

namespace romforge {

namespace {

// The bytes of an image file, or of the current image when `path` is null: the flat image as
// its partition buffers hold it now (edits to filesystem trees since it was opened are not in
// those bytes until a save).
struct image_source {
    MappedFile map;
    std::vector<uint8_t> flat;
    const uint8_t* data = nullptr;
    size_t size = 0;
    std::string label;
};

bool load_source(const char* path, image_source& s) {
    if (path) {
        struct stat st;
        if (::stat(path, &st) != 0) {
            msg_error("error: %s: %s\n", path, std::strerror(errno));
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            msg_error("error: %s is not a regular file\n", path);
            return false;
        }
        s.label = path;
        if (st.st_size == 0) return true;  // an empty file is simply no image
        s.map = x_fmmap(path);
        if (!s.map) {
            msg_error("error: %s cannot be read\n", path);
            return false;
        }
        s.data = s.map.data();
        s.size = s.map.size();
        return true;
    }
    flash* f = shell_image_or_complain();
    if (!f) return false;
    s.label = "current image";
    uint64_t size = f->flash_size;
    for (int i = 0; i < f->count && i < FLASH_MAX_PARTITIONS; ++i) {
        const partition_data& p = f->list[i];
        if (p.info && p.buf) size = std::max<uint64_t>(size, uint64_t(p.info->start_addr) + p.buf_size);
    }
    s.flat.assign(size, 0);
    for (int i = 0; i < f->count && i < FLASH_MAX_PARTITIONS; ++i) {
        const partition_data& p = f->list[i];
        if (!p.info || !p.buf) continue;
        uint32_t n = std::min(p.buf_size, p.info->total_size);
        std::memcpy(s.flat.data() + p.info->start_addr, p.buf, n);
    }
    s.data = s.flat.data();
    s.size = s.flat.size();
    return true;
}

}  // namespace

int cmd_check(int argc, char** argv) {
    if (argc > 2) {
        msg_error("usage: check [image file]   (exit 0 sound, 1 problems found, 2 not a flash image)\n");
        return CMD_USAGE;
    }
    image_source src;
    if (!load_source(argc == 2 ? argv[1] : nullptr, src)) return argc == 2 ? 2 : CMD_USAGE;
    inspect::image_view v = inspect::view_image(src.data, src.size, true, true);
    return inspect::check_print(v, src.label);
}

}  // namespace romforge

namespace romforge {

namespace {

// Splits the arguments after the command word into words and the flags given; an unknown
// flag is a usage error.
bool split_args(int argc, char** argv, const std::vector<std::string>& known, std::vector<std::string>& words,
                std::vector<std::string>& flags) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.size() > 2 && a.compare(0, 2, "--") == 0) {
            if (std::find(known.begin(), known.end(), a) == known.end()) return false;
            flags.push_back(a);
        } else {
            words.push_back(a);
        }
    }
    return true;
}

// Says which word of a refused command line is wrong: an unknown option (with the nearest
// known one), or the count of file names (`files` expected).
void usage_reason(const char* cmd, int argc, char** argv, const std::vector<std::string>& known,
                  size_t files) {
    size_t words = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.size() > 2 && a.compare(0, 2, "--") == 0) {
            if (std::find(known.begin(), known.end(), a) == known.end()) {
                msg_error("%s: unknown option %s%s\n", cmd, a.c_str(), did_you_mean(a, known).c_str());
                return;
            }
        } else {
            ++words;
        }
    }
    msg_error("%s: %zu file names given, %s%zu expected\n", cmd, words, files == 1 ? "at most " : "", files);
}

bool has(const std::vector<std::string>& flags, const char* f) {
    return std::find(flags.begin(), flags.end(), f) != flags.end();
}

}  // namespace

int cmd_inspect(int argc, char** argv) {
    std::vector<std::string> words, flags;
    if (!split_args(argc, argv, {"--json", "--files"}, words, flags) || words.size() > 1) {
        usage_reason("inspect", argc, argv, {"--json", "--files"}, 1);
        msg_error("usage: inspect [image file] [--json] [--files]\n");
        return CMD_USAGE;
    }
    image_source src;
    if (!load_source(words.empty() ? nullptr : words[0].c_str(), src))
        return words.empty() ? CMD_USAGE : CMD_FAILED;
    bool files = has(flags, "--files");
    inspect::image_view v = inspect::view_image(src.data, src.size, true, files);
    if (has(flags, "--json")) {
        std::string doc = inspect::inspect_json(v, files);
        std::fwrite(doc.data(), 1, doc.size(), stdout);
        std::fputc('\n', stdout);
    } else {
        inspect::inspect_print(v, files);
    }
    if (!inspect::view_opens(v)) {
        msg_error("error: %s is not a flash image (no partition table found)\n", src.label.c_str());
        return CMD_FAILED;
    }
    return CMD_OK;
}

}  // namespace romforge

namespace romforge {

int cmd_diff(int argc, char** argv) {
    std::vector<std::string> words, flags;
    if (!split_args(argc, argv, {"--json"}, words, flags) || words.size() != 2) {
        usage_reason("diff", argc, argv, {"--json"}, 2);
        msg_error("usage: diff <image A> <image B> [--json]   (exit 0 same, 1 differ, 2 error)\n");
        return CMD_USAGE;
    }
    image_source a, b;
    if (!load_source(words[0].c_str(), a) || !load_source(words[1].c_str(), b)) return 2;
    inspect::image_view va = inspect::view_image(a.data, a.size, true, true);
    inspect::image_view vb = inspect::view_image(b.data, b.size, true, true);
    for (const auto* v : {&va, &vb})
        if (!inspect::view_opens(*v)) {
            msg_error("error: %s is not a flash image (no partition table found)\n",
                      (v == &va ? a : b).label.c_str());
            return 2;
        }
    std::vector<inspect::difference> d = inspect::diff_views(va, vb);
    if (has(flags, "--json")) {
        std::string doc = inspect::diff_json(d, a.label, b.label);
        std::fwrite(doc.data(), 1, doc.size(), stdout);
        std::fputc('\n', stdout);
    } else {
        inspect::diff_print(d);
    }
    return d.empty() ? 0 : 1;
}

}  // namespace romforge

namespace romforge {

namespace {

// A size: bytes with an optional K, M or G suffix, or "<n>x" for n times `input`.
bool parse_budget(const std::string& s, uint64_t input, uint64_t& out) {
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(s.c_str(), &end, 10);
    if (errno || end == s.c_str() || s[0] == '-') return false;
    std::string unit(end);
    uint64_t mul = unit.empty()                 ? 1
                   : unit == "K" || unit == "k" ? 1ull << 10
                   : unit == "M" || unit == "m" ? 1ull << 20
                   : unit == "G" || unit == "g" ? 1ull << 30
                   : unit == "x"                ? std::max<uint64_t>(input, 1)
                                                : 0;
    if (mul == 0 || (v && mul > UINT64_MAX / v)) return false;
    out = v * mul;
    return true;
}

}  // namespace

int cmd_scan(int argc, char** argv) {
    const char* usage =
        "usage: scan <file> [--extract DIR [--depth N] [--budget SIZE|Nx]] [--json] [--svg FILE] [--deep]\n";
    std::string file, extract, svg, budget_text;
    bool json = false, deep = false, bad = false;
    long depth = 8;
    for (int i = 1; i < argc && !bad; ++i) {
        std::string a = argv[i];
        bool has_value = i + 1 < argc;
        if (a == "--extract" && has_value)
            extract = argv[++i];
        else if (a == "--svg" && has_value)
            svg = argv[++i];
        else if (a == "--budget" && has_value)
            budget_text = argv[++i];
        else if (a == "--depth" && has_value) {
            char* end = nullptr;
            depth = std::strtol(argv[++i], &end, 10);
            bad = *end != 0 || depth < 0 || depth > 64;
        } else if (a == "--json")
            json = true;
        else if (a == "--deep")
            deep = true;
        else if (a.compare(0, 2, "--") == 0 || !file.empty())
            bad = true;  // unknown flag or a second file
        else
            file = a;
    }
    if (bad || file.empty()) {
        std::printf("%s", usage);
        return CMD_USAGE;
    }
    image_source src;
    if (!load_source(file.c_str(), src)) return CMD_FAILED;
    inspect::extract_limits lim;
    lim.max_depth = int(depth);
    lim.deep = deep;
    if (!budget_text.empty() && !parse_budget(budget_text, src.size, lim.budget)) {
        std::printf("%s", usage);
        return CMD_USAGE;
    }
    if (budget_text.empty()) lim.budget = uint64_t(src.size) * 8;
    inspect::scan_options opt;
    opt.deep = deep;
    inspect::scan_report rep = inspect::scan_dump(src.data, src.size, opt);
    if (!json) inspect::scan_print(rep, src.label, src.size);
    int result = CMD_OK;
    std::optional<inspect::extract_summary> ex;
    if (!extract.empty()) {
        ex = inspect::scan_extract(src.data, src.size, rep, extract, lim, !json);
        if (!json) inspect::extract_print(*ex);
        if (ex->failed) result = CMD_FAILED;
    }
    if (json) {
        std::string doc = inspect::scan_json(rep, src.label, src.size, deep, ex ? &*ex : nullptr);
        std::fwrite(doc.data(), 1, doc.size(), stdout);
        std::fputc('\n', stdout);
    }
    if (!svg.empty()) {
        std::string pic = inspect::scan_svg(rep, src.label, src.size);
        if (!write_file_atomic(svg, pic.data(), pic.size())) {
            msg_error("error: %s: %s\n", svg.c_str(), std::strerror(errno));
            return CMD_FAILED;
        }
        if (!json) std::printf("wrote %s\n", svg.c_str());
    }
    return result;
}

}  // namespace romforge

namespace romforge {

int cmd_map(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        msg_error("usage: map [image file] <out.svg>\n");
        return CMD_USAGE;
    }
    const char* image = argc == 3 ? argv[1] : nullptr;
    const char* out = argv[argc - 1];
    // The picture is SVG; a name promising another format would mislead whoever opens it.
    std::string suffix = std::strrchr(out, '.') ? std::strrchr(out, '.') : "";
    if (!iequals(suffix, ".svg")) {
        msg_error("error: map writes SVG: %s does not end in .svg\n", out);
        return CMD_FAILED;
    }
    if (shell_output_is_input(out, image)) return CMD_FAILED;
    image_source src;
    if (!load_source(image, src)) return image ? CMD_FAILED : CMD_USAGE;
    inspect::image_view v = inspect::view_image(src.data, src.size, false, false);
    if (!v.is_flash) {
        msg_error("error: %s is not a flash image (no partition table found)\n", src.label.c_str());
        return CMD_FAILED;
    }
    std::string svg = inspect::map_svg(v, src.label);
    // Replaced only once whole, like every other file the system writes.
    if (!write_file_atomic(out, svg.data(), svg.size())) {
        msg_error("error: %s: %s\n", out, std::strerror(errno));
        return CMD_FAILED;
    }
    std::printf("wrote %s (%zu partitions)\n", out, v.partitions.size());
    return CMD_OK;
}

}  // namespace romforge
