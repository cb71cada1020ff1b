#include "common/image_view.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace romforge {

namespace {

// The views the SIGBUS handler knows. A handler may run on any thread at any moment, so it
// reads the slots without a lock; `begin` is published last and cleared first.
struct guard_slot {
    std::atomic<uintptr_t> begin{0};
    std::atomic<uintptr_t> end{0};
    std::atomic<bool> broken{false};
    std::atomic<const ImageView*> view{nullptr};
};
constexpr int kSlots = 64;
guard_slot g_slots[kSlots];
std::mutex g_register;
struct sigaction g_previous;
uintptr_t g_page = 4096;

void on_sigbus(int sig, siginfo_t* info, void* context) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr);
    for (guard_slot& s : g_slots) {
        uintptr_t b = s.begin.load(std::memory_order_acquire);
        if (!b || at < b || at >= s.end.load(std::memory_order_acquire)) continue;
        // The page's file bytes are gone: a zero page in its place lets the read finish; the
        // view's owner finds the view broken at its next check.
        int saved = errno;
        void* page = reinterpret_cast<void*>(at & ~(g_page - 1));
        void* r =
            ::mmap(page, g_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        errno = saved;
        if (r == MAP_FAILED) break;
        s.broken.store(true, std::memory_order_release);
        return;
    }
    // Not a view's fault: whatever the process had before decides.
    if (g_previous.sa_flags & SA_SIGINFO) {
        if (g_previous.sa_sigaction) {
            g_previous.sa_sigaction(sig, info, context);
            return;
        }
    } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
        g_previous.sa_handler(sig);
        return;
    }
    // The default action: the faulting access runs again and ends the process as it would have.
    ::signal(SIGBUS, SIG_DFL);
}

void install_handler() {
    static std::once_flag once;
    std::call_once(once, [] {
        long page = ::sysconf(_SC_PAGESIZE);
        if (page > 0) g_page = uintptr_t(page);
        struct sigaction sa {};
        sa.sa_sigaction = on_sigbus;
        sa.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGBUS, &sa, &g_previous);
    });
}

guard_slot* slot_of(const void* p) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(p);
    for (guard_slot& s : g_slots) {
        uintptr_t b = s.begin.load(std::memory_order_acquire);
        if (b && at >= b && at < s.end.load(std::memory_order_acquire)) return &s;
    }
    return nullptr;
}

}  // namespace

std::unique_ptr<ImageView> ImageView::map(int fd, size_t size, const std::string& path) {
    if (fd < 0 || size == 0) return nullptr;
    struct stat st;
    if (::fstat(fd, &st) != 0) return nullptr;
    install_handler();
    void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_NORESERVE, fd, 0);
    if (base == MAP_FAILED) return nullptr;
    std::unique_ptr<ImageView> v(new ImageView);
    v->base_ = static_cast<uint8_t*>(base);
    v->size_ = size;
    v->path_ = path;
    v->file_size_ = uint64_t(st.st_size);
    v->mtime_sec_ = st.st_mtim.tv_sec;
    v->mtime_nsec_ = st.st_mtim.tv_nsec;
    {
        std::lock_guard<std::mutex> lock(g_register);
        for (int i = 0; i < kSlots; ++i)
            if (!g_slots[i].begin.load(std::memory_order_relaxed)) {
                g_slots[i].broken.store(false);
                g_slots[i].view.store(v.get());
                g_slots[i].end.store(uintptr_t(base) + size, std::memory_order_release);
                g_slots[i].begin.store(uintptr_t(base), std::memory_order_release);
                v->slot_ = i;
                break;
            }
    }
    if (v->slot_ < 0) {
        // No guard for it: an unguarded mapping could end the process, so none is made.
        ::munmap(base, size);
        v->base_ = nullptr;
        return nullptr;
    }
    v->fd_ = fd;
    return v;
}

ImageView::~ImageView() {
    if (slot_ >= 0) {
        std::lock_guard<std::mutex> lock(g_register);
        g_slots[slot_].begin.store(0, std::memory_order_release);
        g_slots[slot_].end.store(0, std::memory_order_release);
        g_slots[slot_].view.store(nullptr, std::memory_order_release);
    }
    if (base_) ::munmap(base_, size_);
    if (fd_ >= 0) ::close(fd_);
}

bool ImageView::contains(const void* p) const {
    auto at = static_cast<const uint8_t*>(p);
    return base_ && at >= base_ && at < base_ + size_;
}

void ImageView::forget(size_t off, size_t len) const {
    if (!base_ || off >= size_) return;
    len = std::min(len, size_ - off);
    // Whole pages inside the range only: its neighbours may be in use.
    uintptr_t b = (uintptr_t(base_) + off + g_page - 1) & ~(g_page - 1);
    uintptr_t e = (uintptr_t(base_) + off + len) & ~(g_page - 1);
    if (off + len == size_) e = (uintptr_t(base_) + size_ + g_page - 1) & ~(g_page - 1);
    if (e > b) ::madvise(reinterpret_cast<void*>(b), e - b, MADV_DONTNEED);
}

bool ImageView::intact() const {
    if (slot_ >= 0 && g_slots[slot_].broken.load(std::memory_order_acquire)) return false;
    struct stat st;
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) return false;
    return uint64_t(st.st_size) == file_size_ && st.st_mtim.tv_sec == mtime_sec_ &&
           st.st_mtim.tv_nsec == mtime_nsec_;
}

void image_view_forget_unwritten(const void* p, size_t len) {
    guard_slot* s = p ? slot_of(p) : nullptr;
    if (!s || len == 0) return;
    // Which pages are still the file's: /proc/self/pagemap says, per page, whether it is
    // present (bit 63), swapped (bit 62) and a file page (bit 61); a page written through the
    // view is the process's own (not a file page) and is never dropped.
    static const int pagemap = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    if (pagemap < 0) return;
    uintptr_t b = (uintptr_t(p) + g_page - 1) & ~(g_page - 1);
    uintptr_t e =
        std::min<uintptr_t>(uintptr_t(p) + len, s->end.load(std::memory_order_acquire)) & ~(g_page - 1);
    uintptr_t run = b;  // start of the pages that may go
    auto drop = [&](uintptr_t upto) {
        if (upto > run) ::madvise(reinterpret_cast<void*>(run), upto - run, MADV_DONTNEED);
    };
    uint64_t entries[64];
    for (uintptr_t at = b; at < e;) {
        size_t n = std::min<size_t>(64, (e - at) / g_page);
        ssize_t got =
            ::pread(pagemap, entries, n * sizeof entries[0], off_t(at / g_page * sizeof entries[0]));
        if (got != ssize_t(n * sizeof entries[0])) {
            drop(at);
            return;
        }
        for (size_t i = 0; i < n; ++i, at += g_page) {
            const bool present = entries[i] >> 63 & 1, swapped = entries[i] >> 62 & 1,
                       file = entries[i] >> 61 & 1;
            if ((present && file) || (!present && !swapped)) continue;
            drop(at);
            run = at + g_page;
        }
    }
    drop(e);
}

bool ImageView::scan(size_t off, size_t len, const std::function<bool(const uint8_t*, size_t)>& visit) const {
    if (fd_ < 0 || off > size_ || size_ - off < len) return false;
    if (len == 0) return true;
    const size_t lead = off & (g_page - 1);  // mappings start on a page
    void* base = ::mmap(nullptr, len + lead, PROT_READ, MAP_SHARED | MAP_NORESERVE, fd_, off_t(off - lead));
    if (base == MAP_FAILED) return false;
    guard_slot* slot = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_register);
        for (guard_slot& s : g_slots)
            if (!s.begin.load(std::memory_order_relaxed)) {
                s.broken.store(false);
                s.view.store(nullptr);
                s.end.store(uintptr_t(base) + len + lead, std::memory_order_release);
                s.begin.store(uintptr_t(base), std::memory_order_release);
                slot = &s;
                break;
            }
    }
    bool ok = slot != nullptr;
    // The pages behind the scan are unmapped as it goes, so that no more than a step of them is
    // ever resident, whatever the length.
    uintptr_t mapped_from = uintptr_t(base);
    const uintptr_t mapped_end = uintptr_t(base) + len + lead;
    if (ok) {
        // In steps, so that what `visit` does with a step is done while it is in cache.
        constexpr size_t STEP = size_t(1) << 20;
        const uint8_t* p = static_cast<const uint8_t*>(base) + lead;
        for (size_t at = 0; at < len;) {
            size_t n = std::min(STEP, len - at);
            if (!visit(p + at, n)) break;
            at += n;
            uintptr_t done = (uintptr_t(p) + at) & ~(g_page - 1);
            if (done > mapped_from && done < mapped_end) {
                // The guard lets go of the range first: another mapping may take its place.
                slot->begin.store(done, std::memory_order_release);
                ::munmap(reinterpret_cast<void*>(mapped_from), done - mapped_from);
                mapped_from = done;
            }
        }
        ok = !slot->broken.load(std::memory_order_acquire);
        std::lock_guard<std::mutex> lock(g_register);
        slot->begin.store(0, std::memory_order_release);
        slot->end.store(0, std::memory_order_release);
    }
    ::munmap(reinterpret_cast<void*>(mapped_from), mapped_end - mapped_from);
    return ok;
}

bool image_view_contains(const void* p) { return p && slot_of(p) != nullptr; }

void image_view_release_buffer(void* p) {
    if (!image_view_contains(p)) std::free(p);
}

bool image_view_intact_at(const void* p) {
    guard_slot* s = p ? slot_of(p) : nullptr;
    const ImageView* v = s ? s->view.load(std::memory_order_acquire) : nullptr;
    return !v || v->intact();
}

}  // namespace romforge
