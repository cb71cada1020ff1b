// Running a filesystem reader on outside data inside check, inspect, diff and scan: its process-ending
// paths become exceptions for the duration of the call (the previous fatal handler comes back
// afterwards), and what it prints is captured instead of being mixed into our report, so its
// first line can serve as the detail of the problem found. Both are the calling thread's own
// (its fatal handler and message sink): guarded calls on distinct threads do not meet.
#pragma once

#include <functional>
#include <string>

namespace romforge {

struct guarded_result {
    bool ok = false;      // the call returned normally
    std::string output;   // what it printed (bounded), standard output and error together
    std::string failure;  // why it did not return normally ("ended the process with status 1")
};

// Runs `fn` with the throwing fatal handler and its messages captured.
guarded_result run_guarded(const std::function<void()>& fn);

// The first non-empty line of a captured text, trimmed and bounded, or `fallback`.
std::string first_line(const std::string& text, const std::string& fallback);

}  // namespace romforge
