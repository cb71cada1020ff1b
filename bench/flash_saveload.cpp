// Opening and saving flat images of 24 partitions (version 2 table).
//
// BM_ProcOpenSave runs `romforge -i IMAGE save OUT` as its own process for a 128 MiB and a
// 512 MiB raw image, beside the floor a save is held to: the same file copied with
// `dd bs=4M conv=fsync` (a save must be on the disk before it replaces the old file) and with
// `cp` (a copy left in the page cache). Every command writes over the file its previous run left,
// as a save over an existing image does, and the peak RSS of the process is given beside the
// memory bound of an open (1.1 x the image + 32 MiB). The repetitions of the three are
// interleaved in random order, so a change in the machine's load hits all of them alike.
//
// The in-process benchmarks below them save and load the 128 MiB image without a new process,
// against simply writing the same bytes to a file and reading them back.
//
// The images are made in $ROMFORGE_BENCH_DIR (default /tmp): put it on the disk to measure.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/util.h"
#include "flash/flash.h"

extern char** environ;

using namespace romforge;

namespace {

constexpr uint32_t flash_bytes = 128u << 20;

// A flash of `mib` MiB: 23 content partitions of 1/32 of the flash each with pseudo-random bytes,
// the table, and the last one running to the end of the flash. Loaded from its configuration
// (f) and saved as a flat image (dir/flash.bin).
struct Fixture {
    std::string dir;
    flash* f = nullptr;
    uint32_t bytes = 0;

    explicit Fixture(uint32_t mib) : bytes(mib << 20) {
        const char* base = std::getenv("ROMFORGE_BENCH_DIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/bench-flash-XXXXXX";
        if (!mkdtemp(tmpl.data())) std::abort();
        dir = tmpl;
        std::vector<uint8_t> content(bytes / 32);
        uint32_t x = 12345;
        char head[96];
        std::snprintf(head, sizeof head, "table_version 2\nflash_size 0x%x\ncrc32 true\n", unsigned(bytes));
        std::string conf = head;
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
        if (!f || f->count != 24 || f->flash_size != bytes) std::abort();
        if (flash_save(f, (dir + "/flash.bin").c_str(), 1) != 0) std::abort();
        for (int i = 0; i < 23; ++i) std::filesystem::remove(dir + "/p" + std::to_string(i) + ".bin");
    }
    ~Fixture() {
        flash_free(f);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

Fixture& fixture(uint32_t mib = flash_bytes >> 20) {
    static std::map<uint32_t, Fixture> made;
    auto it = made.find(mib);
    if (it == made.end()) it = made.try_emplace(mib, mib).first;
    return it->second;
}

struct ProcResult {
    bool ok = false;
    double seconds = 0;
    double peak_rss_mib = 0;
};

// Commands run from a small helper process forked before any image is made: a process started
// from this one would begin with this process's resident size as its peak (the kernel carries
// the peak of the address space that exec replaces), which holds the images.
struct Launcher {
    int to = -1, from = -1;
} launcher;

ProcResult spawn_and_wait(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    ProcResult r;
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return r;
    int status = 0;
    struct rusage ru {};
    if (wait4(pid, &status, 0, &ru) != pid) return r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.peak_rss_mib = double(ru.ru_maxrss) / 1024.0;
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return r;
}

bool read_all(int fd, void* p, size_t n) {
    for (size_t done = 0; done < n;) {
        ssize_t r = read(fd, static_cast<char*>(p) + done, n - done);
        if (r <= 0) return false;
        done += size_t(r);
    }
    return true;
}

bool write_all(int fd, const void* p, size_t n) {
    for (size_t done = 0; done < n;) {
        ssize_t r = write(fd, static_cast<const char*>(p) + done, n - done);
        if (r <= 0) return false;
        done += size_t(r);
    }
    return true;
}

// Requests: a length and that many bytes of NUL-ended arguments; the answer is a ProcResult.
void start_launcher() {
    int req[2], ans[2];
    if (pipe(req) != 0 || pipe(ans) != 0) std::abort();
    pid_t pid = fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
        close(req[1]);
        close(ans[0]);
        uint32_t len;
        while (read_all(req[0], &len, sizeof len)) {
            std::string blob(len, '\0');
            if (!read_all(req[0], blob.data(), len)) break;
            std::vector<std::string> args;
            for (size_t at = 0; at < blob.size();) {
                size_t end = blob.find('\0', at);
                args.push_back(blob.substr(at, end - at));
                at = end + 1;
            }
            ProcResult r = spawn_and_wait(args);
            if (!write_all(ans[1], &r, sizeof r)) break;
        }
        _exit(0);
    }
    close(req[0]);
    close(ans[1]);
    launcher.to = req[1];
    launcher.from = ans[0];
}

ProcResult run_process(const std::vector<std::string>& args) {
    std::string blob;
    for (const std::string& a : args) blob += a + '\0';
    uint32_t len = uint32_t(blob.size());
    ProcResult r;
    if (!write_all(launcher.to, &len, sizeof len) || !write_all(launcher.to, blob.data(), len) ||
        !read_all(launcher.from, &r, sizeof r))
        return ProcResult{};
    return r;
}

void run_proc_bench(benchmark::State& state, const std::vector<std::string>& args, uint32_t bytes) {
    double peak = 0;
    for (auto _ : state) {
        ProcResult r = run_process(args);
        if (!r.ok) {
            state.SkipWithError(("failed: " + args[0]).c_str());
            break;
        }
        state.SetIterationTime(r.seconds);
        peak = std::max(peak, r.peak_rss_mib);
    }
    state.counters["peak_rss_MiB"] = peak;
    state.counters["bound_MiB"] = 1.1 * double(bytes >> 20) + 32;
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
}

void BM_ProcOpenSave(benchmark::State& state) {
    Fixture& fx = fixture(uint32_t(state.range(0)));
    run_proc_bench(state, {ROMFORGE_BIN, "-i", fx.dir + "/flash.bin", "save", fx.dir + "/save.bin"},
                   fx.bytes);
}

void BM_ProcDdFsync(benchmark::State& state) {
    Fixture& fx = fixture(uint32_t(state.range(0)));
    run_proc_bench(state,
                   {"dd", "if=" + fx.dir + "/flash.bin", "of=" + fx.dir + "/dd.bin", "bs=4M", "conv=fsync"},
                   fx.bytes);
}

void BM_ProcCp(benchmark::State& state) {
    Fixture& fx = fixture(uint32_t(state.range(0)));
    run_proc_bench(state, {"cp", fx.dir + "/flash.bin", fx.dir + "/cp.bin"}, fx.bytes);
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

#define PROC_BENCH(fn)                \
    BENCHMARK(fn)                     \
        ->Arg(128)                    \
        ->Arg(512)                    \
        ->Iterations(1)               \
        ->Repetitions(5)              \
        ->DisplayAggregatesOnly(true) \
        ->UseManualTime()             \
        ->Unit(benchmark::kMillisecond)
PROC_BENCH(BM_ProcOpenSave);
PROC_BENCH(BM_ProcDdFsync);
PROC_BENCH(BM_ProcCp);
BENCHMARK(BM_FlashSave)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_FlashLoad)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_FlashSaveThenLoad)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CopyWriteThenRead)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Repetitions are interleaved unless the command line says otherwise.
int main(int argc, char** argv) {
    start_launcher();
    std::vector<char*> args(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    bool given = false;
    for (int i = 1; i < argc; ++i) given = given || std::strstr(argv[i], "random_interleaving") != nullptr;
    if (!given) args.insert(args.begin() + 1, interleave.data());
    int n = int(args.size());
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
