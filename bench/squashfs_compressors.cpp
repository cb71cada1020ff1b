// Every squashfs 4.0 compressor against the peer, on all cores, in one run.
//
// Setup (once): a copy of a tree of real files (/usr/lib/python3). For each compressor and
// option set, the peer packs the copy with `gensquashfs -c NAME [-X OPTS] -j <cores>`; we then
// take the peer's image and rebuild it in full (squashfs_load_memory + squashfs_mmap with block
// copying off, so every block is decompressed and compressed again with the image's own
// compressor and options), and, as a second figure, build the copy from the directory with
// mksqfs (mkfs_squashfs_options with the same compressor and options). Each side runs three
// times, interleaved, and the medians are compared. Goal: not slower than the peer, and the
// image within 1% of the peer's size.
//
// Counters: ours_s/peer_s (medians, seconds), ratio (ours / peer time), ours_B/peer_B (image
// bytes), size_pct (ours against the peer's, percent); mk_s/mk_B the mksqfs build. The reported
// time is our rebuild's median. A table of the same figures goes to stderr.
//
// Environment: ROMFORGE_BENCH_TREE overrides the source directory; ROMFORGE_BENCH_JOBS the
// number of jobs of both tools (default: one per usable CPU).
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "squashfs/mkfs.h"
#include "squashfs_bench.h"

using namespace romforge;
using namespace romforge::bench;

namespace {

struct variant {
    const char* label;
    const char* name;   // compressor
    const char* extra;  // -X items ("" for the defaults)
    // The peer's -X items where they differ: it refuses the lzo1x_1 family unless told level 0.
    const char* peer_extra = nullptr;
};

const variant variants[] = {
    {"gzip", "gzip", ""},
    {"gzip_level6", "gzip", "level=6"},
    {"gzip_strategies", "gzip", "default,filtered,huffman,rle,fixed"},
    {"lzma", "lzma", ""},
    {"lzo", "lzo", ""},
    {"lzo_1x_1", "lzo", "algorithm=lzo1x_1", "algorithm=lzo1x_1,level=0"},
    {"lzo_999_level9", "lzo", "algorithm=lzo1x_999,level=9"},
    {"lz4", "lz4", ""},
    {"lz4_hc", "lz4", "hc"},
    {"zstd", "zstd", ""},
    {"zstd_level3", "zstd", "level=3"},
    {"zstd_level19", "zstd", "level=19"},
    {"xz", "xz", ""},
    {"xz_x86", "xz", "x86"},
};

struct scratch_tree {
    std::string dir;
    scratch_tree() {
        char tmpl[] = "/tmp/romforge-bench-comp-XXXXXX";
        if (!mkdtemp(tmpl)) return;
        dir = tmpl;
        const char* src = std::getenv("ROMFORGE_BENCH_TREE");
        if (sh(std::string("cp -a ") + (src ? src : "/usr/lib/python3") + " " + dir + "/tree") != 0) {
            std::fprintf(stderr, "copy of the source tree failed\n");
            dir.clear();
        }
    }
};

scratch_tree& tree() {
    static scratch_tree t;
    return t;
}

const std::string& scratch_dir() { return tree().dir; }

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

size_t file_size(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? size_t(st.st_size) : 0;
}

void BM_compressor(benchmark::State& state, const variant& v) {
    const std::string& dir = tree().dir;
    if (dir.empty()) {
        state.SkipWithError("no source tree");
        return;
    }
    const char* jobs = std::getenv("ROMFORGE_BENCH_JOBS");
    const int cores = jobs && std::atoi(jobs) > 0 ? std::atoi(jobs) : squashfs_state().worker_count();
    const std::string peer_out = dir + "/peer.sqfs", ours_out = dir + "/ours.sqfs";
    const char* peer_extra = v.peer_extra ? v.peer_extra : v.extra;
    std::string peer_cmd = std::string("gensquashfs -q -f -c ") + v.name +
                           (*peer_extra ? std::string(" -X ") + peer_extra : std::string()) + " -j " +
                           std::to_string(cores) + " -D " + dir + "/tree " + peer_out;
    squashfs_mkfs_options mk;
    mk.compressor = v.name;
    mk.compressor_options = v.extra;
    mk.workers = cores;

    constexpr int runs = 3;
    std::vector<double> peer_t, ours_t, mk_t;
    size_t ours_bytes = 0;
    std::vector<uint8_t> peer_image;
    for (auto _ : state) {
        for (int run = 0; run < runs; run++) {
            auto t0 = std::chrono::steady_clock::now();
            if (sh(peer_cmd) != 0) {
                state.SkipWithError("gensquashfs failed");
                return;
            }
            peer_t.push_back(seconds_since(t0));
            if (run == 0) read_file(peer_out, peer_image);

            squashfs_state().workers = cores;
            squashfs_state().copy_blocks = false;
            t0 = std::chrono::steady_clock::now();
            squashfs_entry* root = squashfs_load_memory(peer_image.data(), peer_image.size());
            std::vector<uint8_t> out;
            bool built = root && squashfs_mmap(root, out);
            ours_t.push_back(seconds_since(t0));
            squashfs_free(root);
            squashfs_state().copy_blocks = true;
            squashfs_state().workers = 0;
            if (!built) {
                state.SkipWithError("rebuild failed");
                return;
            }
            ours_bytes = out.size();

            t0 = std::chrono::steady_clock::now();
            if (mkfs_squashfs_options(dir + "/tree", ours_out, mk) != 0) {
                state.SkipWithError("mksqfs failed");
                return;
            }
            mk_t.push_back(seconds_since(t0));
        }
        state.SetIterationTime(median(ours_t));
    }
    const double ours = median(ours_t), peer = median(peer_t), mks = median(mk_t);
    const double peer_bytes = double(peer_image.size()), mk_bytes = double(file_size(ours_out));
    const double size_pct = 100.0 * (double(ours_bytes) / peer_bytes - 1.0);
    state.counters["ours_s"] = ours;
    state.counters["peer_s"] = peer;
    state.counters["ratio"] = ours / peer;
    state.counters["ours_B"] = double(ours_bytes);
    state.counters["peer_B"] = peer_bytes;
    state.counters["size_pct"] = size_pct;
    state.counters["mk_s"] = mks;
    state.counters["mk_B"] = mk_bytes;
    std::fprintf(
        stderr,
        "%-16s -j %-2d rebuild %7.3f s  peer %7.3f s  ratio %5.2f  |  %10zu B  peer %10.0f B  %+6.2f%%"
        "  |  mksqfs %7.3f s (%5.2f)  %10.0f B  %+6.2f%%\n",
        v.label, cores, ours, peer, ours / peer, ours_bytes, peer_bytes, size_pct, mks, mks / peer, mk_bytes,
        100.0 * (mk_bytes / peer_bytes - 1.0));
}

void register_variants() {
    for (size_t i = 0; i < sizeof variants / sizeof variants[0]; i++)
        benchmark::RegisterBenchmark((std::string("BM_compressor/") + variants[i].label).c_str(),
                                     BM_compressor, variants[i])
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
    register_variants();
    return run_benchmarks(argc, argv, scratch_dir);
}
