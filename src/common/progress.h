// Progress of long work (builds, saves, dumps) on one updating line of standard error, for a
// person watching a terminal. The library only counts: progress_add() is two relaxed atomic
// additions, safe from any thread and cheap enough for every file. A progress_task, opened by
// the command around the work, owns the display: when standard error is a terminal it starts
// a ticker thread that redraws the line at most ten times a second and erases it at the end;
// otherwise it prints nothing at all. One task at a time per process.
#pragma once

#include <cstdint>

namespace romforge {

// Counts files and bytes done for the current task (ignored when none is open).
void progress_add(uint64_t files, uint64_t bytes);
// Starts the measured phase of a task whose size is known: sets the bytes it will do (for the
// percentage) and counts from zero again.
void progress_set_total(uint64_t bytes);

class progress_task {
   public:
    // `what` names the work on the line ("mkflash out.bin"); it must outlive the task.
    explicit progress_task(const char* what);
    ~progress_task();
    progress_task(const progress_task&) = delete;
    progress_task& operator=(const progress_task&) = delete;

   private:
    bool shown_ = false;
};

}  // namespace romforge
