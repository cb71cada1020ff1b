#include "common/util.h"

#include <dirent.h>
#include <fcntl.h>
#include <libdeflate.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/confined.h"
#include "common/host_io.h"
#include "common/message.h"

namespace romforge {

uint64_t str2int(const char* text) {
    if (!text || !*text) return 0;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        uint32_t v = 0;
        for (const char* p = text + 2; *p; ++p) {
            int d;
            if (*p >= '0' && *p <= '9')
                d = *p - '0';
            else if (*p >= 'a' && *p <= 'f')
                d = *p - 'a' + 10;
            else if (*p >= 'A' && *p <= 'F')
                d = *p - 'A' + 10;
            else
                break;
            v = (v << 4) | uint32_t(d);
        }
        return v;
    }
    uint64_t v = 0;
    for (const char* p = text; *p; ++p) {
        char c = *p;
        if (c >= '0' && c <= '9')
            v = v * 10 + uint64_t(c - '0');
        else if (c == 'K' || c == 'k')
            v <<= 10;
        else if (c == 'M' || c == 'm')
            v <<= 20;
        else if (c == 'G' || c == 'g')
            v <<= 30;
        else if (c == 'T' || c == 't')
            v <<= 40;
        else
            break;
    }
    return v;
}

char* trim(char* s) {
    if (!s) return s;
    size_t start = 0;
    while (s[start] && std::isspace(static_cast<unsigned char>(s[start]))) ++start;
    size_t len = std::strlen(s + start);
    if (start) std::memmove(s, s + start, len + 1);
    while (len > 0 && std::isspace(static_cast<unsigned char>(s[len - 1]))) s[--len] = '\0';
    return s;
}

std::string trim_copy(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return std::string(s.substr(b, e - b));
}

std::string catpath(std::string_view dir, std::string_view file) {
    std::string out(dir);
    bool skip_sep = (!dir.empty() && dir.back() == '/') || (!file.empty() && file.front() == '/');
    if (!skip_sep) out += '/';
    out += file;
    return out;
}

std::string path_basename(std::string_view path) {
    size_t pos = path.find_last_of("/\\");
    return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

std::string dirname_of(std::string_view path) {
    size_t pos = path.find_last_of('/');
    if (pos == std::string_view::npos) return ".";
    if (pos == 0) return "/";
    return std::string(path.substr(0, pos));
}

const char* get_extension(const char* path) {
    const char* comp = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\') comp = p + 1;
    const char* dot = std::strrchr(comp, '.');
    return dot ? dot : comp + std::strlen(comp);
}

std::vector<std::string> strsplit(std::string_view s, std::string_view delim, int max_tokens) {
    std::vector<std::string> out;
    if (delim.empty() || s.empty()) return out;
    const size_t dl = delim.size();
    size_t pos = 0;
    if (s.compare(0, dl, delim) == 0) {
        out.emplace_back();
        pos = dl;
    }
    while (pos < s.size() && (max_tokens <= 0 || int(out.size()) < max_tokens - 1)) {
        if (s.compare(pos, dl, delim) == 0) {
            out.emplace_back();
            pos += dl;
            continue;
        }
        size_t next = s.find(delim, pos);
        if (next == std::string_view::npos) {
            out.emplace_back(s.substr(pos));
            pos = s.size();
        } else {
            out.emplace_back(s.substr(pos, next - pos));
            // A trailing delimiter is left in place so that the next pass yields the final
            // empty token.
            pos = (s.size() - next == dl) ? next : next + dl;
        }
    }
    if (pos < s.size()) out.emplace_back(s.substr(pos));
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool istarts_with(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

MappedFile::~MappedFile() {
    if (data_) munmap(const_cast<uint8_t*>(data_), map_len_);
}
MappedFile::MappedFile(MappedFile&& o) noexcept : data_(o.data_), size_(o.size_), map_len_(o.map_len_) {
    o.data_ = nullptr;
    o.size_ = 0;
    o.map_len_ = 0;
}
MappedFile& MappedFile::operator=(MappedFile&& o) noexcept {
    if (this != &o) {
        if (data_) munmap(const_cast<uint8_t*>(data_), map_len_);
        data_ = o.data_;
        size_ = o.size_;
        map_len_ = o.map_len_;
        o.data_ = nullptr;
        o.size_ = 0;
        o.map_len_ = 0;
    }
    return *this;
}

MappedFile x_fmmap(const std::string& path) {
    MappedFile m;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        msg_error("%s: %s\n", std::strerror(errno), path.c_str());
        return m;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        msg_error("%s: %s\n", std::strerror(errno), path.c_str());
        ::close(fd);
        return m;
    }
    size_t len = size_t(st.st_size);
    void* p = (len && S_ISREG(st.st_mode)) ? mmap(nullptr, len, PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
    ::close(fd);
    if (p == MAP_FAILED) {
        msg_warn("Warning: failed to mmap %s\n", path.c_str());
        return m;
    }
    m.data_ = static_cast<const uint8_t*>(p);
    m.map_len_ = len;
    m.size_ = uint32_t(len);
    return m;
}

bool read_file(const std::string& path, std::vector<uint8_t>& out) {
    out.clear();
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) out.insert(out.end(), chunk, chunk + n);
    bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

AtomicFile::~AtomicFile() { abandon(); }

bool AtomicFile::open(const std::string& path) {
    abandon();
    io_ = &host_io_current();
    struct stat st;
    // A device, pipe or terminal, also through a link (/dev/stdout is one to a pipe whose name
    // no path resolves to), is written in place: never replaced by a file of ours.
    bool special = ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
    if (!special && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        if (char* real = ::realpath(path.c_str(), nullptr)) {
            std::string target = real;
            std::free(real);
            return open(target);
        }
        // A dangling link: the new file takes the link's place.
        return open_temporary(path);
    }
    if (special) {
        fd_ = io_->openat(AT_FDCWD, path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC, 0);
        if (fd_ < 0) return false;
        in_place_ = true;
        seekable_ = ::lseek(fd_, 0, SEEK_CUR) >= 0;
        path_ = path;
        end_ = 0;
        return true;
    }
    return open_temporary(path);
}

bool AtomicFile::open_fresh(const std::string& path) {
    abandon();
    io_ = &host_io_current();
    return open_temporary(path, false);
}

bool AtomicFile::open_temporary(const std::string& path, bool keep_mode) {
    path_ = path;
    in_place_ = false;
    seekable_ = true;
    std::string dir = dirname_of(path);
    base_ = path_basename(path);
    dir_fd_ = io_->openat(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (dir_fd_ < 0) return false;
    // A save killed before its rename left its temporary behind; the next save of the same
    // target clears what dead processes left (the name carries the writer's process id).
    remove_stale_temps(dir_fd_, base_);
    fd_ = create_temp_file(*io_, dir_fd_, base_, tmp_);
    if (fd_ < 0) {
        int e = errno;
        io_->close(dir_fd_);
        dir_fd_ = -1;
        errno = e;
        return false;
    }
    unflushed_ = 0;
    // mkstemp creates 0600; give the result the usual permissions of a new file, or those of
    // the file it replaces.
    ::fchmod(fd_, mode_t(0666 & ~process_umask()));
    struct stat st;
    if (keep_mode && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::fchmod(fd_, st.st_mode & 07777);
    end_ = 0;
    return true;
}

namespace {

// A large file's dirty pages are handed to the disk every few megabytes instead of all at the
// end: the disk then writes while the rest is still being copied, and the fdatasync of
// commit() waits for the last piece only. Writes go out in pieces of this size for the same
// reason.
constexpr size_t WRITEBACK_STEP = size_t(8) << 20;

}  // namespace

bool AtomicFile::write_all(const uint8_t* p, size_t size, uint64_t offset) {
    while (size > 0) {
        size_t piece = seekable_ ? std::min(size, WRITEBACK_STEP) : size;
        ssize_t n = seekable_ ? io_->pwrite(fd_, p, piece, off_t(offset)) : io_->write(fd_, p, piece);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;  // no progress and no reason: never loop on it
            return false;
        }
        p += n;
        size -= size_t(n);
        offset += uint64_t(n);
        unflushed_ += size_t(n);
        if (!in_place_ && unflushed_ >= WRITEBACK_STEP) {
            // Only a start: pages already on their way are skipped, and the durability of the
            // file still rests on the fdatasync before the rename. A failure here is seen there.
            ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
            unflushed_ = 0;
        }
    }
    return true;
}

bool AtomicFile::pwrite(const void* data, size_t size, uint64_t offset) {
    if (fd_ < 0) return false;
    if (!seekable_) {
        // A stream takes the bytes in order only: gaps are written as zeros, and going back
        // (overlapping pieces) cannot be done.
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
    if (!write_all(static_cast<const uint8_t*>(data), size, offset)) return false;
    end_ = std::max(end_, offset + size);
    return true;
}

bool AtomicFile::write(const void* data, size_t size) { return pwrite(data, size, end_); }

void AtomicFile::start_writeback(uint64_t offset, uint64_t size) {
#ifdef SYNC_FILE_RANGE_WRITE
    if (fd_ >= 0 && !in_place_) ::sync_file_range(fd_, off_t(offset), off_t(size), SYNC_FILE_RANGE_WRITE);
#else
    (void)offset;
    (void)size;
#endif
}

void AtomicFile::start_flush() {
    if (fd_ < 0 || in_place_ || flushing_.load()) return;
    if (flusher_.joinable()) flusher_.join();
    flushing_.store(true);
    const int fd = fd_;
    host_io* io = io_;  // the opener's seam, not the flush thread's
    try {
        flusher_ = std::thread([this, fd, io] {
            if (io->fdatasync(fd) != 0 && flush_errno_.load() == 0) flush_errno_.store(errno);
            flushing_.store(false);
        });
    } catch (const std::system_error&) {
        flushing_.store(false);  // no thread to spare: commit() flushes it all
    }
}

int AtomicFile::end_flush() {
    if (flusher_.joinable()) flusher_.join();
    return flush_errno_.exchange(0);
}

void AtomicFile::close_dir() {
    if (dir_fd_ < 0) return;
    // Closing a directory opened for reading loses nothing, whatever it reports: not a call of
    // the seam, which carries the calls whose failure a writer must report.
    int e = errno;
    ::close(dir_fd_);
    dir_fd_ = -1;
    errno = e;
}

bool AtomicFile::commit() {
    if (fd_ < 0) return false;
    // An earlier flush that failed may have taken the error the last one would report: a write
    // it covered did not reach the disk, whatever the last one says.
    int failure = end_flush();
    int fd = fd_;
    fd_ = -1;
    if (in_place_) return io_->close(fd) == 0;
    // The bytes reach the disk before the new file replaces the old one: a crash right after
    // the rename must not leave an empty or partial file under the old name.
    if (!failure && (io_->ftruncate(fd, off_t(end_)) != 0 || io_->fdatasync(fd) != 0)) failure = errno;
    if (io_->close(fd) != 0 && !failure) failure = errno;
    if (!failure && io_->renameat(dir_fd_, tmp_.c_str(), dir_fd_, base_.c_str()) != 0) failure = errno;
    if (failure) {
        io_->unlinkat(dir_fd_, tmp_.c_str(), 0);
        close_dir();
        errno = failure;
        return false;
    }
    // The rename lives in the directory: until the directory reaches the disk, a power cut can
    // bring the old name back.
    bool durable = sync_directory_fd(*io_, dir_fd_);
    close_dir();
    return durable;
}

void AtomicFile::abandon() {
    end_flush();
    if (fd_ >= 0) {
        int e = errno;
        io_->close(fd_);
        if (!in_place_) io_->unlinkat(dir_fd_, tmp_.c_str(), 0);
        fd_ = -1;
        errno = e;
    }
    close_dir();
}

bool write_file_atomic(const std::string& path, const void* data, size_t size) {
    AtomicFile f;
    return f.open(path) && f.write(data, size) && f.commit();
}

bool write_file_fresh(const std::string& path, const void* data, size_t size) {
    AtomicFile f;
    return f.open_fresh(path) && f.write(data, size) && f.commit();
}

int list_directory(const std::string& dir, std::vector<std::string>& names) {
    names.clear();
    DIR* d = ::opendir(dir.c_str());
    if (!d) return -1;
    while (struct dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names.emplace_back(e->d_name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return int(names.size());
}

bool is_safe_entry_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

bool make_dir(const std::string& path, unsigned mode) {
    if (::mkdir(path.c_str(), mode) == 0) return true;
    if (errno == EEXIST && is_directory(path)) return true;
    return false;
}

bool is_directory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool file_exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

unsigned process_umask() {
    if (FILE* f = std::fopen("/proc/self/status", "re")) {
        char line[256];
        unsigned mask = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, f)) found = std::sscanf(line, "Umask: %o", &mask) == 1;
        std::fclose(f);
        if (found) return mask & 0777;
    }
    static std::mutex probing;
    std::lock_guard<std::mutex> lock(probing);
    mode_t mask = ::umask(0);
    ::umask(mask);
    return unsigned(mask);
}

unsigned cpu_worker_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return unsigned(n);
    }
    unsigned n = std::thread::hardware_concurrency();
    return n ? n : 1;
}

uint32_t crc32_of(const void* data, size_t size, uint32_t crc) {
    // libdeflate's CRC-32 gives zlib's values several times faster (folded carry-less
    // multiplication), which matters for whole images and partitions.
    return libdeflate_crc32(crc, data, size);
}

}  // namespace romforge
