/*
 * Forwards file calls to the system through virtual methods, so that a replacement can stand in
 * for them on one thread. A thread-local pointer selects the implementation, and the real one
 * serves when no scope has set it. The fault-injecting variant sends its calls through enter(),
 * which counts and records them under the mutex and decides their fate. The system call itself
 * then runs outside the mutex, through the base class, so a slow write does not hold up other
 * threads' bookkeeping.
 */
#include "common/host_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace romforge {

namespace {

host_io g_real_io;  // stateless: shared by every thread
// Null while no scope is live on the thread; host_io_current() then falls back to g_real_io.
thread_local host_io* t_current = nullptr;

}  // namespace

const char* io_call_name(io_call c) {
    switch (c) {
        case io_call::open:
            return "open";
        case io_call::write:
            return "write";
        case io_call::sync:
            return "sync";
        case io_call::truncate:
            return "truncate";
        case io_call::rename:
            return "rename";
        case io_call::dirsync:
            return "dirsync";
        case io_call::close:
            return "close";
        case io_call::unlink:
            return "unlink";
    }
    // Reached only by a value cast from outside the enumerators, since each of them returns above.
    return "?";
}

int host_io::openat(int dirfd, const char* path, int flags, mode_t mode) {
    return ::openat(dirfd, path, flags, mode);
}
ssize_t host_io::write(int fd, const void* data, size_t size) { return ::write(fd, data, size); }
ssize_t host_io::pwrite(int fd, const void* data, size_t size, off_t offset) {
    return ::pwrite(fd, data, size, offset);
}
int host_io::fdatasync(int fd) { return ::fdatasync(fd); }
int host_io::ftruncate(int fd, off_t size) { return ::ftruncate(fd, size); }
int host_io::renameat(int olddir, const char* oldpath, int newdir, const char* newpath) {
    return ::renameat(olddir, oldpath, newdir, newpath);
}
int host_io::fsync_dir(int dirfd) { return ::fsync(dirfd); }
int host_io::close(int fd) { return ::close(fd); }
int host_io::unlinkat(int dirfd, const char* path, int flags) { return ::unlinkat(dirfd, path, flags); }

host_io& host_io_current() { return t_current ? *t_current : g_real_io; }

// Scopes must end in reverse order and on the thread that made them: the destructor puts back the
// pointer saved here, in the thread it runs on.
host_io_scope::host_io_scope(host_io& io) : previous_(t_current) { t_current = &io; }
host_io_scope::~host_io_scope() { t_current = previous_; }

bool sync_directory_fd(host_io& io, int dirfd) {
    // Some file systems cannot flush a directory and say so (EINVAL); their entries are as
    // durable as they get, which is no failure of ours.
    if (io.fsync_dir(dirfd) == 0 || errno == EINVAL) return true;
    return false;
}

bool sync_directory(host_io& io, const std::string& dir) {
    int fd = io.openat(AT_FDCWD, dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = sync_directory_fd(io, fd);
    // Saved because the close below may overwrite the errno that explains a failed flush.
    int e = errno;
    ::close(fd);  // a directory opened for reading: nothing to lose
    errno = e;
    return ok;
}

// ---- Fault injection ----------------------------------------------------------------------------

void fault_io::fail(io_call kind, int n, int err, bool persistent, bool short_write) {
    std::lock_guard<std::mutex> lock(mu_);
    kind_ = kind;
    nth_ = n;
    err_ = err;
    persistent_ = persistent;
    short_ = short_write;
    fired_ = false;
}

bool fault_io::fired() const {
    std::lock_guard<std::mutex> lock(mu_);
    return fired_;
}

// Returns a copy, so the caller can walk it while other threads go on recording.
std::vector<fault_io::call> fault_io::calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
}

// Refused calls are included, since enter() counts before it decides.
int fault_io::count(io_call kind) const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_[int(kind)];
}

// With fail(write, 2, ENOSPC, true, true), write 1 passes, write 2 is halved and recorded with
// errno 0, and write 3 onwards fails with ENOSPC.
int fault_io::enter(io_call kind, bool* half) {
    std::lock_guard<std::mutex> lock(mu_);
    int n = ++seen_[int(kind)];
    int err = 0;
    if (nth_ > 0 && kind == kind_ && (n == nth_ || (persistent_ && n > nth_))) {
        fired_ = true;
        // A kind that passes no `half` cannot be cut short, so it fails with err_ even when short_
        // is set.
        if (n == nth_ && short_ && half)
            *half = true;
        else
            err = err_;
    }
    calls_.push_back({kind, err});
    return err;
}

namespace {

// On a refusal `real` is not run, so nothing changes on the host.
template <class F>
auto refuse_or(int err, F real) -> decltype(real()) {
    if (err) {
        errno = err;
        return -1;
    }
    return real();
}

}  // namespace

int fault_io::openat(int dirfd, const char* path, int flags, mode_t mode) {
    return refuse_or(enter(io_call::open), [&] { return host_io::openat(dirfd, path, flags, mode); });
}

ssize_t fault_io::write(int fd, const void* data, size_t size) {
    bool half = false;
    int err = enter(io_call::write, &half);
    // A 9-byte write stores 4 bytes; a single byte stays whole, as half of it would be 0 and no
    // progress.
    if (half && size > 1) size /= 2;
    return refuse_or(err, [&] { return host_io::write(fd, data, size); });
}

ssize_t fault_io::pwrite(int fd, const void* data, size_t size, off_t offset) {
    bool half = false;
    int err = enter(io_call::write, &half);
    if (half && size > 1) size /= 2;
    return refuse_or(err, [&] { return host_io::pwrite(fd, data, size, offset); });
}

// Flushes are recorded, not made: nothing cuts a test's power, and a test runs thousands of
// them.
int fault_io::fdatasync(int) {
    return refuse_or(enter(io_call::sync), [] { return 0; });
}

int fault_io::ftruncate(int fd, off_t size) {
    return refuse_or(enter(io_call::truncate), [&] { return host_io::ftruncate(fd, size); });
}

int fault_io::renameat(int olddir, const char* oldpath, int newdir, const char* newpath) {
    return refuse_or(enter(io_call::rename),
                     [&] { return host_io::renameat(olddir, oldpath, newdir, newpath); });
}

int fault_io::fsync_dir(int) {
    return refuse_or(enter(io_call::dirsync), [] { return 0; });
}

int fault_io::close(int fd) {
    // A close that reports an error has still released the descriptor.
    int err = enter(io_call::close);
    int r = host_io::close(fd);
    // Set after the real close, whose own errno would otherwise replace the injected one.
    if (err) {
        errno = err;
        return -1;
    }
    return r;
}

int fault_io::unlinkat(int dirfd, const char* path, int flags) {
    return refuse_or(enter(io_call::unlink), [&] { return host_io::unlinkat(dirfd, path, flags); });
}

}  // namespace romforge
