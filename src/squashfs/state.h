// The settings of the squashfs module, in one object: the build settings of the image writers,
// the compressors' option settings, the worker count, whether rebuilds copy stored blocks and
// the size limit of host files a build reads.
//
// Nothing here is process-wide. squashfs_state() is the state in force on the calling thread:
// while a build runs, the build's own copy (squashfs_build_state), which the build's worker
// threads share with it (squashfs_worker_context); otherwise the thread's own settings, which
// start at the defaults and which a caller may tune (worker count, block copying, the file size
// limit) before building on that thread. A build starts from a copy of those with the build
// settings and compressor options at their defaults, sets them from its image or options, and
// drops the copy at its end, so builds on distinct threads never meet and each starts clean.
#pragma once
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/thread_context.h"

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
    uint8_t stored[8] = {};   // the options record handed out by gzip_dump_options
    void reset() { *this = gzip_settings(); }
};
struct lzo_settings {
    int algorithm = 4;       // 0 lzo1x_1, 1 lzo1x_1_11, 2 lzo1x_1_12, 3 lzo1x_1_15, 4 lzo1x_999
    int level = 8;           // 1..9, lzo1x_999 only
    uint8_t stored[8] = {};  // the options record handed out by lzo_dump_options
    void reset() { *this = lzo_settings(); }
};
struct lz4_settings {
    bool hc = false;         // the slower, denser encoder
    uint8_t stored[8] = {};  // the options record handed out by lz4_dump_options
    void reset() { *this = lz4_settings(); }
};
struct zstd_settings {
    int level = 15;          // 1..22
    uint8_t stored[4] = {};  // the options record handed out by zstd_dump_options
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

struct squashfs_context {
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

// The state in force on the calling thread (see above).
squashfs_context& squashfs_state();

// Puts `c` in force on the calling thread while alive; what was there comes back. `c` must
// outlive the scope.
class squashfs_state_scope {
   public:
    explicit squashfs_state_scope(squashfs_context& c);
    ~squashfs_state_scope();
    squashfs_state_scope(const squashfs_state_scope&) = delete;
    squashfs_state_scope& operator=(const squashfs_state_scope&) = delete;

   private:
    squashfs_context* previous_;
};

// The state of one build (or of one compressor set-up): the settings in force on the thread with
// the build settings and every compressor's options at their defaults, in force on this thread
// while alive. Whatever the build sets in it goes when it goes, however the build ends.
class squashfs_build_state {
   public:
    squashfs_build_state();
    squashfs_build_state(const squashfs_build_state&) = delete;
    squashfs_build_state& operator=(const squashfs_build_state&) = delete;

   private:
    squashfs_context own_;
    squashfs_state_scope scope_;
};

// What a worker thread of a build takes over from the thread it works for: the common context
// (message sink, fatal handler, host I/O) and the build's squashfs state. Capture on the
// building thread, install on the worker with squashfs_worker_scope.
struct squashfs_worker_context {
    thread_context common = thread_context::of_this_thread();
    squashfs_context* state = &squashfs_state();
};

class squashfs_worker_scope {
   public:
    explicit squashfs_worker_scope(const squashfs_worker_context& c) : common_(c.common), state_(*c.state) {}

   private:
    thread_context_scope common_;
    squashfs_state_scope state_;
};

}  // namespace romforge
