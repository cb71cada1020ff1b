// Loads arbitrary bytes as a cramfs image, dumps the tree into a scratch directory (or, when its
// files would expand past a small bound, reads the first and last page of each), and checks that
// an image rebuilt from whatever tree came out loads again.
#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/fatal.h"
#include "cramfs/cramfs.h"

using namespace romforge;

namespace {

std::string scratch;

int remove_one(const char* path, const struct stat*, int, struct FTW* ftw) {
    if (ftw->level > 0) ::remove(path);
    return 0;
}

// A loaded tree decompresses file pages only when read; a few bytes of input may describe many
// files of 16 MiB each, so the harness bounds what it expands.
constexpr uint64_t kDumpBound = 1u << 20;

void stored_files(entry* e, std::vector<entry*>& out) {
    std::vector<entry*> todo{e};
    while (!todo.empty()) {
        entry* n = todo.back();
        todo.pop_back();
        if (n->stored) out.push_back(n);
        for (entry* c = n->child; c; c = c->next) todo.push_back(c);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    set_fatal_handler(fatal_throw_handler);
    cramfs_settings().max_tree_content = 1u << 20;  // link targets held in memory
    cramfs_settings().threads = 1;
    char tmpl[] = "/tmp/fuzz_cramfs_XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    scratch = tmpl;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Work on an exact-size copy so a read past the input is caught by the sanitizer.
    std::vector<uint8_t> copy(data, data + size);
    entry* root = nullptr;
    try {
        root = cramfs_load_memory(copy.data(), uint32_t(copy.size()));
    } catch (const FatalExit&) {
        return 0;  // bad root offset: the process would end here
    }
    if (!root) return 0;
    std::vector<entry*> files;
    stored_files(root, files);
    uint64_t expanded = 0;
    for (entry* f : files) expanded += f->size;
    if (expanded <= kDumpBound) {
        cramfs_dump(root, (scratch + "/out").c_str());
        nftw(scratch.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS);
    } else {
        uint8_t page[4096];
        for (entry* f : files) {
            cramfs_content_read(f, page, sizeof page, 0);
            cramfs_content_read(f, page, sizeof page, f->size - 1);
        }
    }

    std::vector<uint8_t> again;
    if (cramfs_mmap(root, again)) {
        entry* back = cramfs_load_memory(again.data(), uint32_t(again.size()));
        if (!back) abort();  // an image we wrote must always load
        cramfs_free(back);
    }
    cramfs_free(root);
    return 0;
}
