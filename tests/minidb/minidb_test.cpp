// MiniDB record file: CRC, integer map, file bytes, rewrites, cursors, damaged files and failed
// writes. File contents are checked against bytes worked out by hand from the record layout.
#include "minidb/minidb.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <climits>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "minidb/crc16.h"
#include "minidb/db_hash.h"
#include "support/test_util.h"

using namespace romforge;
using namespace romforge::test;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes str_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Opens (or creates) a database with its open message swallowed.
idb_ptr open_quiet(const std::string& path, std::string* out = nullptr) {
    CaptureStdout();
    idb_ptr db = minidb_open(path);
    std::string text = GetCapturedStdout();
    if (out) *out = text;
    return db;
}

bool set(IDB& db, int32_t key, const Bytes& v) { return db.Set(key, v.data(), v.size()); }

Bytes get(IDB& db, int32_t key) {
    uint32_t size = 0;
    db_buffer buf = db.Get(key, &size);
    if (!buf) return str_bytes("<none>");
    return Bytes(buf.get(), buf.get() + size);
}

uint32_t le32_at(const Bytes& b, size_t off) {
    return uint32_t(b.at(off)) | uint32_t(b.at(off + 1)) << 8 | uint32_t(b.at(off + 2)) << 16 |
           uint32_t(b.at(off + 3)) << 24;
}
uint16_t le16_at(const Bytes& b, size_t off) { return uint16_t(b.at(off) | b.at(off + 1) << 8); }

// Bit-at-a-time CRC-16/GENIBUS, independent of the table.
uint16_t crc16_bitwise(const uint8_t* p, size_t n) {
    uint16_t r = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        r ^= uint16_t(p[i] << 8);
        for (int b = 0; b < 8; ++b) r = uint16_t((r & 0x8000) ? (r << 1) ^ 0x1021 : r << 1);
    }
    return uint16_t(~r);
}

}  // namespace

TEST(Crc16, CheckValueTableAndBitwiseAgree) {
    const char* check = "123456789";
    EXPECT_EQ(update_crc16(check, 9, 0), 0xD64E);
    EXPECT_EQ(update_crc16("ABCD", 4, 0), 0x4005);
    EXPECT_EQ(update_crc16(nullptr, 0, 0), 0x0000);
    // Continuing from a previous result is the same as one pass.
    EXPECT_EQ(update_crc16(check + 4, 5, update_crc16(check, 4, 0)), 0xD64E);
    EXPECT_EQ(crctab[0], 0x0000);
    EXPECT_EQ(crctab[1], 0x1021);
    EXPECT_EQ(crctab[2], 0x2042);
    EXPECT_EQ(crctab[8], 0x8108);
    EXPECT_EQ(crctab[255], 0x1EF0);
    Bytes data = pseudo_random(1000, 7);
    for (size_t n : {1, 2, 17, 1000})
        EXPECT_EQ(update_crc16(data.data(), n, 0), crc16_bitwise(data.data(), n));
}

TEST(IntMap, DoublesAtThe1281stKeyAndKeepsEveryEntry) {
    map_t* m = init_hash();
    ASSERT_NE(m, nullptr);
    CaptureStdout();
    for (int32_t k = 0; k < 1280; ++k) map_set(m, k * 7 - 3000, uint32_t(k));
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(static_cast<hash_map*>(m)->size_exponent, 8u);
    CaptureStdout();
    map_set(m, 999999, 1);
    EXPECT_EQ(GetCapturedStdout(), "expanded table, size 512\n");
    EXPECT_EQ(static_cast<hash_map*>(m)->size_exponent, 9u);
    EXPECT_EQ(map_count(m), 1281u);

    // Replacing keeps the count; every key still found after the move.
    map_set(m, -3000, 77);
    EXPECT_EQ(map_count(m), 1281u);
    bool found = false;
    EXPECT_EQ(map_get(m, -3000, &found), 77u);
    EXPECT_TRUE(found);
    for (int32_t k = 1; k < 1280; ++k) ASSERT_EQ(map_get(m, k * 7 - 3000, &found), uint32_t(k));
    EXPECT_EQ(map_get(m, 5, &found), 0u);
    EXPECT_FALSE(found);

    // Iteration visits each key once.
    std::set<int32_t> seen;
    iterator_t it;
    for (iterator_t* p = map_first(m, &it); p; p = map_next(m, &it)) EXPECT_TRUE(seen.insert(it.key).second);
    EXPECT_EQ(seen.size(), 1281u);
    EXPECT_TRUE(it.end);
    EXPECT_EQ(it.pos, -1);
    EXPECT_EQ(map_next(m, &it), nullptr);

    EXPECT_TRUE(map_erase(m, 999999));
    EXPECT_FALSE(map_erase(m, 999999));
    EXPECT_EQ(map_count(m), 1280u);
    map_free(m);
}

TEST(IntMap, IterationIsBucketOrderNewestFirst) {
    map_t* m = init_hash();
    iterator_t it;
    EXPECT_EQ(map_first(m, &it), nullptr);
    EXPECT_TRUE(it.end);
    // 1 and 257 share bucket 1 (newest first), -1 lands in bucket 255, 256 in bucket 0.
    map_set(m, 1, 10);
    map_set(m, -1, 20);
    map_set(m, 257, 30);
    map_set(m, 256, 40);
    std::vector<int32_t> order;
    for (iterator_t* p = map_first(m, &it); p; p = map_next(m, &it)) order.push_back(it.key);
    EXPECT_EQ(order, (std::vector<int32_t>{256, 257, 1, -1}));
    map_free(m);
}

TEST(MiniDBFile, NewFileHeaderAndFirstRecordBytes) {
    TempDir dir;
    std::string path = dir / "a.db";
    std::string out;
    idb_ptr db = open_quiet(path, &out);
    ASSERT_TRUE(db);
    EXPECT_EQ(out, "record count = 0, delete count = 0\n");
    EXPECT_EQ(read_bytes(path), (Bytes{0xBF, 0xBF, 0xFB, 0xFB, 0, 0, 0, 0}));

    ASSERT_TRUE(set(*db, 5, str_bytes("ABCD")));
    ASSERT_TRUE(db->Set(-2, nullptr, 0));  // empty record without data
    Bytes want = {0xBF, 0xBF, 0xFB, 0xFB, 0x02, 0x00, 0x00, 0x00,
                  // at 8, key 5: live + data, crc 0x4005, len 4, key 5, "ABCD"; exactly 16 bytes
                  0x03, 0x00, 0x05, 0x40, 0x04, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 'A', 'B', 'C', 'D',
                  // at 24, key -2: live, no data, crc 0, len 0
                  0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFE, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(read_bytes(path), want);
    EXPECT_EQ(db->Count(), 2u);
    EXPECT_EQ(get(*db, 5), str_bytes("ABCD"));
    uint32_t size = 99;
    db_buffer empty = db->Get(-2, &size);
    EXPECT_TRUE(empty);
    EXPECT_EQ(size, 0u);
    EXPECT_FALSE(db->Get(6, &size));
}

TEST(MiniDBFile, ChunkSizesFollowPowersOfTwo) {
    TempDir dir;
    std::string path = dir / "c.db";
    idb_ptr db = open_quiet(path);
    ASSERT_TRUE(db);
    // 4 data bytes -> 16-byte chunk at 8; 5 -> 32 at 24; 65535 -> 131072 at 56; next at 131128.
    struct Case {
        int32_t key;
        size_t len;
        size_t offset;
    } cases[] = {{1, 4, 8}, {2, 5, 24}, {3, 65535, 56}, {4, 1, 131128}};
    for (const auto& c : cases) ASSERT_TRUE(set(*db, c.key, pseudo_random(c.len, uint32_t(c.key))));
    Bytes file = read_bytes(path);
    EXPECT_EQ(file.size(), 131128u + 12 + 1);
    for (const auto& c : cases) {
        EXPECT_EQ(file.at(c.offset), 0x03) << c.key;
        EXPECT_EQ(le16_at(file, c.offset + 4), c.len) << c.key;
        EXPECT_EQ(le32_at(file, c.offset + 8), uint32_t(c.key)) << c.key;
        Bytes data = pseudo_random(c.len, uint32_t(c.key));
        EXPECT_EQ(le16_at(file, c.offset + 2), crc16_bitwise(data.data(), data.size())) << c.key;
    }
    EXPECT_EQ(le32_at(file, 4), 4u);

    // One byte too many is refused with its message and changes nothing.
    Bytes big(65536, 0xAA);
    CaptureStderr();
    EXPECT_FALSE(set(*db, 9, big));
    EXPECT_EQ(GetCapturedStderr(), "Record must less than 64K\n");
    EXPECT_EQ(read_bytes(path), file);
    EXPECT_EQ(db->Count(), 4u);
}

TEST(MiniDBFile, RewriteInPlaceMoveAndReuseOfFreedChunk) {
    TempDir dir;
    std::string path = dir / "r.db";
    idb_ptr db = open_quiet(path);
    ASSERT_TRUE(set(*db, 1, Bytes(10, 0x11)));  // 32-byte chunk at 8
    ASSERT_TRUE(set(*db, 2, Bytes(1, 0x22)));   // 16-byte chunk at 40

    // 20 bytes still fit 32: same offset, new length and CRC.
    Bytes twenty(20, 0x33);
    ASSERT_TRUE(set(*db, 1, twenty));
    Bytes f = read_bytes(path);
    EXPECT_EQ(f.at(8), 0x03);
    EXPECT_EQ(le16_at(f, 12), 20u);
    EXPECT_EQ(le16_at(f, 10), crc16_bitwise(twenty.data(), 20));
    EXPECT_EQ(Bytes(f.begin() + 20, f.begin() + 40), twenty);
    EXPECT_EQ(le32_at(f, 48), 2u);  // key 2 untouched at 40

    // 30 bytes need 64: the record moves to the end (56) and 8 becomes a free chunk.
    ASSERT_TRUE(set(*db, 1, Bytes(30, 0x44)));
    f = read_bytes(path);
    EXPECT_EQ(f.at(8), 0x00);
    EXPECT_EQ(f.at(56), 0x03);
    EXPECT_EQ(le32_at(f, 64), 1u);
    EXPECT_EQ(le16_at(f, 60), 30u);
    EXPECT_EQ(get(*db, 1), Bytes(30, 0x44));

    // The next 10-byte record takes the freed 32-byte chunk.
    ASSERT_TRUE(set(*db, 3, Bytes(10, 0x55)));
    f = read_bytes(path);
    EXPECT_EQ(f.at(8), 0x03);
    EXPECT_EQ(le32_at(f, 16), 3u);
    EXPECT_EQ(le16_at(f, 12), 10u);
    EXPECT_EQ(f.size(), 56u + 12 + 30);  // nothing appended
    EXPECT_EQ(le32_at(f, 4), 3u);

    db->Close();
    std::string out;
    db = open_quiet(path, &out);
    ASSERT_TRUE(db);
    EXPECT_EQ(out, "record count = 3, delete count = 0\n");
    EXPECT_EQ(get(*db, 1), Bytes(30, 0x44));
    EXPECT_EQ(get(*db, 2), Bytes(1, 0x22));
    EXPECT_EQ(get(*db, 3), Bytes(10, 0x55));
}

TEST(MiniDBFile, RemoveThenReopenCountsTheFreeChunk) {
    TempDir dir;
    std::string path = dir / "d.db";
    {
        idb_ptr db = open_quiet(path);
        for (int32_t k : {10, 20, 30}) ASSERT_TRUE(set(*db, k, Bytes(8, uint8_t(k))));
        EXPECT_TRUE(db->Remove(20));
        EXPECT_FALSE(db->Remove(20));
        EXPECT_FALSE(db->Remove(99));
        EXPECT_EQ(db->Count(), 2u);
    }
    Bytes f = read_bytes(path);
    EXPECT_EQ(le32_at(f, 4), 2u);
    EXPECT_EQ(f.at(8 + 32), 0x00);           // flags cleared...
    EXPECT_EQ(le32_at(f, 8 + 32 + 8), 20u);  // ...key and data left as they were
    EXPECT_EQ(f.at(8 + 32 + 12), 20);
    std::string out;
    idb_ptr db = open_quiet(path, &out);
    ASSERT_TRUE(db);
    EXPECT_EQ(out, "record count = 2, delete count = 1\n");
    EXPECT_EQ(get(*db, 20), str_bytes("<none>"));
    EXPECT_EQ(get(*db, 30), Bytes(8, 30));
    // The freed chunk is reused by the next record of its size.
    ASSERT_TRUE(set(*db, 40, Bytes(9, 1)));  // 21 bytes -> 32 as well
    EXPECT_EQ(le32_at(read_bytes(path), 8 + 32 + 8), 40u);
}

TEST(MiniDBCursor, AscendingSignedOrderAndSnapshot) {
    TempDir dir;
    idb_ptr db = open_quiet(dir / "k.db");
    for (int32_t k : {7, -1, 3, INT32_MIN, INT32_MAX, 0})
        ASSERT_TRUE(set(*db, k, Bytes(1, uint8_t(k & 0xFF))));
    std::unique_ptr<ICursor> c = db->CreateCursor();
    std::vector<int32_t> keys;
    for (; !c->Eof(); c->Next()) {
        keys.push_back(c->Key());
        uint32_t size = 0;
        db_buffer data = c->GetRaw(&size);
        ASSERT_TRUE(data);
        EXPECT_EQ(size, 1u);
        EXPECT_EQ(data[0], uint8_t(c->Key() & 0xFF));
    }
    EXPECT_EQ(keys, (std::vector<int32_t>{INT32_MIN, -1, 0, 3, 7, INT32_MAX}));
    // At the end it stays at the end.
    EXPECT_FALSE(c->Next());
    EXPECT_TRUE(c->Eof());
    uint32_t size = 5;
    EXPECT_FALSE(c->GetRaw(&size));

    // A record removed after the snapshot reads as none; the others still read.
    ASSERT_TRUE(c->First());
    ASSERT_TRUE(db->Remove(INT32_MIN));
    EXPECT_FALSE(c->GetRaw(&size));
    EXPECT_EQ(size, 1u);  // the freed header still says how long it was
    c->Next();
    EXPECT_TRUE(c->GetRaw(&size));

    idb_ptr empty = open_quiet(dir / "e.db");
    std::unique_ptr<ICursor> e = empty->CreateCursor();
    EXPECT_FALSE(e->First());
    EXPECT_TRUE(e->Eof());
}

TEST(MiniDBFile, EmptyRecordsAndRefusedSet) {
    TempDir dir;
    std::string path = dir / "n.db";
    idb_ptr db = open_quiet(path);
    ASSERT_TRUE(set(*db, 1, str_bytes("xy")));
    Bytes before = read_bytes(path);
    // No value but a size: refused, nothing written.
    EXPECT_FALSE(db->Set(1, nullptr, 2));
    EXPECT_FALSE(db->Set(2, nullptr, 2));
    EXPECT_EQ(read_bytes(path), before);
    EXPECT_EQ(db->Count(), 1u);
    // Emptying a record in place keeps it valid on the next open.
    ASSERT_TRUE(db->Set(1, nullptr, 0));
    db->Close();
    db = open_quiet(path);
    ASSERT_TRUE(db);
    uint32_t size = 9;
    EXPECT_TRUE(db->Get(1, &size));
    EXPECT_EQ(size, 0u);
}

TEST(MiniDBFile, OpenTwiceClearAndClose) {
    TempDir dir;
    std::string path = dir / "o.db";
    idb_ptr db = open_quiet(path);
    ASSERT_TRUE(set(*db, 1, str_bytes("abc")));
    CaptureStdout();
    EXPECT_TRUE(db->Open((dir / "other.db").c_str()));  // already open: nothing happens
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_FALSE(exists(dir / "other.db"));
    EXPECT_TRUE(db->Sync());
    CaptureStdout();
    EXPECT_TRUE(db->Clear());
    EXPECT_EQ(GetCapturedStdout(), "record count = 0, delete count = 0\n");
    EXPECT_EQ(db->Count(), 0u);
    EXPECT_EQ(read_bytes(path).size(), 8u);
    db->Close();
    EXPECT_FALSE(db->Sync());
    EXPECT_FALSE(db->Clear());  // no name any more
    IDB::Delete(nullptr);
}

TEST(MiniDBFile, CannotCreate) {
    TempDir dir;
    idb_ptr db(IDB::New());
    EXPECT_FALSE(db->Open((dir / "missing/sub.db").c_str()));
    EXPECT_FALSE(db->Open(dir.path().c_str()));  // a directory
}

// Damaged files: each case changes a good file (records 1..3 of 4, 5 and 6 bytes at 8, 24, 56)
// and says how the open must end.
TEST(MiniDBFile, DamagedFilesOpenOrFailAsDefined) {
    struct Case {
        const char* name;
        std::function<void(Bytes&)> damage;
        bool opens;
        uint32_t records;
        uint32_t free_chunks;
    } cases[] = {
        {"intact", [](Bytes&) {}, true, 3, 0},
        {"bad magic", [](Bytes& b) { b[0] ^= 1; }, false, 0, 0},
        {"short header", [](Bytes& b) { b.resize(5); }, false, 0, 0},
        {"empty file", [](Bytes& b) { b.clear(); }, false, 0, 0},
        {"data altered", [](Bytes& b) { b[24 + 12] ^= 0x80; }, false, 0, 0},
        {"crc altered", [](Bytes& b) { b[24 + 2] ^= 1; }, false, 0, 0},
        {"last data cut", [](Bytes& b) { b.resize(56 + 12 + 3); }, true, 2, 0},
        {"last header cut", [](Bytes& b) { b.resize(56 + 7); }, true, 2, 0},
        {"length past the end",
         [](Bytes& b) {
             b[24 + 4] = 0xFF;
             b[24 + 5] = 0xFF;
         },
         true, 1, 0},
        {"free chunk with any length",
         [](Bytes& b) {
             b[56] = 0;
             b[56 + 4] = 0xFF;
             b[56 + 5] = 0xFF;
         },
         true, 2, 1},
        {"data without live bit is free", [](Bytes& b) { b[24] = 0x02; }, true, 2, 1},
        {"live without data bit still checked", [](Bytes& b) { b[8] = 0x01; }, true, 3, 0},
        {"garbage after the last chunk", [](Bytes& b) { b.resize(56 + 32 + 5, 0x5A); }, true, 3, 0},
    };
    TempDir dir;
    std::string good = dir / "good.db";
    {
        idb_ptr db = open_quiet(good);
        ASSERT_TRUE(set(*db, 1, Bytes(4, 1)));
        ASSERT_TRUE(set(*db, 2, Bytes(5, 2)));
        ASSERT_TRUE(set(*db, 3, Bytes(6, 3)));
    }
    Bytes base = read_bytes(good);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = base;
        c.damage(b);
        std::string path = dir / "bad.db";
        write_bytes(path, b);
        std::string out;
        idb_ptr db = open_quiet(path, &out);
        EXPECT_EQ(bool(db), c.opens);
        if (db) {
            EXPECT_EQ(db->Count(), c.records);
            EXPECT_EQ(out, "record count = " + std::to_string(c.records) +
                               ", delete count = " + std::to_string(c.free_chunks) + "\n");
            std::unique_ptr<ICursor> cur = db->CreateCursor();
            for (; !cur->Eof(); cur->Next()) {
                uint32_t size = 0;
                EXPECT_TRUE(cur->GetRaw(&size));
            }
        } else {
            EXPECT_EQ(out, "");
            EXPECT_EQ(read_bytes(path), b);  // a file that fails to open is left as it was
        }
    }
}

// Write failures, made real with a file size limit: the operation returns false and what the
// object says afterwards is what the file says on the next open.
class WriteFailure : public testing::Test {
   protected:
    void SetUp() override {
        old_handler_ = signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit_), 0);
    }
    void TearDown() override {
        setrlimit(RLIMIT_FSIZE, &old_limit_);
        signal(SIGXFSZ, old_handler_);
    }
    void limit_file_size(rlim_t bytes) {
        struct rlimit l = old_limit_;
        l.rlim_cur = bytes;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &l), 0);
    }
    void unlimit() { setrlimit(RLIMIT_FSIZE, &old_limit_); }

    struct rlimit old_limit_ {};
    sighandler_t old_handler_ = SIG_DFL;
};

TEST_F(WriteFailure, AppendedHeaderFails) {
    TempDir dir;
    std::string path = dir / "w.db";
    idb_ptr db = open_quiet(path);
    // 40 bytes: a 64-byte chunk at 8; the file ends at 60 and the next chunk starts at 72.
    // (The limit also applies to the captured stderr, so it must leave room for the message.)
    ASSERT_TRUE(set(*db, 1, Bytes(40, 1)));
    limit_file_size(60);
    CaptureStderr();
    EXPECT_FALSE(set(*db, 2, Bytes(4, 2)));
    EXPECT_EQ(GetCapturedStderr(), "DB: write I/O error offset: 72\n");
    unlimit();
    EXPECT_EQ(db->Count(), 1u);
    EXPECT_EQ(get(*db, 2), str_bytes("<none>"));
    // The space is handed out again: the next record goes to 72.
    ASSERT_TRUE(set(*db, 3, Bytes(4, 3)));
    EXPECT_EQ(le32_at(read_bytes(path), 72 + 8), 3u);
    db->Close();
    db = open_quiet(path);
    EXPECT_EQ(db->Count(), 2u);
}

TEST_F(WriteFailure, ShortDataLeavesAFreeChunk) {
    TempDir dir;
    std::string path = dir / "w.db";
    idb_ptr db = open_quiet(path);
    ASSERT_TRUE(set(*db, 1, Bytes(4, 1)));  // file ends at 24
    limit_file_size(24 + 12 + 2);
    CaptureStderr();
    EXPECT_FALSE(set(*db, 2, Bytes(10, 2)));
    EXPECT_EQ(GetCapturedStderr(), "DB: I/O error\n");
    unlimit();
    EXPECT_EQ(db->Count(), 1u);
    db->Close();
    std::string out;
    db = open_quiet(path, &out);
    ASSERT_TRUE(db);
    EXPECT_EQ(out, "record count = 1, delete count = 1\n");
}

TEST_F(WriteFailure, InPlaceRewriteShortDataKeepsTheFileOpenable) {
    TempDir dir;
    std::string path = dir / "w.db";
    idb_ptr db = open_quiet(path);
    ASSERT_TRUE(set(*db, 1, Bytes(4, 1)));
    ASSERT_TRUE(set(*db, 2, Bytes(10, 2)));  // 32-byte chunk at 24, file ends at 46
    limit_file_size(46);
    CaptureStderr();
    EXPECT_FALSE(set(*db, 2, Bytes(20, 3)));  // same chunk size, data runs past 46
    EXPECT_EQ(GetCapturedStderr(), "DB: I/O error\n");
    unlimit();
    uint32_t count = db->Count();
    EXPECT_EQ(count, 1u);
    db->Close();
    db = open_quiet(path);
    ASSERT_TRUE(db);
    EXPECT_EQ(db->Count(), count);
    EXPECT_EQ(get(*db, 1), Bytes(4, 1));
}
