// Exclusive locks on image files between processes, and the identity of a file (device, inode,
// size, modification time) to tell whether it was replaced or changed since it was read.
//
// The lock is an advisory flock(2) on the image file itself. A save replaces the file by renaming
// a new one over its name while it holds the lock on the old one; whoever waited for that lock
// finds the name now leads to another file, and locks that one instead, so every editor that
// locks before it reads sees the result of the one before it. No lock file is left anywhere.
//
// Threads: an ImageLock belongs to one thread at a time; distinct objects are independent.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace romforge {

struct file_identity {
    bool valid = false;
    uint64_t dev = 0, ino = 0, size = 0;
    int64_t mtime_sec = 0, mtime_nsec = 0;
    bool same_file(const file_identity& o) const { return valid && o.valid && dev == o.dev && ino == o.ino; }
    bool operator==(const file_identity& o) const = default;
};

// The identity of what `path` names (links followed, as a save writes through them); invalid
// when there is nothing there.
file_identity file_identity_of(const std::string& path);

class ImageLock {
   public:
    enum result { LOCKED, ABSENT, BUSY, FAILED };

    ImageLock() = default;
    ~ImageLock() { unlock(); }
    ImageLock(const ImageLock&) = delete;
    ImageLock& operator=(const ImageLock&) = delete;

    // Locks the file `path` names, waiting at most `wait_seconds` for another holder. LOCKED;
    // ABSENT when there is no file (nothing to lock); BUSY when the wait ran out (`holder` is the
    // holding process where the system tells it, else 0); FAILED with errno set otherwise.
    result lock(const std::string& path, double wait_seconds, long& holder);
    void unlock();
    bool held() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }

   private:
    int fd_ = -1;
    std::string path_;
};

// How long an editor waits for another one's lock: ROMFORGE_LOCK_WAIT (seconds) when set, else 30.
double image_lock_wait_seconds();

}  // namespace romforge
