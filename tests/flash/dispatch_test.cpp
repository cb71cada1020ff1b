// The filesystem layer's dispatch through fs_ops rows, with a small stand-in filesystem put in
// place of the three real rows: attach on configuration and image load, rebuild order on save,
// re-attach on update, file access, listing, dumping and release.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/confined.h"
#include "common/util.h"
#include "flash/flash_internal.h"
#include "flash/fs_layer.h"
#include "flash/fs_op.h"
#include "flash_test_util.h"

using namespace romforge;
using namespace romforge::test;

namespace {

// Stand-in image: "FAKE", then per file: u8 name length, name, le32 size, bytes.
struct FakeFs {
    // Filesystem type number of the row that loaded this object; it goes into the event texts so
    // that three rows sharing the same functions can be told apart.
    int type;
    // The map keeps names sorted, so equal contents serialise to equal bytes and images can be
    // compared directly.
    std::map<std::string, std::vector<uint8_t>> files;
};

// Shared log of the load, serialise and release calls, in order. Tests clear it just before the
// step they look at, otherwise the loads made by the setup would be counted too.
std::vector<std::string> events;

std::vector<uint8_t> fake_image(const std::map<std::string, std::vector<uint8_t>>& files) {
    std::vector<uint8_t> out = {'F', 'A', 'K', 'E'};
    for (const auto& [name, data] : files) {
        out.push_back(uint8_t(name.size()));
        out.insert(out.end(), name.begin(), name.end());
        uint8_t len[4];
        put_le32(len, uint32_t(data.size()));
        out.insert(out.end(), len, len + 4);
        out.insert(out.end(), data.begin(), data.end());
    }
    return out;
}

// The load callback is not told which row it was called through, so the type is a template
// argument and each row gets its own instance. The call is logged before the magic is checked,
// which means a refused image still shows up in events.
template <int Type>
void* fake_load(uint8_t* buf, uint32_t used, uint32_t total, const char*) {
    events.push_back("load " + std::to_string(Type) + " " + std::to_string(used) + "/" +
                     std::to_string(total));
    ByteReader r(buf, used);
    const uint8_t* magic = r.span(4);
    // Null tells the layer that the partition holds no such filesystem; nothing has been allocated
    // at this point.
    if (!magic || std::memcmp(magic, "FAKE", 4) != 0) return nullptr;
    auto* fs = new FakeFs{Type, {}};
    while (r.remaining()) {
        uint8_t n = r.u8();
        const uint8_t* name = r.span(n);
        uint32_t len = r.le32();
        const uint8_t* data = r.span(len);
        // The four reads above are checked once, before either pointer is used. A record cut short
        // ends the loop and keeps the files read so far.
        if (!r.ok()) break;
        fs->files[std::string(reinterpret_cast<const char*>(name), n)].assign(data, data + len);
    }
    return fs;
}

size_t oversize = 0;  // when set, the serialiser produces an image this large

bool fake_serialise(void* p, std::vector<uint8_t>& out) {
    auto* fs = static_cast<FakeFs*>(p);
    events.push_back("serialise " + std::to_string(fs->type));
    out = fake_image(fs->files);
    // Pads the valid image with zeros up to the wanted size, so the rebuild itself succeeds and
    // the partition size is what it runs into.
    if (oversize) out.resize(oversize, 0);
    return true;
}
// The event is logged first because the type is read from the object that is about to be deleted.
void fake_release(void* p) {
    auto* fs = static_cast<FakeFs*>(p);
    events.push_back("release " + std::to_string(fs->type));
    delete fs;
}
int fake_read(void* p, const char* path, uint8_t* buf, uint32_t size, uint32_t offset) {
    auto* fs = static_cast<FakeFs*>(p);
    auto it = fs->files.find(path);
    if (it == fs->files.end()) return -2;
    // This test must come before the subtraction below, which is unsigned and would wrap for an
    // offset beyond the end. A read at the end yields 0 bytes and is no error.
    if (offset >= it->second.size()) return 0;
    uint32_t n = std::min<uint32_t>(size, uint32_t(it->second.size()) - offset);
    std::memcpy(buf, it->second.data() + offset, n);
    return int(n);
}
// Replaces the whole file or creates it; there is no offset, so a second write does not append.
int fake_write(void* p, const char* path, const uint8_t* buf, uint32_t size) {
    static_cast<FakeFs*>(p)->files[path].assign(buf, buf + size);
    return 0;
}
// The codes -3 here and -2 in fake_read differ from the -1 that the tests expect from flash_rm and
// flash_read, so a raw code passed through would be noticed.
int fake_rm(void* p, const char* path) { return static_cast<FakeFs*>(p)->files.erase(path) ? 0 : -3; }
void fake_ls(void* p) {
    for (const auto& [name, data] : static_cast<FakeFs*>(p)->files)
        std::printf("%s %zu\n", name.c_str(), data.size());
}
int fake_dump(void* p, const ConfinedDir& dir, dump_report&) {
    for (const auto& [name, data] : static_cast<FakeFs*>(p)->files)
        dir.write_file(name, data.data(), data.size());
    return 0;
}

// The stand-in holds one flat directory: the root, and its files.
int fake_stat(void* p, const std::string& path, fs_entry_stat& st) {
    auto* fs = static_cast<FakeFs*>(p);
    st = fs_entry_stat{};
    if (path.empty() || path == "/") {
        st.mode = S_IFDIR | 0755;
        return 0;
    }
    // Names are stored without a leading slash, so "/a.txt" and "a.txt" both reach the same file.
    // Reading path[0] is valid because the empty path has returned above.
    auto it = fs->files.find(path[0] == '/' ? path.substr(1) : path);
    if (it == fs->files.end()) return -1;
    st.mode = S_IFREG | 0644;
    st.size = it->second.size();
    return 0;
}
int fake_list(void* p, const std::string& path, fs_entry_visit visit, void* ctx) {
    if (!path.empty() && path != "/") return -1;
    for (const auto& [name, data] : static_cast<FakeFs*>(p)->files) {
        fs_entry_stat st;
        fake_stat(p, name, st);
        // A visitor that returns false ends the listing early, and the result is still 0: stopping
        // is the caller's choice, not a failure.
        if (!visit(ctx, name, st)) break;
    }
    return 0;
}

template <int Type>
constexpr fs_ops fake_row(const char* word, const char* load_error, bool on_conf) {
    return fs_ops{.type = Type,
                  .word = word,
                  .kind = word,
                  .load_error = load_error,
                  .attach_on_conf = on_conf,
                  .limits = {},
                  .probe = nullptr,
                  .load = fake_load<Type>,
                  .serialise = fake_serialise,
                  .release = fake_release,
                  .stat = fake_stat,
                  .list = fake_list,
                  .read = fake_read,
                  .write = fake_write,
                  .rm = fake_rm,
                  .ls = fake_ls,
                  .dump = fake_dump,
                  .problem = nullptr,
                  .set_attr = nullptr,
                  .mkdir = nullptr,
                  .symlink = nullptr,
                  .rename = nullptr,
                  .build = nullptr,
                  .make_image = nullptr,
                  .check = nullptr};
}
const fs_ops fake_cramfs = fake_row<2>("CRAMFS", "cramfs_load_memory error.", true);
const fs_ops fake_squashfs = fake_row<6>("SQUASHFS", "squashfs_load_memory error.", true);
// The one row that is not attached when a flash is built from a configuration; it gets its object
// when an image is loaded.
const fs_ops fake_minifs = fake_row<127>("MINIFS", "minifs_load_memory error.", false);
// Listed by ascending type. The saves below serialise in this order too, whatever the order of the
// partitions in the flash.
const fs_ops* const fake_rows[3] = {&fake_cramfs, &fake_squashfs, &fake_minifs};

class Dispatch : public FlashTest {
   protected:
    void SetUp() override {
        FlashTest::SetUp();
        // The rows must be replaced before conf() runs, since loading a configuration already
        // attaches filesystems.
        fs_override_rows(fake_rows);
        events.clear();
        oversize = 0;
        write_bytes(dir / "c.img", fake_image({{"a.txt", {'a'}}}));
        write_bytes(dir / "s.img", fake_image({{"b.txt", {'b', 'b'}}}));
        write_bytes(dir / "m.img", fake_image({{"c.txt", {'c', 'c', 'c'}}}));
    }
    void TearDown() override {
        fs_override_rows({});
        FlashTest::TearDown();
    }
    // Listed with the minifs partition first so that start order differs from rebuild order.
    flash* conf() {
        return load_conf_text(
            "flash_size 0x50000\n"
            "MF m.img false MINIFS rw 0 0 0 0x10000\n"
            "SQ s.img true SQUASHFS ro 0 0 0x10000 0x10000\n"
            "TABLE NULL false RAW ro 0 0 0x20000 0x10000\n"
            "ROOT c.img true CRAMFS ro 0 0 0x30000 0x10000\n"
            "RAWP NULL false RAW ro 0 0 0x40000 0\n");
    }
};

TEST_F(Dispatch, ConfigurationAttachesOnlyRowsMarkedForIt) {
    FlashPtr f(conf());
    ASSERT_TRUE(f.get());
    // Attaching follows the partition order, so SQ at 0x10000 comes before ROOT at 0x30000. The
    // first number is the used size, the second the whole partition, 0x10000 = 65536.
    EXPECT_EQ(events, (std::vector<std::string>{
                          "load 6 " + std::to_string(read_bytes(dir / "s.img").size()) + "/65536",
                          "load 2 " + std::to_string(read_bytes(dir / "c.img").size()) + "/65536"}));
    EXPECT_TRUE(flash_get_partition(f.get(), "ROOT")->fs);
    EXPECT_TRUE(flash_get_partition(f.get(), "SQ")->fs);
    EXPECT_FALSE(flash_get_partition(f.get(), "MF")->fs);
    uint8_t buf[8] = {};
    EXPECT_EQ(flash_read(f.get(), "root/a.txt", buf, sizeof buf, 0), 1);
    EXPECT_EQ(buf[0], 'a');
    // Three different reasons must all end in -1: a missing file, a partition without an object,
    // and a raw partition with no filesystem. The capture keeps their messages out of the test
    // log.
    capture_stdout([&] {
        EXPECT_EQ(flash_read(f.get(), "ROOT/missing", buf, sizeof buf, 0), -1);
        EXPECT_EQ(flash_read(f.get(), "MF/c.txt", buf, sizeof buf, 0),
                  -1);  // not mounted from a configuration
        EXPECT_EQ(flash_read(f.get(), "RAWP/x", buf, sizeof buf, 0), -1);
    });
}

TEST_F(Dispatch, SaveRebuildsByTypeThenWritesTheTable) {
    FlashPtr f(conf());
    ASSERT_TRUE(f.get());
    write_text(dir / "host.txt", "host file");
    EXPECT_EQ(flash_add(f.get(), "ROOT/new.txt", (dir / "host.txt").c_str()), 0);
    EXPECT_EQ(flash_write(f.get(), "SQ/w.txt", reinterpret_cast<const uint8_t*>("xy"), 2), 0);
    EXPECT_EQ(flash_rm(f.get(), "SQ/b.txt"), 0);
    std::string err = capture_stdout([&] { EXPECT_EQ(flash_rm(f.get(), "SQ/b.txt"), -1); });
    EXPECT_EQ(err, "error: SQ/b.txt: no such file or directory\n");
    events.clear();
    std::string out = capture_stdout([&] { EXPECT_EQ(flash_save(f.get(), (dir / "x.bin").c_str(), 0), 0); });
    // ROOT is rebuilt first although SQ lies at the lower address: the order goes by type.
    EXPECT_EQ(events, (std::vector<std::string>{"serialise 2", "serialise 6"}));
    // ROOT grows from 15 to 36 bytes, since new.txt adds 1 + 7 + 4 + 9. The size and CRC in
    // memory, the bytes at 0x30000 and the table must agree on this image, so the table has to be
    // written after the rebuild.
    std::vector<uint8_t> root =
        fake_image({{"a.txt", {'a'}}, {"new.txt", {'h', 'o', 's', 't', ' ', 'f', 'i', 'l', 'e'}}});
    partition_data* p = flash_get_partition(f.get(), "ROOT");
    EXPECT_EQ(p->info->used_size, root.size());
    EXPECT_EQ(p->info->crc32, crc32_of(root.data(), root.size()));
    std::vector<uint8_t> img = read_bytes(dir / "x.bin");
    EXPECT_EQ(std::vector<uint8_t>(img.begin() + 0x30000, img.begin() + 0x30000 + root.size()), root);
    // The table carries the rebuilt size and CRC (ROOT is entry 3).
    EXPECT_EQ(get_be32(img.data() + 0x20000 + 5 + 3 * 24 + 12), root.size());
    EXPECT_EQ(get_be32(img.data() + 0x20000 + 413 + 3 * 4), crc32_of(root.data(), root.size()));

    // The loaded image gets objects for all three types; saving rebuilds only what an edit
    // changed since the load or the last save.
    events.clear();
    FlashPtr g(flash_load_bin((dir / "x.bin").c_str()));
    ASSERT_TRUE(g.get());
    flash_set_basedir(g.get(), dir.path());  // its table file beside the image
    EXPECT_EQ(events.size(), 3u);
    EXPECT_TRUE(flash_get_partition(g.get(), "MF")->fs);
    uint8_t buf[16] = {};
    EXPECT_EQ(flash_read(g.get(), "MF/c.txt", buf, sizeof buf, 0), 3);
    EXPECT_EQ(flash_read(g.get(), "SQ/w.txt", buf, sizeof buf, 0), 2);
    events.clear();
    capture_stdout([&] { EXPECT_EQ(flash_save(g.get(), (dir / "y.bin").c_str(), 0), 0); });
    // Nothing was edited after the load, so no object is serialised and the saved file is byte for
    // byte the one that was loaded.
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(read_bytes(dir / "y.bin"), read_bytes(dir / "x.bin"));
    EXPECT_EQ(flash_write(g.get(), "MF/d.txt", reinterpret_cast<const uint8_t*>("d"), 1), 0);
    EXPECT_EQ(flash_rm(g.get(), "ROOT/a.txt"), 0);
    capture_stdout([&] { EXPECT_EQ(flash_save(g.get(), (dir / "y.bin").c_str(), 0), 0); });
    // MF was edited first, yet type 2 is still rebuilt before 127. SQ was merely read and does not
    // appear.
    EXPECT_EQ(events, (std::vector<std::string>{"serialise 2", "serialise 127"}));
    events.clear();
    capture_stdout([&] { EXPECT_EQ(flash_save(g.get(), (dir / "y.bin").c_str(), 0), 0); });
    EXPECT_TRUE(events.empty());  // the last save left nothing to rebuild
    capture_stdout([&] { EXPECT_EQ(flash_save(g.get(), (dir / "z.bin").c_str(), 1), 0); });
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(read_bytes(dir / "z.bin"), read_bytes(dir / "y.bin"));
}

TEST_F(Dispatch, OversizedRebuildFailsBeforeAnythingIsWritten) {
    FlashPtr f(conf());
    write_text(dir / "x.bin", "previous image");
    // One byte more than the 0x10000 partition. No edit is needed to trigger the rebuild here,
    // because trees attached from a configuration are serialised on the first save as well.
    oversize = 0x10001;
    std::string out = capture_stdout([&] { EXPECT_EQ(flash_save(f.get(), (dir / "x.bin").c_str(), 0), -1); });
    EXPECT_NE(out.find("partition_size(65536) < new size(65537)"), std::string::npos);
    // The old image survives and no table.bin appears, so rebuilding and its size check have to
    // finish before any output file is opened.
    EXPECT_EQ(read_text(dir / "x.bin"), "previous image");
    EXPECT_FALSE(exists(dir / "table.bin"));
}

TEST_F(Dispatch, UpdateReattachesTreesAndRemountsDevices) {
    FlashPtr f(conf());
    capture_stdout([&] { flash_save(f.get(), (dir / "x.bin").c_str(), 1); });
    FlashPtr g(flash_load_bin((dir / "x.bin").c_str()));
    ASSERT_TRUE(g.get());
    std::vector<uint8_t> next = fake_image({{"z.txt", {'z'}}});
    events.clear();
    ASSERT_EQ(flash_update(g.get(), "root", next.data(), uint32_t(next.size())), 0);
    // The old object is released before the new bytes are loaded, and the load gets the new used
    // size of 15. Files of the old tree, such as a.txt, are gone afterwards.
    EXPECT_EQ(events,
              (std::vector<std::string>{"release 2", "load 2 " + std::to_string(next.size()) + "/65536"}));
    uint8_t buf[4];
    EXPECT_EQ(flash_read(g.get(), "ROOT/z.txt", buf, 4, 0), 1);
    capture_stdout([&] { EXPECT_EQ(flash_read(g.get(), "ROOT/a.txt", buf, 4, 0), -1); });

    // A mounted device is mounted again over the whole (same) buffer, so it sees the new bytes.
    uint8_t* mf_buf = flash_get_partition(g.get(), "MF")->buf;
    events.clear();
    ASSERT_EQ(flash_update(g.get(), "MF", next.data(), uint32_t(next.size())), 0);
    EXPECT_EQ(events, (std::vector<std::string>{"release 127",
                                                "load 127 " + std::to_string(next.size()) + "/65536"}));
    EXPECT_EQ(flash_get_partition(g.get(), "MF")->buf, mf_buf);

    // A failed update keeps the old tree.
    std::vector<uint8_t> big(0x10001);
    events.clear();
    capture_stdout([&] { EXPECT_EQ(flash_update(g.get(), "ROOT", big.data(), uint32_t(big.size())), -1); });
    // No event at all means the size was checked before the release. Were the order reversed, a
    // refused update would leave ROOT without its tree.
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(flash_read(g.get(), "ROOT/z.txt", buf, 4, 0), 1);
}

TEST_F(Dispatch, ListingDumpingAndRelease) {
    {
        FlashPtr f(conf());
        EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(fsop_ls(f.get(), "sq"), 0); }), "b.txt 2\n");
        std::string out = capture_stdout([&] { flash_dump(f.get(), (dir / "d").c_str()); });
        // Only the configuration-built minifs partition has no object.
        EXPECT_EQ(out.rfind("minifs_load_memory error.\nID ", 0), 0u) << out;
        EXPECT_EQ(read_text(dir / "d/ROOT/a.txt"), "a");
        EXPECT_EQ(read_text(dir / "d/SQ/b.txt"), "bb");
        // BIN.ROOT holds the raw image at its used size, without the 0xFF fill of the partition,
        // so it equals c.img exactly.
        EXPECT_EQ(read_bytes(dir / "d/BIN.ROOT"), read_bytes(dir / "c.img"));
        events.clear();
    }
    // The inner block has ended, so the FlashPtr has freed the flash. Objects go in partition
    // order, SQ before ROOT, and MF has none to release.
    EXPECT_EQ(events, (std::vector<std::string>{"release 6", "release 2"}));
}

}  // namespace
