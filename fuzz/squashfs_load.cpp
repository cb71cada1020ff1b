// Loads arbitrary bytes as a squashfs image. A load must end in a tree or a refusal (a message,
// or the scan's "ends the process", caught here as FatalExit), never in a crash, hang or
// out-of-bounds read. Small trees are also rebuilt, and the rebuilt image must load again.
//
// Seed corpus: fuzz/squashfs_corpus.sh makes small peer images.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "common/fatal.h"
#include "squashfs/squashfs.h"
#include "squashfs/state.h"

using namespace romforge;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    set_fatal_handler(fatal_throw_handler);
    // Keep what an input may make us allocate well inside the fuzzer's memory limit.
    squashfs_state.limits.max_file_size = 16 << 20;
    squashfs_state.limits.max_total_content = 64 << 20;
    squashfs_state.workers = 2;
    return 0;
}

namespace {
uint64_t content_total(const squashfs_entry* e) {
    uint64_t n = e->content_size();
    for (const squashfs_entry* c = e->child; c; c = c->next) n += content_total(c);
    return n;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    squashfs_entry* root = nullptr;
    try {
        root = squashfs_load_memory(data, size);
    } catch (const FatalExit&) {
        return 0;
    }
    if (!root) return 0;
    if (content_total(root) <= (256u << 10)) {
        std::vector<uint8_t> image;
        try {
            squashfs_mmap(root, image);
        } catch (const FatalExit&) {
            image.clear();
        }
        if (!image.empty()) {
            squashfs_entry* again = nullptr;
            try {
                again = squashfs_load_memory(image.data(), image.size());
            } catch (const FatalExit&) {
                __builtin_trap();  // our own image must load
            }
            if (!again) __builtin_trap();
            squashfs_free(again);
        }
    }
    squashfs_free(root);
    return 0;
}
