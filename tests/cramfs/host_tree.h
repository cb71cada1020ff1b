// A host directory with every kind of object mkcramfs must carry (nested and empty directories,
// empty files, page-boundary sizes, duplicates, symbolic links) and a comparison of two host
// trees by names, types, contents and link targets. Shared by the cramfs, interop and cli suites.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "common/md5.h"
#include "support/test_util.h"

namespace romforge::test {

inline void make_sample_tree(const std::string& root) {
    make_dirs(root + "/etc/init.d");
    make_dirs(root + "/usr/lib/deep/er/still");
    make_dirs(root + "/empty");
    make_dirs(root + "/usr/share/empty2");
    write_text(root + "/etc/init.d/rcS", "#!/bin/sh\necho boot\n");
    write_text(root + "/etc/empty.conf", "");
    // One file fills a page exactly; the next spills a single byte into a second page.
    write_bytes(root + "/usr/lib/page4096", pseudo_random(4096, 11));
    write_bytes(root + "/usr/lib/page4097", pseudo_random(4097, 12));
    auto dup = pseudo_random(10000, 13);
    write_bytes(root + "/usr/lib/dup_a", dup);
    write_bytes(root + "/usr/lib/deep/er/still/dup_b", dup);
    // As long as the duplicates but with other bytes, so matching files by size alone would show
    // up as a difference.
    write_bytes(root + "/usr/lib/same_size_other", pseudo_random(10000, 14));
    std::vector<uint8_t> text(70000);
    // The phrase has 13 characters, so the index never reaches its terminator. 70000 bytes make 17
    // full pages and a last one of 368 bytes.
    for (size_t i = 0; i < text.size(); ++i) text[i] = uint8_t("cramfs pages "[i % 13]);
    write_bytes(root + "/usr/lib/compressible", text);
    write_text(root + "/Upper", "sorted before lower case");
    EXPECT_EQ(0, symlink("init.d/rcS", (root + "/etc/rc").c_str()));
    EXPECT_EQ(0, symlink("lib/page4096", (root + "/usr/p").c_str()));
    // Targets are relative to the link's own directory, so this one leads from /usr/share up to
    // /etc.
    EXPECT_EQ(0, symlink("../../etc", (root + "/usr/share/up").c_str()));
}

// "f:<size>:<md5>" keeps failure messages readable.
inline std::string file_summary(const std::vector<uint8_t>& bytes) {
    uint8_t dg[16];
    romforge::md5(bytes.data(), bytes.size(), dg);
    char hex[33];
    // Each call writes two digits and a terminator that the next call overwrites; the last
    // terminator lands in hex[32].
    for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", dg[i]);
    return "f:" + std::to_string(bytes.size()) + ":" + hex;
}

// relative path -> "d", "f:<size>:<md5>" or "l:<target>"
inline void describe_tree(const std::string& root, const std::string& rel,
                          std::map<std::string, std::string>& out) {
    // rel is empty for the root and otherwise starts with a slash, so plain concatenation gives
    // the path.
    DIR* d = opendir((root + rel).c_str());
    // ASSERT_TRUE needs a function returning void, hence the out parameter. A failure leaves only
    // this call, and out stays partial.
    ASSERT_TRUE(d) << root + rel;
    std::vector<std::string> names;
    while (dirent* e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    // Closed before descending, so deep trees don't hold one open handle per level.
    closedir(d);
    for (const std::string& n : names) {
        std::string r = rel + "/" + n, full = root + r;
        struct stat st;
        // lstat describes a link itself; stat would report the link to /etc as a directory.
        ASSERT_EQ(0, lstat(full.c_str(), &st));
        if (S_ISDIR(st.st_mode)) {
            // Recorded before the descent, so an empty directory still shows up in the comparison.
            out[r] = "d";
            describe_tree(root, r, out);
        } else if (S_ISLNK(st.st_mode)) {
            char buf[4096];
            ssize_t len = readlink(full.c_str(), buf, sizeof buf);
            // readlink adds no terminator, so the length bounds the string; a failure (-1) becomes
            // an empty target.
            out[r] = "l:" + std::string(buf, size_t(std::max<ssize_t>(len, 0)));
        } else {
            out[r] = file_summary(read_bytes(full));
        }
    }
}

// The map sorts by path, so the order readdir returns names in doesn't affect equality. The root
// itself gets no entry.
inline std::map<std::string, std::string> describe_tree(const std::string& root) {
    std::map<std::string, std::string> out;
    describe_tree(root, "", out);
    return out;
}

}  // namespace romforge::test
