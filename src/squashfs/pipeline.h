// Pipeline primitives of the image builders: bounded queues of references and bounded caches of
// block buffers, each guarded by its own mutex and condition variables, and the file_buffer that
// carries one block (or one file's announcement) through the build.
//
// Thread-safe: any thread may put, get, take and release. stop() wakes every waiter and makes
// all later waits return at once (false / null), so that a build can end its workers and join
// them whatever they were waiting for.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace romforge {

struct cache;
struct file_record;
struct squashfs_entry;
struct inode_info;

// What a buffer carries through the pipeline.
enum class item_kind { data, fragment, file, end };

struct file_buffer {
    cache* owner = nullptr;  // the cache it came from; null for announcements
    bool keep = false;       // stays findable by index after release
    uint64_t file_size = 0;
    uint64_t index = 0;     // cache key
    uint64_t block = 0;     // block number in its file; for the writer, its data position
    uint64_t sequence = 0;  // global order given by the reader thread
    uint32_t size = 0;      // bytes of data (stored bytes once compressed)
    uint32_t c_byte = 0;    // stored size word
    int used = 0;           // references
    bool fragment = false;  // a fragment block
    int error = 0;          // compressor error code, 0 when fine
    bool failed = false;
    file_buffer* next = nullptr;
    item_kind kind = item_kind::data;
    const uint8_t* src = nullptr;  // a data block's bytes, in the tree (read-only during a build)
    // A data block of a loaded file that is compressed again: the worker reads it from the
    // image into `input` first (src is then null).
    const squashfs_entry* from_node = nullptr;
    std::vector<uint8_t> input;
    bool damaged = false;              // from_node's stored data did not decode
    inode_info* file = nullptr;        // announcement: the file
    file_record* record = nullptr;     // announcement: where its placement is recorded
    file_record* duplicate = nullptr;  // announcement: an earlier file with the same content
    uint32_t blocks = 0;               // announcement: data blocks that follow
    bool no_holes = false;             // data block of a file that keeps its zero blocks stored
    const uint8_t* stored = nullptr;   // data block copied as stored (with size word stored_word)
    uint32_t stored_word = 0;
    std::vector<uint8_t> data;  // block-size bytes: stored bytes, or a fragment block's input
};

struct queue {
    explicit queue(size_t capacity) : slots(capacity + 1) {}
    std::vector<void*> slots;
    size_t readp = 0, writep = 0;
    std::mutex mutex;
    std::condition_variable empty, full;
    bool stopped = false;
};

std::unique_ptr<queue> queue_init(size_t size);
bool queue_put(queue* q, void* data);   // waits while full; false once stopped
bool queue_get(queue* q, void** data);  // waits while empty; false once stopped
void queue_stop(queue* q);

struct cache {
    int max_buffers = 0;
    int count = 0;  // buffers allocated
    size_t buffer_size = 0;
    std::mutex mutex;
    std::condition_variable wait_for_free;
    std::vector<file_buffer*> free_list;              // released buffers, oldest first
    std::unordered_map<uint64_t, file_buffer*> kept;  // kept buffers by index
    std::vector<std::unique_ptr<file_buffer>> all;
    bool stopped = false;
};

std::unique_ptr<cache> cache_init(size_t buffer_size, int max_buffers);
// A buffer with one reference; waits while all are in use. Null once stopped or out of memory
// (`oom` tells which).
file_buffer* cache_get(cache* c, uint64_t index, bool keep, bool* oom = nullptr);
file_buffer* cache_lookup(cache* c, uint64_t index);  // a kept buffer, with one more reference
void cache_block_put(file_buffer* b);                 // drops one reference
void cache_rehash(file_buffer* b, uint64_t index);
void cache_stop(cache* c);

}  // namespace romforge
