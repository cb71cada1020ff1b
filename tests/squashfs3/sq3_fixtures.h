// Sample trees for the 3.x suites, and comparison of trees extracted by 7zz with what went in.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "common/util.h"
#include "sq3_gen.h"
#include "support/test_util.h"

namespace sq3fix {

// Text that LZMA squeezes well.
inline std::vector<uint8_t> text_bytes(size_t n, uint32_t seed = 0) {
    static const char* words[] = {"alpha ", "bravo ", "charlie ", "delta ", "echo ", "foxtrot ", "golf\n"};
    std::string s;
    uint32_t x = seed * 2654435761u + 1;
    while (s.size() < n) {
        x = x * 1103515245u + 12345u;
        s += words[(x >> 16) % 7];
    }
    return std::vector<uint8_t>(s.begin(), s.begin() + n);
}

// A tree with every object kind, fragments, files around the block size, and several owners.
inline sq3gen::Node sample_tree(uint32_t bs) {
    using namespace sq3gen;
    Node f_owned = file("owned", "belongs to 1000:100\n");
    f_owned.uid = 1000;
    f_owned.gid = 100;
    Node f_same = file("same", "belongs to 33:33\n");
    f_same.uid = 33;
    f_same.gid = 33;
    Node d_home = dir("home", {f_owned, f_same});
    d_home.uid = 1000;
    d_home.gid = 1000;
    return dir(
        "/", {
                 dir("bin", {file("busybox", text_bytes(bs * 2 + 1234, 1), 0755),
                             file("tiny", "#!/bin/sh\necho hi\n", 0755)}),
                 dir("dev", {device("console", false, 0x0501), device("mtdblock0", true, 0x1F00),
                             fifo("initctl"), socket("log")}),
                 dir("etc", {file("passwd", "root:x:0:0:root:/root:/bin/sh\n"),
                             file("empty", std::vector<uint8_t>{}), sq3gen::symlink("mtab", "/proc/mounts")}),
                 d_home,
                 dir("lib", {file("exact", text_bytes(bs, 2)), file("plus_one", text_bytes(bs + 1, 3)),
                             file("minus_one", text_bytes(bs - 1, 4)),
                             file("random", romforge::test::pseudo_random(bs + 777, 5))}),
                 dir("empty_dir", {}),
                 sq3gen::symlink("linuxrc", "bin/busybox"),
             });
}

// A directory too large for a basic directory inode.
inline sq3gen::Node big_dir_tree() {
    using namespace sq3gen;
    std::vector<Node> many;
    for (int i = 0; i < 300; i++)
        many.push_back(file("entry_with_a_long_name_" + std::to_string(i), std::to_string(i)));
    return dir("/", {dir("many", many), file("z", "last")});
}

// Description of a tree: path -> "d", "f <size> <crc32>", "l <target>" or "other". Paths are
// relative, without a leading "/".
using Listing = std::map<std::string, std::string>;

inline std::string file_desc(const std::vector<uint8_t>& b) {
    char t[48];
    std::snprintf(t, sizeof t, "f %zu %08x", b.size(), romforge::crc32_of(b.data(), b.size()));
    return t;
}

inline void describe(const sq3gen::Node& n, const std::string& path, Listing& out) {
    using sq3gen::Kind;
    for (const auto& c : n.children) {
        std::string p = path.empty() ? c.name : path + "/" + c.name;
        switch (c.kind) {
            case Kind::Dir:
                out[p] = "d";
                describe(c, p, out);
                break;
            case Kind::File:
                out[p] = file_desc(c.content);
                break;
            case Kind::Symlink:
                out[p] = "l " + c.target;
                break;
            default:
                out[p] = "other";
                break;
        }
    }
}

inline Listing describe(const sq3gen::Node& root) {
    Listing l;
    describe(root, "", l);
    return l;
}

// What 7zz put on the host: directories, regular files with content, symbolic links.
inline void host_listing(const std::string& dir, const std::string& rel, Listing& out) {
    std::vector<std::string> names;
    romforge::test::RunResult r = romforge::test::run({"ls", "-A", dir});
    size_t s = 0;
    while (s < r.out.size()) {
        size_t e = r.out.find('\n', s);
        if (e == std::string::npos) e = r.out.size();
        if (e > s) names.push_back(r.out.substr(s, e - s));
        s = e + 1;
    }
    for (const auto& nm : names) {
        std::string full = dir + "/" + nm, p = rel.empty() ? nm : rel + "/" + nm;
        struct stat st;
        if (lstat(full.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            out[p] = "d";
            host_listing(full, p, out);
        } else if (S_ISLNK(st.st_mode)) {
            char buf[4096];
            ssize_t n = readlink(full.c_str(), buf, sizeof buf);
            out[p] = "l " + std::string(buf, n > 0 ? size_t(n) : 0);
        } else if (S_ISREG(st.st_mode)) {
            std::vector<uint8_t> b = romforge::test::read_bytes(full);
            out[p] = file_desc(b);
        } else {
            out[p] = "other";
        }
    }
}

inline Listing host_listing(const std::string& dir) {
    Listing l;
    host_listing(dir, "", l);
    return l;
}

// Drops entries that 7zz does not materialise as such (device nodes, fifos, sockets: 7zz lists
// them but does not create them as special files), so trees can be compared.
inline Listing without_other(Listing l) {
    for (auto it = l.begin(); it != l.end();) it = it->second == "other" ? l.erase(it) : std::next(it);
    return l;
}

// Sets the root directory's listing size to 3 (empty) in an image whose inode table is stored
// uncompressed; false when the root inode cannot be found that way.
inline bool empty_root_listing(std::vector<uint8_t>& img) {
    auto rd16 = [&](size_t p) { return uint32_t(img.at(p) | (img.at(p + 1) << 8)); };
    auto rd64 = [&](size_t p) {
        uint64_t v = 0;
        for (int i = 7; i >= 0; i--) v = (v << 8) | img.at(p + i);
        return v;
    };
    uint64_t root = rd64(43), it = rd64(87);
    size_t block = size_t(it + (root >> 16));
    if (!(rd16(block) & 0x8000)) return false;
    size_t ino = block + 2 + ((img[36] & 0x4) ? 1 : 0) + (root & 0xFFFF);
    int type = img.at(ino) & 0xF;
    if (type == 1) {
        img.at(ino + 16) = 3;
        img.at(ino + 17) = 0;
        img.at(ino + 18) &= 0xF8;
    } else if (type == 8) {
        img.at(ino + 16) = 3;
        img.at(ino + 17) = 0;
        img.at(ino + 18) = 0;
        img.at(ino + 19) &= 0xF8;
    } else {
        return false;
    }
    return true;
}

}  // namespace sq3fix
