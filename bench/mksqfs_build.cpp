// mksqfs of a tree of real files (a copy of /usr/lib/python3) on one worker and on all cores,
// side by side with the peer `gensquashfs -c xz -j N` of the same copy in the same run; and a
// save after one change in the cramfs ROOT of a flash whose squashfs APP holds that tree, beside
// its floor: rebuilding ROOT alone plus writing the image bytes.
//
// Environment: ROMFORGE_BENCH_TREE overrides the source directory (default /usr/lib/python3).
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "cramfs/cramfs.h"
#include "flash/flash.h"
#include "squashfs/mkfs.h"
#include "squashfs_bench.h"

namespace fs = std::filesystem;
using namespace romforge;
using namespace romforge::bench;

namespace {

struct Tree {
    std::string dir;
    Tree() {
        char tmpl[] = "/tmp/bench_mksqfs_XXXXXX";
        if (!mkdtemp(tmpl)) std::abort();
        dir = tmpl;
        const char* src = std::getenv("ROMFORGE_BENCH_TREE");
        if (sh(std::string("cp -a ") + (src ? src : "/usr/lib/python3") + " " + dir + "/tree") != 0)
            std::abort();
    }
};

Tree& tree() {
    static Tree t;
    return t;
}

const std::string& scratch() {
    static std::string none;
    return tree().dir.empty() ? none : tree().dir;
}

int cores() { return int(std::max(1u, std::thread::hardware_concurrency())); }

void BM_mksqfs(benchmark::State& state) {
    Tree& t = tree();
    squashfs_mkfs_options o;
    o.workers = int(state.range(0));
    std::string out = t.dir + "/ours.sqfs";
    for (auto _ : state)
        if (mkfs_squashfs_options(t.dir + "/tree", out, o) != 0) state.SkipWithError("mksqfs failed");
    state.counters["image_MB"] = double(fs::file_size(out)) / 1e6;
}

void BM_gensquashfs(benchmark::State& state) {
    Tree& t = tree();
    std::string out = t.dir + "/peer.sqfs";
    std::string cmd =
        "gensquashfs -q -f -c xz -j " + std::to_string(state.range(0)) + " -D " + t.dir + "/tree " + out;
    for (auto _ : state)
        if (sh(cmd) != 0) state.SkipWithError("gensquashfs failed");
    state.counters["image_MB"] = double(fs::file_size(out)) / 1e6;
}

// A 96 MiB flash: cramfs ROOT (the example root filesystem), squashfs APP (the tree).
struct Flash {
    std::string dir;
    std::vector<uint8_t> root_image;
    Flash() {
        Tree& t = tree();
        dir = t.dir + "/flash";
        fs::create_directories(dir);
        std::string rootfs = std::string(ROMFORGE_SOURCE_DIR) + "/examples/rootfs";
        if (mkfs_cramfs(rootfs.c_str(), (dir + "/root.cramfs").c_str()) != 0) std::abort();
        read_file(dir + "/root.cramfs", root_image);
        squashfs_mkfs_options o;
        if (mkfs_squashfs_options(t.dir + "/tree", dir + "/app.sqfs", o) != 0) std::abort();
        std::FILE* c = std::fopen((dir + "/flash.conf").c_str(), "w");
        std::fputs(
            "table_version 2\nflash_size 0x6000000\ncrc32 true\n"
            "TABLE table.bin false RAW ro 0 1 0 0x10000 0\n"
            "ROOT root.cramfs true CRAMFS ro 1 2 auto 0x200000 0\n"
            "APP app.sqfs true SQUASHFS ro 1 2 auto auto 0\n",
            c);
        std::fclose(c);
        flash* f = flash_load_conf((dir + "/flash.conf").c_str());
        if (!f || flash_save(f, (dir + "/flash.bin").c_str(), 1) != 0) std::abort();
        flash_free(f);
    }
};

Flash& flash_fixture() {
    static Flash f;
    return f;
}

void BM_save_one_root_change(benchmark::State& state) {
    Flash& fx = flash_fixture();
    const char text[] = "changed\n";
    for (auto _ : state) {
        state.PauseTiming();
        flash* f = flash_load_bin((fx.dir + "/flash.bin").c_str());
        if (!f) {
            state.SkipWithError("open failed");
            break;
        }
        flash_rm(f, "ROOT/etc/hostname");
        flash_write(f, "ROOT/etc/hostname", text, sizeof text - 1);
        flash_set_basedir(f, fx.dir);
        state.ResumeTiming();
        if (flash_save(f, (fx.dir + "/saved.bin").c_str(), 0) != 0) state.SkipWithError("save failed");
        state.PauseTiming();
        flash_free(f);
        state.ResumeTiming();
    }
}

// The floor the save is held to: ROOT rebuilt from its tree, and the image bytes written.
void BM_root_rebuild_and_write(benchmark::State& state) {
    Flash& fx = flash_fixture();
    std::vector<uint8_t> image;
    read_file(fx.dir + "/flash.bin", image);
    for (auto _ : state) {
        state.PauseTiming();
        entry* root = cramfs_load_memory(fx.root_image.data(), uint32_t(fx.root_image.size()));
        state.ResumeTiming();
        std::vector<uint8_t> again;
        if (!root || !cramfs_mmap(root, again)) state.SkipWithError("rebuild failed");
        if (!write_file_atomic(fx.dir + "/plain.bin", image.data(), image.size()))
            state.SkipWithError("write failed");
        state.PauseTiming();
        cramfs_free(root);
        state.ResumeTiming();
    }
}

}  // namespace

BENCHMARK(BM_mksqfs)->Arg(1)->Arg(cores())->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_gensquashfs)->Arg(1)->Arg(cores())->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_save_one_root_change)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_root_rebuild_and_write)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

int main(int argc, char** argv) { return run_benchmarks(argc, argv, scratch); }
