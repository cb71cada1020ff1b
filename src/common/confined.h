// Writing names that come from an image into a host directory without ever leaving it.
//
// A dump, a split or an unpack takes its names from outside input, and the target directory may
// already hold entries somebody planted there: a symbolic link where a directory goes, a link
// (symbolic or hard) where a file goes. A ConfinedDir is an open directory descriptor; every
// entry is created relative to it, one plain component at a time, so a path never leaves it:
//   - a directory is entered with O_NOFOLLOW|O_DIRECTORY, so a link or a non-directory standing
//     at its name is refused (ELOOP / ENOTDIR) instead of followed;
//   - a file is written fresh into a temporary beside its name and renamed over the name, so an
//     existing link (symbolic or hard) at the name is replaced, never written through;
//   - a symbolic link, device node or fifo is created only where nothing stands yet (EEXIST).
// Only the target directory itself, the user's choice, is opened by following links.
//
// Failures return false with errno set; the caller reports them. Objects are move-only and own
// their descriptor. Not thread-safe per object; separate objects may be used from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace romforge {

class host_io;

// Attributes a dump gives an entry it created. Fields without their flag are left as created.
struct host_attrs {
    bool has_mode = false;
    uint32_t mode = 0;  // permission bits (setuid, setgid and sticky included)
    bool has_mtime = false;
    int64_t mtime = 0;  // seconds since the epoch
    bool has_owner = false;
    uint32_t uid = 0, gid = 0;
};

class ConfinedDir {
   public:
    ConfinedDir() = default;
    ~ConfinedDir();
    ConfinedDir(ConfinedDir&& o) noexcept;
    ConfinedDir& operator=(ConfinedDir&& o) noexcept;
    ConfinedDir(const ConfinedDir&) = delete;
    ConfinedDir& operator=(const ConfinedDir&) = delete;

    // Opens the target directory chosen by the user (links followed), creating it first when
    // `create` is set and it does not exist.
    bool open_root(const std::string& path, bool create, unsigned mode = 0755);

    // Opens the child directory `name`, creating it (with `mode` plus owner rwx, so it can be
    // filled) when `create` is set. Refuses a name that is not one plain component (EINVAL), and
    // a link or anything but a directory standing at the name.
    bool open_subdir(std::string_view name, ConfinedDir& out, bool create, unsigned mode = 0755) const;

    // Writes a whole file fresh under `name` (temporary + rename); `mode` before the umask.
    bool write_file(std::string_view name, const void* data, size_t size, unsigned mode = 0644) const;

    // Creates a symbolic link `name` -> target; EEXIST when any entry stands at the name.
    bool make_symlink(std::string_view name, const std::string& target) const;

    // Creates a device node or fifo (mode holds the type bits); EEXIST when the name is taken.
    bool make_node(std::string_view name, uint32_t mode, uint64_t rdev) const;

    // Gives the entry `name` the attributes, never following a link (a link gets owner and time
    // only). Owners first, since changing them clears setuid and setgid bits.
    bool apply_attrs(std::string_view name, const host_attrs& a) const;
    // The same for the directory itself.
    bool apply_own_attrs(const host_attrs& a) const;

    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // Host path for messages: the root as given, then the components entered.
    const std::string& path() const { return path_; }
    std::string child_path(std::string_view name) const;

   private:
    int fd_ = -1;
    std::string path_;
};

// A file written in pieces under a ConfinedDir: the bytes go to a fresh temporary beside the name
// and replace the name at commit(). Dropping the object without commit() removes the temporary.
// The calls on the file go through the host I/O seam current on the thread that opens it. A dump
// writes many files and, like tar, leaves their flushing to the system: commit() does not wait
// for the disk.
class ConfinedFile {
   public:
    ConfinedFile() = default;
    ~ConfinedFile();
    ConfinedFile(const ConfinedFile&) = delete;
    ConfinedFile& operator=(const ConfinedFile&) = delete;

    // `dir` must outlive the object.
    bool open(const ConfinedDir& dir, std::string_view name, unsigned mode = 0644);
    bool write(const void* data, size_t size);
    int fd() const { return fd_; }  // for attributes set before the rename
    bool commit();
    void abandon();

   private:
    const ConfinedDir* dir_ = nullptr;
    host_io* io_ = nullptr;
    int fd_ = -1;
    std::string name_, tmp_;
};

// What a dump into a ConfinedDir could not do, summed over one filesystem.
struct dump_report {
    int failures = 0;       // entries refused or not written (each reported when it happened)
    int nodes_skipped = 0;  // device nodes and fifos left out because the dump does not run as root
};

// True when the dump may restore owners and create device nodes (it runs as root).
bool dump_as_root();

// Host device number of a device number stored in the Linux encoding of images
// (minor low byte, 12 major bits, then the higher minor bits).
uint64_t host_dev_of_stored(uint32_t stored);

// Steps of a dump shared by every filesystem. Each reports its own refusal or failure on
// standard error (naming the host path) and counts it in the report.
//   dump_enter_dir: creates or opens the directory `name` below `parent` (refused when a link or
//     another entry stands there).
//   dump_write_file: writes a file fresh with its permission bits `mode` (before the umask).
//   dump_symlink: creates a link; an entry already standing at the name is left alone with a
//     warning (silently when it is the same link).
//   dump_node: creates a device node or fifo as root; otherwise counts it as skipped.
//   dump_attrs: permission bits, mtime, and owners as root; "" means the directory itself.
bool dump_enter_dir(const ConfinedDir& parent, std::string_view name, ConfinedDir& out, dump_report& r);
bool dump_write_file(const ConfinedDir& dir, std::string_view name, const void* data, size_t size,
                     dump_report& r);
bool dump_symlink(const ConfinedDir& dir, std::string_view name, const std::string& target, dump_report& r);
bool dump_node(const ConfinedDir& dir, std::string_view name, uint32_t mode, uint64_t rdev, dump_report& r);
void dump_attrs(const ConfinedDir& dir, std::string_view name, uint32_t mode, bool has_mtime, int64_t mtime,
                uint32_t uid, uint32_t gid);

// Name of a temporary file that will replace `base` in the same directory:
// ".<base>.romforge-<pid>-<random>" (base cut so the whole fits one component). The process id
// lets a later run tell the leftovers of a dead process from a temporary still being written.
std::string temp_name_for(std::string_view base);

// Creates, in the directory `dirfd`, a fresh temporary for `base` (named as above, mode 0600,
// opened for writing) through `io`; its descriptor, or -1 with errno set. `name` receives its
// name.
int create_temp_file(host_io& io, int dirfd, std::string_view base, std::string& name);

// Removes, in the directory `dirfd`, the temporaries of `base` left by processes that no longer
// run. Returns how many were removed.
int remove_stale_temps(int dirfd, std::string_view base);

}  // namespace romforge
