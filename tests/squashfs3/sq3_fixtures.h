// Sample trees for the 3.x suites, and the peer 7zz as judge of images holding them.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <ctime>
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

// A tree with every object kind, fragments, files around the block size, several owners, and
// symbolic links that are relative, climb with ".." and are absolute.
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
    return dir("/",
               {
                   dir("bin", {file("busybox", text_bytes(bs * 2 + 1234, 1), 0755),
                               file("tiny", "#!/bin/sh\necho hi\n", 0755)}),
                   dir("dev", {device("console", false, 0x0501), device("mtdblock0", true, 0x1F00),
                               fifo("initctl"), socket("log")}),
                   dir("etc", {file("passwd", "root:x:0:0:root:/root:/bin/sh\n"),
                               file("empty", std::vector<uint8_t>{}), sq3gen::symlink("mtab", "/proc/mounts"),
                               sq3gen::symlink("sh", "../bin/busybox")}),
                   d_home,
                   dir("lib", {file("exact", text_bytes(bs, 2)), file("plus_one", text_bytes(bs + 1, 3)),
                               file("minus_one", text_bytes(bs - 1, 4)),
                               file("random", romforge::test::pseudo_random(bs + 777, 5))}),
                   dir("empty_dir", {}),
                   sq3gen::symlink("linuxrc", "bin/busybox"),
               });
}

// A directory too large for a basic directory inode: its listing spans three metadata blocks,
// so headers start in later blocks and get long-directory index entries.
inline sq3gen::Node big_dir_tree() {
    using namespace sq3gen;
    std::vector<Node> many;
    for (int i = 0; i < 600; i++)
        many.push_back(file("entry_with_a_long_name_" + std::to_string(i), std::to_string(i)));
    return dir("/", {dir("many", many), file("z", "last")});
}

// A named set of generator options: one parameter of the suites that run over image variants.
struct Variant {
    const char* name;
    sq3gen::Options opt;
};
// ctest shows a parameter as gtest prints it; the name alone keeps test names readable and the
// same from build to build.
inline void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }

// The option changes the variant tables are made of.
namespace vary {
inline void zlib(sq3gen::Options& o) { o.comp = sq3gen::Comp::Zlib; }
inline void lzma(sq3gen::Options& o) { o.comp = sq3gen::Comp::Lzma; }
inline void lzma_eopm(sq3gen::Options& o) { o.comp = sq3gen::Comp::LzmaEopm; }
inline void stored(sq3gen::Options& o) { o.comp = sq3gen::Comp::None; }
inline void stored_tables(sq3gen::Options& o) {
    o.comp = sq3gen::Comp::None;
    o.extra_flags = 0x0B;  // noI | noD | noF
}
inline void check_data(sq3gen::Options& o) { o.check_data = true; }
inline void minor0_64k(sq3gen::Options& o) {
    o.s_minor = 0;
    o.block_size = 65536;
}
inline void no_fragments_4k(sq3gen::Options& o) {
    o.fragments = false;
    o.block_size = 4096;
}
inline void exportable(sq3gen::Options& o) { o.exportable = true; }
inline void no_duplicates(sq3gen::Options& o) { o.duplicates = false; }
}  // namespace vary

// Appends a variant: the default options with each change applied in turn (none: the defaults).
template <class... Change>
void add_variant(std::vector<Variant>& v, const char* name, Change... change) {
    sq3gen::Options o;
    (change(o), ...);
    v.push_back({name, o});
}

// The test name of a variant parameter.
inline std::string variant_name(const testing::TestParamInfo<Variant>& i) {
    return std::string(i.param.name);
}

// The peer 7zz as judge of a 3.x image.
//
// 7zz (26.02) lists and extracts our 3.x images: the generated ones, our rebuilds of them and
// the SQUASHFS partition of a saved flash image. Against the tree that went in, these must match
// exactly: in the `l -slt` listing, every path with its kind and permission bits, owner, group,
// modification time and size (a link's size is its target length); in the extracted tree, every
// name, the directory structure, every file's content and every relative link target. Three
// behaviours of 7zz are allowed for, each its own design and none a property of the image:
//  - Device nodes, FIFOs and sockets come out as empty regular files (7zz creates no special
//    files). They must still be there, empty; their kind and permissions are checked in the
//    listing, which shows them as stored.
//  - An absolute link target is re-anchored under the extraction directory ("/proc/mounts"
//    becomes "<out>/proc/mounts"), so that no extracted link points outside it. The extracted
//    link must be exactly that, and `7zz e -so` of the link must print the stored target byte
//    for byte.
//  - A link target that climbs with ".." is only created with -snld (by default 7zz drops it as
//    a "dangerous link" and leaves an empty file), so extraction passes -snld.
// Root's own attributes are not part of a 7zz listing.

// path -> "d", "f <size> <crc32>", "l <target>" or "special"; relative paths.
using Listing = std::map<std::string, std::string>;

inline std::string file_desc(const std::vector<uint8_t>& b) {
    char t[48];
    std::snprintf(t, sizeof t, "f %zu %08x", b.size(), romforge::crc32_of(b.data(), b.size()));
    return t;
}

inline bool is_special(sq3gen::Kind k) {
    return k != sq3gen::Kind::Dir && k != sq3gen::Kind::File && k != sq3gen::Kind::Symlink;
}

// "drwxr-xr-x" and so on, as ls and 7zz print modes.
inline std::string mode_string(sq3gen::Kind k, unsigned perm) {
    std::string s(1, "d-lbcps"[int(k)]);
    const char* rwx = "rwxrwxrwx";
    for (int i = 0; i < 9; i++) s += (perm >> (8 - i)) & 1 ? rwx[i] : '-';
    if (perm & 04000) s[3] = s[3] == 'x' ? 's' : 'S';
    if (perm & 02000) s[6] = s[6] == 'x' ? 's' : 'S';
    if (perm & 01000) s[9] = s[9] == 'x' ? 't' : 'T';
    return s;
}

inline std::string utc_time(uint32_t t) {
    time_t tt = time_t(t);
    struct tm tm;
    gmtime_r(&tt, &tm);
    char b[32];
    std::strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S", &tm);
    return b;
}

// The tree as 7zz should list it: path -> "<mode> <uid>:<gid> <mtime> <size>" (directories
// have no size), and the same tree as 7zz should extract it into `out`.
inline void expected_by_7zz(const sq3gen::Node& n, const std::string& path, const std::string& out,
                            Listing& listed, Listing& extracted) {
    using sq3gen::Kind;
    for (const auto& c : n.children) {
        std::string p = path.empty() ? c.name : path + "/" + c.name;
        std::string size;
        switch (c.kind) {
            case Kind::Dir:
                extracted[p] = "d";
                expected_by_7zz(c, p, out, listed, extracted);
                break;
            case Kind::File:
                size = std::to_string(c.content.size());
                extracted[p] = file_desc(c.content);
                break;
            case Kind::Symlink:
                size = std::to_string(c.target.size());
                extracted[p] = "l " + (c.target[0] == '/' ? out + c.target : c.target);
                break;
            default:
                size = "0";
                extracted[p] = file_desc({});
                break;
        }
        listed[p] = mode_string(c.kind, c.perm) + " " + std::to_string(c.uid) + ":" + std::to_string(c.gid) +
                    " " + utc_time(c.mtime) + (c.kind == Kind::Dir ? "" : " " + size);
    }
}

// What landed on the host: directories, regular files with content, symbolic links; anything
// else is "special".
inline void host_listing(const std::string& dir, const std::string& rel, Listing& out) {
    romforge::test::RunResult r = romforge::test::run({"ls", "-A", dir});
    size_t s = 0;
    while (s < r.out.size()) {
        size_t e = r.out.find('\n', s);
        if (e == std::string::npos) e = r.out.size();
        std::string nm = r.out.substr(s, e - s);
        s = e + 1;
        if (nm.empty()) continue;
        std::string full = dir + "/" + nm, p = rel.empty() ? nm : rel + "/" + nm;
        struct stat st;
        if (lstat(full.c_str(), &st) != 0) {
            out[p] = "unreadable";
        } else if (S_ISDIR(st.st_mode)) {
            out[p] = "d";
            host_listing(full, p, out);
        } else if (S_ISLNK(st.st_mode)) {
            char buf[4096];
            ssize_t n = readlink(full.c_str(), buf, sizeof buf);
            out[p] = "l " + std::string(buf, n > 0 ? size_t(n) : 0);
        } else if (S_ISREG(st.st_mode)) {
            out[p] = file_desc(romforge::test::read_bytes(full));
        } else {
            out[p] = "special";
        }
    }
}

inline Listing host_listing(const std::string& dir) {
    Listing l;
    host_listing(dir, "", l);
    return l;
}

// `7zz l -slt` of an image: the archive properties, and the items as expected_by_7zz states them.
struct SevenZipList {
    std::map<std::string, std::string> props;
    Listing items;
};

inline SevenZipList seven_zip_list(const std::string& image) {
    SevenZipList l;
    // TZ=UTC: 7zz prints modification times in local time.
    romforge::test::RunResult r =
        romforge::test::run({"env", "TZ=UTC", "7zz", "l", "-slt", "-tSquashFS", image});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // A clean open: no "Open WARNING", "WARNINGS:" (e.g. data after the end) or "ERRORS:" block.
    std::string lower = r.out + r.err;
    for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(lower.find("warning"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(lower.find("error"), std::string::npos) << r.out << r.err;
    size_t archive = r.out.find("\n--\n"), items = r.out.find("\n----------\n");
    if (archive == std::string::npos || items == std::string::npos || items < archive) {
        ADD_FAILURE() << "unexpected 7zz listing:\n" << r.out;
        return l;
    }
    auto fields = [&](size_t from, size_t to, auto&& take) {
        std::map<std::string, std::string> f;
        size_t s = from;
        while (s < to) {
            size_t e = std::min(r.out.find('\n', s), to);
            std::string line = r.out.substr(s, e - s);
            s = e + 1;
            size_t eq = line.find(" =");
            if (line.empty()) {
                if (!f.empty()) take(f);
                f.clear();
            } else if (eq != std::string::npos) {
                f[line.substr(0, eq)] =
                    eq + 3 <= line.size() ? line.substr(eq + 3) : "";  // "Size =" may be empty
            }
        }
        if (!f.empty()) take(f);
    };
    fields(archive + 4, items,
           [&](std::map<std::string, std::string>& f) { l.props.insert(f.begin(), f.end()); });
    fields(items + 12, r.out.size(), [&](std::map<std::string, std::string>& f) {
        std::string desc = f["Mode"] + " " + f["User ID"] + ":" + f["Group ID"] + " " + f["Modified"];
        if (f["Folder"] != "+") desc += " " + f["Size"];
        l.items[f["Path"]] = desc;
    });
    return l;
}

// 7zz's names for the superblock flags, in the order it prints them.
inline std::string seven_zip_characteristics(uint8_t flags) {
    static const std::pair<uint8_t, const char*> names[] = {{0x01, "UNCOMPRESSED_INODES"},
                                                            {0x02, "UNCOMPRESSED_DATA"},
                                                            {0x04, "CHECK"},
                                                            {0x08, "UNCOMPRESSED_FRAGMENTS"},
                                                            {0x10, "NO_FRAGMENTS"},
                                                            {0x40, "DUPLICATES_REMOVED"},
                                                            {0x80, "EXPORTABLE"}};
    EXPECT_EQ(flags & 0x20, 0) << "no image of these tests sets flag 0x20";
    std::string s;
    for (const auto& [bit, name] : names)
        if (flags & bit) s += (s.empty() ? "" : " ") + std::string(name);
    return s;
}

struct SevenZipWant {
    uint16_t s_minor;
    uint32_t block_size;
    uint8_t flags;
};

inline void collect_links(const sq3gen::Node& n, const std::string& path,
                          std::vector<std::pair<std::string, std::string>>& out) {
    for (const auto& c : n.children) {
        std::string p = path.empty() ? c.name : path + "/" + c.name;
        if (c.kind == sq3gen::Kind::Symlink) out.push_back({p, c.target});
        if (c.kind == sq3gen::Kind::Dir) collect_links(c, p, out);
    }
}

// Lists and extracts `image` (a file in `work`) with 7zz and compares both with `root`, allowing
// only for the 7zz behaviours described above.
inline void expect_7zz_reads(const std::string& image, const std::string& work, const sq3gen::Node& root,
                             const SevenZipWant& want) {
    ASSERT_TRUE(romforge::test::have_program("7zz")) << "peer 7zz is required";
    const std::string out = work + "/7zz-out";
    Listing listed, extracted;
    expected_by_7zz(root, "", out, listed, extracted);

    SevenZipList l = seven_zip_list(image);
    EXPECT_EQ(l.props["File System"], "SquashFS-LZMA 3." + std::to_string(want.s_minor));
    EXPECT_EQ(l.props["Cluster Size"], std::to_string(want.block_size));
    EXPECT_EQ(l.props["Characteristics"], seven_zip_characteristics(want.flags));
    EXPECT_EQ(l.items, listed);

    romforge::test::RunResult x =
        romforge::test::run({"7zz", "x", "-y", "-snld", "-tSquashFS", "-o" + out, image});
    EXPECT_EQ(x.status, 0) << x.out << x.err;
    EXPECT_NE(x.out.find("\nEverything is Ok\n"), std::string::npos) << x.out << x.err;
    EXPECT_EQ(host_listing(out), extracted);

    std::vector<std::pair<std::string, std::string>> links;
    collect_links(root, "", links);
    for (const auto& [path, target] : links) {
        romforge::test::RunResult so = romforge::test::run({"7zz", "e", "-so", "-tSquashFS", image, path});
        EXPECT_EQ(so.status, 0) << so.err;
        EXPECT_EQ(so.out, target) << path;
    }
}

}  // namespace sq3fix
