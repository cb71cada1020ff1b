// squashfs_state: the one process-wide state object of the squashfs module. It holds the build
// settings of the image writers (reset to their defaults after every build), the compressors'
// option settings (set before a build's workers start, only read by them), the worker count and
// the size limit of host files a build reads. Everything else a load or a
// build needs lives in objects local to that call.
//
// Not thread-safe: one load and one build at a time per process.
#pragma once

#include <cstddef>
#include <cstdint>

namespace romforge {

// Settings of one image build, taken from the superblock of the loaded image.
struct squashfs_build_settings {
    uint32_t block_size = 131072;
    int block_log = 0;
    int noI = 0;  // inode, directory, export, id tables stored uncompressed
    int noD = 0;  // data blocks stored uncompressed
    int noF = 0;  // fragment blocks stored uncompressed
    int no_fragments = 0;
    int always_use_fragments = 0;
    int duplicate_checking = 1;
    int exportable = 1;
    int noX = 0;
    int no_xattrs = 1;
    int comp_opts = 0;
    int sparse_files = 1;
    int64_t global_uid = -1;  // -1: no override
    int64_t global_gid = -1;
    int silent = 1;

    void reset() { *this = squashfs_build_settings(); }
};

// Options of the xz compressor (see xz_wrapper.h).
struct xz_settings {
    static constexpr int bcj_count = 6;
    bool selected[bcj_count] = {};
    uint32_t dictionary_size = 0;   // 0 until set
    double dictionary_percent = 0;  // 0 until set
    int filter_count = 1;           // plain LZMA2 chain plus one per selected branch filter
    uint8_t stored[8] = {};         // the options record handed out by xz_dump_options

    void reset() { *this = xz_settings(); }
};

// Options of the other compressors, each as its stored options record has them; the defaults
// are what an image without a record means.
struct gzip_settings {
    int level = 9;            // 1..9
    int window = 15;          // 8..15, log2 of the window
    uint16_t strategies = 0;  // bit set of strategies to try (0: zlib's default strategy only)
    void reset() { *this = gzip_settings(); }
};
struct lzo_settings {
    int algorithm = 4;  // 0 lzo1x_1, 1 lzo1x_1_11, 2 lzo1x_1_12, 3 lzo1x_1_15, 4 lzo1x_999
    int level = 8;      // 1..9, lzo1x_999 only
    void reset() { *this = lzo_settings(); }
};
struct lz4_settings {
    bool hc = false;  // the slower, denser encoder
    void reset() { *this = lz4_settings(); }
};
struct zstd_settings {
    int level = 15;  // 1..22
    void reset() { *this = zstd_settings(); }
};
struct lzma_settings {
    int level = 5;  // 0..9; not stored in the image
    void reset() { *this = lzma_settings(); }
};

// Bounds on what a build holds in memory.
struct squashfs_load_limits {
    // Largest host file a build from a directory reads into memory.
    uint64_t max_file_size = 0x7FFFFFFF;
};

struct squashfs_process_state {
    squashfs_build_settings build;
    xz_settings xz;
    gzip_settings gzip;
    lzo_settings lzo;
    lz4_settings lz4;
    zstd_settings zstd;
    lzma_settings lzma;
    squashfs_load_limits limits;
    // Worker threads for compressing (build) and decompressing (load); 0 means one per CPU the
    // process may run on.
    int workers = 0;
    // Rebuilds of loaded images copy the stored blocks of files whose content did not change.
    // Off: every block is decompressed and compressed again, as for a new image.
    bool copy_blocks = true;

    // Puts every compressor's options back to their defaults.
    void reset_compressors() {
        xz.reset();
        gzip.reset();
        lzo.reset();
        lz4.reset();
        zstd.reset();
        lzma.reset();
    }

    // The worker count in force.
    int worker_count() const;
};

extern squashfs_process_state squashfs_state;

// Build settings and compressor options belong to one build: a writer holds one of these so
// they are back to the defaults however the build ends.
struct build_settings_reset {
    build_settings_reset() = default;
    build_settings_reset(const build_settings_reset&) = delete;
    build_settings_reset& operator=(const build_settings_reset&) = delete;
    ~build_settings_reset() {
        squashfs_state.build.reset();
        squashfs_state.reset_compressors();
    }
};

}  // namespace romforge
