// Arbitrary bytes through the inspection jobs: the scan of a raw file, and the read-only view
// of a flash image (table, CRCs, every filesystem read in full) with its check report, JSON
// document and layout picture. None of them may crash, hang or read outside the input.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "common/fatal.h"
#include "inspect/inspect.h"

using namespace romforge;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    set_fatal_handler(fatal_throw_handler);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size copy, so a read past the input is caught by the sanitizer.
    std::vector<uint8_t> copy(data, data + size);
    inspect::scan_options one;
    one.threads = 1;
    inspect::scan_report rep = inspect::scan_dump(copy.data(), copy.size(), one);
    for (const inspect::finding& f : rep.findings)
        if (f.offset + f.size > size || f.size == 0) __builtin_trap();  // a finding lies inside the input
    if (inspect::scan_json(rep, "fuzz", size, false).empty() || inspect::scan_svg(rep, "fuzz", size).empty())
        __builtin_trap();
    inspect::image_view v = inspect::view_image(copy.data(), copy.size(), true, true);
    std::string doc = inspect::inspect_json(v, true);
    if (v.is_flash) {
        std::string svg = inspect::map_svg(v, "fuzz");
        if (svg.empty() || doc.empty()) __builtin_trap();
    }
    return 0;
}
