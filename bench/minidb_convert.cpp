// Channel-list sized work: build, open and walk, and convert MiniDB databases of 2,000
// satellites, 50,000 transponders and 7,000 programmes.
//
// The default-data file refers to transponders through 13-bit fields, so a list that converts
// can have at most 8,191 transponders on listed satellites. The "fits" set gives each satellite
// 4 transponders (8,000) and puts the other 42,000 on satellites that are not in sat.db; the
// "spread" set gives every satellite 25 and is refused after the databases were read and sorted.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "minidb/default_data.h"
#include "minidb/minidb.h"

using namespace romforge;

namespace {

constexpr int kSats = 2000, kTps = 50000, kProgs = 7000;

// printf output of the code under test (open counts, map growth) goes to /dev/null while a
// benchmark body runs, so the report stays readable.
class Quiet {
   public:
    Quiet() {
        std::fflush(stdout);
        saved_ = dup(1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(null);
    }
    ~Quiet() {
        std::fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
    }

   private:
    int saved_;
};

std::string make_dir() {
    char tmpl[] = "/tmp/bench_minidb_XXXXXX";
    const char* d = mkdtemp(tmpl);
    return d ? d : "/tmp";
}

// Key order differs from every sort order, as in a box that added channels over time.
int32_t scramble(int i, int n) { return int32_t((uint64_t(i) * 7919) % uint64_t(n)) - n / 2; }

void build(const std::string& dir, bool fits) {
    Quiet q;
    idb_ptr sat = minidb_open(dir + "/sat.db");
    for (int i = 0; i < kSats; ++i) {
        db_sat s;
        s.id = uint32_t(scramble(i, kSats) + kSats);
        s.lnb1 = 9750;
        s.lnb2 = 10600;
        s.longitude = uint16_t(i % 1800);
        std::snprintf(reinterpret_cast<char*>(s.sat_name), sizeof s.sat_name, "SAT %d", i);
        auto rec = encode_db_sat(s);
        sat->Set(int32_t(i), rec.data(), rec.size());
    }
    idb_ptr tp = minidb_open(dir + "/tp.db");
    for (int i = 0; i < kTps; ++i) {
        db_tp t;
        t.id = uint32_t(i + 1);
        int per_sat = fits ? 4 : kTps / kSats;
        t.sat_id = i < kSats * per_sat ? uint32_t(i / per_sat + kSats / 2) : uint32_t(1000000 + i);
        t.frequency = uint32_t(10700 + i % 2000);
        t.symbol_rate = 27500;
        t.polar = uint32_t(i & 1);
        auto rec = encode_db_tp(t);
        tp->Set(scramble(i, kTps), rec.data(), rec.size());
    }
    idb_ptr prog = minidb_open(dir + "/prog.db");
    for (int i = 0; i < kProgs; ++i) {
        db_prog p;
        p.tp_id = uint16_t(1 + i % 8000);
        p.sat_id = uint16_t(kSats / 2 + i % kSats);
        p.service_id = uint16_t(i);
        p.video_pid = 0x100;
        p.cur_audio_pid = 0x101;
        p.pos = uint32_t(kProgs - i);
        std::snprintf(reinterpret_cast<char*>(p.prog_name), sizeof p.prog_name, "Programme number %d", i);
        auto rec = encode_db_prog(p);
        prog->Set(scramble(i, kProgs), rec.data(), rec.size());
    }
}

std::string g_dirs[2];

void remove_dir(const std::string& dir) {
    for (const char* n : {"/sat.db", "/tp.db", "/prog.db", "/default_data.db"}) unlink((dir + n).c_str());
    rmdir(dir.c_str());
}

const std::string& data_dir(bool fits) {
    std::string& d = g_dirs[fits];
    if (d.empty()) {
        d = make_dir();
        build(d, fits);
    }
    return d;
}

void BM_BuildDatabases(benchmark::State& state) {
    for (auto _ : state) {
        std::string dir = make_dir();
        build(dir, true);
        state.PauseTiming();
        remove_dir(dir);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * (kSats + kTps + kProgs));
}
BENCHMARK(BM_BuildDatabases)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_OpenAndWalk(benchmark::State& state) {
    const std::string& dir = data_dir(true);
    size_t bytes = 0;
    for (auto _ : state) {
        Quiet q;
        for (const char* n : {"/sat.db", "/tp.db", "/prog.db"}) {
            idb_ptr db = minidb_open(dir + n);
            std::unique_ptr<ICursor> c = db->CreateCursor();
            for (; !c->Eof(); c->Next()) {
                uint32_t size = 0;
                db_buffer data = c->GetRaw(&size);
                bytes += size;
                benchmark::DoNotOptimize(data.get());
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * (kSats + kTps + kProgs));
    state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_OpenAndWalk)->Unit(benchmark::kMillisecond);

void BM_Convert(benchmark::State& state) {
    bool fits = state.range(0) != 0;
    const std::string& dir = data_dir(fits);
    std::string out = dir + "/default_data.db";
    int result = 0;
    for (auto _ : state) {
        Quiet q;
        result = default_data_convert(dir.c_str(), out.c_str());
    }
    state.SetLabel(fits ? "fits (written)" : "spread (refused)");
    if ((result == 0) != fits) state.SkipWithError("unexpected conversion result");
    state.SetItemsProcessed(state.iterations() * (kSats + kTps + kProgs));
}
BENCHMARK(BM_Convert)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const std::string& d : g_dirs)
        if (!d.empty()) remove_dir(d);
    return 0;
}
