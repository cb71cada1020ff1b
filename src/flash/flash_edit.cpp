// Editing commands over the trees of filesystem partitions: new directories and symbolic links,
// permission bits and owners, and moves within one partition. Every change goes through the
// fs_ops rows; a move between names of types without their own rename copies the subtree and
// removes the original, so either the whole subtree arrives or nothing changes.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/message.h"
#include "flash/flash.h"
#include "flash/flash_internal.h"
#include "flash/fs_entries.h"
#include "flash/fs_layer.h"

namespace romforge {

namespace {

// "a//b/" -> "a/b": the path inside a partition without leading, doubled or trailing slashes.
std::string clean(const std::string& path) {
    std::string out;
    for (char c : path) {
        if (c == '/' && (out.empty() || out.back() == '/')) continue;
        out.push_back(c);
    }
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

std::string parent_of(const std::string& rel) {
    size_t cut = rel.rfind('/');
    return cut == std::string::npos ? "" : rel.substr(0, cut);
}

bool is_dir(partition_data* p, const std::string& rel) {
    fs_entry_stat st;
    std::string why;
    return fs_entry_stat_of(p, rel, st, why) == 0 && (st.mode & S_IFMT) == S_IFDIR;
}

bool exists(partition_data* p, const std::string& rel, fs_entry_stat* out = nullptr) {
    fs_entry_stat st;
    std::string why;
    bool ok = fs_entry_stat_of(p, rel, st, why) == 0;
    if (ok && out) *out = st;
    return ok;
}

// The editable partition of a full name, with `rel` the cleaned path inside it; nullptr after
// a message (a damaged partition has said so already).
partition_data* editable_or_say(flash* entry, const char* full, std::string& rel, const fs_ops*& ops) {
    std::string path;
    partition_data* p = flash_editable(entry, full, path, ops);
    if (!p) {
        if (!flash_name_damaged(entry, full))
            msg_error("error: %s: no such filesystem partition\n", full ? full : "");
        return nullptr;
    }
    rel = clean(path);
    return p;
}

// The partition of a full name ready for a new entry: editable, its directory present, the
// name free. `rel` receives the cleaned path inside the partition.
partition_data* place_for_new(flash* entry, const char* full, std::string& rel, const fs_ops*& ops) {
    partition_data* p = editable_or_say(entry, full, rel, ops);
    if (!p) return nullptr;
    if (rel.empty()) {
        msg_error("error: %s: the root exists already\n", full);
        return nullptr;
    }
    if (!is_dir(p, parent_of(rel))) {
        msg_error("error: %s: no directory /%s in partition %s\n", full, parent_of(rel).c_str(),
                  p->info->name);
        return nullptr;
    }
    if (exists(p, rel)) {
        msg_error("error: %s exists already\n", full);
        return nullptr;
    }
    return p;
}

partition_data* existing(flash* entry, const char* full, std::string& rel, const fs_ops*& ops,
                         fs_entry_stat& st) {
    partition_data* p = editable_or_say(entry, full, rel, ops);
    if (!p) return nullptr;
    if (!exists(p, rel, &st)) {
        msg_error("error: %s: no such file or directory\n", full);
        return nullptr;
    }
    return p;
}

struct child_list {
    std::vector<std::pair<std::string, fs_entry_stat>> items;
};

bool collect(void* ctx, const std::string& name, const fs_entry_stat& st) {
    static_cast<child_list*>(ctx)->items.emplace_back(name, st);
    return true;
}

int count_below(partition_data* p, const std::string& rel, int depth) {
    child_list kids;
    std::string why;
    if (depth > 256 || fs_entry_list(p, rel, collect, &kids, why) != 0) return 0;
    int n = 0;
    for (const auto& [name, st] : kids.items) {
        ++n;
        if ((st.mode & S_IFMT) == S_IFDIR) n += count_below(p, rel + "/" + name, depth + 1);
    }
    return n;
}

// Copies the entry `from` (with everything below a directory) to the free name `to`, keeping
// modes, owners and times. False after a message; the caller removes what was copied.
bool copy_entry(partition_data* p, const fs_ops* ops, const std::string& from, const std::string& to,
                const fs_entry_stat& st, int depth) {
    uint32_t type = st.mode & S_IFMT;
    fs_attr a = fs_attr_of(st);
    if (type == S_IFDIR) {
        if (depth > 256 || ops->mkdir(p->fs, to.c_str(), st.mode & 07777u) != 0) return false;
        if (ops->set_attr(p->fs, to.c_str(), a) != 0) return false;
        child_list kids;
        std::string why;
        if (fs_entry_list(p, from, collect, &kids, why) != 0) return false;
        for (const auto& [name, cst] : kids.items)
            if (!copy_entry(p, ops, from + "/" + name, to + "/" + name, cst, depth + 1)) return false;
        return true;
    }
    if (type == S_IFLNK) {
        if (ops->symlink(p->fs, st.link_target.c_str(), to.c_str()) != 0) return false;
        a.set_mode = false;
        return ops->set_attr(p->fs, to.c_str(), a) == 0;
    }
    if (type != S_IFREG || st.size > 0xFFFFFFFFu) {
        msg_error("error: /%s cannot be moved (not a file, directory or link)\n", from.c_str());
        return false;
    }
    std::vector<uint8_t> data(size_t(st.size));
    if (st.size && ops->read(p->fs, from.c_str(), data.data(), uint32_t(st.size), 0) != int(st.size)) {
        msg_error("error: /%s cannot be read\n", from.c_str());
        return false;
    }
    int r = ops->write(p->fs, to.c_str(), data.data(), uint32_t(data.size()));
    bool ok = p->info->file_system_type == FS_TYPE_MINIFS ? r == int(data.size()) : r > 0;
    return ok && ops->set_attr(p->fs, to.c_str(), a) == 0;
}

}  // namespace

int flash_mkdir(flash* entry, const char* full_dir, uint32_t mode) {
    std::string rel;
    const fs_ops* ops = nullptr;
    partition_data* p = place_for_new(entry, full_dir, rel, ops);
    if (!p) return -1;
    if (!ops->mkdir || ops->mkdir(p->fs, rel.c_str(), mode) != 0 || !is_dir(p, rel)) {
        msg_error("error: %s: directory cannot be made\n", full_dir);
        return -1;
    }
    p->fs_changed = 1;
    return 0;
}

int flash_symlink(flash* entry, const char* target, const char* full_link) {
    if (!target || !*target) {
        msg_error("error: a symbolic link needs a target\n");
        return -1;
    }
    std::string rel;
    const fs_ops* ops = nullptr;
    partition_data* p = place_for_new(entry, full_link, rel, ops);
    if (!p) return -1;
    if (!ops->symlink || ops->symlink(p->fs, target, rel.c_str()) != 0 || !exists(p, rel)) {
        msg_error("error: %s: symbolic link cannot be made\n", full_link);
        return -1;
    }
    p->fs_changed = 1;
    return 0;
}

// Sets the attributes marked in `a` on an existing entry of an editable partition.
static int set_entry_attr(flash* entry, const char* full_name, const fs_attr& a) {
    std::string rel;
    const fs_ops* ops = nullptr;
    fs_entry_stat st;
    partition_data* p = existing(entry, full_name, rel, ops, st);
    if (!p || !ops->set_attr) return -1;
    if (ops->set_attr(p->fs, rel.c_str(), a) != 0) return -1;
    p->fs_changed = 1;
    return 0;
}

int flash_chmod(flash* entry, const char* full_name, uint32_t mode) {
    fs_attr a;
    a.set_mode = true;
    a.mode = mode & 07777u;
    return set_entry_attr(entry, full_name, a);
}

int flash_chown(flash* entry, const char* full_name, uint32_t uid, uint32_t gid) {
    fs_attr a;
    a.set_owner = true;
    a.uid = uid;
    a.gid = gid;
    return set_entry_attr(entry, full_name, a);
}

int flash_mv(flash* entry, const char* full_from, const char* full_to) {
    std::string from, part_from, part_to, path_to;
    const fs_ops* ops = nullptr;
    fs_entry_stat st;
    partition_data* p = existing(entry, full_from, from, ops, st);
    if (!p) return -1;
    if (from.empty()) {
        msg_error("error: %s: the root cannot be moved\n", full_from);
        return -1;
    }
    if (parse_filename(full_to, part_to, path_to) != 0 || flash_get_partition(entry, part_to.c_str()) != p) {
        msg_error("error: %s and %s are not in one partition\n", full_from, full_to ? full_to : "");
        return -1;
    }
    std::string to = clean(path_to);
    // Onto an existing directory: into it, under the same name.
    if (is_dir(p, to)) to = (to.empty() ? "" : to + "/") + from.substr(from.rfind('/') + 1);
    if (to == from) return 0;
    if (to.compare(0, from.size() + 1, from + "/") == 0) {
        msg_error("error: %s cannot be moved into itself\n", full_from);
        return -1;
    }
    if (!is_dir(p, parent_of(to))) {
        msg_error("error: %s: no directory /%s in partition %s\n", full_to, parent_of(to).c_str(),
                  p->info->name);
        return -1;
    }
    if (exists(p, to)) {
        msg_error("error: /%s exists already\n", to.c_str());
        return -1;
    }
    p->fs_changed = 1;
    if (ops->rename) {
        if (ops->rename(p->fs, from.c_str(), to.c_str()) != 0) {
            msg_error("error: %s cannot be moved to /%s\n", full_from, to.c_str());
            return -1;
        }
        return 0;
    }
    if (!ops->mkdir || !ops->symlink || !ops->set_attr || !copy_entry(p, ops, from, to, st, 0)) {
        if (exists(p, to)) ops->rm(p->fs, to.c_str());
        msg_error("error: %s cannot be moved to /%s\n", full_from, to.c_str());
        return -1;
    }
    ops->rm(p->fs, from.c_str());
    return 0;
}

int flash_subtree_count(flash* entry, const char* full_name) {
    std::string part, path;
    if (!entry || parse_filename(full_name, part, path) != 0) return 0;
    partition_data* p = flash_get_partition(entry, part.c_str());
    if (!p || !p->fs) return 0;
    std::string rel = clean(path);
    return is_dir(p, rel) ? count_below(p, rel, 0) : 0;
}

}  // namespace romforge
