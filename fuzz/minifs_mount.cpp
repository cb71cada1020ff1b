// Mounts arbitrary bytes as a minifs device, then lists, reads and dumps everything, writes a
// file (driving the collector over whatever state the scan built), compacts the device in place
// and mounts the compact image of the result again.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "minifs/minifs.h"

using namespace romforge;

static std::string g_dir;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // minifs reports on stdout; the fuzzer's own output is on stderr.
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    char tmpl[] = "/tmp/fuzz-minifs-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    g_dir = tmpl;
    return 0;
}

static void read_all(minifs_device* dev, minifs_Object* dir, int depth) {
    if (depth > 64) return;
    list_head* head = &dir->variant.dirVariant.children;
    for (list_head* l = head->next; l != head; l = l->next) {
        minifs_Object* o = minifs_sibling_object(l);
        if (minifs_is_dir(o)) {
            read_all(dev, o, depth + 1);
        } else if (minifs_is_file(o) && !o->handle) {
            minifs_Handle* h = new minifs_Handle();
            h->obj = o;
            o->handle = h;
            h->ref = 1;
            std::vector<uint8_t> buf(minifs_size(h) < (1u << 24) ? minifs_size(h) : 0);
            if (!buf.empty()) minifs_read(h, buf.data(), uint32_t(buf.size()), 0);
            minifs_close(h);
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t storage = (size + 65535) / 65536 * 65536;
    if (storage < 2 * 65536) storage = 2 * 65536;
    std::vector<uint8_t> mem(storage, 0xFF);
    if (size) std::memcpy(mem.data(), data, size);

    minifs_device* dev = minifs_mount("", "/", mem.data(), mem.size(), nullptr);
    if (!dev) return 0;
    minifs_ls(minifs_root(dev), 0);
    read_all(dev, minifs_root(dev), 0);

    std::filesystem::remove_all(g_dir);
    std::filesystem::create_directory(g_dir);
    minifs_dump(dev, g_dir.c_str(), "/");

    const uint8_t text[] = "written over a fuzzed device";
    minifs_Handle* h = minifs_open(dev, "/fuzz-written", 0x102, 0664);
    if (h) {
        minifs_write(h, text, sizeof text, 0);
        minifs_close(h);
    }
    std::vector<uint8_t> img;
    minifs_mmap(dev, img);
    // As after a flash save: the image laid over the device's own buffer, the state rebuilt.
    if (minifs_compact_in_place(dev, img)) read_all(dev, minifs_root(dev), 0);
    minifs_umount(dev);

    if (!img.empty()) {
        std::vector<uint8_t> again(img.size() < 2 * 65536 ? 2 * 65536 : img.size(), 0xFF);
        std::memcpy(again.data(), img.data(), img.size());
        minifs_device* d2 = minifs_mount("", "/", again.data(), again.size(), nullptr);
        if (d2) {
            read_all(d2, minifs_root(d2), 0);
            minifs_umount(d2);
        }
    }
    return 0;
}
