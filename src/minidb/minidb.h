// MiniDB: the box's record file. One host file holds records of up to 65535 bytes, each under a
// signed 32-bit key, every record in a power-of-two chunk with a 12-byte header and a CRC-16 of
// its data (layout in minidb_format.h). Opening scans the whole file, checks the CRC of every
// live record and rebuilds two in-memory maps: key -> record offset and free-chunk offset ->
// chunk size. Lookups never touch the file; every change goes straight to the file and ends with
// a rewrite of the file header, whose count always equals the number of live records.
//
// This is the one class hierarchy of the codebase: IDB is the abstract database, ICursor the
// abstract ordered walk, MiniDB and MiniDB::MiniCursor their implementations.
//
// Making a database file, e.g. a tp.db for a test:
//
//     idb_ptr db = minidb_open(dir + "/tp.db");      // created empty when missing
//     db->Set(1, rec.data(), rec.size());            // store or replace under key 1
//     db->Close();
//
// and reading it back in key order:
//
//     std::unique_ptr<ICursor> c = db->CreateCursor();
//     for (; !c->Eof(); c->Next()) { uint32_t n; db_buffer data = c->GetRaw(&n); ... }
//
// Ownership: buffers returned by Get and GetRaw, and cursors, belong to the caller. A cursor
// borrows its MiniDB, which must outlive it. Not thread-safe: one object owns one descriptor and
// its maps, and two objects must not write the same file at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "minidb/db_hash.h"
#include "minidb/minidb_format.h"

namespace romforge {

// Record data handed to the caller; "none" is a null pointer.
using db_buffer = std::unique_ptr<uint8_t[]>;

class ICursor {
   public:
    virtual ~ICursor() = default;
    // The record at the current position (its length in *size), or none.
    virtual db_buffer GetRaw(uint32_t* size) = 0;
    // Moves one key on; true if the position before moving was valid.
    virtual bool Next() = 0;
    // Back to the first key; true if there is any.
    virtual bool First() = 0;
    virtual bool Eof() = 0;
    // The key at the current position; meaningful only while Eof() is false.
    virtual int32_t Key() = 0;
};

class IDB {
   public:
    virtual ~IDB() = default;
    virtual bool Sync() = 0;
    virtual uint32_t Count() = 0;
    virtual bool Clear() = 0;
    virtual bool Open(const char* db_name) = 0;
    virtual void Close() = 0;
    // A copy of the record under `key` (its length in *size), or none.
    virtual db_buffer Get(int32_t key, uint32_t* size) = 0;
    // Stores `size` bytes of `value` under `key`, replacing any earlier record. `value` may be
    // null only with size 0 (an empty record).
    virtual bool Set(int32_t key, const void* value, size_t size) = 0;
    virtual bool Remove(int32_t key) = 0;
    // A snapshot of all keys in ascending order, positioned on the first.
    virtual std::unique_ptr<ICursor> CreateCursor() = 0;

    // A new closed MiniDB with empty maps, or nullptr when memory runs out.
    static IDB* New();
    // Destroys a database made by New(); accepts nullptr.
    static void Delete(IDB* db);
};

struct idb_deleter {
    void operator()(IDB* db) const { IDB::Delete(db); }
};
using idb_ptr = std::unique_ptr<IDB, idb_deleter>;

// New() + Open(path): the open database, or nullptr when the file is not a usable MiniDB file
// (or cannot be created).
idb_ptr minidb_open(const std::string& path);

// Owns the two maps shared by keyed databases.
class IKeyDB : public IDB {
   public:
    IKeyDB();
    ~IKeyDB() override;
    IKeyDB(const IKeyDB&) = delete;
    IKeyDB& operator=(const IKeyDB&) = delete;

   protected:
    map_t* keymap = nullptr;  // key -> record offset
    map_t* gc_map = nullptr;  // free-chunk offset -> chunk size
};

struct key_record {
    int32_t key;
    uint32_t value;  // file offset of the record
};

class MiniDB : public IKeyDB {
   public:
    class MiniCursor;

    MiniDB();
    ~MiniDB() override;

    bool Sync() override;
    uint32_t Count() override;
    bool Clear() override;
    bool Open(const char* db_name) override;
    void Close() override;
    db_buffer Get(int32_t key, uint32_t* size) override;
    bool Set(int32_t key, const void* value, size_t size) override;
    bool Remove(int32_t key) override;
    std::unique_ptr<ICursor> CreateCursor() override;

    bool ok() const { return keymap && gc_map; }

   private:
    bool db_init();
    void flush_super();
    bool read_header(uint32_t offset, db_record& rec) const;
    bool write_header(uint32_t offset, const db_record& rec);
    bool write_data(uint32_t offset, const void* data, size_t len);
    // Turns the chunk at `offset` (header `rec`) into a free one, on the file and in the free
    // map; false when its header cannot be written.
    bool free_chunk(uint32_t offset, db_record rec, uint32_t chunk_size);
    db_buffer read_record(uint32_t offset, uint32_t* size, bool zero_on_fail) const;
    uint32_t alloc_chunk(uint32_t chunk_size, bool* reused);

    db_super super;
    uint32_t btree_alloc = MINIDB_FIRST_CHUNK;
    int fd = -1;
    std::optional<std::string> db_filename;
};

class MiniDB::MiniCursor : public ICursor {
   public:
    MiniCursor(MiniDB* db, std::vector<key_record> keys);

    db_buffer GetRaw(uint32_t* size) override;
    bool Next() override;
    bool First() override;
    bool Eof() override;
    int32_t Key() override;

   private:
    uint32_t index = 0;
    uint32_t count = 0;
    MiniDB* db;  // borrowed
    std::vector<key_record> key_list;
};

}  // namespace romforge
