// Shell handlers that stand apart from the current image: the compression self-test, version
// and build information, and the placeholder for commands not built into this version.
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/file_handle.h"
#include "common/message.h"
#include "common/util.h"
#include "shell/handlers.h"
#include "shell/shell.h"

namespace romforge {

int cmd_not_available(int argc, char** argv) {
    msg_error("%s: not yet available in this build\n", argc > 0 ? argv[0] : "command");
    return CMD_FAILED;
}

namespace {

// Reads a whole file the self-test made or was given; prints the short-read line on failure.
bool tmpdebug_read(const char* name, std::vector<uint8_t>& out, int line) {
    file_ptr f(std::fopen(name, "rb"));
    struct stat st;
    if (!f || fstat(fileno(f.get()), &st) != 0) {
        msg_error("file(%s) get stat failed.\n", name);
        return false;
    }
    out.resize(size_t(st.st_size));
    size_t got = out.empty() ? 0 : std::fread(out.data(), 1, out.size(), f.get());
    f.reset();
    if (got != out.size()) {
        msg_error("%s:%d fread actual read size(%d) not equal file size(%d).\n", "cmd_tmpdebug", line,
                  int(got), int(out.size()));
        return false;
    }
    return true;
}

bool tmpdebug_write(const char* name, const std::vector<uint8_t>& data) {
    // The self-test's own file names, not the user's: a link planted at one is replaced.
    if (write_file_fresh(name, data.data(), data.size())) return true;
    msg_error("error: %s\n", std::strerror(errno));
    return false;
}

}  // namespace

int cmd_tmpdebug(int, char**) {
    const char* src_name = "test.bin";
    struct stat st;
    if (stat(src_name, &st) != 0 || !S_ISREG(st.st_mode)) {
        msg_error("file(%s) get stat failed.\n", src_name);
        return CMD_FAILED;
    }
    std::printf("file(%s) st.st_size=%d\n", src_name, int(st.st_size));
    std::vector<uint8_t> src;
    if (!tmpdebug_read(src_name, src, __LINE__)) return CMD_FAILED;

    uLongf dst_len = uLongf(src.size() + src.size() / 1000 + 13);
    std::vector<uint8_t> dst(dst_len);
    int ret = compress2(dst.data(), &dst_len, src.data(), uLong(src.size()), 9);
    if (ret != Z_OK) {
        msg_error("compress error, ret = %d.\n", ret);
        return CMD_FAILED;
    }
    dst.resize(dst_len);
    std::printf("compress success, src_len=%d, dst_len=%d.\n", int(src.size()), int(dst_len));
    if (!tmpdebug_write("test.bin.zlib", dst)) return CMD_FAILED;

    std::vector<uint8_t> packed;
    if (!tmpdebug_read("test.bin.zlib", packed, __LINE__)) return CMD_FAILED;
    // Ten times the packed size is the customary guess, but well-compressible input packs far
    // better than that; the original size is known here, so never give less room than it.
    uLongf out_len = uLongf(std::max(packed.size() * 10, src.size()));
    std::vector<uint8_t> out(std::max<size_t>(out_len, 1));
    ret = uncompress(out.data(), &out_len, packed.data(), uLong(packed.size()));
    if (ret != Z_OK) {
        msg_error("decompress error, ret = %d.\n", ret);
        return CMD_FAILED;
    }
    out.resize(out_len);
    std::printf("decompress success, src_len=%d, dst_len=%d.\n", int(packed.size()), int(out_len));
    if (!tmpdebug_write("a.bin", out)) return CMD_FAILED;
    return CMD_OK;
}

int cmd_version(int, char**) {
    std::printf("romforge private version:v2.6.1  --20171226\n");
    std::printf("romforge branch version:v1.9-dev --20180523\n");
    return CMD_OK;
}

int cmd_info(int, char**) {
    const build_info& b = shell_build_info();
    std::printf("forgeinfo version: v2.6.1  --20171226 \n");
    std::printf("forgeinfo compiler version: %s \n", b.compiler);
    std::printf("forgeinfo platform: %s \n", b.platform);
    std::printf("forgeinfo complier para: %s \n", trim_copy(b.link_params).c_str());
    return CMD_OK;
}

}  // namespace romforge
