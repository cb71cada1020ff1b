// mkcramfs of a tree of real files (a copy of /usr/lib/python3, about 50 MB), on one thread and
// on all cores, against zlib alone compressing the same bytes in 4 KiB pages on one thread.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "common/util.h"
#include "cramfs/cramfs.h"

namespace fs = std::filesystem;
using namespace romforge;

namespace {

struct Corpus {
    fs::path dir, image;
    std::vector<std::vector<uint8_t>> files;
    size_t bytes = 0;

    Corpus() {
        char tmpl[] = "/tmp/bench_cramfs_XXXXXX";
        if (!mkdtemp(tmpl)) std::abort();
        dir = fs::path(tmpl) / "tree";
        image = fs::path(tmpl) / "out.img";
        fs::copy("/usr/lib/python3", dir, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        for (auto& e : fs::recursive_directory_iterator(dir)) {
            if (!e.is_regular_file() || e.is_symlink()) continue;
            files.emplace_back();
            read_file(e.path().string(), files.back());
            bytes += files.back().size();
        }
    }
    ~Corpus() { fs::remove_all(dir.parent_path()); }
};

Corpus& corpus() {
    static Corpus c;
    return c;
}

void BM_mkcramfs(benchmark::State& state) {
    Corpus& c = corpus();
    unsigned saved = cramfs_settings.threads;
    cramfs_settings.threads = unsigned(state.range(0));
    for (auto _ : state) {
        if (mkfs_cramfs(c.dir.c_str(), c.image.c_str()) != 0) state.SkipWithError("mkcramfs failed");
    }
    cramfs_settings.threads = saved;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c.bytes));
    state.counters["image_MB"] = double(fs::file_size(c.image)) / 1e6;
    state.counters["input_MB"] = double(c.bytes) / 1e6;
}

void BM_zlib_pages(benchmark::State& state) {
    Corpus& c = corpus();
    std::vector<uint8_t> out(8192);
    size_t total = 0;
    for (auto _ : state) {
        total = 0;
        for (auto& f : c.files) {
            for (size_t off = 0; off < f.size(); off += 4096) {
                uLongf len = out.size();
                compress(out.data(), &len, f.data() + off, uLong(std::min<size_t>(4096, f.size() - off)));
                total += len;
            }
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c.bytes));
    state.counters["compressed_MB"] = double(total) / 1e6;
}

}  // namespace

BENCHMARK(BM_zlib_pages)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_mkcramfs)
    ->Arg(1)
    ->Arg(int(std::max(1u, std::thread::hardware_concurrency())))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
