// Reading parts of many host files with few system calls. Where the kernel offers io_uring, one
// submission opens, reads and closes a whole batch of files, and their descriptors live in a
// table of the ring's own: not in the process's table, which every thread shares and would
// queue on. A builder reading tens of thousands of small files on all its threads spends about
// half the system time it would with open/pread/close per file.
//
// Without io_uring (an old kernel, or a container that forbids it) nothing is read and every
// item says so: the caller reads those files its own way, as it would any the batch could not.
//
// Files are opened O_RDONLY | O_NOFOLLOW | O_NONBLOCK: a link put in a file's place is not
// followed, and a FIFO does not block (a read of it fails or comes back short).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace romforge {

class BatchReader {
   public:
    struct Item {
        const char* path = nullptr;
        uint64_t offset = 0;
        size_t len = 0;
        uint8_t* dst = nullptr;  // len bytes
        // Out: the bytes read (fewer when the file ends first), or -errno. Only a full count
        // means dst holds the bytes asked for.
        int64_t got = 0;
    };

    // use_ring false reads nothing, as where the kernel has no io_uring.
    explicit BatchReader(bool use_ring = true);
    ~BatchReader();
    BatchReader(const BatchReader&) = delete;
    BatchReader& operator=(const BatchReader&) = delete;

    // Whether reads go through io_uring; if not, read() only marks every item unread.
    bool active() const { return ring_ != nullptr; }
    // Reads every item (any number of them, in batches), setting each one's `got`.
    void read(Item* items, size_t n);

    static constexpr size_t BATCH = 32;  // files in flight at once

   private:
    struct Ring;
    bool batch(Item* items, size_t n);
    std::unique_ptr<Ring> ring_;
};

}  // namespace romforge
