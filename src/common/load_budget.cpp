#include "common/load_budget.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace romforge {

namespace {

std::atomic<uint64_t> g_limit{0};  // 0: the default

struct scope_state {
    bool open = false;
    uint64_t used = 0;
};
thread_local scope_state t_scope;

}  // namespace

uint64_t load_budget_default() {
    // Asked once: every node of a load takes from the budget.
    static const uint64_t value = [] {
        long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
        uint64_t phys = pages > 0 && page > 0 ? uint64_t(pages) * uint64_t(page) : 0;
        // A quarter of physical memory, but no more than 768 MiB: with the image itself and the
        // loaders' own buffers a hostile image then stays well under 1 GiB. Real firmware expands
        // to far less; a caller with larger images raises the limit.
        return std::clamp<uint64_t>(phys / 4, uint64_t(64) << 20, uint64_t(768) << 20);
    }();
    return value;
}

void set_load_budget_limit(uint64_t bytes) { g_limit.store(bytes); }

uint64_t load_budget_limit() {
    uint64_t l = g_limit.load();
    return l ? l : load_budget_default();
}

LoadBudgetScope::LoadBudgetScope() : outer_(!t_scope.open), start_(t_scope.used) {
    if (outer_) t_scope = {true, 0};
}

LoadBudgetScope::~LoadBudgetScope() {
    if (outer_)
        t_scope = {};
    else if (!keep_)
        t_scope.used = start_;
}

bool load_budget_take(uint64_t bytes) {
    const uint64_t limit = load_budget_limit();
    uint64_t used = t_scope.open ? t_scope.used : 0;
    if (bytes > limit || used > limit - bytes) return false;
    if (t_scope.open) t_scope.used = used + bytes;
    return true;
}

uint64_t load_budget_used() { return t_scope.open ? t_scope.used : 0; }

}  // namespace romforge
