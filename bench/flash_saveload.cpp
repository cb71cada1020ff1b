// Saving and loading a 128 MiB flat image of 24 partitions (version 2 table), compared with
// simply writing the same 128 MiB to a file and reading it back.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/util.h"
#include "flash/flash.h"

using namespace romforge;

namespace {

constexpr uint32_t flash_bytes = 128u << 20;

struct Fixture {
    std::string dir;
    flash* f = nullptr;

    Fixture() {
        char tmpl[] = "/tmp/bench-flash-XXXXXX";
        if (!mkdtemp(tmpl)) std::abort();
        dir = tmpl;
        // 23 content partitions of 4 MiB with pseudo-random bytes, the table, and the last one
        // running to the end of the flash.
        std::vector<uint8_t> content(4u << 20);
        uint32_t x = 12345;
        std::string conf = "table_version 2\nflash_size 0x8000000\ncrc32 true\n";
        for (int i = 0; i < 23; ++i) {
            for (auto& b : content) {
                x ^= x << 13, x ^= x >> 17, x ^= x << 5;
                b = uint8_t(x);
            }
            char name[32], line[96];
            std::snprintf(name, sizeof name, "p%d.bin", i);
            std::snprintf(line, sizeof line, "P%d %s true RAW ro 0 0 auto auto auto\n", i, name);
            write_file_atomic(catpath(dir, name), content.data(), content.size());
            conf += line;
            if (i == 0) conf += "TABLE NULL false RAW ro 0 0 auto auto auto\n";
        }
        write_file_atomic(dir + "/flash.conf", conf.data(), conf.size());
        // The parser prints an empty line at the end of the file; keep it off the report.
        std::fflush(stdout);
        int saved = dup(1), devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        f = flash_load_conf((dir + "/flash.conf").c_str());
        std::fflush(stdout);
        dup2(saved, 1);
        close(saved);
        close(devnull);
        if (!f || f->count != 24 || f->flash_size != flash_bytes) std::abort();
        if (flash_save(f, (dir + "/flash.bin").c_str(), 1) != 0) std::abort();
    }
    ~Fixture() {
        flash_free(f);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

Fixture& fixture() {
    static Fixture fx;
    return fx;
}

void BM_FlashSave(benchmark::State& state) {
    Fixture& fx = fixture();
    std::string out = fx.dir + "/save.bin";
    for (auto _ : state)
        if (flash_save(fx.f, out.c_str(), 1) != 0) state.SkipWithError("save failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * flash_bytes);
}

void BM_FlashLoad(benchmark::State& state) {
    Fixture& fx = fixture();
    std::string in = fx.dir + "/flash.bin";
    for (auto _ : state) {
        flash* g = flash_load_bin(in.c_str());
        if (!g) state.SkipWithError("load failed");
        flash_free(g);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * flash_bytes);
}

void BM_FlashSaveThenLoad(benchmark::State& state) {
    Fixture& fx = fixture();
    std::string out = fx.dir + "/roundtrip.bin";
    for (auto _ : state) {
        if (flash_save(fx.f, out.c_str(), 1) != 0) state.SkipWithError("save failed");
        flash* g = flash_load_bin(out.c_str());
        if (!g) state.SkipWithError("load failed");
        flash_free(g);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * flash_bytes);
}

// The floor: the same bytes written to a file (temporary + rename, as the image writer does)
// and read back into memory.
void BM_CopyWriteThenRead(benchmark::State& state) {
    Fixture& fx = fixture();
    std::vector<uint8_t> bytes;
    read_file(fx.dir + "/flash.bin", bytes);
    std::string out = fx.dir + "/copy.bin";
    std::vector<uint8_t> back;
    for (auto _ : state) {
        if (!write_file_atomic(out, bytes.data(), bytes.size())) state.SkipWithError("write failed");
        if (!read_file(out, back)) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(back.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * flash_bytes);
}

}  // namespace

BENCHMARK(BM_FlashSave)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_FlashLoad)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_FlashSaveThenLoad)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CopyWriteThenRead)->Unit(benchmark::kMillisecond)->MinTime(2.0);

BENCHMARK_MAIN();
