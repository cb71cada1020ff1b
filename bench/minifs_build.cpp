// mkminifs throughput: many small files (time per file at 1,000 and 10,000 files) and about
// 20 MiB of real files from /usr/lib (content throughput), against zlib alone compressing the
// same bytes in 8 KiB blocks at level 9, which is the floor of what the build must do.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "minifs/minifs.h"
#include "shell/handlers.h"

namespace fs = std::filesystem;
using namespace romforge;

namespace {

// The directory lives as long as the object: the constructor creates it and the destructor deletes
// it with every tree and image inside.
struct Work {
    fs::path dir;
    Work() {
        char tmpl[] = "/tmp/bench-minifs-XXXXXX";
        dir = mkdtemp(tmpl);
    }
    ~Work() {
        // Only the presence of BENCH_KEEP counts, so setting it to an empty value also keeps the
        // directory.
        if (!getenv("BENCH_KEEP")) fs::remove_all(dir);
    }
};

// A function-local static, so the directory appears on first use and is removed at normal program
// exit.
Work& work() {
    static Work w;
    return w;
}

// Runs the command in this process. The argv pointers point into the strings of args, so args must
// be complete before the pointers are taken. A null size leaves the fourth argument out
// altogether.
int run_mkminifs(const std::string& tree, const std::string& image, const char* size) {
    std::vector<std::string> args = {"mkminifs", tree, image};
    if (size) args.push_back(size);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    // The tree is named relative to its parent so that its contents land at the root.
    fs::path old = fs::current_path();
    // The working directory belongs to the whole process, so it is put back after the call. The
    // image path must be absolute, as the callers' paths under work().dir are.
    fs::current_path(work().dir);
    int rc = cmd_mkminifs(int(argv.size()), argv.data());
    fs::current_path(old);
    return rc;
}

// n small files of 40 to 400 bytes, 100 to a directory.
std::string small_tree(int n) {
    std::string name = "small" + std::to_string(n);
    fs::path root = work().dir / name;
    // A benchmark function can be entered several times while the library settles the iteration
    // count; the tree is built once and then reused.
    if (fs::exists(root)) return name;
    uint32_t x = 12345;
    for (int i = 0; i < n; ++i) {
        fs::path d = root / ("d" + std::to_string(i / 100));
        fs::create_directories(d);
        std::ofstream f(d / ("file" + std::to_string(i) + ".conf"), std::ios::binary);
        // The fixed seed makes names, lengths and contents the same in each run. The first step
        // gives x = 3554416254, so file0.conf gets 40 + 146 = 186 bytes and starts with key0=254,
        // key1=255.
        x = x * 1103515245 + 12345;
        int len = 40 + int(x % 361);
        std::string text;
        for (int k = 0; text.size() < size_t(len); ++k)
            text += "key" + std::to_string(k) + "=" + std::to_string(x % 1000 + k) + "\n";
        // The loop stops at or just past len, so the last line may be cut in the middle.
        text.resize(size_t(len));
        f << text;
    }
    return name;
}

// About 20 MiB of regular files copied from /usr/lib (each at most 8 MiB, the minifs limit).
std::string mixed_tree(std::vector<uint8_t>* all) {
    // Static because the files are read only when the tree is made; later calls hand out the same
    // bytes without walking again.
    static std::vector<uint8_t> bytes;
    std::string name = "mixed";
    fs::path root = work().dir / name;
    if (!fs::exists(root)) {
        fs::create_directories(root);
        size_t total = 0;
        int i = 0;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator("/usr/lib",
                                                        fs::directory_options::skip_permission_denied, ec);
             it != fs::recursive_directory_iterator() && total < 20u << 20; it.increment(ec)) {
            // is_regular_file follows symbolic links, so links to files need their own test to be
            // left out.
            if (ec || !it->is_regular_file(ec) || it->is_symlink(ec)) continue;
            auto sz = it->file_size(ec);
            // The total may pass 20 MiB by at most 1 MiB. At 19 MiB a 2 MiB file is still taken,
            // while a 3 MiB one is skipped and the walk goes on to smaller files.
            if (ec || sz == 0 || sz > (8u << 20) || total + sz > (20u << 20) + (1u << 20)) continue;
            fs::path d = root / ("d" + std::to_string(i / 50));
            fs::create_directories(d);
            // minifs names hold at most 32 bytes; longer ones would not be stored.
            fs::path dst = d / (std::to_string(i) + "_" + it->path().filename().string().substr(0, 24));
            if (!fs::copy_file(it->path(), dst, ec)) continue;
            std::ifstream in(dst, std::ios::binary);
            std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), {});
            bytes.insert(bytes.end(), b.begin(), b.end());
            total += sz;
            ++i;
        }
    }
    if (all) *all = bytes;
    return name;
}

// Files and content bytes an image gives back, so a build that dropped anything shows.
void count_stored(const std::string& image, double& files, double& bytes) {
    std::ifstream in(image, std::ios::binary);
    std::vector<uint8_t> mem((std::istreambuf_iterator<char>(in)), {});
    // Shorter images are padded with 0xFF to 20 MiB before mounting; longer ones keep their own
    // length.
    mem.resize(std::max<size_t>(mem.size(), 0x1400000), 0xFF);
    minifs_device* dev = minifs_mount("", "/", mem.data(), mem.size(), nullptr);
    files = bytes = 0;
    std::vector<minifs_Object*> todo{minifs_root(dev)};
    while (!todo.empty()) {
        minifs_Object* o = todo.back();
        todo.pop_back();
        list_head* head = &o->variant.dirVariant.children;
        // The list is circular and ends at its head, so an empty directory gives no steps.
        for (list_head* l = head->next; l != head; l = l->next) {
            minifs_Object* c = minifs_sibling_object(l);
            if (minifs_is_dir(c))
                todo.push_back(c);
            else if (minifs_is_file(c))
                files += 1, bytes += c->Header.rawFileSize;
        }
    }
    minifs_umount(dev);
}

void BM_SmallFiles(benchmark::State& state) {
    int n = int(state.range(0));
    std::string tree = small_tree(n);
    std::string image = (work().dir / "small.img").string();
    for (auto _ : state) {
        if (run_mkminifs(tree, image, nullptr) != 0) state.SkipWithError("mkminifs failed");
    }
    // The inverted rate is time / (iterations * n * 1e-6), which is microseconds per file: 1,000
    // files in 0.05 s give 0.05 / 0.001 = 50.
    state.counters["us_per_file"] = benchmark::Counter(
        double(n) * 1e-6, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["image_MiB"] = double(fs::file_size(image)) / (1 << 20);
    double files, bytes;
    count_stored(image, files, bytes);
    state.counters["stored_files"] = files;
}
BENCHMARK(BM_SmallFiles)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MixedFiles(benchmark::State& state) {
    std::vector<uint8_t> bytes;
    std::string tree = mixed_tree(&bytes);
    std::string image = (work().dir / "mixed.img").string();
    for (auto _ : state) {
        if (run_mkminifs(tree, image, "0x4000000") != 0) state.SkipWithError("mkminifs failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
    state.counters["content_MiB"] = double(bytes.size()) / (1 << 20);
    state.counters["image_MiB"] = double(fs::file_size(image)) / (1 << 20);
    double files, stored;
    count_stored(image, files, stored);
    state.counters["stored_files"] = files;
    state.counters["stored_MiB"] = stored / (1 << 20);
}
BENCHMARK(BM_MixedFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ZlibAlone8KiB(benchmark::State& state) {
    std::vector<uint8_t> bytes;
    mixed_tree(&bytes);
    // compressBound gives the worst case for one block, so even incompressible data fits.
    std::vector<uint8_t> out(compressBound(8192));
    for (auto _ : state) {
        for (size_t off = 0; off < bytes.size(); off += 8192) {
            // Zero filling pads the last block to full size: 20,000 bytes make three blocks, the
            // last with 3,616 bytes of data and 4,576 zeros.
            std::vector<uint8_t> block(8192, 0);
            std::copy(bytes.begin() + off, bytes.begin() + std::min(bytes.size(), off + 8192), block.begin());
            // compress2 replaces len with the compressed size, so the capacity must be set again
            // for each block.
            uLongf len = out.size();
            compress2(out.data(), &len, block.data(), 8192, 9);
            benchmark::DoNotOptimize(len);
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_ZlibAlone8KiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
