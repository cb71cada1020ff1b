// mkcramfs of a host tree, on one thread and on all the CPUs the process may use, against its
// limit: zlib level 6 alone compressing the same bytes in 4 KiB pages from memory, one stream
// per thread reset between pages, on as many threads. (BM_zlib_pages keeps the old
// one-compress()-per-page figure for comparison.)
//
// ROMFORGE_BENCH_CORPUS picks the tree:
//   A (default)  a copy of /usr/lib/python3, or of the tree named by ROMFORGE_BENCH_TREE
//   B            30,000 files of 1-4 KB, 100 to a directory, cut from A's bytes
//   C            8 files of 15 MiB cut from A's bytes
// The cuts are fixed (a seeded generator), so runs on one machine compare.
//
// BM_edit_save: what an edit of that image costs, the way a session does it: open the image
// (metadata only), add one 10 KiB file, serialise it again; with the stored pages copied (as a
// save does) and, for comparison, decompressed and compressed again, on one thread and on all.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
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
        const char* tree = std::getenv("ROMFORGE_BENCH_TREE");
        const char* which = std::getenv("ROMFORGE_BENCH_CORPUS");
        const char kind = which && *which ? *which : 'A';
        fs::path a = kind == 'A' ? dir : fs::path(tmpl) / "source";
        fs::copy(tree ? tree : "/usr/lib/python3", a,
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        if (kind != 'A') {
            cut(a, kind);
            fs::remove_all(a);
        }
        for (auto& e : fs::recursive_directory_iterator(dir)) {
            if (!e.is_regular_file() || e.is_symlink()) continue;
            files.emplace_back();
            read_file(e.path().string(), files.back());
            bytes += files.back().size();
        }
        std::sort(files.begin(), files.end());  // the limit's order does not depend on the walk
    }

    // Writes corpus B or C into dir from the bytes of the tree at src.
    void cut(const fs::path& src, char kind) {
        std::vector<uint8_t> all, one;
        std::vector<fs::path> paths;
        for (auto& e : fs::recursive_directory_iterator(src))
            if (e.is_regular_file() && !e.is_symlink()) paths.push_back(e.path());
        std::sort(paths.begin(), paths.end());
        for (auto& p : paths) {
            read_file(p.string(), one);
            all.insert(all.end(), one.begin(), one.end());
        }
        uint64_t seed = 19;
        auto next = [&seed] {
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            return seed >> 33;
        };
        const bool small = kind == 'B';
        const size_t count = small ? 30000 : 8, big = size_t(15) << 20;
        if (all.size() < big + 1) std::abort();
        for (size_t k = 0; k < count; ++k) {
            size_t len = small ? 1024 + next() % 3073 : big;
            size_t off = next() % (all.size() - len);
            fs::path sub = dir / ("d" + std::to_string(small ? k / 100 : 0));
            fs::create_directories(sub);
            FILE* f = std::fopen((sub / ("f" + std::to_string(k))).c_str(), "wb");
            if (!f || std::fwrite(all.data() + off, 1, len, f) != len) std::abort();
            std::fclose(f);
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
    unsigned saved = cramfs_settings().threads;
    cramfs_settings().threads = unsigned(state.range(0));
    for (auto _ : state) {
        if (mkfs_cramfs(c.dir.c_str(), c.image.c_str()) != 0) state.SkipWithError("mkcramfs failed");
    }
    cramfs_settings().threads = saved;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c.bytes));
    state.counters["image_MB"] = double(fs::file_size(c.image)) / 1e6;
    state.counters["input_MB"] = double(c.bytes) / 1e6;
}

// The same with the image written to memory (/dev/shm) instead of the disk: what the build costs
// without the flush that makes the image durable before it replaces the old one (and without
// giving the old image's blocks back to the disk), which the limit does not do either.
void BM_mkcramfs_to_memory(benchmark::State& state) {
    Corpus& c = corpus();
    const fs::path out = fs::path("/dev/shm") / c.dir.parent_path().filename();
    unsigned saved = cramfs_settings().threads;
    cramfs_settings().threads = unsigned(state.range(0));
    for (auto _ : state) {
        if (mkfs_cramfs(c.dir.c_str(), out.c_str()) != 0) state.SkipWithError("mkcramfs failed");
    }
    cramfs_settings().threads = saved;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c.bytes));
    std::error_code ec;
    fs::remove(out, ec);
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

// The limit: every page of every file through one z_stream per thread, deflateReset between
// pages, the threads taking files from a shared counter.
void BM_zlib_reused_limit(benchmark::State& state) {
    Corpus& c = corpus();
    const unsigned threads = unsigned(state.range(0));
    std::atomic<size_t> total{0};
    for (auto _ : state) {
        std::atomic<size_t> next{0};
        total = 0;
        auto work = [&] {
            z_stream zs{};
            deflateInit(&zs, Z_DEFAULT_COMPRESSION);
            std::vector<uint8_t> out(8192);
            size_t mine = 0;
            for (size_t k; (k = next.fetch_add(1)) < c.files.size();) {
                const auto& f = c.files[k];
                for (size_t off = 0; off < f.size(); off += 4096) {
                    deflateReset(&zs);
                    zs.next_in = const_cast<Bytef*>(f.data() + off);
                    zs.avail_in = uInt(std::min<size_t>(4096, f.size() - off));
                    zs.next_out = out.data();
                    zs.avail_out = uInt(out.size());
                    deflate(&zs, Z_FINISH);
                    mine += zs.total_out;
                }
            }
            deflateEnd(&zs);
            total += mine;
        };
        std::vector<std::thread> pool;
        for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
        work();
        for (auto& t : pool) t.join();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c.bytes));
    state.counters["compressed_MB"] = double(total.load()) / 1e6;
}

// The image of the corpus, built once.
const std::vector<uint8_t>& corpus_image() {
    static std::vector<uint8_t> img = [] {
        Corpus& c = corpus();
        std::vector<uint8_t> out;
        if (mkfs_cramfs(c.dir.c_str(), c.image.c_str()) != 0 || !read_file(c.image.string(), out))
            std::abort();
        return out;
    }();
    return img;
}

void BM_edit_save(benchmark::State& state) {
    const std::vector<uint8_t>& img = corpus_image();
    const bool saved_copy = cramfs_settings().copy_pages;
    const unsigned saved_threads = cramfs_settings().threads;
    cramfs_settings().copy_pages = state.range(0) != 0;
    cramfs_settings().threads = unsigned(state.range(1));
    std::vector<uint8_t> added(10240);
    for (size_t i = 0; i < added.size(); ++i) added[i] = uint8_t(i * 7 + i / 13);
    size_t out_size = 0;
    for (auto _ : state) {
        entry* root = cramfs_load_memory(img.data(), uint32_t(img.size()));
        std::vector<uint8_t> out;
        if (!root || !cramfs_add_buffer(root, "/added.bin", added.data(), uint32_t(added.size())) ||
            !cramfs_mmap(root, out))
            state.SkipWithError("edit failed");
        out_size = out.size();
        cramfs_free(root);
    }
    cramfs_settings().copy_pages = saved_copy;
    cramfs_settings().threads = saved_threads;
    state.counters["image_MB"] = double(img.size()) / 1e6;
    state.counters["saved_MB"] = double(out_size) / 1e6;
}

int all_cpus() { return int(cpu_worker_count()); }

}  // namespace

BENCHMARK(BM_zlib_reused_limit)->Arg(1)->Arg(all_cpus())->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_zlib_pages)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_mkcramfs)->Arg(1)->Arg(all_cpus())->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_mkcramfs_to_memory)->Arg(1)->Arg(all_cpus())->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_edit_save)
    ->ArgNames({"copy", "threads"})
    ->Args({1, 1})
    ->Args({1, all_cpus()})
    ->Args({0, 1})
    ->Args({0, all_cpus()})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
