// The file interface: block records of the stored stream, limits, handles, damaged records.
#include <zlib.h>

#include "minifs_test_util.h"

namespace romforge::test {
namespace {

// Tests files through open handles and through the bytes they leave in storage. Content is cut
// into blocks of 8192 bytes, and a close stores them as records: a 12-byte head with marker, CRC,
// length, check byte and compression flag, then the payload. stored_stream reads these records
// from the object without going through a handle, so the path must name an existing file whose
// content has been stored. Other tests follow a handle through sharing, limits and truncation, or
// damage a stored file and check that the failed load is never written back.
std::vector<uint8_t> stored_stream(minifs_device* dev, const char* path) {
    minifs_Object* o = minifs_FindObjectByName(dev, path);
    std::vector<uint8_t> s(o->variant.fileVariant.fileSize);
    minifs_ReadDataFromObject(o, s.data(), 0, int(s.size()));
    return s;
}

// 10000 bytes are one full block of 8192 and a second with 1808 bytes of content.
TEST(MinifsFile, TenThousandBytesMakeTwoRecords) {
    Disk d(20 * MiB);
    auto data = pseudo_random(10000, 4);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i % 7);  // compressible
    ASSERT_TRUE(put_file(d.dev, "/f", data));
    minifs_Object* o = minifs_FindObjectByName(d.dev, "/f");
    EXPECT_EQ(o->Header.rawFileSize, 10000u);
    auto s = stored_stream(d.dev, "/f");
    // The header keeps two sizes: rawFileSize is the length of the content, objectSize that of the
    // stored records.
    EXPECT_EQ(o->Header.objectSize, s.size());
    ASSERT_GE(s.size(), 24u);
    // Record 0
    EXPECT_EQ(get_le32(&s[0]), 0xABCDu);
    uint16_t c0 = get_le16(&s[8]);
    EXPECT_EQ(s[10], uint8_t((c0 >> 8) ^ (c0 & 0xFF)));
    EXPECT_EQ(s[11], 1);
    // The CRC covers the payload as stored, here the compressed bytes, and not the head.
    EXPECT_EQ(get_le32(&s[4]), uint32_t(crc32(0, &s[12], c0)));
    // Record 1 follows without a gap and encodes a whole block, zero past the content.
    size_t r1 = 12 + c0;
    EXPECT_EQ(get_le32(&s[r1]), 0xABCDu);
    uint16_t c1 = get_le16(&s[r1 + 8]);
    EXPECT_EQ(s.size(), r1 + 12 + c1);
    std::vector<uint8_t> block(8192);
    // On entry len is the room in the buffer; zlib replaces it with the number of bytes produced.
    uLongf len = block.size();
    ASSERT_EQ(uncompress(block.data(), &len, &s[r1 + 12], c1), Z_OK);
    EXPECT_EQ(len, 8192u);
    EXPECT_EQ(0, std::memcmp(block.data(), data.data() + 8192, 10000 - 8192));
    EXPECT_TRUE(std::all_of(block.begin() + (10000 - 8192), block.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(get_file(d.dev, "/f"), data);
}

TEST(MinifsFile, IncompressibleBlockIsStoredPlain) {
    Disk d(20 * MiB);
    auto data = pseudo_random(8192, 12);
    ASSERT_TRUE(put_file(d.dev, "/r", data));
    auto s = stored_stream(d.dev, "/r");
    // 12 bytes of head and the 8192 bytes of the block. A reader has to look at the flag in byte
    // 11 to know whether to decompress.
    ASSERT_EQ(s.size(), 8204u);
    const uint8_t head[4] = {0xCD, 0xAB, 0x00, 0x00};
    EXPECT_EQ(0, std::memcmp(&s[0], head, 4));
    EXPECT_EQ(s[8], 0x00);
    EXPECT_EQ(s[9], 0x20);   // comprSize 8192
    EXPECT_EQ(s[10], 0x20);  // 0x20 ^ 0x00
    EXPECT_EQ(s[11], 0x00);  // plain
    EXPECT_EQ(0, std::memcmp(&s[12], data.data(), 8192));
    EXPECT_EQ(get_file(d.dev, "/r"), data);
}

TEST(MinifsFile, EightMebibyteLimit) {
    Disk d(20 * MiB);
    minifs_Handle* h = minifs_open(d.dev, "/big", 0x102, 0664);
    uint8_t buf[100] = {1};
    EXPECT_EQ(minifs_write(h, buf, 100, 0x7FFFF0), 16);
    EXPECT_EQ(minifs_write(h, buf, 100, 0x800000), 0);
    EXPECT_EQ(minifs_size(h), 0x800000u);
    EXPECT_EQ(h->blockCount, 1024u);
    minifs_close(h);
    // A host file above 8 MiB cannot be stored whole: it is named, left out, and the load fails.
    TempDir t;
    make_dirs(t / "tree");
    write_bytes(t / "tree/big", pseudo_random(8 * MiB + 3000, 8));
    write_bytes(t / "tree/small", pseudo_random(3000, 9));
    Disk e(20 * MiB);
    std::string cwd = std::filesystem::current_path();
    std::filesystem::current_path(t.path());
    int rc = 0;
    std::string err = captured_stderr([&] { rc = minifs_load(e.dev, "tree", 1); });
    std::filesystem::current_path(cwd);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err,
              "error: tree/big: 8391608 bytes, more than the 8388608 bytes a minifs file holds, not stored\n"
              "tree: times are not kept by minifs\n");
    EXPECT_EQ(minifs_exists(e.dev, "/big"), 2);
    EXPECT_EQ(get_file(e.dev, "/small"), pseudo_random(3000, 9));
}

TEST(MinifsFile, ReadsWithinTheContent) {
    Disk d(20 * MiB);
    ASSERT_TRUE(put_file(d.dev, "/f", pseudo_random(1234, 1)));
    minifs_Handle* h = minifs_open(d.dev, "/f", 2, 0);
    uint8_t buf[100];
    EXPECT_EQ(minifs_read(h, buf, 100, 1234), 0);
    // Only 1234 - 1200 = 34 bytes are left.
    EXPECT_EQ(minifs_read(h, buf, 100, 1200), 34);
    minifs_close(h);
    // An empty file never loads anything.
    ASSERT_TRUE(put_file(d.dev, "/empty", {}));
    h = minifs_open(d.dev, "/empty", 2, 0);
    EXPECT_EQ(minifs_read(h, buf, 100, 0), 0);
    EXPECT_EQ(h->blockCount, 0u);
    minifs_close(h);
    EXPECT_EQ(minifs_open(d.dev, "/nothing", 2, 0), nullptr);
}

TEST(MinifsFile, CreateReplacesWhatIsThere) {
    Disk d(20 * MiB);
    minifs_mkdir(d.dev, "/d", 0775);
    minifs_mkdir(d.dev, "/d/e", 0775);
    ASSERT_TRUE(put_file(d.dev, "/d/e/f", pseudo_random(3000, 1)));
    // Creating over a directory removes everything below it and puts an empty file in its place.
    minifs_Handle* h = minifs_open(d.dev, "/d", 0x102, 0664);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->obj->Header.type, uint32_t(MINIFS_OBJECT_TYPE_FILE));
    EXPECT_EQ(minifs_size(h), 0u);
    minifs_close(h);
    EXPECT_EQ(minifs_exists(d.dev, "/d/e/f"), 2);
    EXPECT_EQ(minifs_open(d.dev, "/", 0x102, 0664), nullptr);  // the root is never replaced
    // Writing a file again replaces its old content entirely.
    ASSERT_TRUE(put_file(d.dev, "/d", pseudo_random(9000, 2)));
    // The shorter content comes second, so anything left of the 9000 bytes would show.
    ASSERT_TRUE(put_file(d.dev, "/d", pseudo_random(100, 3)));
    EXPECT_EQ(get_file(d.dev, "/d"), pseudo_random(100, 3));
}

TEST(MinifsFile, HandlesAreSharedAndEveryCloseStores) {
    Disk d(20 * MiB);
    minifs_Handle* a = minifs_open(d.dev, "/f", 0x102, 0664);
    minifs_Handle* b = minifs_open(d.dev, "/f", 2, 0664);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->ref, 2);
    uint8_t text[] = "first";
    minifs_write(a, text, 5, 0);
    // This lowers the count from 2 to 1: the content is stored, but the handle stays attached
    // until the last close.
    EXPECT_EQ(minifs_close(b), 0);
    minifs_Object* o = minifs_FindObjectByName(d.dev, "/f");
    EXPECT_EQ(o->handle, a);  // still open
    // The close already stored the content: a remount of the bytes sees it.
    std::vector<uint8_t> img;
    minifs_mmap(d.dev, img);
    // Created unmounted, because the mount scans the storage and the image has to be there first.
    Disk other(20 * MiB, false);
    std::copy(img.begin(), img.end(), other.mem.begin());
    other.mount();
    EXPECT_EQ(get_file(other.dev, "/f"), std::vector<uint8_t>(text, text + 5));
    EXPECT_EQ(minifs_sync(a), 1);  // nothing new to store
    EXPECT_EQ(minifs_close(a), 0);
    EXPECT_EQ(o->handle, nullptr);
    EXPECT_EQ(minifs_close(nullptr), -1);
}

TEST(MinifsFile, TruncateKeepsTheFront) {
    // The sizes give an empty file, a cut inside the first block, one exactly on a block boundary
    // and one inside the second block.
    for (uint32_t size : {0u, 5000u, 8192u, 12000u}) {
        SCOPED_TRACE(size);
        Disk d(20 * MiB);
        auto data = pseudo_random(20000, 6);
        ASSERT_TRUE(put_file(d.dev, "/t", data));
        minifs_Handle* h = minifs_open(d.dev, "/t", 2, 0);
        EXPECT_EQ(minifs_truncate(h, 30000), 0);
        EXPECT_EQ(minifs_truncate(h, size), 0);
        minifs_close(h);
        // Remounting makes the checks below see what was stored and not what the handle held.
        d.umount();
        d.mount();
        auto back = get_file(d.dev, "/t");
        EXPECT_EQ(back, std::vector<uint8_t>(data.begin(), data.begin() + size));
        minifs_Object* o = minifs_FindObjectByName(d.dev, "/t");
        EXPECT_EQ(o->Header.rawFileSize, size);
    }
}

// Damaged stored streams: the load is refused, and a later sync never stores the partial load.
struct DamagedFile : ::testing::Test {
    Disk d{20 * MiB};
    std::vector<uint8_t> data = pseudo_random(20000, 7);
    void SetUp() override { ASSERT_TRUE(put_file(d.dev, "/f", data)); }
    minifs_Object* obj() { return minifs_FindObjectByName(d.dev, "/f"); }
    // The first read attempts the load and prints the message. The calls after it have to fail
    // too, because writing or syncing a partly loaded file would replace the stored content. A new
    // header would move chunkId to another page, so an unchanged value shows that the close wrote
    // nothing.
    void expect_refused_and_unchanged(const char* msg) {
        minifs_Handle* h = minifs_open(d.dev, "/f", 2, 0);
        uint8_t buf[64];
        std::string out = captured([&] { EXPECT_EQ(minifs_read(h, buf, 64, 0), -1); });
        EXPECT_EQ(out, msg);
        EXPECT_EQ(minifs_read(h, buf, 64, 0), -1);
        EXPECT_EQ(minifs_write(h, buf, 64, 0), -1);
        EXPECT_EQ(minifs_sync(h), -1);
        int before = obj()->chunkId;
        minifs_close(h);
        EXPECT_EQ(obj()->chunkId, before);  // no header was written
    }
};

TEST_F(DamagedFile, SizeAboveEightMebibytes) {
    // Changes the header in memory before the file is opened, so that the load works with this
    // size.
    obj()->Header.rawFileSize = 0x800001;
    expect_refused_and_unchanged("");
}

TEST_F(DamagedFile, StreamEndsEarly) {
    // 40000 / 8192 rounds up to 5, while 20000 bytes were stored as 3 records.
    obj()->Header.rawFileSize = 40000;  // five blocks, but three records are stored
    expect_refused_and_unchanged("");
}

TEST_F(DamagedFile, CrcMismatch) {
    minifs_Object* o = obj();
    int page = minifs_FindPageInFile(o, 1, nullptr);
    // Chunk 1 holds the start of the stream, so byte 100 is payload byte 88 after the 12-byte
    // head.
    d.page(page)[100] ^= 0x01;  // inside the first payload
    minifs_Handle* h = minifs_open(d.dev, "/f", 2, 0);
    uint8_t buf[8];
    std::string out = captured([&] { EXPECT_EQ(minifs_read(h, buf, 8, 0), -1); });
    // Only the start of the message is compared, since a CRC value follows it.
    EXPECT_EQ(out.rfind("warning: Block CRC error 0x", 0), 0u);
    minifs_close(h);
}

TEST_F(DamagedFile, BadLengthCheckByte) {
    minifs_Object* o = obj();
    int page = minifs_FindPageInFile(o, 1, nullptr);
    // Byte 10 guards the length field; the payload CRC does not cover it.
    d.page(page)[10] ^= 0x01;
    expect_refused_and_unchanged("");
}

}  // namespace
}  // namespace romforge::test
