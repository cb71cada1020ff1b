// Output files of the flash core. A new or regular file is replaced atomically (temporary beside
// it, renamed into place when complete); when the name is a symbolic link, the file it points
// to is the one replaced, so the link stays. A name that is an existing device, pipe or other
// special file (/dev/null, /dev/stdout, a FIFO) is written in place: renaming over it would
// replace the special file itself.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "flash/flash_internal.h"

namespace romforge {

OutFile::~OutFile() {
    if (fd_ >= 0) ::close(fd_);
}

bool OutFile::open(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char* real = ::realpath(path.c_str(), nullptr);
        if (real) {
            std::string target = real;
            std::free(real);
            return open(target);
        }
        // A dangling link: the new file takes the link's place.
        return atomic_.open(path);
    }
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        fd_ = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd_ < 0) return false;
        seekable_ = ::lseek(fd_, 0, SEEK_CUR) >= 0;
        end_ = 0;
        return true;
    }
    return atomic_.open(path);
}

bool OutFile::write_all(const uint8_t* p, size_t size, uint64_t offset) {
    while (size > 0) {
        ssize_t n = seekable_ ? ::pwrite(fd_, p, size, off_t(offset)) : ::write(fd_, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        size -= size_t(n);
        offset += uint64_t(n);
    }
    return true;
}

bool OutFile::pwrite(const void* data, size_t size, uint64_t offset) {
    if (fd_ < 0) return atomic_.pwrite(data, size, offset);
    const uint8_t* p = static_cast<const uint8_t*>(data);
    if (!seekable_) {
        // A stream takes the bytes in order only: gaps are written as zeros, and going back
        // (overlapping partitions) cannot be done.
        if (offset < end_) {
            errno = ESPIPE;
            return false;
        }
        std::vector<uint8_t> zeros(64 * 1024);
        while (end_ < offset) {
            size_t n = size_t(std::min<uint64_t>(zeros.size(), offset - end_));
            if (!write_all(zeros.data(), n, end_)) return false;
            end_ += n;
        }
    }
    if (!write_all(p, size, offset)) return false;
    if (offset + size > end_) end_ = offset + size;
    return true;
}

bool OutFile::write(const void* data, size_t size) {
    if (fd_ < 0) return atomic_.write(data, size);
    return pwrite(data, size, end_);
}

bool OutFile::commit() {
    if (fd_ < 0) return atomic_.commit();
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
}

bool write_out_file(const std::string& path, const void* data, size_t size) {
    OutFile f;
    return f.open(path) && f.write(data, size) && f.commit();
}

}  // namespace romforge
