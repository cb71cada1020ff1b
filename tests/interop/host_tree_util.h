// A host directory holding one of every kind of entry a filesystem can take (made as root:
// device nodes need it), and a description of any host tree by lstat, so trees that peers
// unpack or the kernel mounts can be compared with the source.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "support/test_util.h"

namespace romforge::test {

// Makes every kind of entry under `dir` (which must exist). Fails the test when the entries
// that need root cannot be made, instead of skipping them quietly.
inline void make_host_tree(const std::string& dir, bool specials = true) {
    make_dirs(dir + "/etc/init.d");
    make_dirs(dir + "/empty");
    write_text(dir + "/etc/passwd", "root:x:0:0::/root:/bin/sh\n");
    write_bytes(dir + "/etc/init.d/big", pseudo_random(300000, 7));
    write_text(dir + "/etc/init.d/rcS", "#!/bin/sh\n");
    write_bytes(dir + "/zero", {});
    chmod((dir + "/etc/init.d/rcS").c_str(), 0755);
    chmod((dir + "/empty").c_str(), 01777);
    EXPECT_EQ(symlink("../etc/passwd", (dir + "/empty/../link").c_str()), 0);
    EXPECT_EQ(symlink("/absolute/elsewhere", (dir + "/etc/abs").c_str()), 0);
    EXPECT_EQ(link((dir + "/etc/passwd").c_str(), (dir + "/etc/hard").c_str()), 0);
    EXPECT_EQ(lchown((dir + "/etc/passwd").c_str(), 1000, 100), 0);
    EXPECT_EQ(lchown((dir + "/etc/abs").c_str(), 5, 6), 0);
    struct timespec ts[2] = {{1600000000, 0}, {1600000000, 0}};
    utimensat(AT_FDCWD, (dir + "/etc/passwd").c_str(), ts, AT_SYMLINK_NOFOLLOW);
    if (!specials) return;
    make_dirs(dir + "/dev");
    EXPECT_EQ(mknod((dir + "/dev/console").c_str(), S_IFCHR | 0600, makedev(5, 1)), 0)
        << "device nodes need root: " << std::strerror(errno);
    EXPECT_EQ(mknod((dir + "/dev/sda1").c_str(), S_IFBLK | 0660, makedev(8, 1)), 0);
    EXPECT_EQ(mknod((dir + "/dev/big").c_str(), S_IFCHR | 0644, makedev(300, 70000)), 0);
    EXPECT_EQ(mkfifo((dir + "/dev/fifo").c_str(), 0644), 0);
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string sp = dir + "/dev/sock";
    ASSERT_LT(sp.size(), sizeof a.sun_path);
    std::strcpy(a.sun_path, sp.c_str());
    EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    close(s);
}

struct host_desc_options {
    bool owners = true, times = true, devices = true, sockets = true;
};

// One line per entry below `dir` (sorted by path): type, permission bits, owner, size or
// device number or link target, mtime, and for regular files their bytes' length and a hash.
inline std::map<std::string, std::string> describe_host(const std::string& dir, host_desc_options o = {},
                                                        const std::string& rel = "") {
    std::map<std::string, std::string> out;
    DIR* d = opendir((dir + rel).c_str());
    if (!d) {
        ADD_FAILURE() << "cannot read " << dir + rel;
        return out;
    }
    std::vector<std::string> names;
    while (dirent* e = readdir(d))
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.push_back(e->d_name);
    closedir(d);
    for (const std::string& n : names) {
        std::string r = rel + "/" + n, p = dir + r;
        struct stat st;
        if (lstat(p.c_str(), &st) != 0) continue;
        char type = S_ISDIR(st.st_mode)    ? 'd'
                    : S_ISREG(st.st_mode)  ? 'f'
                    : S_ISLNK(st.st_mode)  ? 'l'
                    : S_ISCHR(st.st_mode)  ? 'c'
                    : S_ISBLK(st.st_mode)  ? 'b'
                    : S_ISFIFO(st.st_mode) ? 'p'
                                           : 's';
        if ((type == 'c' || type == 'b') && !o.devices) continue;
        if (type == 's' && !o.sockets) continue;
        char buf[200];
        std::snprintf(buf, sizeof buf, "%c %04o", type, unsigned(st.st_mode & 07777));
        std::string line = buf;
        if (type == 'l') line.resize(2);  // link permissions mean nothing
        if (o.owners) line += " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
        if (o.times && type != 'd' && type != 'l') line += " t" + std::to_string(st.st_mtime);
        if (type == 'f') {
            std::vector<uint8_t> b = read_bytes(p);
            uint64_t h = 1469598103934665603ull;
            for (uint8_t c : b) h = (h ^ c) * 1099511628211ull;
            line += " " + std::to_string(b.size()) + "#" + std::to_string(h);
        } else if (type == 'l') {
            char t[4096];
            ssize_t k = readlink(p.c_str(), t, sizeof t);
            line += " -> " + std::string(t, size_t(std::max<ssize_t>(k, 0)));
        } else if (type == 'c' || type == 'b') {
            line += " " + std::to_string(major(st.st_rdev)) + "," + std::to_string(minor(st.st_rdev));
        }
        out[r] = line;
        if (type == 'd') {
            auto sub = describe_host(dir, o, r);
            out.insert(sub.begin(), sub.end());
        }
    }
    return out;
}

inline std::string join_desc(const std::map<std::string, std::string>& m) {
    std::string s;
    for (auto& [k, v] : m) s += k + " " + v + "\n";
    return s;
}

}  // namespace romforge::test
