// Loading and rebuilding a real squashfs image, against the peer that made it.
//
// Setup (once): about 50 MB of real files (a copy of /usr/lib/python3) are packed by the peer
// `gensquashfs -c xz -j <cores>`; its wall time and image size are the reference. The benchmark
// then times squashfs_load_memory + squashfs_mmap of that image with one worker and with one
// per core, and reports the rebuilt size against the peer's. Goal: no slower than the peer's
// build, and at most 2% larger.
//
// Environment: ROMFORGE_BENCH_TREE overrides the source directory.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/util.h"
#include "squashfs/squashfs.h"
#include "squashfs/state.h"

using namespace romforge;

namespace {

struct Reference {
    std::vector<uint8_t> image;
    double peer_seconds = 0;
    std::string dir;
};

int sh(const std::string& cmd) {
    int r = std::system(cmd.c_str());
    return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

const Reference& reference() {
    static Reference ref = [] {
        Reference r;
        const char* src = std::getenv("ROMFORGE_BENCH_TREE");
        std::string tree = src ? src : "/usr/lib/python3";
        char tmpl[] = "/tmp/romforge-bench-XXXXXX";
        r.dir = mkdtemp(tmpl);
        if (sh("cp -a " + tree + " " + r.dir + "/tree") != 0)
            std::fprintf(stderr, "copy of %s failed\n", tree.c_str());
        int cores = squashfs_state.worker_count();
        std::string cmd = "gensquashfs -q -f -c xz -j " + std::to_string(cores) + " -D " + r.dir + "/tree " +
                          r.dir + "/peer.sqfs";
        auto t0 = std::chrono::steady_clock::now();
        if (sh(cmd) != 0) std::fprintf(stderr, "gensquashfs failed\n");
        r.peer_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        read_file(r.dir + "/peer.sqfs", r.image);
        std::fprintf(stderr, "peer: gensquashfs -j %d took %.3f s, image %zu bytes\n", cores, r.peer_seconds,
                     r.image.size());
        return r;
    }();
    return ref;
}

void BM_LoadAndRebuild(benchmark::State& state) {
    const Reference& ref = reference();
    if (ref.image.empty()) {
        state.SkipWithError("no peer image");
        return;
    }
    squashfs_state.workers = int(state.range(0));
    size_t out_size = 0;
    for (auto _ : state) {
        squashfs_entry* root = squashfs_load_memory(ref.image.data(), ref.image.size());
        if (!root) {
            state.SkipWithError("load failed");
            break;
        }
        std::vector<uint8_t> out;
        squashfs_mmap(root, out);
        out_size = out.size();
        squashfs_free(root);
    }
    squashfs_state.workers = 0;
    state.counters["workers"] = double(state.range(0) ? state.range(0) : squashfs_state.worker_count());
    state.counters["peer_s"] = ref.peer_seconds;
    state.counters["size_vs_peer_pct"] = 100.0 * (double(out_size) / double(ref.image.size()) - 1.0);
    state.counters["bytes"] = double(out_size);
}

void BM_LoadOnly(benchmark::State& state) {
    const Reference& ref = reference();
    squashfs_state.workers = int(state.range(0));
    for (auto _ : state) squashfs_free(squashfs_load_memory(ref.image.data(), ref.image.size()));
    squashfs_state.workers = 0;
}

// The real command: `romforge mkflash` of a configuration holding the peer image as a SQUASHFS
// partition (load, rebuild, save). Arg 1 runs it on one CPU (taskset), so with one worker.
void BM_Mkflash(benchmark::State& state) {
    const Reference& ref = reference();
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
    state.counters["peer_s"] = ref.peer_seconds;
}

}  // namespace

BENCHMARK(BM_Mkflash)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_LoadAndRebuild)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_LoadOnly)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!reference().dir.empty()) sh("rm -rf " + reference().dir);
    return 0;
}
