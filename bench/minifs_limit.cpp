// The floor of a minifs build, for bench/minifs_peer.sh: reads every regular file of a tree in
// the 8 KiB blocks minifs stores (the last one padded with zeros, as minifs compresses it),
// deflates each at level 9 with one reused stream and appends the result to an output file as
// it goes. Memory stays at a few buffers whatever the tree; what it costs in time is the zlib
// work and the I/O a build cannot avoid.
// Usage: bench_minifs_limit TREE OUTPUT
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s TREE OUTPUT\n", argv[0]);
        return 2;
    }
    int out = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        std::perror(argv[2]);
        return 1;
    }
    z_stream z{};
    if (deflateInit(&z, 9) != Z_OK) return 1;
    constexpr size_t kBlock = 8192;
    std::vector<unsigned char> in(kBlock), packed(compressBound(kBlock));
    // Files in the order the directory walk meets them, none of it kept.
    unsigned long long stored = 0, files = 0;
    for (auto& e : fs::recursive_directory_iterator(argv[1])) {
        if (!e.is_regular_file() || e.is_symlink()) continue;
        ++files;
        int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        for (;;) {
            size_t got = 0;
            ssize_t n = 0;
            while (got < kBlock && (n = ::read(fd, in.data() + got, kBlock - got)) > 0) got += size_t(n);
            if (got == 0) break;
            std::memset(in.data() + got, 0, kBlock - got);
            deflateReset(&z);
            z.next_in = in.data();
            z.avail_in = uInt(kBlock);
            z.next_out = packed.data();
            z.avail_out = uInt(packed.size());
            if (deflate(&z, Z_FINISH) != Z_STREAM_END) return 1;
            size_t len = packed.size() - z.avail_out;
            if (::write(out, packed.data(), len) != ssize_t(len)) return 1;
            stored += len;
            if (got < kBlock) break;
        }
        ::close(fd);
    }
    deflateEnd(&z);
    if (::close(out) != 0) return 1;
    std::printf("%llu files, %llu bytes stored\n", files, stored);
    return 0;
}
