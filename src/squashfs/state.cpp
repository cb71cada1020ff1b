#include "squashfs/state.h"

#include "common/util.h"

namespace romforge {

namespace {
thread_local squashfs_context t_own;
thread_local squashfs_context* t_current = nullptr;
}  // namespace

int squashfs_context::worker_count() const {
    if (workers > 0) return workers;
    return int(cpu_worker_count());
}

squashfs_context& squashfs_state() { return t_current ? *t_current : t_own; }

squashfs_state_scope::squashfs_state_scope(squashfs_context& c) : previous_(t_current) { t_current = &c; }
squashfs_state_scope::~squashfs_state_scope() { t_current = previous_; }

squashfs_build_state::squashfs_build_state() : own_(squashfs_state()), scope_(own_) {
    own_.build.reset();
    own_.reset_compressors();
}

}  // namespace romforge
