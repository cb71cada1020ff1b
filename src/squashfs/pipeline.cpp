/*
 * Queues hand plain pointers between threads through a ring, and caches cap how many block buffers
 * exist, so a stage that runs ahead waits for the others to catch up. A buffer from cache_get or
 * cache_lookup is counted, and the put that drops its last reference returns it to the free list
 * and wakes one waiting taker. Queues do not own what they carry; a cache owns its buffers until
 * it is destroyed.
 */
#include "squashfs/pipeline.h"

#include <algorithm>
#include <new>

namespace romforge {

std::unique_ptr<queue> queue_init(size_t size) { return std::make_unique<queue>(size); }

bool queue_put(queue* q, void* data) {
    std::unique_lock<std::mutex> lock(q->mutex);
    // One slot stays empty so that equal positions mean empty, not full: capacity 3 gives 4 slots,
    // and with readp 0 and writep 3 the ring is full, as (3 + 1) % 4 is 0.
    q->full.wait(lock, [q] { return q->stopped || (q->writep + 1) % q->slots.size() != q->readp; });
    if (q->stopped) return false;
    q->slots[q->writep] = data;
    q->writep = (q->writep + 1) % q->slots.size();
    lock.unlock();
    q->empty.notify_one();
    return true;
}

bool queue_get(queue* q, void** data) {
    std::unique_lock<std::mutex> lock(q->mutex);
    q->empty.wait(lock, [q] { return q->stopped || q->readp != q->writep; });
    // A stop wins over waiting items: those still in the ring are not handed out.
    if (q->stopped) return false;
    *data = q->slots[q->readp];
    q->readp = (q->readp + 1) % q->slots.size();
    lock.unlock();
    q->full.notify_one();
    return true;
}

void queue_stop(queue* q) {
    {
        // Set under the mutex, so that a waiter between its test and its sleep cannot miss the
        // wake.
        std::lock_guard<std::mutex> lock(q->mutex);
        q->stopped = true;
    }
    q->empty.notify_all();
    q->full.notify_all();
}

std::unique_ptr<cache> cache_init(size_t buffer_size, int max_buffers) {
    auto c = std::make_unique<cache>();
    c->buffer_size = buffer_size;
    c->max_buffers = max_buffers;
    return c;
}

file_buffer* cache_get(cache* c, uint64_t index, bool keep, bool* oom) {
    std::unique_lock<std::mutex> lock(c->mutex);
    c->wait_for_free.wait(lock,
                          [c] { return c->stopped || !c->free_list.empty() || c->count < c->max_buffers; });
    if (c->stopped) return nullptr;
    file_buffer* b;
    if (!c->free_list.empty()) {
        // Reuse before allocating: the oldest released buffer first.
        b = c->free_list.front();
        c->free_list.erase(c->free_list.begin());
        // Until this point a released kept buffer could still be found; its old index must go
        // before the content changes.
        if (b->keep) c->kept.erase(b->index);
    } else {
        try {
            auto fresh = std::make_unique<file_buffer>();
            fresh->data.resize(c->buffer_size);
            b = fresh.get();
            c->all.push_back(std::move(fresh));
            c->count++;
        } catch (const std::bad_alloc&) {
            // Set but not cleared here, so the caller starts it at false to tell this null from a
            // stop.
            if (oom) *oom = true;
            return nullptr;
        }
    }
    // The buffers are kept from use to use: a block never pays for fresh, zero-filled memory.
    std::vector<uint8_t> data = std::move(b->data), input = std::move(b->input);
    *b = file_buffer();
    b->data = std::move(data);
    b->input = std::move(input);
    b->owner = c;
    b->index = index;
    b->keep = keep;
    b->used = 1;
    if (keep) c->kept[index] = b;
    return b;
}

file_buffer* cache_lookup(cache* c, uint64_t index) {
    std::lock_guard<std::mutex> lock(c->mutex);
    auto it = c->kept.find(index);
    if (it == c->kept.end()) return nullptr;
    file_buffer* b = it->second;
    // A released buffer must leave the free list, or cache_get could reuse it under its new
    // holder.
    if (b->used == 0) c->free_list.erase(std::find(c->free_list.begin(), c->free_list.end(), b));
    b->used++;
    return b;
}

void cache_block_put(file_buffer* b) {
    if (!b || !b->owner) return;
    cache* c = b->owner;
    {
        std::lock_guard<std::mutex> lock(c->mutex);
        if (--b->used > 0) return;
        c->free_list.push_back(b);
    }
    c->wait_for_free.notify_one();
}

void cache_rehash(file_buffer* b, uint64_t index) {
    cache* c = b->owner;
    std::lock_guard<std::mutex> lock(c->mutex);
    // The old key is read from the buffer, so it is erased before the index changes.
    if (b->keep) c->kept.erase(b->index);
    b->index = index;
    if (b->keep) c->kept[index] = b;
}

void cache_stop(cache* c) {
    {
        std::lock_guard<std::mutex> lock(c->mutex);
        c->stopped = true;
    }
    c->wait_for_free.notify_all();
}

}  // namespace romforge
