// The one seam between the writers of host files and the operating system: every call that
// creates, fills, flushes, renames, closes or removes a host file written by the system (the
// atomic writer, dump's confined writer, and through them export, save, the table file and every
// image builder) goes through a host_io. The real implementation calls the system; tests put a
// fault-injecting one in its place (fault_io below) to fail any call with a chosen errno.
//
// The active implementation is per thread: host_io_current() is the one installed on the calling
// thread by the innermost live host_io_scope, else the real one. A writer object takes the
// implementation current when it opens its file and keeps using it from any thread it hands work
// to (a background flush), so one writer's calls all go to one place. Implementations are
// borrowed: the installer keeps one alive while a scope or a writer opened under it lives.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace romforge {

// The kinds of call the seam carries; a fault is aimed at the n-th call of one kind.
enum class io_call : int {
    open,      // openat of a file or directory
    write,     // write or pwrite (a short count is a partial write, as from the system)
    sync,      // fdatasync or fsync of a file
    truncate,  // ftruncate
    rename,    // renameat
    dirsync,   // fsync of a directory, making a rename or a new entry durable
    close,     // close
    unlink,    // unlinkat (removing a temporary)
};
constexpr int io_call_kinds = 8;
const char* io_call_name(io_call c);

// Each function behaves as the system call of its name: -1 with errno set on failure.
class host_io {
   public:
    virtual ~host_io() = default;
    virtual int openat(int dirfd, const char* path, int flags, mode_t mode);
    virtual ssize_t write(int fd, const void* data, size_t size);
    virtual ssize_t pwrite(int fd, const void* data, size_t size, off_t offset);
    virtual int fdatasync(int fd);
    virtual int ftruncate(int fd, off_t size);
    virtual int renameat(int olddir, const char* oldpath, int newdir, const char* newpath);
    virtual int fsync_dir(int dirfd);
    virtual int close(int fd);
    virtual int unlinkat(int dirfd, const char* path, int flags);
};

// The implementation current on this thread.
host_io& host_io_current();

// Installs `io` on this thread for the scope's lifetime; scopes nest.
class host_io_scope {
   public:
    explicit host_io_scope(host_io& io);
    ~host_io_scope();
    host_io_scope(const host_io_scope&) = delete;
    host_io_scope& operator=(const host_io_scope&) = delete;

   private:
    host_io* previous_;
};

// Makes the entries of the directory open as `dirfd` durable (after a rename into it). The
// error of the flush, with errno set, when it fails.
bool sync_directory_fd(host_io& io, int dirfd);
// The same for a directory named by path ("." when empty): opened, flushed and closed.
bool sync_directory(host_io& io, const std::string& dir);

// A host_io that records every call and fails the calls a test aims at; the calls go to the
// system otherwise, except the flushes, which are recorded only. Safe to use from several
// threads (a writer's background flush).
class fault_io : public host_io {
   public:
    struct call {
        io_call kind;
        int result_errno;  // 0 when the call went through
    };
    // Fails the n-th call (from 1) of `kind` with `err`; with `persistent`, every later call of
    // the kind too, as a full disk goes on refusing (a retry meets the same fault), else the
    // fault is a passing one and later calls go through. With `short_write` (kind write), the
    // n-th call stores only half of its bytes and reports a partial write instead of failing.
    void fail(io_call kind, int n, int err, bool persistent = true, bool short_write = false);
    // True when the aimed call was made.
    bool fired() const;
    std::vector<call> calls() const;
    int count(io_call kind) const;

    int openat(int dirfd, const char* path, int flags, mode_t mode) override;
    ssize_t write(int fd, const void* data, size_t size) override;
    ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) override;
    int fdatasync(int fd) override;
    int ftruncate(int fd, off_t size) override;
    int renameat(int olddir, const char* oldpath, int newdir, const char* newpath) override;
    int fsync_dir(int dirfd) override;
    int close(int fd) override;
    int unlinkat(int dirfd, const char* path, int flags) override;

   private:
    // Records a call of `kind`; errno to fail it with, or 0 to let it through. `*half` is set
    // for a call to be cut short.
    int enter(io_call kind, bool* half = nullptr);

    mutable std::mutex mu_;
    std::vector<call> calls_;
    int seen_[io_call_kinds] = {};
    io_call kind_ = io_call::open;
    int nth_ = 0;  // 0: nothing aimed
    int err_ = 0;
    bool short_ = false;
    bool persistent_ = true;
    bool fired_ = false;
};

}  // namespace romforge
