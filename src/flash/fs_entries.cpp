// Stat and directory listings of a partition's loaded tree, through its handler.
#include "flash/fs_entries.h"

#include <sys/stat.h>

#include <cstring>

#include "flash/flash.h"
#include "flash/fs_layer.h"

namespace romforge {

fs_attr fs_attr_of(const fs_entry_stat& st) {
    fs_attr a;
    a.set_mode = a.set_owner = a.set_mtime = true;
    a.mode = st.mode & 07777u;
    a.uid = st.uid;
    a.gid = st.gid;
    a.mtime = st.mtime;
    return a;
}

namespace {

const char* no_such(const std::string& path) { return path.empty() ? "/" : path.c_str(); }

}  // namespace

std::string fs_xattr_value_text(const std::vector<uint8_t>& value) {
    size_t text = value.size() && value.back() == 0 ? value.size() - 1 : value.size();
    bool printable = true;
    for (size_t i = 0; i < text && printable; ++i) printable = value[i] >= 0x20 && value[i] < 0x7f;
    static const char hex[] = "0123456789abcdef";
    std::string s;
    if (!printable) {
        s = "0x";
        for (uint8_t b : value) {
            s += hex[b >> 4];
            s += hex[b & 15];
        }
        return s;
    }
    s = "\"";
    for (size_t i = 0; i < text; ++i) {
        char c = char(value[i]);
        if (c == '"' || c == '\\') s += '\\';
        s += c;
    }
    if (text < value.size()) s += "\\000";
    return s + "\"";
}

int fs_entry_stat_of(partition_data* p, const std::string& path, fs_entry_stat& st, std::string& why) {
    const fs_ops* ops = p && p->fs ? flash_partition_fs(p) : nullptr;
    if (!ops || !ops->stat) {
        why = "partition has no filesystem";
        return -1;
    }
    if (ops->stat(p->fs, path, st) == 0) return 0;
    why = std::string("no such file or directory: ") + no_such(path);
    return -1;
}

int fs_entry_list(partition_data* p, const std::string& path, fs_entry_visit visit, void* ctx,
                  std::string& why) {
    fs_entry_stat dir;
    if (fs_entry_stat_of(p, path, dir, why) != 0) return -1;
    if ((dir.mode & S_IFMT) != S_IFDIR) {
        why = std::string("not a directory: ") + no_such(path);
        return -1;
    }
    const fs_ops* ops = flash_partition_fs(p);
    if (!ops->list || ops->list(p->fs, path, visit, ctx) != 0) {
        why = std::string("not a directory: ") + no_such(path);
        return -1;
    }
    return 0;
}

}  // namespace romforge
