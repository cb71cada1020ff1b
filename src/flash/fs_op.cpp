// The operation layer (fs_op.h): name resolution, the damaged-partition rule, the format's
// limits, replacement, moves, listings and the reasons of every failure.
#include "flash/fs_op.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/image_view.h"
#include "common/last_error.h"
#include "common/message.h"
#include "common/util.h"
#include "flash/flash.h"
#include "flash/flash_internal.h"
#include "flash/fs_layer.h"

namespace romforge {

namespace {

thread_local bool quiet = false;
thread_local std::string last_reason;

// Keeps the reason of the failure and prints it; always -1.
[[gnu::format(printf, 2, 3)]] int fail(int code, const char* fmt, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    error_set(code, text);
    last_reason = text;
    if (!quiet) msg_error("error: %s\n", text);
    return -1;
}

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

std::string leaf_of(const std::string& rel) { return rel.substr(rel.rfind('/') + 1); }

bool stat_at(const fs_target& t, const std::string& rel, fs_entry_stat& st) {
    return t.ops->stat && t.ops->stat(t.p->fs, rel, st) == 0;
}

bool exists(const fs_target& t, const std::string& rel) {
    fs_entry_stat st;
    return stat_at(t, rel, st);
}

bool is_dir(const fs_target& t, const std::string& rel) {
    fs_entry_stat st;
    return stat_at(t, rel, st) && (st.mode & S_IFMT) == S_IFDIR;
}

using children = std::vector<std::pair<std::string, fs_entry_stat>>;

bool collect(void* ctx, const std::string& name, const fs_entry_stat& st) {
    static_cast<children*>(ctx)->emplace_back(name, st);
    return true;
}

bool list_at(const fs_target& t, const std::string& rel, children& out) {
    return t.ops->list && t.ops->list(t.p->fs, rel, collect, &out) == 0;
}

// Tree walks stop at this depth: a hostile image cannot exhaust the stack.
constexpr int kMaxDepth = 256;

int count_below(const fs_target& t, const std::string& rel, int depth) {
    children kids;
    if (depth > kMaxDepth || !list_at(t, rel, kids)) return 0;
    int n = 0;
    for (const auto& [name, st] : kids) {
        ++n;
        if ((st.mode & S_IFMT) == S_IFDIR)
            n += count_below(t, rel.empty() ? name : rel + "/" + name, depth + 1);
    }
    return n;
}

// A new name must be one the format can store.
int check_name(const fs_target& t, const std::string& rel) {
    std::string leaf = leaf_of(rel);
    if (leaf == "." || leaf == "..")
        return fail(ERR_ARGUMENT, "%s: \"%s\" cannot be the name of an entry", t.full.c_str(), leaf.c_str());
    if (leaf.size() > t.ops->limits.name_max)
        return fail(ERR_UNSUPPORTED, "%s: name of %zu bytes, longer than the %u bytes %s stores",
                    t.full.c_str(), leaf.size(), t.ops->limits.name_max, t.ops->kind);
    return 0;
}

// The place of a new entry: its directory present and its name free.
int place_for_new(const fs_target& t) {
    if (t.path.empty()) return fail(ERR_ARGUMENT, "%s: the root exists already", t.full.c_str());
    if (!is_dir(t, parent_of(t.path)))
        return fail(ERR_NOT_FOUND, "%s: no directory /%s in partition %s", t.full.c_str(),
                    parent_of(t.path).c_str(), t.p->info->name);
    if (exists(t, t.path)) return fail(ERR_ARGUMENT, "%s exists already", t.full.c_str());
    return check_name(t, t.path);
}

int existing(const fs_target& t, fs_entry_stat& st) {
    if (!stat_at(t, t.path, st)) return fail(ERR_NOT_FOUND, "%s: no such file or directory", t.full.c_str());
    return 0;
}

// Marks the partition damaged after a read found bytes that do not decode.
void read_failed(const fs_target& t) {
    if (!t.p->fs_damaged) {
        t.p->fs_damaged = FS_DAMAGED_WHEN_READ;
        msg_error("error: partition %s is damaged (%s cannot be read): changes refused from now on\n",
                  t.p->info->name, t.full.c_str());
    }
}

// The partition's bytes are those of the image file as it was opened: a file that shrank or was
// rewritten under its mapping gave other bytes than its own, which makes what was read wrong
// and the partition damaged.
bool view_intact(const fs_target& t) {
    if (image_view_intact_at(t.p->buf)) return true;
    if (!t.p->fs_damaged) t.p->fs_damaged = FS_DAMAGED_WHEN_READ;
    fail(ERR_IO, "%s: the image file changed while it was open", t.full.c_str());
    return false;
}

int64_t read_range(const fs_target& t, uint8_t* buf, uint64_t size, uint64_t offset) {
    uint64_t done = 0;
    // The handlers count in 32-bit sizes and offsets.
    while (done < size) {
        uint64_t at = offset + done;
        if (at > 0xFFFFFFFFu) break;
        uint32_t want = uint32_t(std::min<uint64_t>(size - done, 0x40000000u));
        int got = t.ops->read(t.p->fs, t.path.c_str(), buf + done, want, uint32_t(at));
        if (got < 0) {
            read_failed(t);
            return fail(ERR_FORMAT, "%s: file content cannot be read", t.full.c_str());
        }
        if (got == 0) break;
        done += uint64_t(got);
    }
    if (!view_intact(t)) return -1;
    return int64_t(done);
}

// Attributes a format stores that an entry can be given back after it was taken out.
int restore_attr(const fs_target& t, const std::string& rel, const fs_entry_stat& st) {
    return t.ops->set_attr ? t.ops->set_attr(t.p->fs, rel.c_str(), fs_attr_of(st)) : 0;
}

// Stores `data` at t.path, replacing an existing file; `attrs` (when given) set afterwards.
int store_file(const fs_target& t, const uint8_t* data, uint64_t size, const fs_attr* attrs) {
    if (t.path.empty()) return fail(ERR_ARGUMENT, "%s is a directory", t.full.c_str());
    if (!is_dir(t, parent_of(t.path)))
        return fail(ERR_NOT_FOUND, "%s: no directory /%s in partition %s", t.full.c_str(),
                    parent_of(t.path).c_str(), t.p->info->name);
    if (check_name(t, t.path) != 0) return -1;
    if (size > t.ops->limits.file_max || size > 0xFFFFFFFFu)
        return fail(ERR_UNSUPPORTED, "%s: %llu bytes, more than the %llu bytes a %s file holds",
                    t.full.c_str(), (unsigned long long)size,
                    (unsigned long long)std::min<uint64_t>(t.ops->limits.file_max, 0xFFFFFFFFu), t.ops->kind);
    fs_entry_stat old;
    bool had = stat_at(t, t.path, old);
    std::vector<uint8_t> old_bytes;
    if (had) {
        if ((old.mode & S_IFMT) == S_IFDIR) return fail(ERR_ARGUMENT, "%s is a directory", t.full.c_str());
        if ((old.mode & S_IFMT) != S_IFREG)
            return fail(ERR_ARGUMENT, "%s exists and is not a file", t.full.c_str());
    }
    const int changed = t.p->fs_changed;
    if (had && !t.ops->write_replaces) {
        // Taken out first and, should the new content be refused, put back as it was.
        old_bytes.resize(size_t(old.size));
        if (read_range(t, old_bytes.data(), old.size, 0) != int64_t(old.size))
            return fail(ERR_FORMAT, "%s cannot be read to be replaced", t.full.c_str());
        if (t.ops->rm(t.p->fs, t.path.c_str()) != 0)
            return fail(ERR_FAILED, "%s cannot be replaced", t.full.c_str());
    }
    if (t.ops->write(t.p->fs, t.path.c_str(), data, uint32_t(size)) != 0) {
        if (had && !t.ops->write_replaces &&
            t.ops->write(t.p->fs, t.path.c_str(), old_bytes.data(), uint32_t(old_bytes.size())) == 0)
            restore_attr(t, t.path, old);
        t.p->fs_changed = changed;
        return fail(ERR_FAILED, "%s: not stored", t.full.c_str());
    }
    t.p->fs_changed = 1;
    fs_attr a;
    if (attrs) {
        a = *attrs;
    } else if (had) {
        a = fs_attr_of(old);  // a replaced file keeps what it was given
    }
    if ((a.set_mode || a.set_owner || a.set_mtime) && t.ops->set_attr &&
        t.ops->set_attr(t.p->fs, t.path.c_str(), a) != 0)
        return fail(ERR_FAILED, "%s: its attributes cannot be set", t.full.c_str());
    return 0;
}

// Copies the entry `from` (with everything below a directory) to the free name `to`, keeping
// modes, owners and times. False; the caller removes what was copied.
bool copy_entry(const fs_target& t, const std::string& from, const std::string& to, const fs_entry_stat& st,
                int depth) {
    uint32_t type = st.mode & S_IFMT;
    const fs_ops* ops = t.ops;
    fs_attr a = fs_attr_of(st);
    if (type == S_IFDIR) {
        if (depth > kMaxDepth || !ops->mkdir || ops->mkdir(t.p->fs, to.c_str(), st.mode & 07777u) != 0)
            return false;
        if (ops->set_attr && ops->set_attr(t.p->fs, to.c_str(), a) != 0) return false;
        children kids;
        if (!list_at(t, from, kids)) return false;
        for (const auto& [name, cst] : kids)
            if (!copy_entry(t, from + "/" + name, to + "/" + name, cst, depth + 1)) return false;
        return true;
    }
    if (type == S_IFLNK) {
        if (!ops->symlink || ops->symlink(t.p->fs, st.link_target.c_str(), to.c_str()) != 0) return false;
        a.set_mode = false;
        return !ops->set_attr || ops->set_attr(t.p->fs, to.c_str(), a) == 0;
    }
    if (type != S_IFREG || st.size > 0xFFFFFFFFu) {
        fail(ERR_UNSUPPORTED, "/%s cannot be moved (not a file, directory or link)", from.c_str());
        return false;
    }
    std::vector<uint8_t> data(size_t(st.size));
    fs_target src = t;
    src.path = from;
    if (read_range(src, data.data(), st.size, 0) != int64_t(st.size)) return false;
    if (ops->write(t.p->fs, to.c_str(), data.data(), uint32_t(data.size())) != 0) return false;
    return !ops->set_attr || ops->set_attr(t.p->fs, to.c_str(), a) == 0;
}

std::string mode_text(uint32_t mode) {
    char t = '?';
    switch (mode & S_IFMT) {
        case S_IFREG:
            t = '-';
            break;
        case S_IFDIR:
            t = 'd';
            break;
        case S_IFLNK:
            t = 'l';
            break;
        case S_IFCHR:
            t = 'c';
            break;
        case S_IFBLK:
            t = 'b';
            break;
        case S_IFIFO:
            t = 'p';
            break;
        case S_IFSOCK:
            t = 's';
            break;
        default:
            break;
    }
    std::string s(1, t);
    const char* rwx = "rwxrwxrwx";
    for (int i = 0; i < 9; ++i) s += (mode & (0400u >> i)) ? rwx[i] : '-';
    if (mode & S_ISUID) s[3] = (mode & 0100) ? 's' : 'S';
    if (mode & S_ISGID) s[6] = (mode & 0010) ? 's' : 'S';
    if (mode & S_ISVTX) s[9] = (mode & 0001) ? 't' : 'T';
    return s;
}

// An attribute name from an image, safe to print: control bytes become '?'.
std::string printable_name(const std::string& name) {
    std::string s = name;
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return s;
}

// A name from an image as `ls -b` shows it: control bytes as C escapes (\n, \t, ...) or
// three-digit octal, a backslash doubled, so that one entry is one line and reads back unambiguously.
std::string escaped_name(const std::string& name) {
    std::string s;
    for (char ch : name) {
        auto c = static_cast<unsigned char>(ch);
        static const char letters[] = "abtnvfr";  // bytes 7 to 13
        if (c >= 7 && c <= 13) {
            s += '\\';
            s += letters[c - 7];
        } else if (c == '\\') {
            s += "\\\\";
        } else if (c < 0x20 || c == 0x7f) {
            char o[8];
            std::snprintf(o, sizeof o, "\\%03o", c);
            s += o;
        } else {
            s += ch;
        }
    }
    return s;
}

void print_long(const fs_target& t, const std::string& dir, int depth, bool xattrs) {
    children found;
    if (depth > kMaxDepth || !list_at(t, dir, found)) return;
    for (const auto& [name, st] : found) {
        std::string path = dir + "/" + name;
        char when[32] = "-";
        if (st.has_mtime) {  // a stored time of 0 is 1970-01-01 00:00:00, not "no time"
            time_t tt = time_t(st.mtime);
            struct tm tm;
            if (gmtime_r(&tt, &tm)) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
        }
        uint32_t type = st.mode & S_IFMT;
        char size[32];
        if (type == S_IFCHR || type == S_IFBLK)
            std::snprintf(size, sizeof size, "%u,%u", st.rdev_major, st.rdev_minor);
        else
            std::snprintf(size, sizeof size, "%llu", (unsigned long long)st.size);
        // An entry with extended attributes has '@' after its mode, as ls shows them elsewhere.
        std::string mode = mode_text(st.mode) + (st.xattrs.empty() ? "" : "@");
        msg_info("%s %u/%u %10s %19s %s%s%s\n", mode.c_str(), st.uid, st.gid, size, when,
                 escaped_name(path).c_str(), type == S_IFLNK ? " -> " : "",
                 type == S_IFLNK ? escaped_name(st.link_target).c_str() : "");
        if (xattrs)
            for (const fs_xattr& x : st.xattrs)
                msg_info("    %s=%s\n", printable_name(x.name).c_str(), fs_xattr_value_text(x.value).c_str());
        if (type == S_IFDIR) print_long(t, path, depth + 1, xattrs);
    }
}

// The partition of a listing, which names a partition alone ("ROOT", or "ROOT/" as completed).
int listing_target(flash* f, const char* partition, fs_target& t) {
    std::string name = partition ? partition : "";
    while (!name.empty() && name.back() == '/') name.pop_back();
    return fsop_resolve(f, name.c_str(), t, false);
}

}  // namespace

const std::string& fsop_last_reason() { return last_reason; }

fsop_quiet::fsop_quiet() : previous_(quiet) { quiet = true; }
fsop_quiet::~fsop_quiet() { quiet = previous_; }

int fsop_resolve(flash* f, const char* full, fs_target& t, bool edit) {
    t = fs_target{};
    if (!f) return fail(ERR_ARGUMENT, "no image");
    if (!full || !*full) return fail(ERR_ARGUMENT, "no name given");
    t.full = full;
    const char* slash = std::strchr(full, '/');
    t.partition = slash ? std::string(full, size_t(slash - full)) : std::string(full);
    t.path = clean(slash ? std::string(slash + 1) : std::string());
    if (t.partition.empty() || t.partition.size() > 63)
        return fail(ERR_ARGUMENT, "%s: not a <partition>/<path> name", full);
    t.p = flash_get_partition(f, t.partition.c_str());
    if (!t.p || !t.p->info)
        return fail(ERR_NOT_FOUND, "%s: no partition named %s", full, t.partition.c_str());
    t.ops = flash_partition_fs(t.p);
    const char* name = t.p->info->name;
    if (!t.ops) {
        const char* word = fs_type_word(t.p->info->file_system_type);
        return fail(ERR_ARGUMENT, "%s: %s partition, no filesystem", name, word ? word : "UNKNOWN");
    }
    if (edit && t.p->fs_damaged)
        return fail(ERR_FORMAT, "partition %s is damaged, %s not changed", name, full);
    if (!t.p->fs)
        return fail(ERR_FORMAT, "%s: the %s filesystem of partition %s did not load", full, t.ops->kind,
                    name);
    return 0;
}

bool fsop_damaged(const partition_data* p) { return p && p->fs_damaged; }

bool fsop_damaged(flash* f, const char* full) {
    if (!f || !full) return false;
    const char* slash = std::strchr(full, '/');
    std::string part = slash ? std::string(full, size_t(slash - full)) : std::string(full);
    return fsop_damaged(flash_get_partition(f, part.c_str()));
}

int fsop_stat(flash* f, const char* full, fs_entry_stat& st) {
    fs_target t;
    if (fsop_resolve(f, full, t, false) != 0) return -1;
    return existing(t, st);
}

int fsop_list(flash* f, const char* full, std::vector<std::pair<std::string, fs_entry_stat>>& out) {
    fs_target t;
    fs_entry_stat st;
    if (fsop_resolve(f, full, t, false) != 0 || existing(t, st) != 0) return -1;
    if ((st.mode & S_IFMT) != S_IFDIR) return fail(ERR_ARGUMENT, "%s: not a directory", full);
    if (!list_at(t, t.path, out)) return fail(ERR_FORMAT, "%s: the directory cannot be listed", full);
    return 0;
}

int64_t fsop_read(flash* f, const char* full, void* buf, uint64_t size, uint64_t offset) {
    fs_target t;
    fs_entry_stat st;
    if (fsop_resolve(f, full, t, false) != 0 || existing(t, st) != 0) return -1;
    if ((st.mode & S_IFMT) == S_IFDIR) return fail(ERR_ARGUMENT, "%s: is a directory", full);
    if ((st.mode & S_IFMT) != S_IFREG) return fail(ERR_ARGUMENT, "%s: not a regular file", full);
    if (!buf && size) return fail(ERR_ARGUMENT, "%s: no buffer given", full);
    if (offset >= st.size) return 0;
    return read_range(t, static_cast<uint8_t*>(buf), std::min<uint64_t>(size, st.size - offset), offset);
}

int fsop_read_file(flash* f, const char* full, std::vector<uint8_t>& out) {
    fs_entry_stat st;
    if (fsop_stat(f, full, st) != 0) return -1;
    if ((st.mode & S_IFMT) != S_IFREG) return fail(ERR_ARGUMENT, "%s: not a regular file", full);
    try {
        out.resize(size_t(st.size));
    } catch (const std::bad_alloc&) {
        return fail(ERR_NO_MEMORY, "%s: out of memory", full);
    }
    int64_t n = st.size ? fsop_read(f, full, out.data(), st.size, 0) : 0;
    if (n < 0) return -1;
    if (uint64_t(n) != st.size) return fail(ERR_FORMAT, "%s: file content cannot be read", full);
    return 0;
}

int fsop_write(flash* f, const char* full, const void* buf, uint64_t size) {
    fs_target t;
    if (fsop_resolve(f, full, t, true) != 0) return -1;
    if (!buf && size) return fail(ERR_ARGUMENT, "%s: no content given", full);
    return store_file(t, static_cast<const uint8_t*>(buf), size, nullptr);
}

int fsop_add(flash* f, const char* full, const char* host_file) {
    if (!host_file) return fail(ERR_ARGUMENT, "no host file given");
    fs_target t;
    if (fsop_resolve(f, full, t, true) != 0) return -1;
    struct stat hs;
    std::vector<uint8_t> data;
    if (::stat(host_file, &hs) != 0) return fail(ERR_NOT_FOUND, "%s: %s", host_file, std::strerror(errno));
    if (S_ISDIR(hs.st_mode)) return fail(ERR_ARGUMENT, "%s is a directory, not a file", host_file);
    if (!S_ISREG(hs.st_mode) || !read_file(host_file, data))
        return fail(ERR_IO, "%s cannot be read as a file", host_file);
    // The host file's permission bits and time go with it (where the format stores a time).
    fs_attr a;
    a.set_mode = a.set_mtime = true;
    a.mode = uint32_t(hs.st_mode) & 07777u;
    a.mtime = int64_t(hs.st_mtime);
    return store_file(t, data.data(), data.size(), &a);
}

int fsop_rm(flash* f, const char* full, int* below) {
    fs_target t;
    fs_entry_stat st;
    if (below) *below = 0;
    if (fsop_resolve(f, full, t, true) != 0 || existing(t, st) != 0) return -1;
    if (t.path.empty()) return fail(ERR_ARGUMENT, "%s: the root cannot be removed", full);
    int n = (st.mode & S_IFMT) == S_IFDIR ? count_below(t, t.path, 0) : 0;
    if (!t.ops->rm || t.ops->rm(t.p->fs, t.path.c_str()) != 0 || exists(t, t.path))
        return fail(ERR_FAILED, "%s: not removed", full);
    t.p->fs_changed = 1;
    if (below) *below = n;
    return 0;
}

int fsop_mkdir(flash* f, const char* full, uint32_t mode) {
    fs_target t;
    if (fsop_resolve(f, full, t, true) != 0 || place_for_new(t) != 0) return -1;
    if (!t.ops->mkdir || t.ops->mkdir(t.p->fs, t.path.c_str(), mode & 07777u) != 0 || !is_dir(t, t.path))
        return fail(ERR_FAILED, "%s: directory cannot be made", full);
    t.p->fs_changed = 1;
    return 0;
}

int fsop_symlink(flash* f, const char* target, const char* full) {
    if (!target || !*target) return fail(ERR_ARGUMENT, "a symbolic link needs a target");
    fs_target t;
    if (fsop_resolve(f, full, t, true) != 0 || place_for_new(t) != 0) return -1;
    if (!t.ops->limits.symlinks)
        return fail(ERR_UNSUPPORTED, "%s: %s holds no symbolic links", full, t.ops->kind);
    if (std::strlen(target) > t.ops->limits.link_max)
        return fail(ERR_UNSUPPORTED, "%s: link target of %zu bytes, longer than the %u bytes %s stores", full,
                    std::strlen(target), t.ops->limits.link_max, t.ops->kind);
    if (!t.ops->symlink || t.ops->symlink(t.p->fs, target, t.path.c_str()) != 0 || !exists(t, t.path))
        return fail(ERR_FAILED, "%s: symbolic link cannot be made", full);
    t.p->fs_changed = 1;
    return 0;
}

namespace {

int set_attr(flash* f, const char* full, const fs_attr& a) {
    fs_target t;
    fs_entry_stat st;
    if (fsop_resolve(f, full, t, true) != 0 || existing(t, st) != 0) return -1;
    if (a.set_owner && (a.uid > t.ops->limits.uid_max || a.gid > t.ops->limits.gid_max))
        return fail(ERR_UNSUPPORTED, "%s: owner %u:%u does not fit %s (uid up to %u, gid up to %u)", full,
                    a.uid, a.gid, t.ops->kind, t.ops->limits.uid_max, t.ops->limits.gid_max);
    if (!t.ops->set_attr || t.ops->set_attr(t.p->fs, t.path.c_str(), a) != 0)
        return fail(ERR_FAILED, "%s: attributes cannot be set", full);
    t.p->fs_changed = 1;
    return 0;
}

}  // namespace

int fsop_chmod(flash* f, const char* full, uint32_t mode) {
    fs_attr a;
    a.set_mode = true;
    a.mode = mode & 07777u;
    return set_attr(f, full, a);
}

int fsop_chown(flash* f, const char* full, uint32_t uid, uint32_t gid) {
    fs_attr a;
    a.set_owner = true;
    a.uid = uid;
    a.gid = gid;
    return set_attr(f, full, a);
}

int fsop_rename(flash* f, const char* full_from, const char* full_to) {
    fs_target t, dst;
    fs_entry_stat st;
    if (fsop_resolve(f, full_from, t, true) != 0 || existing(t, st) != 0) return -1;
    if (t.path.empty()) return fail(ERR_ARGUMENT, "%s: the root cannot be moved", full_from);
    const std::string& from = t.path;
    {
        fsop_quiet q;
        if (fsop_resolve(f, full_to, dst, true) != 0 || dst.p != t.p)
            return fail(ERR_ARGUMENT, "%s and %s are not in one partition", full_from,
                        full_to ? full_to : "");
    }
    std::string to = dst.path;
    // Onto an existing directory: into it, under the same name.
    if (is_dir(t, to)) to = (to.empty() ? "" : to + "/") + leaf_of(from);
    if (to == from) return 0;
    if (to.compare(0, from.size() + 1, from + "/") == 0)
        return fail(ERR_ARGUMENT, "%s cannot be moved into itself", full_from);
    if (!is_dir(t, parent_of(to)))
        return fail(ERR_NOT_FOUND, "%s: no directory /%s in partition %s", full_to, parent_of(to).c_str(),
                    t.p->info->name);
    if (exists(t, to)) return fail(ERR_ARGUMENT, "/%s exists already", to.c_str());
    dst.path = to;
    dst.full = std::string(full_to);
    if (check_name(dst, to) != 0) return -1;
    const int changed = t.p->fs_changed;
    if (t.ops->rename) {
        if (t.ops->rename(t.p->fs, from.c_str(), to.c_str()) != 0)
            return fail(ERR_FAILED, "%s cannot be moved to /%s", full_from, to.c_str());
        t.p->fs_changed = 1;
        return 0;
    }
    // Moved by copying and removing: either the whole subtree arrives or nothing changes.
    if (!copy_entry(t, from, to, st, 0)) {
        if (exists(t, to)) t.ops->rm(t.p->fs, to.c_str());
        t.p->fs_changed = changed;
        return fail(ERR_FAILED, "%s cannot be moved to /%s", full_from, to.c_str());
    }
    t.ops->rm(t.p->fs, from.c_str());
    t.p->fs_changed = 1;
    return 0;
}

int fsop_subtree_count(flash* f, const char* full) {
    fsop_quiet q;
    fs_target t;
    if (fsop_resolve(f, full, t, false) != 0) return 0;
    return is_dir(t, t.path) ? count_below(t, t.path, 0) : 0;
}

int fsop_ls(flash* f, const char* partition) {
    fs_target t;
    if (listing_target(f, partition, t) != 0) return -1;
    if (t.ops->ls) t.ops->ls(t.p->fs);
    return view_intact(t) ? 0 : -1;
}

int fsop_ls_long(flash* f, const char* partition, bool xattrs) {
    fs_target t;
    if (listing_target(f, partition, t) != 0) return -1;
    print_long(t, "", 0, xattrs);
    return view_intact(t) ? 0 : -1;
}

int fsop_partition(flash* f, const char* partition, partition_data*& p, const fs_ops*& ops) {
    fs_target t;
    if (listing_target(f, partition, t) != 0) return -1;
    p = t.p;
    ops = t.ops;
    return 0;
}

}  // namespace romforge
