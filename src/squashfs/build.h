// The version-independent part of an image build: the scan records of the tree (directories,
// entries, inodes with hard links from identical status records), and the worker pipeline that
// turns file contents into placed data and fragment blocks.
//
// Pipeline: a reader thread walks the files in write order, decides duplicates, cuts contents
// into blocks and packs tails into fragment blocks, numbering everything it emits; one
// pool of deflator threads compresses data blocks and fragment blocks alike (a file's
// announcement, with nothing to compress, goes to the caller directly);
// the caller's thread takes the results strictly in sequence order and places them; a writer
// thread copies placed blocks into the destination. Since the reader alone decides what is
// emitted and in which order, and the caller places in that order, the image is byte for byte
// the same whatever the number of workers or the timing.
//
// The destination is memory, or a file (squashfs_sink) that the writer thread appends to as
// blocks are placed, so that a build holds only the blocks in flight and the tables, never the
// image. All workers are stopped and joined when the build object goes away, including when a
// failure unwinds it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "squashfs/pipeline.h"
#include "squashfs/squashfs.h"

namespace romforge {

class AtomicFile;
struct dir_info;

// A file destination: bytes placed in order are gathered into large writes; a write elsewhere
// (the superblock, last) goes straight to its place. The first failure is kept (errno value)
// and every later write is dropped, so the caller reports it once and abandons the file.
// Used under the build's pos_mutex only.
struct squashfs_sink {
    explicit squashfs_sink(AtomicFile& f) : file(f) {}
    AtomicFile& file;
    int error = 0;

    void write(uint64_t pos, const uint8_t* data, size_t size);
    void flush();

   private:
    std::vector<uint8_t> pending;
    uint64_t pending_at = 0;  // file position of pending[0]
};

// The scan records below are kept for the whole build, one per entry: they borrow names, paths
// and status records from the tree's nodes instead of copying them.
struct inode_info {
    const squashfs_entry* node = nullptr;  // the first node with this inode (content source)
    const squashfs_stat& st() const { return node->stbuf; }
    inode_info* next = nullptr;  // chain of the inode hash
    uint64_t inode = 0;          // written inode reference
    union {
        file_record* record = nullptr;  // a regular file: the placement of its data
        dir_info* dir;                  // a directory: its records (directories are never merged)
    };
    uint32_t inode_number = 0;  // counter value; final number via build::number_of
    int nlink = 0;
    int type = 0;  // st_mode type bits
    bool written = false;
    bool is_dir = false;
    std::atomic<bool> read{false};  // content already handed to the pipeline
};

struct dir_ent {
    const squashfs_entry* pri = nullptr;  // the node of the entry: its name and path
    const squashfs_path& name() const { return pri->name; }
    std::string pathname() const { return pri->path; }
    inode_info* inode = nullptr;
    // The sub-directory an entry names, else null.
    dir_info* dir() const { return inode->is_dir ? inode->dir : nullptr; }
};

struct dir_info {
    int count = 0;
    int directory_count = 0;
    int current_count = 0;
    uint64_t byte_count = 0;
    bool dir_is_ldir = true;
    dir_ent* self = nullptr;  // its own entry
    std::vector<dir_ent*> list;
};

// The size words of a file's stored blocks, in order (0: a hole), held in one block of their own.
struct block_words {
    std::unique_ptr<uint32_t[]> words;
    uint32_t count = 0;
    const uint32_t* begin() const { return words.get(); }
    const uint32_t* end() const { return words.get() + count; }
    bool empty() const { return count == 0; }
    size_t size() const { return count; }
};

// Where a regular file's data ended up. One per distinct file of a build: kept small.
struct file_record {
    uint64_t file_size = 0;
    uint64_t start = 0;                    // position of the first stored block
    uint64_t sparse = 0;                   // bytes in holes
    const squashfs_entry* node = nullptr;  // the file (its bytes, for duplicate detection)
    file_record* next = nullptr;
    block_words block_list;
    uint32_t fragment = 0xFFFFFFFF;  // fragment block number, all ones without one
    uint32_t frag_offset = 0;
    uint32_t frag_size = 0;
    uint32_t checksum = 0;
};

// How a version compresses one block: `compress` returns the stored length (compressed), 0 to
// store the block uncompressed, or -1 with a code in *error.
struct block_codec {
    const char* name;                                     // for messages
    void* (*make_stream)(int datablock, int block_size);  // null when it cannot be made
    void (*free_stream)(void* stream);
    int (*compress)(void* stream, uint8_t* dest, const uint8_t* src, int size, int capacity, int* error);
};

// One build. Set up with the settings in squashfs_state().build, then: scan(root), start(),
// and take files with write_file() in write order while walking the directories (the version's
// third pass), then finish_data().
struct squashfs_build {
    explicit squashfs_build(const block_codec& codec);
    ~squashfs_build();
    squashfs_build(const squashfs_build&) = delete;
    squashfs_build& operator=(const squashfs_build&) = delete;

    const block_codec& codec;
    uint32_t block_size = 0;
    size_t name_entry_size = 8;  // bytes per entry counted in byte_count (version dependent)
    // The version writes no start for a file without blocks: every empty file then shares one
    // placement record (its start is never read).
    bool empty_files_share = false;

    // ---- scan records
    std::deque<dir_info> dirs;
    std::deque<dir_ent> ents;
    std::deque<inode_info> inodes;
    std::unordered_map<uint32_t, inode_info*> inode_hash;  // low 16 bits of st_ino -> chain
    uint32_t dir_counter = 1, object_counter = 0;
    dir_info* root_dir = nullptr;
    dir_ent* root_ent = nullptr;

    // First scan and second pass: builds the directory records of the tree, sorted by name.
    void scan(const squashfs_entry* root);
    inode_info* lookup_inode(const squashfs_entry* node);
    // Final inode number of an inode: directories 1..D, everything else after them.
    uint32_t number_of(const inode_info* ii) const {
        return ii->is_dir ? ii->inode_number : ii->inode_number + dir_counter;
    }
    uint32_t inode_count() const { return uint32_t(inodes.size()); }

    // ---- destination (memory, or `sink` when set) and data placement
    std::vector<uint8_t> dest;
    squashfs_sink* sink = nullptr;  // borrowed; set before start()
    std::mutex pos_mutex;
    uint64_t bytes = 0;                                         // data position: end of the placed data
    std::vector<std::pair<uint64_t, uint32_t>> fragment_table;  // position, stored size word
    uint32_t fragments = 0;

    // Starts the workers (reader thread over root_dir, deflators, writer).
    void start(int workers);
    // Takes the next file in write order, which must be `ii`, and places its data.
    void write_file(inode_info* ii);
    // Places the remaining fragment blocks and waits until every placed block is in `dest`.
    void finish_data();
    // Writes bytes at a position of the destination (direct writes of tables and superblock).
    void write_destination(uint64_t pos, const uint8_t* data, size_t size);

    // A failure of a worker or of the pipeline: message printed by the caller after stop().
    std::string failure;
    void stop();
    // Stops the workers, prints the message (or the first worker failure) and ends the process.
    [[noreturn]] void fail_build(const std::string& message);

   private:
    std::unique_ptr<cache> reader_buffer, fragment_buffer;
    std::unique_ptr<queue> from_reader, from_deflate, to_writer, from_writer;
    std::vector<std::thread> threads;
    std::unordered_map<uint64_t, file_buffer*> pending;  // results waiting for their turn
    // File and end items: the reader thread takes them, the caller gives them back once used.
    // They do not pass the compressing threads, and at most announcement_limit are out at once
    // (the reader waits for one to come back), so the reader runs no further ahead of the caller
    // than the blocks in flight let it.
    std::deque<file_buffer> announcements;
    std::vector<file_buffer*> free_announcements;
    std::mutex announcement_mutex;
    std::condition_variable announcement_back;
    size_t announcements_out = 0, announcement_limit = 0;
    file_buffer* new_announcement();  // null once stopped
    void release_announcement(file_buffer* b);
    void wake_announcement_waiter();
    std::mutex failure_mutex;
    uint64_t next_sequence = 0;
    bool stopped = false;

    // reader thread state
    std::unordered_map<uint64_t, file_record*> dupl;      // file size -> records without a checksum
    std::unordered_map<uint64_t, file_record*> dupl_sum;  // size << 32 ^ CRC-32 -> records with one
    std::unordered_set<uint64_t> sizes_summed;            // sizes whose records live in dupl_sum
    // Loaded files copied as stored, by the place of their first block (or their tail): files
    // that share their stored blocks are one, found without reading them.
    std::unordered_multimap<uint64_t, file_record*> copied_places;
    struct tail_record {
        const uint8_t* bytes;  // the tail in its file's held content; null for a file read from elsewhere
        const squashfs_entry* node;  // the file, whose tail (its last bytes) is read again to compare
        uint32_t fragment, offset;
    };
    std::unordered_multimap<uint64_t, tail_record> tails;  // tail size << 32 | CRC-32 -> packed tails
    // Fragment blocks of the loaded image copied as they are: loaded number -> new number.
    std::unordered_map<uint32_t, uint32_t> copied_frags;
    std::deque<file_record> records;
    file_record* empty_record = nullptr;  // the one shared by empty files (empty_files_share)
    uint64_t sequence = 0;
    file_buffer* frag_current = nullptr;
    uint32_t frag_fill = 0;
    uint32_t frag_number = 0;

    void reader_main();
    void reader_scan(dir_info* d);
    bool reader_file(inode_info* ii);
    bool emit(file_buffer* b);
    void worker_failed(const std::string& message);
    bool damaged_file(const squashfs_entry* node);  // reason from errno
    static std::string unreadable(const squashfs_entry* node, int error);
    std::vector<uint8_t> host_buffer;  // the reader's whole small host file
    void cut(const squashfs_entry* node, uint64_t size, uint32_t& tail, uint64_t& nblocks) const;
    const squashfs_stored_blocks* copy_of(const squashfs_entry* node, uint64_t nblocks) const;
    static bool copied_whole(const squashfs_stored_blocks* copy, uint32_t tail);
    void sum_loaded_files(int workers);
    // Checksums of loaded files taken before the reader starts: readable, CRC-32.
    std::unordered_map<const squashfs_entry*, std::pair<bool, uint32_t>> sums;
    bool send_fragment();
    void deflator_main();
    void writer_main();
    file_buffer* get_file_buffer();  // next result in sequence, placing fragment blocks met
    void place(file_buffer* b);
    bool stopped_flag() const { return halt.load(); }
    std::atomic<bool> halt{false};
    uint32_t frag_started = 0;  // fragment blocks begun by the reader thread
};

}  // namespace romforge
