#include "squashfs/compressor.h"

#include <cstdio>
#include <cstring>

#include "squashfs/xz_wrapper.h"

namespace romforge {

namespace {

const compressor compressors[] = {
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, SQUASHFS_GZIP, "gzip",
     0},
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, SQUASHFS_LZMA, "lzma",
     0},
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, SQUASHFS_LZO, "lzo", 0},
    {xz_init, xz_compress, xz_uncompress, xz_options, xz_options_post, xz_dump_options, xz_extract_options,
     xz_usage, xz_free_stream, SQUASHFS_XZ, "xz", 1},
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, "unknown", 0},
};
constexpr int row_count = sizeof compressors / sizeof compressors[0];

}  // namespace

const compressor* lookup_compressor_id(int id) {
    int i = 0;
    for (; compressors[i].id; i++)
        if (compressors[i].id == id) break;
    return &compressors[i];
}

const compressor* lookup_compressor(const char* name) {
    int i = 0;
    for (; compressors[i].id; i++)
        if (std::strcmp(compressors[i].name, name) == 0) break;
    return &compressors[i];
}

void display_compressors(const char* indent, const char* def_comp) {
    for (int i = 0; i < row_count && compressors[i].id; i++)
        if (compressors[i].supported)
            std::fprintf(stderr, "%s\t%s%s\n", indent, compressors[i].name,
                         std::strcmp(compressors[i].name, def_comp) == 0 ? " (default)" : "");
}

void display_compressor_usage(const char* def_comp) {
    for (int i = 0; i < row_count && compressors[i].id; i++)
        if (compressors[i].supported) {
            std::fprintf(stderr, "\t%s%s\n", compressors[i].name,
                         std::strcmp(compressors[i].name, def_comp) == 0 ? " (default)" : "");
            if (compressors[i].usage) compressors[i].usage();
        }
}

}  // namespace romforge
