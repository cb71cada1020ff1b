// scan of a 256 MiB raw dump (random bytes with the fuzz seeds' flash image, cramfs and squashfs
// images embedded at odd offsets), against the limit of about one second per 256 MiB on one
// core, and against glibc's memmem looking for a single 4-byte magic over the same bytes (the
// floor for any one-pass search).
//
// And the carver's goals on 64 MiB of random bytes: no finding at all, and the scan (without
// --deep; search, probes and regions) against a plain memmem search for every magic of the
// recognisers' table over the same bytes, both on 1, 2 and every core (the argument; 0 = all).
#include <benchmark/benchmark.h>
#include <string.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/parallel.h"
#include "common/util.h"
#include "inspect/inspect.h"
#include "inspect/scan_recognisers.h"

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

std::vector<uint8_t>& random64() {
    static std::vector<uint8_t> b = [] {
        std::vector<uint8_t> v(size_t(64) << 20);
        std::mt19937_64 rng(64);
        for (size_t i = 0; i + 8 <= v.size(); i += 8) {
            uint64_t x = rng();
            std::memcpy(&v[i], &x, 8);
        }
        return v;
    }();
    return b;
}

unsigned threads_of(const benchmark::State& state) {
    return state.range(0) ? unsigned(state.range(0)) : std::max(1u, std::thread::hardware_concurrency());
}

void BM_scan_random_64MiB(benchmark::State& state) {
    std::vector<uint8_t>& b = random64();
    inspect::scan_options o;
    o.threads = threads_of(state);
    size_t found = 0;
    for (auto _ : state) {
        inspect::scan_report r = inspect::scan_dump(b.data(), b.size(), o);
        found = r.findings.size();
        benchmark::DoNotOptimize(r);
    }
    if (found != 0) state.SkipWithError("random bytes gave a finding");
    state.counters["threads"] = o.threads;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(b.size()));
}
BENCHMARK(BM_scan_random_64MiB)->Arg(1)->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every distinct magic of the table, each searched for with memmem over the bytes, the bytes
// split between the threads (a slice overlaps the next by the longest magic).
void BM_memmem_every_magic_64MiB(benchmark::State& state) {
    std::vector<uint8_t>& b = random64();
    std::set<std::string> magics;
    // minifs has no magic (its row keys on one flag byte): not a magic memmem could search for.
    for (const inspect::recogniser& r : inspect::recognisers())
        if (r.magic.size() >= 2) magics.insert(std::string(r.magic));
    unsigned threads = threads_of(state);
    size_t slices = threads, hits = 0;
    for (auto _ : state) {
        std::vector<size_t> per(slices);
        parallel_for(slices, threads, [&](unsigned, size_t k) {
            size_t from = b.size() * k / slices, to = std::min(b.size(), b.size() * (k + 1) / slices + 8);
            for (const std::string& m : magics) {
                const uint8_t* p = b.data() + from;
                size_t left = to - from;
                while (const void* f = memmem(p, left, m.data(), m.size())) {
                    ++per[k];
                    size_t skip = size_t(static_cast<const uint8_t*>(f) - p) + 1;
                    p += skip;
                    left -= skip;
                }
            }
        });
        hits = 0;
        for (size_t h : per) hits += h;
        benchmark::DoNotOptimize(hits);
    }
    state.counters["magics"] = double(magics.size());
    state.counters["threads"] = threads;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(b.size()));
}
BENCHMARK(BM_memmem_every_magic_64MiB)->Arg(1)->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
