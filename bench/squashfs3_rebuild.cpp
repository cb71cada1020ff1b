// Loading and rebuilding a real squashfs 3.x (LZMA-variant) image, one worker against several.
//
// No peer writes this variant, so the 3.x image is made by us, once: about 50 MB of real files
// (a copy of /usr/lib/python3) are packed by the peer `gensquashfs -c xz`, loaded into a tree,
// and that tree is rebuilt by the 3.x writer (a 131072-byte block size, duplicates flag). The
// benchmark then times squashfs_load_memory + squashfs_mmap of the 3.x image with 1 and 6
// workers, the load alone, and, for scale, the 4.x rebuild of the same tree. The counters give
// the 3.x image size against the peer's xz image.
//
// Environment: ROMFORGE_BENCH_TREE overrides the source directory.
#include <cstdio>
#include <string>
#include <vector>

#include "squashfs/sq3_format.h"
#include "squashfs_bench.h"

using namespace romforge;
using namespace romforge::bench;

namespace {

struct Reference {
    peer_image peer4;             // xz image made by the peer
    std::vector<uint8_t> image3;  // our 3.x image of the same tree
};

// A 3.x superblock for a tree loaded from elsewhere: what a 3.1 image with this block size and
// the duplicates flag would carry.
void make_version_3(squashfs_entry* root, uint32_t block_size) {
    sqfs3::super_block sb;
    sb.s_magic = sqfs3::MAGIC;
    sb.s_major = 3;
    sb.s_minor = 1;
    sb.block_size = block_size;
    for (uint16_t n = 12; n <= 20; n++)
        if ((1u << n) == block_size) sb.block_log = n;
    sb.flags = sqfs3::DUPLICATE;
    sqfs3::encode_super(root->image->super3.data(), sb);
    root->image->version = 3;
}

const Reference& reference() {
    static Reference ref = [] {
        Reference r;
        r.peer4 = make_peer_image("/tmp/romforge-bench3-XXXXXX", 6);
        squashfs_entry* root = squashfs_load_memory(r.peer4.image.data(), r.peer4.image.size());
        if (!root) return r;
        make_version_3(root, 131072);
        squashfs_state().workers = 6;
        squashfs_mmap(root, r.image3);
        squashfs_state().workers = 0;
        squashfs_free(root);
        std::fprintf(stderr, "peer xz image %zu bytes, our 3.x image %zu bytes\n", r.peer4.image.size(),
                     r.image3.size());
        return r;
    }();
    return ref;
}

void BM_Load3AndRebuild3(benchmark::State& state) {
    const Reference& ref = reference();
    if (ref.image3.empty()) {
        state.SkipWithError("no 3.x image");
        return;
    }
    size_t out_size = load_and_rebuild(state, ref.image3);
    state.counters["workers"] = double(state.range(0));
    state.counters["bytes"] = double(out_size);
    state.counters["size_vs_peer_xz_pct"] = 100.0 * (double(out_size) / double(ref.peer4.image.size()) - 1.0);
}

void BM_Load3Only(benchmark::State& state) {
    load_only(state, reference().image3);
    state.counters["workers"] = double(state.range(0));
}

// The same tree rebuilt as 4.x (xz), for scale.
void BM_Load4AndRebuild4(benchmark::State& state) {
    const Reference& ref = reference();
    squashfs_state().workers = int(state.range(0));
    for (auto _ : state) {
        squashfs_entry* root = squashfs_load_memory(ref.peer4.image.data(), ref.peer4.image.size());
        std::vector<uint8_t> out;
        if (root) squashfs_mmap(root, out);
        squashfs_free(root);
    }
    squashfs_state().workers = 0;
    state.counters["workers"] = double(state.range(0));
}

const std::string& scratch_dir() { return reference().peer4.dir; }

}  // namespace

BENCHMARK(BM_Load3AndRebuild3)->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Load3Only)->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Load4AndRebuild4)->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

int main(int argc, char** argv) { return run_benchmarks(argc, argv, scratch_dir); }
