// Loading and rebuilding a real squashfs image, against the peer that made it.
//
// Setup (once): about 50 MB of real files (a copy of /usr/lib/python3) are packed by the peer
// `gensquashfs -c xz -j <cores>`; its wall time and image size are the reference. The benchmark
// then times squashfs_load_memory + squashfs_mmap of that image with one worker and with one
// per core, and reports the rebuilt size against the peer's. Goal: no slower than the peer's
// build, and at most 2% larger.
//
// Environment: ROMFORGE_BENCH_TREE overrides the source directory.
#include <sched.h>

#include <cstdio>
#include <string>

#include "squashfs_bench.h"

using namespace romforge;
using namespace romforge::bench;

namespace {

const peer_image& reference() {
    static peer_image ref = [] {
        int cores = squashfs_state().worker_count();
        peer_image r = make_peer_image("/tmp/romforge-bench-XXXXXX", cores);
        std::fprintf(stderr, "peer: gensquashfs -j %d took %.3f s, image %zu bytes\n", cores, r.seconds,
                     r.image.size());
        return r;
    }();
    return ref;
}

const std::string& scratch_dir() { return reference().dir; }

void BM_LoadAndRebuild(benchmark::State& state) {
    const peer_image& ref = reference();
    if (ref.image.empty()) {
        state.SkipWithError("no peer image");
        return;
    }
    size_t out_size = load_and_rebuild(state, ref.image);
    state.counters["workers"] = double(state.range(0) ? state.range(0) : squashfs_state().worker_count());
    state.counters["peer_s"] = ref.seconds;
    state.counters["size_vs_peer_pct"] = 100.0 * (double(out_size) / double(ref.image.size()) - 1.0);
    state.counters["bytes"] = double(out_size);
}

// Open + add one 10 KiB file + save: the blocks of every unchanged file are copied.
void BM_EditAndRebuild(benchmark::State& state) {
    const peer_image& ref = reference();
    if (ref.image.empty()) {
        state.SkipWithError("no peer image");
        return;
    }
    load_and_rebuild(state, ref.image, true);
    state.counters["workers"] = double(state.range(0) ? state.range(0) : squashfs_state().worker_count());
}

void BM_LoadOnly(benchmark::State& state) { load_only(state, reference().image); }

// The real command: `romforge mkflash` of a configuration holding the peer image as a SQUASHFS
// partition (load, rebuild, save). Arg 1 runs it on one CPU (taskset), so with one worker.
void BM_Mkflash(benchmark::State& state) {
    const peer_image& ref = reference();
    std::string dir = ref.dir;
    FILE* f = std::fopen((dir + "/flash.conf").c_str(), "w");
    std::fprintf(f,
                 "table_version 2\n"
                 "flash_size 0x4000000\n"
                 "TABLE NULL      false RAW      ro 0 0 0       0x10000 auto\n"
                 "ROOT  peer.sqfs true  SQUASHFS rw 0 1 0x10000 auto    0\n");
    std::fclose(f);
    std::string cmd = std::string(state.range(0) == 1 ? "taskset -c 0 " : "") + ROMFORGE_BIN + " mkflash " +
                      dir + "/flash.conf " + dir + "/out.bin > /dev/null";
    for (auto _ : state)
        if (sh(cmd) != 0) state.SkipWithError("mkflash failed");
    state.counters["peer_s"] = ref.seconds;
}

}  // namespace

BENCHMARK(BM_Mkflash)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_LoadAndRebuild)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_EditAndRebuild)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_LoadOnly)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

int main(int argc, char** argv) { return run_benchmarks(argc, argv, scratch_dir); }
