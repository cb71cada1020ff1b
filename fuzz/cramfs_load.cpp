// Loads arbitrary bytes as a cramfs image, dumps the tree into a scratch directory, and checks
// that an image rebuilt from whatever tree came out loads again.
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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    set_fatal_handler(fatal_throw_handler);
    cramfs_settings.max_tree_content = 1u << 20;  // keep each input's dump small
    cramfs_settings.threads = 1;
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
    cramfs_dump(root, (scratch + "/out").c_str());
    nftw(scratch.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS);

    std::vector<uint8_t> again;
    if (cramfs_mmap(root, again)) {
        entry* back = cramfs_load_memory(again.data(), uint32_t(again.size()));
        if (!back) abort();  // an image we wrote must always load
        cramfs_free(back);
    }
    cramfs_free(root);
    return 0;
}
