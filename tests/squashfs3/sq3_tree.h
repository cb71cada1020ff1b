// Comparing loaded squashfs trees with the trees the test-image maker was given.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "common/fatal.h"
#include "sq3_gen.h"
#include "squashfs/squashfs.h"

namespace sq3fix {

// path -> "kind perm uid:gid mtime detail" for every node below the root, and "/" for the root.
using Full = std::map<std::string, std::string>;

inline std::string fmt_node(char kind, unsigned perm, unsigned uid, unsigned gid, unsigned mtime,
                            const std::string& detail) {
    char head[96];
    std::snprintf(head, sizeof head, "%c %04o %u:%u %u ", kind, perm, uid, gid, mtime);
    return head + detail;
}

inline void expected(const sq3gen::Node& n, const std::string& path, Full& out) {
    using sq3gen::Kind;
    char kind = "dflbcps"[int(n.kind)];
    std::string detail;
    if (n.kind == Kind::File) detail = std::string(n.content.begin(), n.content.end());
    if (n.kind == Kind::Symlink) detail = n.target;
    if (n.kind == Kind::BlockDev || n.kind == Kind::CharDev) detail = std::to_string(n.rdev);
    out[path.empty() ? "/" : path] = fmt_node(kind, n.perm, n.uid, n.gid, n.mtime, detail);
    for (const auto& c : n.children) expected(c, path + "/" + c.name, out);
}

inline Full expected(const sq3gen::Node& root) {
    Full f;
    expected(root, "", f);
    return f;
}

inline void actual(const romforge::squashfs_entry* e, Full& out) {
    using namespace romforge;
    const squashfs_stat& s = e->stbuf;
    char kind = '?';
    std::string detail;
    switch (s.st_mode & SQFS_IFMT) {
        case SQFS_IFDIR:
            kind = 'd';
            break;
        case SQFS_IFREG:
            kind = 'f';
            {
                std::vector<uint8_t> bytes = squashfs_node_bytes(e);
                detail.assign(bytes.begin(), bytes.end());
                EXPECT_EQ(uint64_t(e->cur_inode.data), bytes.size()) << e->path;
            }
            break;
        case SQFS_IFLNK:
            kind = 'l';
            // The content is the target and a terminator.
            if (e->content_size() > 0) {
                detail.assign(reinterpret_cast<const char*>(e->content()), e->content_size() - 1);
                EXPECT_EQ(e->content()[e->content_size() - 1], 0) << e->path;
            }
            break;
        case SQFS_IFBLK:
            kind = 'b';
            detail = std::to_string(s.st_rdev);
            break;
        case SQFS_IFCHR:
            kind = 'c';
            detail = std::to_string(s.st_rdev);
            break;
        case SQFS_IFIFO:
            kind = 'p';
            break;
        case SQFS_IFSOCK:
            kind = 's';
            break;
    }
    out[e->path.empty() ? "/" : e->path] =
        fmt_node(kind, s.st_mode & 07777, s.st_uid, s.st_gid, s.st_mtime_s, detail);
    for (const squashfs_entry* c = e->child; c; c = c->next) actual(c, out);
}

inline Full actual(const romforge::squashfs_entry* root) {
    Full f;
    actual(root, f);
    return f;
}

// Child names of every directory in list order, to check the image order is kept.
inline std::vector<std::string> order(const romforge::squashfs_entry* root) {
    std::vector<std::string> v;
    for (const romforge::squashfs_entry* c = root->child; c; c = c->next) {
        v.push_back(c->path);
        for (const std::string& s : order(c)) v.push_back(s);
    }
    return v;
}

// Loads with the throwing fatal handler and stdout/stderr captured. `status` receives the exit
// status when the load ended the process, else -1.
struct LoadResult {
    romforge::squashfs_entry* root = nullptr;
    int status = -1;
    std::string out, err;
};

inline LoadResult load(const std::vector<uint8_t>& img) {
    LoadResult r;
    romforge::fatal_handler old = romforge::set_fatal_handler(romforge::fatal_throw_handler);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    try {
        r.root = romforge::squashfs_load_memory(img.data(), img.size());
    } catch (const romforge::FatalExit& e) {
        r.status = e.status;
    }
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    romforge::set_fatal_handler(old);
    return r;
}

}  // namespace sq3fix
