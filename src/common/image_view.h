// A view of an image file in memory without copying it: a private, copy-on-write mapping of the
// whole file. Reading costs only the pages that are read (the page cache holds them, not the
// process), and a page written through the view becomes the process's own copy, so the file
// itself is never changed and an edited partition costs only the pages it changes.
//
// A file that shrinks under a mapping turns reads past its new end into SIGBUS. The view
// guards against that: a process-wide SIGBUS handler (installed with the first view, chaining to
// the handler that was there before for every fault outside a view) puts a zero-filled page
// in place of the vanished one and marks the view broken, so the read that hit it finishes
// and the caller learns from intact() that the bytes it got are not the file's. A file
// rewritten in place is noticed by its identity (size and modification time) at the same check.
// Callers check intact() after the reads whose result they hand on (a load, a save, a read).
//
// Ownership: a view owns its mapping and its descriptor; buffers handed out inside it stay
// valid until the view goes. Thread-safe: reads from any thread; the registry of views that the
// signal handler consults is lock-free for the handler and guarded for registration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace romforge {

class ImageView {
   public:
    // Maps `size` bytes of the open file `fd` (the view takes the descriptor and closes it) that
    // was opened as `path`. nullptr when the file cannot be mapped or every guard slot is taken:
    // the caller then reads the file into memory instead. The descriptor is then left open.
    static std::unique_ptr<ImageView> map(int fd, size_t size, const std::string& path);
    ~ImageView();
    ImageView(const ImageView&) = delete;
    ImageView& operator=(const ImageView&) = delete;

    uint8_t* data() const { return base_; }
    size_t size() const { return size_; }
    const std::string& path() const { return path_; }
    int fd() const { return fd_; }
    bool contains(const void* p) const;
    // Drops the pages of bytes [off, off + len) from the process (the page cache keeps them): a
    // pass over the whole file then leaves nothing resident. Only for bytes never written
    // through the view, whose pages are the file's.
    void forget(size_t off, size_t len) const;
    // False once a page vanished under the mapping or the file's size or modification time
    // changed since it was mapped.
    bool intact() const;
    // Shows bytes [off, off + len) of the file to `visit`, in order, in pieces of 1 MiB (the last
    // may be shorter) until it returns false, through a read-only mapping of their own that is let go of
    // afterwards: the kernel maps the pages in batches and drops them in one unmapping, several
    // times cheaper than copying them out with read, and nothing stays resident. Guarded as the
    // view is (a vanished page reads as zeros). False when the range cannot be mapped (no guard
    // slot free, say) or a page vanished meanwhile: the caller reads the bytes some other way
    // or fails. Safe from several threads at once.
    bool scan(size_t off, size_t len, const std::function<bool(const uint8_t*, size_t)>& visit) const;

   private:
    ImageView() = default;
    uint8_t* base_ = nullptr;
    size_t size_ = 0;
    int fd_ = -1;
    int slot_ = -1;
    std::string path_;
    int64_t mtime_sec_ = 0, mtime_nsec_ = 0;
    uint64_t file_size_ = 0;
};

// Whether `p` points into any live view (a buffer the view owns, never to be freed).
bool image_view_contains(const void* p);
// Drops from the process the whole pages of [p, p + len) that lie in a live view and are still
// the file's (never written through the view), as ImageView::forget does; pages written through
// the view are kept. Nothing happens outside a view.
void image_view_forget_unwritten(const void* p, size_t len);
// Frees a malloc'ed buffer; a pointer into a view is left alone (the view releases it).
void image_view_release_buffer(void* p);
// False when `p` points into a view that is no longer intact (see ImageView::intact); true for
// any other pointer.
bool image_view_intact_at(const void* p);

}  // namespace romforge
