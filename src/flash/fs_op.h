// The operation layer over the filesystems of a flash's partitions: the one place that resolves
// a full name ("PART/path"), applies the rule for damaged partitions, checks what the format can
// hold, keeps changed marks and gives every failure its reason. The shell, the C API and the
// Python module all call these, so the same request gets the same answer from each.
//
// Every function returns 0 (or a count) on success and -1 on failure. A failure keeps its
// reason for romforge_last_error() (error_set, with a romforge_error_code) and prints it as one
// "error: <reason>" line through the message sink, unless an fsop_quiet scope is in force (the
// C API's read-only calls, which report through values only). An operation that fails leaves
// the partition as it was and its changed mark as it was, so a later save keeps its bytes.
//
// The damaged-partition rule, the same for every format: a partition whose stored CRC does not
// match its bytes (with its CRC enabled), or whose filesystem did not load completely, refuses
// edits; it may still be read, for salvage, and fsop_damaged() tells the caller so (the shell
// then warns and exits 1). A file found damaged only when read makes that read fail and marks
// the partition damaged from then on.
//
// Threads: one thread per flash; distinct flashes on distinct threads are independent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "flash/fs_entries.h"
#include "romforge/romforge.h"

namespace romforge {

struct fs_ops;

// A full name resolved to its partition, handler and path inside (cleaned: no leading, doubled
// or trailing slashes; "" is the root).
struct fs_target {
    partition_data* p = nullptr;
    const fs_ops* ops = nullptr;
    std::string partition;  // the partition part as given
    std::string path;
    std::string full;  // the name as given, for messages
};

// While one lives on a thread, failures keep their reason without printing it.
class fsop_quiet {
   public:
    fsop_quiet();
    ~fsop_quiet();
    fsop_quiet(const fsop_quiet&) = delete;
    fsop_quiet& operator=(const fsop_quiet&) = delete;

   private:
    bool previous_;
};

// The reason of the last failure of an operation on this thread (printed or not).
const std::string& fsop_last_reason();

// Values of partition_data::fs_damaged: 0 sound, damaged when loaded (CRC mismatch or a
// filesystem that did not load completely), damaged found later by a read.
constexpr int FS_DAMAGED_AT_LOAD = 1;
constexpr int FS_DAMAGED_WHEN_READ = 2;

// The partition a full name points into, for reading (`edit` false) or changing: -1 with the
// reason when the name is malformed, the partition missing, RAW or of a type without a
// filesystem, its filesystem did not load, or (for edits) it is damaged.
int fsop_resolve(flash* f, const char* full, fs_target& t, bool edit);
// True when the partition named by `full` (or the slot) is damaged: what is read from it is
// handed out for salvage only.
bool fsop_damaged(flash* f, const char* full);
bool fsop_damaged(const partition_data* p);

int fsop_stat(flash* f, const char* full, fs_entry_stat& st);
// The entries of a directory, in the format's order.
int fsop_list(flash* f, const char* full, std::vector<std::pair<std::string, fs_entry_stat>>& out);
// Up to `size` bytes of a regular file from `offset`: the count (0 at the end), or -1.
int64_t fsop_read(flash* f, const char* full, void* buf, uint64_t size, uint64_t offset);
int fsop_read_file(flash* f, const char* full, std::vector<uint8_t>& out);

// Stores `size` bytes as the file `full`: a new file, or the replacement of an existing one
// (which keeps its permission bits, owner and time). The directory must exist.
int fsop_write(flash* f, const char* full, const void* buf, uint64_t size);
// The same with a host file's content, permission bits and time.
int fsop_add(flash* f, const char* full, const char* host_file);
// Removes a file, link or special entry, or a directory with everything below it; the number of
// entries that were below it in *below.
int fsop_rm(flash* f, const char* full, int* below = nullptr);
int fsop_mkdir(flash* f, const char* full, uint32_t mode);
int fsop_symlink(flash* f, const char* target, const char* full);
int fsop_chmod(flash* f, const char* full, uint32_t mode);
int fsop_chown(flash* f, const char* full, uint32_t uid, uint32_t gid);
// Moves an entry within one partition; onto an existing directory it moves into it.
int fsop_rename(flash* f, const char* from, const char* to);
// Entries below a directory (not counting itself); 0 for other entries or names.
int fsop_subtree_count(flash* f, const char* full);

// Listings of one partition (the shell's "ls P" and "ls -l P").
int fsop_ls(flash* f, const char* partition);
int fsop_ls_long(flash* f, const char* partition, bool xattrs);

// The partition of a filesystem by name for whole-partition jobs (export): its handler in *ops.
int fsop_partition(flash* f, const char* partition, partition_data*& p, const fs_ops*& ops);

}  // namespace romforge
