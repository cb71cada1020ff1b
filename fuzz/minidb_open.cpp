// Opens arbitrary bytes as a MiniDB file and walks a cursor over every record, then exercises a
// few writes on what was loaded. MiniDB only opens paths, so the input goes to a temporary file
// first.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "minidb/minidb.h"

using namespace romforge;

namespace {
// A plain array, so the exit handler that removes the file never sees a destroyed string.
char g_path[64];

const char* temp_path() {
    if (!g_path[0]) {
        std::snprintf(g_path, sizeof g_path, "/tmp/fuzz_minidb_XXXXXX");
        int fd = mkstemp(g_path);
        if (fd >= 0) close(fd);
        std::atexit([] { unlink(g_path); });
    }
    return g_path;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The open message goes to stdout on every run; keep the fuzzer's output readable.
    if (!freopen("/dev/null", "w", stdout)) return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string path = temp_path();
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);

    IDB* db = IDB::New();
    if (!db) return 0;
    if (db->Open(path.c_str())) {
        uint32_t total = 0;
        std::unique_ptr<ICursor> c = db->CreateCursor();
        for (c->First(); !c->Eof(); c->Next()) {
            uint32_t len = 0;
            db_buffer buf = c->GetRaw(&len);
            if (buf && len) total += buf[len - 1];
            uint32_t len2 = 0;
            db_buffer again = db->Get(c->Key(), &len2);
            if (bool(buf) != bool(again) || len != len2) std::abort();
        }
        c.reset();
        // Writes on a loaded file must keep it consistent: a rewrite, a move and a removal.
        uint8_t value[40] = {uint8_t(total)};
        db->Set(1, value, 3);
        db->Set(1, value, sizeof value);
        db->Set(-7, value, 1);
        db->Remove(1);
        db->Close();
        // Opening again must not trip over what was written. (The counts may differ: keys
        // stored twice in the input, or bytes beyond where the first scan stopped, come back.)
        db->Open(path.c_str());
    }
    IDB::Delete(db);
    return 0;
}
