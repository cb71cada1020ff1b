#include "common/batch_read.h"

#include <cerrno>

#if ROMFORGE_HAVE_LIBURING
#include <fcntl.h>
#include <liburing.h>

#include <algorithm>
#endif

namespace romforge {

#if ROMFORGE_HAVE_LIBURING

struct BatchReader::Ring {
    io_uring r{};
};

BatchReader::BatchReader(bool use_ring) {
    if (!use_ring) return;
    auto ring = std::make_unique<Ring>();
    // Three requests a file: open into a slot of the ring's table, read, close the slot.
    if (io_uring_queue_init(unsigned(4 * BATCH), &ring->r, 0) != 0) return;
    // Slots registered empty (kernels from 5.19, which also open and close into them).
    if (io_uring_register_files_sparse(&ring->r, unsigned(BATCH)) != 0) {
        io_uring_queue_exit(&ring->r);
        return;
    }
    ring_ = std::move(ring);
}

BatchReader::~BatchReader() {
    if (ring_) io_uring_queue_exit(&ring_->r);
}

void BatchReader::read(Item* items, size_t n) {
    for (size_t at = 0; at < n; at += BATCH) {
        const size_t m = std::min(BATCH, n - at);
        if (!ring_ || !batch(items + at, m))
            for (size_t i = 0; i < m; ++i) items[at + i].got = -ENOSYS;
    }
}

// One batch, file i in slot i. The three requests of a file are hard-linked: they run in order,
// and the close runs even when the open or the read failed, so every slot is empty again after
// the batch. Returns false, with the ring given up, when the ring itself fails.
bool BatchReader::batch(Item* items, size_t n) {
    io_uring* r = &ring_->r;
    int open_error[BATCH] = {};
    for (size_t i = 0; i < n; ++i) {
        const unsigned slot = unsigned(i);
        io_uring_sqe* s = io_uring_get_sqe(r);  // the queue holds 4 * BATCH: never full here
        io_uring_prep_openat_direct(s, AT_FDCWD, items[i].path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, slot);
        s->flags |= IOSQE_IO_HARDLINK;
        io_uring_sqe_set_data64(s, 3 * i);
        s = io_uring_get_sqe(r);
        io_uring_prep_read(s, int(slot), items[i].dst, unsigned(items[i].len), items[i].offset);
        s->flags |= IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK;
        io_uring_sqe_set_data64(s, 3 * i + 1);
        s = io_uring_get_sqe(r);
        io_uring_prep_close_direct(s, slot);
        io_uring_sqe_set_data64(s, 3 * i + 2);
        items[i].got = -EIO;
    }
    const size_t total = 3 * n;
    size_t submitted = 0, done = 0;
    unsigned failed_waits = 0;
    while (done < total) {
        if (submitted < total) {
            int s = io_uring_submit(r);
            if (s > 0) {
                submitted += size_t(s);
            } else if (s < 0 && s != -EINTR && s != -EAGAIN && submitted == done) {
                // Nothing in flight and the ring takes no more: stop using it. Requests never
                // submitted go with it.
                io_uring_queue_exit(r);
                ring_.reset();
                return false;
            }
        }
        io_uring_cqe* cqe = nullptr;
        int w = io_uring_wait_cqe(r, &cqe);
        if (w == -EINTR || w == -EAGAIN) continue;
        if (w < 0 || !cqe) {
            // A wait with requests in flight ends early only for signals; a ring that keeps
            // failing is given up (closing it cancels what is left) rather than waited on.
            if (++failed_waits < 100) continue;
            io_uring_queue_exit(r);
            ring_.reset();
            return false;
        }
        failed_waits = 0;
        const uint64_t tag = io_uring_cqe_get_data64(cqe);
        const size_t i = size_t(tag / 3);
        if (i < n) {
            if (tag % 3 == 0 && cqe->res < 0) open_error[i] = cqe->res;
            if (tag % 3 == 1) items[i].got = cqe->res;
        }
        io_uring_cqe_seen(r, cqe);
        done++;
    }
    for (size_t i = 0; i < n; ++i)
        if (open_error[i]) items[i].got = open_error[i];
    return true;
}

#else  // no liburing at build time: every item is left to the caller

struct BatchReader::Ring {};

BatchReader::BatchReader(bool) {}
BatchReader::~BatchReader() = default;

void BatchReader::read(Item* items, size_t n) {
    for (size_t i = 0; i < n; ++i) items[i].got = -ENOSYS;
}

bool BatchReader::batch(Item*, size_t) { return false; }

#endif

}  // namespace romforge
