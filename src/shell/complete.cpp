#include "shell/complete.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

#include "flash/fs_op.h"
#include "shell/shell.h"

namespace romforge {

namespace {

struct option_row {
    const char* cmd;
    std::vector<std::string> options;
};

const std::vector<option_row>& option_rows() {
    static const std::vector<option_row> rows = {
        {"mksqfs", {"-b", "-3", "-j", "-c", "-X", "--no-fragments", "--exportable", "--all-root"}},
        {"inspect", {"--json", "--files"}},
        {"diff", {"--json"}},
        {"scan", {"--extract"}},
        {"ls", {"-l", "-l@"}},
        {"ln", {"-s"}},
    };
    return rows;
}

// Which argument positions (1 = the first after the command word) name something inside the
// image; every other argument is a host path. `all` marks commands whose every argument does.
struct image_args {
    const char* cmd;
    unsigned positions;  // bit n for position n
    bool all;
};
constexpr image_args kImageArgs[] = {
    {"rm", 1u << 1, false},      {"ls", 0, true},
    {"add", 1u << 1, false},     {"cat", 1u << 1, false},
    {"dumppar", 1u << 1, false}, {"partition", 1u << 1, false},
    {"clear", 1u << 1, false},   {"export", 1u << 1, false},
    {"mkdir", 1u << 1, false},   {"ln", 1u << 3, false},
    {"symlink", 1u << 2, false}, {"chmod", 1u << 2, false},
    {"chown", 1u << 2, false},   {"mv", (1u << 1) | (1u << 2), false},
    {"get", 1u << 1, false},
};

bool starts_with(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

std::vector<std::string> command_words(const std::string& prefix) {
    std::vector<std::string> out;
    for (const cmd_node* row = cmdtable; row->cmd; ++row)
        if (starts_with(row->cmd, prefix)) out.emplace_back(row->cmd);
    return out;
}

// Host paths: the entries of the prefix's directory that start with its last component.
std::vector<std::string> host_paths(const std::string& prefix) {
    size_t slash = prefix.rfind('/');
    std::string dir = slash == std::string::npos ? "." : prefix.substr(0, slash + 1);
    std::string head = slash == std::string::npos ? "" : prefix.substr(0, slash + 1);
    std::string leaf = slash == std::string::npos ? prefix : prefix.substr(slash + 1);
    std::vector<std::string> out;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return out;
    // Bounded: a completion is for a person to read.
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        if (name[0] == '.' && (leaf.empty() || leaf[0] != '.')) continue;
        if (!starts_with(name, leaf)) continue;
        std::string full = head + name;
        struct stat st;
        if (::stat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) full += "/";
        out.push_back(full);
        if (out.size() >= 10000) break;
    }
    ::closedir(d);
    return out;
}

// Partition names ("ROOT/" for a filesystem partition) or paths inside a partition's filesystem.
std::vector<std::string> image_paths(flash* image, const std::string& prefix) {
    std::vector<std::string> out;
    if (!image) return out;
    fsop_quiet quiet;
    size_t slash = prefix.rfind('/');
    if (slash == std::string::npos) {
        for (int i = 0; i < image->count && i < FLASH_MAX_PARTITIONS; ++i) {
            const partition_data& p = image->list[i];
            if (!p.info) continue;
            std::string name(p.info->name, strnlen(p.info->name, sizeof p.info->name));
            if (!starts_with(name, prefix)) continue;
            fs_target t;
            out.push_back(fsop_resolve(image, name.c_str(), t, false) == 0 ? name + "/" : name);
        }
        return out;
    }
    std::string dir = prefix.substr(0, slash), leaf = prefix.substr(slash + 1);
    std::vector<std::pair<std::string, fs_entry_stat>> entries;
    if (fsop_list(image, dir.c_str(), entries) != 0) return out;
    for (const auto& [name, st] : entries)
        if (starts_with(name, leaf))
            out.push_back(dir + "/" + name + ((st.mode & S_IFMT) == S_IFDIR ? "/" : ""));
    return out;
}

}  // namespace

const std::vector<std::string>& shell_options_of(const char* cmd) {
    static const std::vector<std::string> none;
    for (const option_row& r : option_rows())
        if (cmd && std::strcmp(r.cmd, cmd) == 0) return r.options;
    return none;
}

std::vector<std::string> shell_complete(const std::vector<std::string>& before, const std::string& prefix,
                                        flash* image) {
    std::vector<std::string> out;
    if (before.empty()) {
        out = command_words(prefix);
    } else if (const cmd_node* row = get_cmd_func(before[0].c_str())) {
        if (!prefix.empty() && prefix[0] == '-') {
            for (const std::string& o : shell_options_of(row->cmd))
                if (starts_with(o, prefix)) out.push_back(o);
        } else {
            unsigned position = unsigned(before.size());
            bool inside = false;
            for (const image_args& a : kImageArgs)
                if (std::strcmp(a.cmd, row->cmd) == 0)
                    inside = a.all || (position < 32 && (a.positions >> position & 1u));
            if (std::strcmp(row->cmd, "help") == 0)
                out = command_words(prefix);
            else if (inside && image)
                out = image_paths(image, prefix);
            else if (!inside)
                out = host_paths(prefix);
        }
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

int shell_complete_command(int argc, char** argv, flash* image) {
    std::vector<std::string> before;
    std::string prefix;
    if (argc >= 2 && std::strcmp(argv[1], "--after") == 0) {
        for (int i = 2; i + 1 < argc; ++i) before.emplace_back(argv[i]);
        if (argc >= 3) prefix = argv[argc - 1];
    } else if (argc == 2) {
        prefix = argv[1];
        if (image) {
            std::vector<std::string> out = image_paths(image, prefix);
            std::sort(out.begin(), out.end());
            for (const std::string& c : out) std::printf("%s\n", c.c_str());
            return 0;
        }
    } else if (argc > 2) {
        std::fprintf(stderr, "usage: complete PREFIX | complete --after WORD... PREFIX\n");
        return 2;
    }
    for (const std::string& c : shell_complete(before, prefix, image)) std::printf("%s\n", c.c_str());
    return 0;
}

}  // namespace romforge
