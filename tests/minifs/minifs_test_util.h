// Fixtures shared by the minifs suites: devices over test-owned buffers, page and tag pokes,
// stdout capture, and a fault-injecting storage driver.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "minifs/minifs.h"
#include "support/test_util.h"

namespace romforge::test {

constexpr size_t MiB = 1024 * 1024;

// A device over a buffer owned by the test (so the bytes can be inspected and remounted).
struct Disk {
    std::vector<uint8_t> mem;
    minifs_device* dev = nullptr;

    explicit Disk(size_t size, bool mountNow = true) : mem(size, 0xFF) {
        if (mountNow) mount();
    }
    ~Disk() { umount(); }
    void mount(Init init = nullptr) {
        umount();
        dev = minifs_mount("", "/", mem.data(), mem.size(), init);
    }
    void umount() {
        if (dev) minifs_umount(dev);
        dev = nullptr;
    }
    uint8_t* page(int p) { return mem.data() + size_t(p - 1) * MINIFS_PAGE_BYTES; }
    minifs_PageTags tags(int p) { return minifs_decode_tags(page(p) + MINIFS_DATA_BYTES); }
    void set_tags(int p, const minifs_PageTags& t) { minifs_encode_tags(t, page(p) + MINIFS_DATA_BYTES); }
};

inline minifs_PageTags data_tags(uint32_t objectId, uint32_t chunk, uint32_t serial, uint32_t bytes = 500) {
    minifs_PageTags t = minifs_blank_tags();
    t.objectId = objectId;
    t.chunkId = chunk;
    t.serialNumber = serial;
    t.byteCount = bytes;
    return t;
}

// Writes a whole file through the file interface (open with create, one write, close).
inline bool put_file(minifs_device* dev, const std::string& path, const std::vector<uint8_t>& data) {
    minifs_Handle* h = minifs_open(dev, path.c_str(), 0x102, 0664);
    if (!h) return false;
    int n = data.empty() ? 0 : minifs_write(h, data.data(), uint32_t(data.size()), 0);
    minifs_close(h);
    return n == int(data.size());
}

// Reads a whole file; sets ok to false when it cannot be opened or read.
inline std::vector<uint8_t> get_file(minifs_device* dev, const std::string& path, bool* ok = nullptr) {
    std::vector<uint8_t> out;
    minifs_Handle* h = minifs_open(dev, path.c_str(), 2, 0664);
    if (!h) {
        if (ok) *ok = false;
        return out;
    }
    out.resize(minifs_size(h));
    int n = out.empty() ? 0 : minifs_read(h, out.data(), uint32_t(out.size()), 0);
    minifs_close(h);
    if (ok) *ok = n == int(out.size());
    if (n >= 0) out.resize(size_t(n));
    return out;
}

// Captures what a call prints on stdout, its messages of every level included.
inline std::string captured(const std::function<void()>& fn) {
    MessagesToStdout transcript;
    testing::internal::CaptureStdout();
    fn();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// Captures what a call prints on stderr.
inline std::string captured_stderr(const std::function<void()>& fn) {
    testing::internal::CaptureStderr();
    fn();
    std::fflush(stderr);
    return testing::internal::GetCapturedStderr();
}

// A RAM disk whose erase and write fail on request: failEraseBlock / failWritePage name the
// block or page to refuse (0: none). One faulty device at a time per process.
struct FaultPlan {
    int failEraseBlock = 0;
    int failWritePage = 0;
    int writes = 0;
};
inline FaultPlan g_fault;
inline minifs_WritePage g_realWrite = nullptr;
inline minifs_EraseBlock g_realErase = nullptr;

inline int faulty_write(minifs_device* dev, int page, const uint8_t* data, const minifs_PageTags* tags) {
    ++g_fault.writes;
    if (page == g_fault.failWritePage) return 0;
    return g_realWrite(dev, page, data, tags);
}
inline int faulty_erase(minifs_device* dev, int block) {
    if (block == g_fault.failEraseBlock) return 0;
    return g_realErase(dev, block);
}
inline int faulty_init(minifs_device* dev) {
    if (!ramdisk_Init(dev)) return 0;
    g_realWrite = dev->writePage;
    g_realErase = dev->eraseBlock;
    dev->writePage = faulty_write;
    dev->eraseBlock = faulty_erase;
    return 1;
}

inline int block_state(minifs_device* dev, int b) { return int(dev->blocks[b].blockInfo.blockState); }
inline int pages_in_use(minifs_device* dev, int b) { return dev->blocks[b].blockInfo.pagesInUse; }

}  // namespace romforge::test
