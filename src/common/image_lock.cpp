// Image locks and file identities (image_lock.h).
#include "common/image_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace romforge {

namespace {

file_identity identity_of(const struct stat& st) {
    file_identity id;
    id.valid = true;
    id.dev = uint64_t(st.st_dev);
    id.ino = uint64_t(st.st_ino);
    id.size = uint64_t(st.st_size);
    id.mtime_sec = int64_t(st.st_mtim.tv_sec);
    id.mtime_nsec = int64_t(st.st_mtim.tv_nsec);
    return id;
}

// The process holding a flock on the file (dev, ino), from the system's table of locks; 0 when
// it does not say.
long flock_holder(uint64_t dev, uint64_t ino) {
    FILE* f = std::fopen("/proc/locks", "r");
    if (!f) return 0;
    char line[512];
    long found = 0;
    while (!found && std::fgets(line, sizeof line, f)) {
        char kind[32], mode[32], access[32];
        long pid = 0;
        unsigned maj = 0, min = 0;
        unsigned long long node = 0;
        // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"
        const char* at = line;
        while (*at && *at != ':') ++at;
        if (*at) ++at;
        if (std::sscanf(at, "%31s %31s %31s %ld %x:%x:%llu", kind, mode, access, &pid, &maj, &min, &node) ==
                7 &&
            std::string(kind) == "FLOCK" && node == ino && makedev(maj, min) == dev)
            found = pid;
    }
    std::fclose(f);
    return found;
}

}  // namespace

file_identity file_identity_of(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return {};
    return identity_of(st);
}

ImageLock::result ImageLock::lock(const std::string& path, double wait_seconds, long& holder) {
    unlock();
    holder = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait_seconds);
    for (;;) {
        // Read-only is enough for flock, and opens whatever the user may read.
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return errno == ENOENT ? ABSENT : FAILED;
        struct stat st;
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            // Pipes and devices are written in place; there is nothing to replace or lock.
            ::close(fd);
            return ABSENT;
        }
        bool got = false;
        for (;;) {
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                got = true;
                break;
            }
            if (errno != EWOULDBLOCK && errno != EINTR) {
                int e = errno;
                ::close(fd);
                errno = e;
                return FAILED;
            }
            if (std::chrono::steady_clock::now() >= deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!got) {
            holder = flock_holder(uint64_t(st.st_dev), uint64_t(st.st_ino));
            ::close(fd);
            return BUSY;
        }
        // The holder may have renamed a new file over the name before it let go: that one is
        // the image now, and the one to lock.
        struct stat now;
        if (::stat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
            fd_ = fd;
            path_ = path;
            return LOCKED;
        }
        ::close(fd);
        if (std::chrono::steady_clock::now() >= deadline) return BUSY;
    }
}

void ImageLock::unlock() {
    if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the flock
    fd_ = -1;
    path_.clear();
}

double image_lock_wait_seconds() {
    const char* v = std::getenv("ROMFORGE_LOCK_WAIT");
    if (v && *v) {
        char* end = nullptr;
        double s = std::strtod(v, &end);
        if (end != v && s >= 0) return s;
    }
    return 30.0;
}

}  // namespace romforge
