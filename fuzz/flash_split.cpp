// Fuzzes split: arbitrary bytes as a merge container, unpacked into a scratch directory. Any
// file appearing outside that directory is a finding.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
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
    char tmpl[] = "/tmp/fuzz-split-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    g_dir = tmpl;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string in = g_dir + "/in.merge", out = g_dir + "/out";
    if (!write_file_atomic(in, data, size)) return 0;
    try {
        image_split(in.c_str(), out.c_str());
    } catch (const FatalExit&) {
    }
    std::vector<std::string> names;
    list_directory(g_dir, names);
    for (const std::string& n : names)
        if (n != "in.merge" && n != "out") std::abort();
    std::error_code ec;
    std::filesystem::remove_all(out, ec);
    return 0;
}
