// What the squashfs rebuild benchmarks share: a shell helper, the peer's xz image of a copy of
// real files, the timed load-and-rebuild and load-only loops, and a main that removes the
// scratch directory at the end.
//
// Environment: ROMFORGE_BENCH_TREE overrides the source directory (default /usr/lib/python3).
#pragma once

#include <benchmark/benchmark.h>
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

namespace romforge::bench {

inline int sh(const std::string& cmd) {
    int r = std::system(cmd.c_str());
    return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

// The peer's image of the source tree and the scratch directory holding it (and the copy).
struct peer_image {
    std::vector<uint8_t> image;
    double seconds = 0;  // wall time of the peer's build
    std::string dir;
};

// Copies the source tree into a new scratch directory made from `tmpl` (ending in XXXXXX) and
// packs it with `gensquashfs -c xz -j <jobs>`.
inline peer_image make_peer_image(std::string tmpl, int jobs) {
    peer_image p;
    const char* src = std::getenv("ROMFORGE_BENCH_TREE");
    std::string tree = src ? src : "/usr/lib/python3";
    p.dir = mkdtemp(tmpl.data());
    if (sh("cp -a " + tree + " " + p.dir + "/tree") != 0)
        std::fprintf(stderr, "copy of %s failed\n", tree.c_str());
    std::string cmd = "gensquashfs -q -f -c xz -j " + std::to_string(jobs) + " -D " + p.dir + "/tree " +
                      p.dir + "/peer.sqfs";
    auto t0 = std::chrono::steady_clock::now();
    if (sh(cmd) != 0) std::fprintf(stderr, "gensquashfs failed\n");
    p.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    read_file(p.dir + "/peer.sqfs", p.image);
    return p;
}

// Times squashfs_load_memory + squashfs_mmap of `image` with state.range(0) workers; the size of
// the rebuilt image. Every block is compressed again (no copying of stored blocks), as a full
// rebuild does; with `edit`, one 10 KiB file is added and the unchanged files' blocks are copied.
inline size_t load_and_rebuild(benchmark::State& state, const std::vector<uint8_t>& image,
                               bool edit = false) {
    squashfs_state().workers = int(state.range(0));
    squashfs_state().copy_blocks = edit;
    std::vector<uint8_t> added(10240);
    for (size_t i = 0; i < added.size(); i++) added[i] = uint8_t(i * 7 + i / 100);
    size_t out_size = 0;
    for (auto _ : state) {
        squashfs_entry* root = squashfs_load_memory(image.data(), image.size());
        if (!root) {
            state.SkipWithError("load failed");
            break;
        }
        if (edit) squashfs_add_buffer(root, "/added.bin", added.data(), added.size());
        std::vector<uint8_t> out;
        squashfs_mmap(root, out);
        out_size = out.size();
        squashfs_free(root);
    }
    squashfs_state().workers = 0;
    squashfs_state().copy_blocks = true;
    return out_size;
}

// Times squashfs_load_memory of `image` alone with state.range(0) workers.
inline void load_only(benchmark::State& state, const std::vector<uint8_t>& image) {
    squashfs_state().workers = int(state.range(0));
    for (auto _ : state) squashfs_free(squashfs_load_memory(image.data(), image.size()));
    squashfs_state().workers = 0;
}

// Runs the registered benchmarks, then removes the scratch directory `scratch_dir()` names
// (asked only then, so that nothing is prepared before the benchmarks ask for it).
inline int run_benchmarks(int argc, char** argv, const std::string& (*scratch_dir)()) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!scratch_dir().empty()) sh("rm -rf " + scratch_dir());
    return 0;
}

}  // namespace romforge::bench
