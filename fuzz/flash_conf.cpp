// Fuzzes the flash.conf parser: the input is written as a configuration beside two small
// content files and loaded. Layout errors end the process through fatal(), which throws here.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/fatal.h"
#include "common/util.h"
#include "flash/flash.h"

using namespace romforge;

static std::string g_dir;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!std::freopen("/dev/null", "w", stdout)) return 0;
    set_fatal_handler(fatal_throw_handler);
    char tmpl[] = "/tmp/fuzz-conf-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    g_dir = tmpl;
    std::vector<uint8_t> a(100, 0x11), b(5000, 0x22);
    write_file_atomic(g_dir + "/a.bin", a.data(), a.size());
    write_file_atomic(g_dir + "/b.bin", b.data(), b.size());
    return 0;
}

// Sizes and addresses come from the configuration, which is trusted to describe a real flash;
// inputs naming more than a few MiB would only measure memset speed.
static bool small_numbers(const uint8_t* data, size_t size) {
    std::string tok;
    for (size_t i = 0; i <= size; ++i) {
        char c = i < size ? char(data[i]) : ' ';
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '\0') {
            if (!tok.empty() && str2int(tok) > (1u << 20)) return false;
            tok.clear();
        } else {
            tok += c;
        }
    }
    return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 8192 || !small_numbers(data, size)) return 0;
    std::string conf = g_dir + "/flash.conf";
    if (!write_file_atomic(conf, data, size)) return 0;
    try {
        flash* f = flash_load_conf(conf.c_str());
        if (f) {
            flash_printf(f);
            flash_free(f);
        }
    } catch (const FatalExit&) {
    }
    return 0;
}
