// scan of a 256 MiB raw dump (random bytes with the fuzz seeds' flash image, cramfs and squashfs
// images embedded at odd offsets), against the limit of about one second per 256 MiB on one
// core, and against glibc's memmem looking for a single 4-byte magic over the same bytes (the
// floor for any one-pass search).
#include <benchmark/benchmark.h>
#include <string.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "common/util.h"
#include "inspect/inspect.h"

using namespace romforge;

namespace {

struct Dump {
    std::vector<uint8_t> bytes;
    size_t embedded = 0;
    Dump() {
        bytes.resize(size_t(256) << 20);
        std::mt19937_64 rng(16);
        for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
            uint64_t v = rng();
            std::memcpy(&bytes[i], &v, 8);
        }
        const char* seeds[] = {"flash_load/v2.bin", "cramfs_load/tree.img", "squashfs_load/appfs_xz.sqfs",
                               "squashfs_load/sq3_mix_4k.img"};
        size_t at = 1000003;
        for (int round = 0; round < 4; ++round)
            for (const char* s : seeds) {
                std::vector<uint8_t> img;
                read_file(std::string(ROMFORGE_SOURCE_DIR) + "/fuzz/corpus/" + s, img);
                if (img.empty() || at + img.size() > bytes.size()) continue;
                std::memcpy(&bytes[at], img.data(), img.size());
                ++embedded;
                at += 15999991;
            }
    }
};

Dump& dump() {
    static Dump d;
    return d;
}

void BM_scan_256MiB(benchmark::State& state) {
    Dump& d = dump();
    size_t found = 0;
    for (auto _ : state) {
        found = inspect::scan_buffer(d.bytes.data(), d.bytes.size()).size();
        benchmark::DoNotOptimize(found);
    }
    if (found != d.embedded) state.SkipWithError("scan did not find every embedded image");
    state.counters["found"] = double(found);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.bytes.size()));
}
BENCHMARK(BM_scan_256MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_memmem_one_magic_256MiB(benchmark::State& state) {
    Dump& d = dump();
    const uint8_t magic[4] = {0x45, 0x3d, 0xcd, 0x28};
    for (auto _ : state) {
        size_t hits = 0;
        const uint8_t* p = d.bytes.data();
        size_t left = d.bytes.size();
        while (const void* m = memmem(p, left, magic, 4)) {
            ++hits;
            size_t skip = size_t(static_cast<const uint8_t*>(m) - p) + 1;
            p += skip;
            left -= skip;
        }
        benchmark::DoNotOptimize(hits);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.bytes.size()));
}
BENCHMARK(BM_memmem_one_magic_256MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
