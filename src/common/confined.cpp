/*
 * Creates files, directories, links and device nodes beneath an open directory and sets their
 * attributes. Below the root, each step takes one name, checked by is_safe_entry_name, and works
 * relative to the parent's descriptor, so the path text in path_ serves messages only. File
 * contents go into a temporary beside the target, which commit() renames into place and abandon()
 * deletes. The dump_ functions wrap these calls and turn a failure into a message and a count in
 * dump_report. They depend on errno, so cleanup code here preserves it.
 */
#include "common/confined.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/host_io.h"
#include "common/message.h"
#include "common/util.h"

namespace romforge {

namespace {

constexpr std::string_view kTempTag = ".romforge-";
constexpr size_t kNameMax = 255;

// The part of a temporary's name before the process id, the same for every temporary of base.
std::string temp_prefix(std::string_view base) {
    // Room for the tag, a pid of up to 10 digits, "-" and 12 random characters.
    const size_t room = kNameMax - 1 - kTempTag.size() - 10 - 1 - 12;
    // The tag is 10 bytes, so room is 221 and the longest name is 1 + 221 + 10 + 10 + 1 + 12 = 255
    // bytes. Only base is shortened, never the pid or the random part.
    std::string p = ".";
    p.append(base.substr(0, room));
    p.append(kTempTag);
    return p;
}

uint64_t random_bits() {
    uint64_t v = 0;
    // GRND_NONBLOCK makes the call fail rather than wait early in boot. The fallback need not be
    // unpredictable: the counter separates calls within one second, and create_temp_file retries a
    // name already taken.
    if (getrandom(&v, sizeof v, GRND_NONBLOCK) != sizeof v) {
        static std::atomic<uint64_t> counter{0};
        v = uint64_t(std::time(nullptr)) * 0x9E3779B97F4A7C15ull ^ ++counter ^ uint64_t(getpid()) << 32;
    }
    return v;
}

// Destructors and moves close descriptors on the way out of a failed call; the caller must still
// find that call's errno, not one set by close.
int close_keep_errno(int fd) {
    int e = errno;
    int r = ::close(fd);
    errno = e;
    return r;
}

// Continues after a short write until all bytes are out; on false, part of the data may already be
// in the file. A count of 0 sets no errno, so EIO stands in for it. Size 0 succeeds without a
// write.
bool write_all(host_io& io, int fd, const void* data, size_t size) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (size) {
        ssize_t n = io.write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        p += n;
        size -= size_t(n);
    }
    return true;
}

// fchmod, unlike file creation, ignores the umask, so it is applied by hand: 0666 under umask 022
// gives 0644.
mode_t with_umask(unsigned mode) { return mode_t(mode & ~process_umask()); }

}  // namespace

bool dump_as_root() { return ::geteuid() == 0; }

// Major is bits 8 to 19; minor has its low 8 bits in bits 0 to 7 and the rest in bits 20 to 31.
// 0x00100801 gives major 8 and minor 0x01 | 0x100 = 257.
uint64_t host_dev_of_stored(uint32_t d) {
    unsigned major = (d & 0xfff00u) >> 8;
    unsigned minor = (d & 0xffu) | ((d >> 12) & 0xfff00u);
    return uint64_t(makedev(major, minor));
}

// A directory that already exists is entered as it is. On failure out keeps its former value.
bool dump_enter_dir(const ConfinedDir& parent, std::string_view name, ConfinedDir& out, dump_report& r) {
    if (parent.open_subdir(name, out, true)) return true;
    int e = errno;
    std::string where = parent.child_path(name);
    if (e == ELOOP || e == ENOTDIR || e == EEXIST)
        msg_error("error: %s is a link or not a directory, nothing dumped into it\n", where.c_str());
    else
        msg_error("error: cannot create directory %s: %s\n", where.c_str(), std::strerror(e));
    ++r.failures;
    return false;
}

// An existing file of this name is replaced by the rename in commit(), whereas dump_symlink and
// dump_node leave what they find.
bool dump_write_file(const ConfinedDir& dir, std::string_view name, const void* data, size_t size,
                     dump_report& r) {
    if (dir.write_file(name, data, size, 0666)) return true;
    int e = errno;
    msg_error("error: cannot write %s: %s\n", dir.child_path(name).c_str(), std::strerror(e));
    ++r.failures;
    return false;
}

bool dump_symlink(const ConfinedDir& dir, std::string_view name, const std::string& target, dump_report& r) {
    if (dir.make_symlink(name, target)) return true;
    int e = errno;
    std::string where = dir.child_path(name);
    if (e == EEXIST) {
        // Dumping into the same directory again finds its own links: nothing to say then.
        char old[4096];
        // readlinkat adds no terminator, so lengths are compared before bytes. It fails on
        // anything but a link, which leads to the warning; that case returns false without
        // counting as a failure.
        ssize_t n = ::readlinkat(dir.fd(), std::string(name).c_str(), old, sizeof old);
        if (n >= 0 && size_t(n) == target.size() && std::memcmp(old, target.data(), size_t(n)) == 0)
            return true;
        msg_warn("warning: %s already exists, link to %s not created\n", where.c_str(), target.c_str());
        return false;
    }
    msg_error("error: cannot create link %s: %s\n", where.c_str(), std::strerror(e));
    ++r.failures;
    return false;
}

// False does not always mean a failure: without root the node counts as skipped, and an existing
// name only warns.
bool dump_node(const ConfinedDir& dir, std::string_view name, uint32_t mode, uint64_t rdev, dump_report& r) {
    if (!dump_as_root()) {
        ++r.nodes_skipped;
        return false;
    }
    if (dir.make_node(name, mode, rdev)) return true;
    int e = errno;
    std::string where = dir.child_path(name);
    if (e == EEXIST) {
        msg_warn("warning: %s already exists, device node or fifo not created\n", where.c_str());
        return false;
    }
    msg_error("error: cannot create %s: %s\n", where.c_str(), std::strerror(e));
    ++r.failures;
    return false;
}

// An empty name means dir itself. Call that once the directory's entries are made: adding one
// later changes its time, and a mode such as 0555 would keep a user without root from adding any.
// Without root, 04755 becomes 0755 while the sticky bit stays.
void dump_attrs(const ConfinedDir& dir, std::string_view name, uint32_t mode, bool has_mtime, int64_t mtime,
                uint32_t uid, uint32_t gid) {
    host_attrs a;
    a.has_mode = true;
    // Without root the owners stay the user's, and setuid or setgid bits on the user's own copy
    // would only mislead.
    a.mode = mode & (dump_as_root() ? 07777u : 01777u);
    a.has_mtime = has_mtime;
    a.mtime = mtime;
    a.has_owner = dump_as_root();
    a.uid = uid;
    a.gid = gid;
    // Best effort: a file system that keeps no owners or times still gets the content.
    if (name.empty())
        dir.apply_own_attrs(a);
    else
        dir.apply_attrs(name, a);
}

std::string temp_name_for(std::string_view base) {
    static const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    uint64_t r = random_bits();
    std::string name = temp_prefix(base) + std::to_string(getpid()) + "-";
    // Twelve base-36 digits need about 62 bits, so one 64-bit value is enough for all of them.
    for (int i = 0; i < 12; ++i) {
        name.push_back(digits[r % 36]);
        r /= 36;
    }
    return name;
}

// Only a name collision is retried; any other error returns at once. O_EXCL ensures that an
// existing file or link is never opened, and 0600 keeps the content private until the caller sets
// the final mode.
int create_temp_file(host_io& io, int dirfd, std::string_view base, std::string& name) {
    for (int attempt = 0; attempt < 32; ++attempt) {
        name = temp_name_for(base);
        int fd = io.openat(dirfd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

int remove_stale_temps(int dirfd, std::string_view base) {
    // closedir closes the descriptor given to fdopendir, so the scan opens its own and leaves
    // dirfd usable, with its read position unmoved.
    int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    DIR* d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return 0;
    }
    const std::string prefix = temp_prefix(base);
    const long self = long(getpid());
    int removed = 0;
    while (struct dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n.size() <= prefix.size() || n.compare(0, prefix.size(), prefix) != 0) continue;
        std::string_view rest = n.substr(prefix.size());
        size_t dash = rest.find('-');
        // What follows the prefix must be a pid of 1 to 10 digits and a dash: "1234-ab" has its
        // dash at 4 and gives pid 1234.
        if (dash == 0 || dash == std::string_view::npos || dash > 10) continue;
        long pid = 0;
        bool digits = true;
        for (char c : rest.substr(0, dash)) {
            if (c < '0' || c > '9')
                digits = false;
            else
                pid = pid * 10 + (c - '0');
        }
        // Temporaries of this process are kept, since another of its threads may be writing one.
        // In the check that follows, signal 0 sends nothing, and only ESRCH proves the process
        // gone; EPERM means it runs under another user.
        if (!digits || pid <= 0 || pid == self) continue;
        // A process that still runs may be writing it right now.
        if (::kill(pid_t(pid), 0) == 0 || errno != ESRCH) continue;
        struct stat st;
        if (::fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::unlinkat(dirfd, e->d_name, 0) == 0) ++removed;
    }
    ::closedir(d);
    return removed;
}

ConfinedDir::~ConfinedDir() {
    if (fd_ >= 0) close_keep_errno(fd_);
}

// The source gives up its descriptor, so exactly one object closes it.
ConfinedDir::ConfinedDir(ConfinedDir&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }

ConfinedDir& ConfinedDir::operator=(ConfinedDir&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) close_keep_errno(fd_);
        fd_ = o.fd_;
        path_ = std::move(o.path_);
        o.fd_ = -1;
    }
    return *this;
}

// An empty path means the current directory. Only the last component is created, and a symbolic
// link here is followed, unlike in open_subdir.
bool ConfinedDir::open_root(const std::string& path, bool create, unsigned mode) {
    if (fd_ >= 0) close_keep_errno(fd_);
    fd_ = -1;
    path_ = path.empty() ? "." : path;
    if (create && ::mkdir(path_.c_str(), mode) != 0 && errno != EEXIST) return false;
    fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return fd_ >= 0;
}

std::string ConfinedDir::child_path(std::string_view name) const { return catpath(path_, name); }

bool ConfinedDir::open_subdir(std::string_view name, ConfinedDir& out, bool create, unsigned mode) const {
    if (fd_ < 0 || !is_safe_entry_name(name)) {
        errno = EINVAL;
        return false;
    }
    std::string n(name);
    // The owner bits are forced on so that the new directory can be filled: 0555 is requested as
    // 0755. EEXIST is passed over because the openat below decides whether what is there is a real
    // directory.
    if (create && ::mkdirat(fd_, n.c_str(), mode_t(mode | 0700)) != 0 && errno != EEXIST) return false;
    int fd = ::openat(fd_, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // O_NOFOLLOW reports a link at the name as ELOOP; a file there is ENOTDIR.
        return false;
    }
    // Built aside and moved in last, so out changes only on success and may even be this same
    // object.
    ConfinedDir d;
    d.fd_ = fd;
    d.path_ = child_path(name);
    out = std::move(d);
    return true;
}

// If a step fails, the rest are skipped and f's destructor removes the temporary with errno
// intact.
bool ConfinedDir::write_file(std::string_view name, const void* data, size_t size, unsigned mode) const {
    ConfinedFile f;
    return f.open(*this, name, mode) && f.write(data, size) && f.commit();
}

bool ConfinedDir::make_symlink(std::string_view name, const std::string& target) const {
    // A NUL would cut the target short at the system call. The target is otherwise stored
    // unchecked, as nothing here follows it.
    if (fd_ < 0 || !is_safe_entry_name(name) || target.find('\0') != std::string::npos) {
        errno = EINVAL;
        return false;
    }
    return ::symlinkat(target.c_str(), fd_, std::string(name).c_str()) == 0;
}

bool ConfinedDir::make_node(std::string_view name, uint32_t mode, uint64_t rdev) const {
    if (fd_ < 0 || !is_safe_entry_name(name)) {
        errno = EINVAL;
        return false;
    }
    // Only device nodes, fifos and sockets pass; regular files and directories have their own
    // calls.
    mode_t type = mode_t(mode) & S_IFMT;
    if (type != S_IFCHR && type != S_IFBLK && type != S_IFIFO && type != S_IFSOCK) {
        errno = EINVAL;
        return false;
    }
    // Permission bits come afterwards with the other attributes; create the node closed off.
    return ::mknodat(fd_, std::string(name).c_str(), type | 0600, dev_t(rdev)) == 0;
}

namespace {

bool apply_at(int dirfd, const char* name, const host_attrs& a) {
    struct stat st;
    int flags = AT_SYMLINK_NOFOLLOW;
    if (*name == '\0') flags |= AT_EMPTY_PATH;
    if (::fstatat(dirfd, name, &st, flags) != 0) return false;
    bool ok = true;
    // The owner goes first because changing it can clear setuid and setgid bits, which the mode
    // step then sets. A failed step does not stop the later ones; it only makes the result false.
    if (a.has_owner && ::fchownat(dirfd, name, uid_t(a.uid), gid_t(a.gid), flags) != 0) ok = false;
    // A link has no permission bits of its own on Linux; only a non-link gets them.
    if (a.has_mode && !S_ISLNK(st.st_mode)) {
        if (*name == '\0') {
            if (::fchmod(dirfd, mode_t(a.mode & 07777)) != 0) ok = false;
        } else if (::fchmodat(dirfd, name, mode_t(a.mode & 07777), AT_SYMLINK_NOFOLLOW) != 0) {
            // The C library refuses the no-follow form where it cannot do it safely (no /proc);
            // the entry was no link a moment ago, so the plain form is the next best.
            if ((errno != EOPNOTSUPP && errno != ENOSYS) ||
                ::fchmodat(dirfd, name, mode_t(a.mode & 07777), 0) != 0)
                ok = false;
        }
    }
    if (a.has_mtime) {
        struct timespec ts[2];
        ts[0].tv_sec = 0;
        // Leaves the access time as it is; only the modification time is set.
        ts[0].tv_nsec = UTIME_OMIT;
        ts[1].tv_sec = time_t(a.mtime);
        ts[1].tv_nsec = 0;
        if (*name == '\0') {
            if (::futimens(dirfd, ts) != 0) ok = false;
        } else if (::utimensat(dirfd, name, ts, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = false;
        }
    }
    return ok;
}

}  // namespace

bool ConfinedDir::apply_attrs(std::string_view name, const host_attrs& a) const {
    if (fd_ < 0 || !is_safe_entry_name(name)) {
        errno = EINVAL;
        return false;
    }
    return apply_at(fd_, std::string(name).c_str(), a);
}

bool ConfinedDir::apply_own_attrs(const host_attrs& a) const {
    if (fd_ < 0) {
        errno = EBADF;
        return false;
    }
    return apply_at(fd_, "", a);
}

ConfinedFile::~ConfinedFile() { abandon(); }

bool ConfinedFile::open(const ConfinedDir& dir, std::string_view name, unsigned mode) {
    abandon();
    if (!dir.is_open() || !is_safe_entry_name(name)) {
        errno = EINVAL;
        return false;
    }
    // Kept for the life of the file, so its write, close and rename go through the same host_io
    // that created it.
    io_ = &host_io_current();
    fd_ = create_temp_file(*io_, dir.fd(), name, tmp_);
    if (fd_ < 0) return false;
    // Only the address is kept: dir must stay open and in place until commit() or abandon().
    dir_ = &dir;
    name_ = name;
    ::fchmod(fd_, with_umask(mode));
    return true;
}

bool ConfinedFile::write(const void* data, size_t size) {
    if (fd_ < 0) {
        errno = EBADF;
        return false;
    }
    return write_all(*io_, fd_, data, size);
}

bool ConfinedFile::commit() {
    if (fd_ < 0) {
        errno = EBADF;
        return false;
    }
    int fd = fd_;
    // Cleared before closing, so a later abandon() cannot close a descriptor number that may have
    // been reused. Closing comes before the rename so that an error reported by close leaves the
    // old target untouched.
    fd_ = -1;
    if (io_->close(fd) != 0 || io_->renameat(dir_->fd(), tmp_.c_str(), dir_->fd(), name_.c_str()) != 0) {
        int e = errno;
        io_->unlinkat(dir_->fd(), tmp_.c_str(), 0);
        errno = e;
        return false;
    }
    return true;
}

// Does nothing once committed or when never opened, so open() and the destructor can call it
// freely.
void ConfinedFile::abandon() {
    if (fd_ < 0) return;
    int e = errno;
    io_->close(fd_);
    io_->unlinkat(dir_->fd(), tmp_.c_str(), 0);
    fd_ = -1;
    errno = e;
}

}  // namespace romforge
