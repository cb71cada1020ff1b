// Owning holder for a C stream, so that every way out of a function closes what it opened.
// `file_ptr f(std::fopen(...))`; `f.get()` lends the FILE* to stdio calls. Not thread-safe
// beyond what stdio itself promises.
#pragma once

#include <cstdio>
#include <memory>

namespace romforge {

struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

}  // namespace romforge
