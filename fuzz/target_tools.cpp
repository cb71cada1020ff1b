// Fuzzes the target-data tools on arbitrary images: an image is loaded from memory as
// flash_load_bin does, then its databases are looked up and copied into ROOT, the language list
// is replaced and read back, every partition is listed, and DATA is reset and written again.
// The edits run on whatever trees the loaders built from the bytes.
#include <cstdio>
#include <cstring>

#include "common/fatal.h"
#include "flash/flash.h"
#include "flash/flash_internal.h"
#include "flash/fs_op.h"
#include "flash/tools.h"

using namespace romforge;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Listings and loader messages are expected; keep them off the fuzzer's console.
    if (!std::freopen("/dev/null", "w", stdout)) return 0;
    set_fatal_handler(fatal_throw_handler);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    flash* f = nullptr;
    try {
        f = flash_load_bin_memory(data, size, false);
        if (!f) return 0;
        db_name_get(f, "sat.db");
        tools_dbtodef(f);
        tools_language(f, "en\nde\n");
        char buf[256];
        flash_read(f, TOOLS_LANGUAGE, buf, sizeof buf, 0);
        for (int i = 0; i < f->count && i < FLASH_MAX_PARTITIONS; ++i)
            if (f->list[i].info) fsop_ls(f, f->list[i].info->name);
        tools_datareset(f);
        flash_write(f, "DATA//home/stb/sat.db", "sat", 3);
        flash_read(f, "DATA//home/stb/sat.db", buf, sizeof buf, 0);
    } catch (const FatalExit&) {
        // A filesystem that ends the process on a bad image: the same answer as the binary's.
    }
    flash_free(f);
    return 0;
}
