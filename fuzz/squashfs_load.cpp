// Loads arbitrary bytes as a squashfs image. A load must end in a tree or a refusal (a message,
// or the scan's "ends the process", caught here as FatalExit), never in a crash, hang or
// out-of-bounds read. The files of small trees are read (a damaged file fails its read only)
// and the trees rebuilt, and the rebuilt image must load again.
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
    squashfs_state().workers = 2;
    return 0;
}

namespace {
uint64_t content_total(const squashfs_entry* e) {
    uint64_t n = squashfs_file_size(e);
    for (const squashfs_entry* c = e->child; c; c = c->next) n += content_total(c);
    return n;
}

void read_all(const squashfs_entry* e) {
    for (const squashfs_entry* c = e->child; c; c = c->next) {
        if (c->lazy())
            squashfs_stream_node(
                c, [](const uint8_t*, size_t) { return true; }, false);
        read_all(c);
    }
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
        read_all(root);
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
