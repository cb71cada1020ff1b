// The memory budget of one image load: everything the filesystems of one image may expand to
// while they load (file contents, link targets, fragment blocks), all partitions together.
//
// A hostile image can make a small file demand gigabytes: compressed zeros, one stored block
// shared by many files, partitions that overlap and repeat the same filesystem. Each loader
// already caps its own tree; the budget caps their sum, and is checked before allocating.
//
// The limit is process-wide: by default a quarter of physical memory, at least 64 MiB and at
// most 768 MiB, or what set_load_budget_limit chose. A LoadBudgetScope opens the accounting for one image; a
// loader opens one too, which joins an enclosing scope of the same thread (a flash image load) or stands
// alone (a filesystem image loaded by itself). The outermost scope takes the limit in force when it
// opens, so each load keeps its own budget to the end. Thread-safety: the limit may be set from any
// thread at any time; the accounting belongs to the thread that opened the scope, and loads on
// distinct threads have budgets of their own.
#pragma once

#include <cstdint>

namespace romforge {

uint64_t load_budget_default();
// 0 restores the default.
void set_load_budget_limit(uint64_t bytes);
uint64_t load_budget_limit();

// A scope that joined an enclosing one gives back what was counted inside it when it ends,
// unless keep() was called: a filesystem that failed to load holds no memory, so it must not
// cost the partitions after it their share.
class LoadBudgetScope {
   public:
    LoadBudgetScope();
    ~LoadBudgetScope();
    LoadBudgetScope(const LoadBudgetScope&) = delete;
    LoadBudgetScope& operator=(const LoadBudgetScope&) = delete;

    void keep() { keep_ = true; }

   private:
    bool outer_;
    bool keep_ = false;
    uint64_t start_ = 0;
};

// Counts `bytes` against the scope open on this thread; false (nothing counted) when the image
// would pass the limit. Without a scope only the limit itself is checked.
bool load_budget_take(uint64_t bytes);
// Bytes counted so far in the scope open on this thread (0 without one).
uint64_t load_budget_used();

}  // namespace romforge
