// Reads arbitrary bytes as a (possibly compressed) tar or cpio archive, and builds a squashfs and
// a cramfs tree from whatever tree came out: refusals are fine, crashes, reads past the input
// and unbounded memory are not. Nothing is ever written to the host.
#include <cstdint>
#include <vector>

#include "archive/archive_build.h"
#include "common/fatal.h"
#include "common/message.h"

using namespace romforge;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    set_fatal_handler(fatal_throw_handler);
    set_msg_sink([](void*, msg_level, const char*) {}, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> copy(data, data + size);
    archive_node root;
    archive_read_options o;
    o.max_content = 4u << 20;
    o.max_entries = 20000;
    if (!archive_read_tree_memory(copy.data(), copy.size(), root, o)) return 0;
    try {
        squashfs_mkfs_options so;
        so.workers = 1;
        if (squashfs_entry* t = squashfs_tree_from_archive(root, so)) squashfs_free(t);
        if (entry* c = cramfs_tree_from_archive(root)) cramfs_free(c);
    } catch (const FatalExit&) {
    }
    return 0;
}
