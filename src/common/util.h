// File, path and string helpers shared by every module: the number parser of flash.conf and the
// shell, trimming, path joining and splitting, whole-file read-only mapping, directory listing,
// CRC-32, and the safe whole-file writer used wherever an existing file is replaced.
// All functions are stateless and may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace romforge {

class host_io;

// Number parser: "0x" hexadecimal (low 32 bits kept, no suffix), otherwise decimal, 64-bit
// wrapping, with K/M/G/T suffixes that shift what was read so far and let digits continue
// ("1K2" is 10242). Null or empty gives 0; any other character ends the number.
uint64_t str2int(const char* text);
inline uint64_t str2int(const std::string& text) { return str2int(text.c_str()); }

// Removes leading and trailing white space (isspace) in place; returns s.
char* trim(char* s);
std::string trim_copy(std::string_view s);

// dir + "/" + file, leaving out the "/" when dir is non-empty and ends in "/", or when file
// starts with "/". An empty dir gives "/" + file.
std::string catpath(std::string_view dir, std::string_view file);

// Last path component; both "/" and "\\" separate. "a/" gives "".
// (Named path_basename: plain "basename" collides with the C library's function.)
std::string path_basename(std::string_view path);

// Directory part of a path ("." when there is none); "/x" gives "/".
std::string dirname_of(std::string_view path);

// Pointer to the last "." of the last component (the "." included), or to the terminating NUL.
const char* get_extension(const char* path);

// Splits at each occurrence of delim. max_tokens > 0 limits the count: the remainder becomes the
// last token. "/a/b" at "/" gives "", "a", "b"; "a/b/" gives "a", "b", "". An empty string or an
// empty delimiter gives no tokens.
std::vector<std::string> strsplit(std::string_view s, std::string_view delim, int max_tokens = 0);

// Case-insensitive ASCII comparisons.
bool iequals(std::string_view a, std::string_view b);
bool istarts_with(std::string_view s, std::string_view prefix);

// A read-only view of a whole file, released when the object goes away.
class MappedFile {
   public:
    MappedFile() = default;
    ~MappedFile();
    MappedFile(MappedFile&& o) noexcept;
    MappedFile& operator=(MappedFile&& o) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    explicit operator bool() const { return data_ != nullptr; }
    const uint8_t* data() const { return data_; }
    uint32_t size() const { return size_; }

   private:
    friend MappedFile x_fmmap(const std::string& path);
    const uint8_t* data_ = nullptr;
    uint32_t size_ = 0;
    size_t map_len_ = 0;
};

// Maps a whole file read-only. Failures print "%s: %s\n" (host error text, path) when the file
// cannot be opened or examined, and "Warning: failed to mmap %s\n" when it cannot be mapped,
// which includes an empty file; the result is then empty. Messages go to stdout.
MappedFile x_fmmap(const std::string& path);

// Reads a whole host file; false when it cannot be opened or read.
bool read_file(const std::string& path, std::vector<uint8_t>& out);

// Writes a whole file without ever destroying the previous one: the bytes go to a unique
// temporary file in the destination directory, which is renamed over the target only when
// complete. On failure the old file is untouched, the temporary is removed, errno is set and
// false is returned. A name that is a symbolic link replaces the file the link points to (the
// link stays); a name that is an existing device, pipe or other special file (/dev/null,
// /dev/stdout, a FIFO) is written in place, since renaming over it would replace the special
// file itself.
bool write_file_atomic(const std::string& path, const void* data, size_t size);
// The same for a file the user did not name (a table file beside an image, a self-test's
// output): always made fresh, in a temporary created exclusively and renamed over the name, so
// whatever is planted there (a symbolic link, a pipe) is replaced, never followed or written
// through. Permissions are those of a new file.
bool write_file_fresh(const std::string& path, const void* data, size_t size);

// Same, for content written in pieces: call write()/pwrite() any number of times, then
// commit(). Dropping the object without commit() removes the temporary file. Every call on the
// file goes through the host I/O seam current on the thread that opens it (common/host_io.h).
class AtomicFile {
   public:
    AtomicFile() = default;
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    bool open(const std::string& path);                           // false + errno on failure
    bool open_fresh(const std::string& path);                     // as write_file_fresh makes it
    bool pwrite(const void* data, size_t size, uint64_t offset);  // positioned write
    bool write(const void* data, size_t size);                    // append at the current end
    // Starts writing [offset, offset + size) to the disk without waiting, so that commit()'s
    // flush finds less left to do; a hint only, errors surface in commit().
    void start_writeback(uint64_t offset, uint64_t size);
    // Makes what has been written so far durable on a thread of its own while writing goes on,
    // so that commit()'s flush is left with what came after; at most one runs at a time (a call
    // while one runs does nothing). Its failure is commit()'s.
    void start_flush();
    // Flushes the bytes, renames the file into place and flushes the directory, so that the new
    // name survives a power cut once commit() has returned. false + errno when any step fails;
    // a failure of the directory flush comes after the rename: the new content is in place then,
    // but not known to be durable.
    bool commit();
    void abandon();
    // False for pipes and terminals, which take their bytes in order only.
    bool seekable() const { return seekable_; }
    // True when the bytes go straight into a special file, which cannot be read back.
    bool in_place() const { return in_place_; }
    // The descriptor written to (the temporary), for a writer that reads back what it wrote;
    // -1 when none is open. Reads are not calls of the seam.
    int fd() const { return fd_; }
    // Makes `size` the length commit() gives the file, also below what was written.
    void set_length(uint64_t size) { end_ = size; }

   private:
    bool open_temporary(const std::string& path, bool keep_mode = true);
    bool write_all(const uint8_t* p, size_t size, uint64_t offset);
    void close_dir();
    int end_flush();  // waits for the background flush; its errno, 0 when it went well or none ran

    host_io* io_ = nullptr;
    int fd_ = -1;
    int dir_fd_ = -1;                // the destination directory, for the rename and its flush
    bool in_place_ = false;          // writing straight into a special file
    bool seekable_ = true;           // false for pipes and terminals: bytes go out in order only
    std::string path_, base_, tmp_;  // base_, tmp_: the target's and the temporary's names in dir_fd_
    uint64_t end_ = 0;
    size_t unflushed_ = 0;  // bytes written since writeback was last started
    std::thread flusher_;
    std::atomic<bool> flushing_{false};
    std::atomic<int> flush_errno_{0};
};

// Names of a directory's entries except "." and "..", sorted by byte value (alphasort in the
// C locale). Returns -1 when the directory cannot be read.
int list_directory(const std::string& dir, std::vector<std::string>& names);

// True when a name read from an image may be used as one path component on the host: not
// empty, not "." or "..", and without "/" (and without NUL).
bool is_safe_entry_name(std::string_view name);

// Creates a directory; an existing directory is fine. Returns false (errno set) otherwise.
bool make_dir(const std::string& path, unsigned mode = 0755);
bool is_directory(const std::string& path);
bool file_exists(const std::string& path);

// Threads a builder may run by default: the CPUs in this process's affinity mask (so `taskset`
// or a container's CPU limit bounds the workers), at least 1.
unsigned cpu_worker_count();

// The process's file mode creation mask, read without changing it (from /proc/self/status; where
// that is missing, by setting and restoring it under a lock), so that threads creating files at
// the same time never see a mask of 0 meant as a probe.
unsigned process_umask();

// CRC-32 (ISO-HDLC, zlib's crc32 started from 0 when crc is 0).
uint32_t crc32_of(const void* data, size_t size, uint32_t crc = 0);

}  // namespace romforge
