// Running a filesystem reader on outside data inside check, inspect, diff and scan: its process-ending
// paths become exceptions for the duration of the call (the previous fatal handler comes back
// afterwards), and what it prints on standard output and error is captured instead of being
// mixed into our report, so its first line can serve as the detail of the problem found.
// Shell thread only (it redirects the process's descriptors 1 and 2 while it runs).
#pragma once

#include <functional>
#include <string>

namespace romforge {

struct guarded_result {
    bool ok = false;      // the call returned normally
    std::string output;   // what it printed (bounded), standard output and error together
    std::string failure;  // why it did not return normally ("ended the process with status 1")
};

// Runs `fn` with the throwing fatal handler and the captured descriptors.
guarded_result run_guarded(const std::function<void()>& fn);

// The first non-empty line of a captured text, trimmed and bounded, or `fallback`.
std::string first_line(const std::string& text, const std::string& fallback);

}  // namespace romforge
