// Progress of long work (builds, saves, dumps) on one updating line of standard error, for a
// person watching a terminal. The library only counts: progress_add() is two relaxed atomic
// additions, safe from any thread and cheap enough for every file. A progress_task, opened by
// the command around the work, owns the display: when standard error is a terminal it starts
// a ticker thread that redraws the line at most ten times a second, draws the final counts and
// erases the line at the end; otherwise it prints nothing at all. One task at a time per
// process.
//
// Files and partitions are counted apart: a build inside mkflash counts its files, and the
// mkflash line shows only the partitions written.
#pragma once

#include <cstdint>
#include <cstdio>

namespace romforge {

// What a task's line counts.
enum class progress_unit { files, partitions };

// Counts files and their bytes done for the current task (ignored when none is open).
void progress_add(uint64_t files, uint64_t bytes);
// Sets the bytes of files the task will do (for the percentage) and counts from zero again.
void progress_set_total(uint64_t bytes);
// Counts one partition of `bytes` done.
void progress_add_partition(uint64_t bytes);
// Sets the bytes of the partitions the task will write and counts partitions from zero again.
void progress_set_partition_total(uint64_t bytes);

// Writes `text` to `stream` with the progress line out of its way: the line is erased first
// (and drawn again by the next tick). The message sink prints through this, so an error or a
// warning never lands on top of the line.
void progress_print(FILE* stream, const char* text);

class progress_task {
   public:
    // `what` names the work on the line ("mkflash"); it must outlive the task.
    explicit progress_task(const char* what, progress_unit unit = progress_unit::files);
    ~progress_task();
    progress_task(const progress_task&) = delete;
    progress_task& operator=(const progress_task&) = delete;

   private:
    bool shown_ = false;
};

}  // namespace romforge
