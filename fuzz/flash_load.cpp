// Fuzzes the image loader: arbitrary bytes as a flat image, loaded from memory as
// flash_load_bin does, then listed, looked up and released.
#include <cstdio>

#include "common/fatal.h"
#include "flash/flash.h"

using namespace romforge;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Loader messages are expected on bad input; keep them off the fuzzer's console.
    if (!std::freopen("/dev/null", "w", stdout)) return 0;
    set_fatal_handler(fatal_throw_handler);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (bool simple : {false, true}) {
        flash* f = nullptr;
        try {
            f = flash_load_bin_memory(data, size, simple);
            if (!f) continue;
            flash_printf(f);
            flash_get_partition(f, "TABLE");
            uint8_t buf[64];
            flash_read(f, "ROOT/x", buf, sizeof buf, 0);
            flash_add_release(f, 1, "fuzz");
        } catch (const FatalExit&) {
            // A loader that ends the process on a bad image: the binary's answer too, not a crash.
        }
        flash_free(f);
    }
    return 0;
}
