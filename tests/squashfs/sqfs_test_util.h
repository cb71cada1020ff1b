// Test helpers of the squashfs suites: sample trees described as gensquashfs pack files, peer
// image making and inspection (the peers are required: a missing one fails the test), and
// in-process loading with the throwing fatal handler.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/fatal.h"
#include "squashfs/squashfs.h"
#include "support/test_util.h"

namespace romforge::test {

// Fails the current test when a peer tool is not installed.
inline bool require_peer(const std::string& name) {
    if (have_program(name)) return true;
    ADD_FAILURE() << "peer tool " << name << " is not installed";
    return false;
}

// A sample tree as a pack file plus its input files, built inside `dir`. Covers nested and empty
// directories, empty files, files of exactly one block and one byte more, a file below one
// block, a sparse file, symbolic links, a hard link, device nodes, a fifo, a socket, owners
// above 32767, duplicate files and a directory of 300 entries.
struct SampleTree {
    std::string pack;   // pack file path
    std::string files;  // directory the pack file's inputs live in
};

inline SampleTree make_sample_tree(const std::string& dir, uint32_t block_size, bool many = true) {
    SampleTree t{dir + "/pack.txt", dir + "/files"};
    make_dirs(t.files);
    std::string p;
    auto file = [&](const std::string& name, const std::vector<uint8_t>& data, const std::string& attrs) {
        std::string host = name;
        for (char& c : host)
            if (c == '/') c = '_';
        write_bytes(t.files + "/" + host, data);
        p += "file " + name + " " + attrs + " " + host + "\n";
    };
    p += "dir /empty 0755 0 0\n";
    p += "dir /a 0750 1000 100\n";
    p += "dir /a/b 0755 0 0\n";
    p += "dir /a/b/c 0700 5 6\n";
    file("/a/b/c/deep.txt", {'d', 'e', 'e', 'p', '\n'}, "0640 7 8");
    file("/empty_file", {}, "0600 0 0");
    file("/one_block", pseudo_random(block_size, 2), "0644 0 0");
    file("/one_block_plus", pseudo_random(block_size + 1, 3), "0644 0 0");
    file("/small", pseudo_random(100, 4), "0644 0 0");
    std::vector<uint8_t> sparse = pseudo_random(block_size * 3 + 17, 5);
    std::fill(sparse.begin() + block_size, sparse.begin() + 2 * block_size, 0);
    file("/sparse", sparse, "0644 0 0");
    std::vector<uint8_t> text;
    for (int i = 0; i < 5000; i++) {
        std::string line = "line " + std::to_string(i) + " of a compressible text file\n";
        text.insert(text.end(), line.begin(), line.end());
    }
    file("/text", text, "0644 0 0");
    std::vector<uint8_t> dup = pseudo_random(block_size * 2 + 10, 6);
    file("/dup1", dup, "0644 0 0");
    file("/dup2", dup, "0644 0 0");
    file("/bigowner", {'x'}, "04755 40000 65534");
    p += "slink /link 0777 0 0 /a/b/c/deep.txt\n";
    p += "slink /dangling 0777 3 4 ../nowhere\n";
    p += "link /hard 0644 0 0 /small\n";
    p += "dir /dev 0755 0 0\n";
    p += "nod /dev/console 0600 0 0 c 5 1\n";
    p += "nod /dev/sda 0660 0 6 b 8 0\n";
    p += "nod /dev/big 0600 0 0 c 300 70000\n";
    p += "pipe /dev/fifo 0644 0 0\n";
    p += "sock /dev/sock 0644 0 0\n";
    if (many) {
        p += "dir /many 0755 0 0\n";
        for (int i = 0; i < 300; i++) {
            char name[40];
            std::snprintf(name, sizeof name, "/many/entry_%03d", i);
            file(name, pseudo_random(size_t(i * 7 % 50 + 1), uint32_t(100 + i)), "0644 0 0");
        }
    }
    write_text(t.pack, p);
    return t;
}

// Runs gensquashfs on a pack file; returns the image bytes (empty on failure, after a failure
// has been recorded).
inline std::vector<uint8_t> gensquashfs(const SampleTree& t, const std::string& out, uint32_t block_size,
                                        const std::vector<std::string>& extra = {}) {
    if (!require_peer("gensquashfs")) return {};
    std::vector<std::string> argv = {
        "gensquashfs", "-F", t.pack, "-D", t.files, "-c", "xz", "-b", std::to_string(block_size), "-q", "-f"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(out);
    RunResult r = run(argv);
    EXPECT_EQ(r.status, 0) << r.err << r.out;
    if (r.status != 0) return {};
    return read_bytes(out);
}

// Loads an image in-process; a FatalExit is turned into a failure and a null result.
inline squashfs_entry* load(const std::vector<uint8_t>& image) {
    fatal_handler old = set_fatal_handler(fatal_throw_handler);
    squashfs_entry* root = nullptr;
    try {
        root = squashfs_load_memory(image.data(), image.size());
    } catch (const FatalExit& e) {
        ADD_FAILURE() << "load ended the process with status " << e.status;
    }
    set_fatal_handler(old);
    return root;
}

inline std::vector<uint8_t> rebuild(const squashfs_entry* root) {
    fatal_handler old = set_fatal_handler(fatal_throw_handler);
    std::vector<uint8_t> out;
    try {
        EXPECT_TRUE(squashfs_mmap(root, out));
    } catch (const FatalExit& e) {
        ADD_FAILURE() << "build ended the process with status " << e.status;
    }
    set_fatal_handler(old);
    return out;
}

struct TreeDeleter {
    void operator()(squashfs_entry* e) const { squashfs_free(e); }
};
using Tree = std::unique_ptr<squashfs_entry, TreeDeleter>;

// An empty tree as a load of a 4.0 xz image with these settings would leave it.
inline Tree make_empty_tree(uint32_t block_size = 131072, uint16_t flags = 0x0C0) {
    auto* info = new squashfs_data;
    info->version = 4;
    info->entry_table = hash_new(800, nullptr);
    info->super4.s_magic = 0x73717368;
    info->super4.s_major = 4;
    info->super4.compression = 4;
    info->super4.block_size = block_size;
    info->super4.flags = flags;
    for (uint16_t n = 12; n <= 20; n++)
        if ((1u << n) == block_size) info->super4.block_log = n;
    inode root;
    root.type = 1;
    root.mode = 0x41ED;
    root.inode_number = 1;
    squashfs_entry* r = squashfs_entry_new(info, "/", &root, nullptr);
    info->root_entry = r;
    hash_add(info->entry_table, "/", r);
    return Tree(r);
}

inline std::string content_of(squashfs_entry* root, const std::string& path) {
    squashfs_entry* e = squashfs_find(root, path);
    if (!e) return {};
    std::vector<uint8_t> bytes = squashfs_node_bytes(e);
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace romforge::test
