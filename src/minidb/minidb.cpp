#include "minidb/minidb.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "common/message.h"
#include "minidb/crc16.h"

namespace romforge {

namespace {

// pread/pwrite until everything is through, end of file or an error; returns the byte count.
template <class Byte, class Io>
size_t full_io(int fd, Byte* p, size_t len, uint64_t off, Io io) {
    if (fd < 0) return 0;
    size_t done = 0;
    while (done < len) {
        ssize_t n = io(fd, p + done, len - done, off_t(off + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += size_t(n);
    }
    return done;
}

size_t read_full(int fd, void* buf, size_t len, uint64_t off) {
    return full_io(fd, static_cast<uint8_t*>(buf), len, off, ::pread);
}

size_t write_full(int fd, const void* buf, size_t len, uint64_t off) {
    return full_io(fd, static_cast<const uint8_t*>(buf), len, off, ::pwrite);
}

// Sequential reads for the open-time scan: a window of the file refilled with one large read,
// so that scanning costs a few reads per megabyte instead of two per record.
class scan_reader {
   public:
    explicit scan_reader(int fd) : fd_(fd) {
        struct stat st;
        file_size_ = ::fstat(fd, &st) == 0 && st.st_size > 0 ? uint64_t(st.st_size) : 0;
    }

    // Pointer to the bytes [off, off + n) and how many of them the file has (at most n).
    const uint8_t* view(uint64_t off, size_t n, size_t* got) {
        if (!(off >= base_ && off - base_ <= have_ && n <= have_ - (off - base_))) {
            // A window no larger than what is left of the file (small files stay cheap), but
            // always enough for the request, in case the file grew since it was measured.
            uint64_t left = file_size_ > off ? file_size_ - off : 0;
            size_t want = std::max(n, size_t(std::min<uint64_t>(kWindow, left)));
            if (buf_.size() < want) buf_.resize(want);
            base_ = off;
            have_ = read_full(fd_, buf_.data(), want, off);
        }
        size_t start = size_t(off - base_);
        *got = std::min(n, have_ - start);
        return buf_.data() + start;
    }

   private:
    static constexpr size_t kWindow = 256 * 1024;
    int fd_;
    uint64_t file_size_ = 0;
    std::vector<uint8_t> buf_;
    uint64_t base_ = 0;
    size_t have_ = 0;
};

void replace_map(map_t*& map) {
    map_free(map);
    map = init_hash();
}

}  // namespace

// ---- IDB / IKeyDB -------------------------------------------------------------------------

IDB* IDB::New() {
    MiniDB* db = new (std::nothrow) MiniDB;
    if (db && !db->ok()) {
        delete db;
        db = nullptr;
    }
    return db;
}

void IDB::Delete(IDB* db) { delete db; }

idb_ptr minidb_open(const std::string& path) {
    idb_ptr db(IDB::New());
    if (!db || !db->Open(path.c_str())) return nullptr;
    return db;
}

IKeyDB::IKeyDB() : keymap(init_hash()), gc_map(init_hash()) {}

IKeyDB::~IKeyDB() {
    map_free(keymap);
    map_free(gc_map);
}

// ---- MiniDB --------------------------------------------------------------------------------

MiniDB::MiniDB() = default;

MiniDB::~MiniDB() { Close(); }

bool MiniDB::Open(const char* db_name) {
    if (fd >= 0) return true;
    if (!db_name) return false;
    db_filename = db_name;
    return db_init();
}

void MiniDB::Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    db_filename.reset();
}

bool MiniDB::Sync() { return fd >= 0 && ::fsync(fd) == 0; }

uint32_t MiniDB::Count() { return map_count(keymap); }

bool MiniDB::Clear() {
    if (!db_filename) return false;
    std::string name = *db_filename;
    if (fd >= 0) ::close(fd);
    fd = -1;
    ::unlink(name.c_str());
    return db_init();
}

bool MiniDB::db_init() {
    const char* name = db_filename->c_str();
    fd = ::open(name, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        fd = ::open(name, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        uint8_t head[MINIDB_SUPER_SIZE];
        encode_db_super(db_super{}, head);
        if (write_full(fd, head, sizeof head, 0) != sizeof head) msg_error("%s", "btree: I/O error\n");
    } else {
        uint8_t head[MINIDB_SUPER_SIZE];
        if (read_full(fd, head, sizeof head, 0) != sizeof head ||
            decode_db_super(head).magic != MINIDB_MAGIC) {
            ::close(fd);
            fd = -1;
            return false;
        }
    }

    replace_map(keymap);
    replace_map(gc_map);
    if (!keymap || !gc_map) {
        ::close(fd);
        fd = -1;
        return false;
    }

    // Walk the chunks. Lengths come from the file, so each one is only trusted as far as the
    // bytes it claims are really there: a cut header or cut data ends the walk.
    scan_reader in(fd);
    uint64_t offset = MINIDB_FIRST_CHUNK;
    for (;;) {
        size_t got = 0;
        const uint8_t* head = in.view(offset, MINIDB_HEADER_SIZE, &got);
        if (got != MINIDB_HEADER_SIZE) break;
        db_record rec = decode_db_record(head);
        uint32_t chunk = round_power2(rec.len);
        // Offsets are 32-bit on disk and in the maps; a file that would need more ends here.
        if (offset + chunk > UINT32_MAX) break;
        const uint8_t* data = nullptr;
        if (rec.flags != 0) {
            data = in.view(offset + MINIDB_HEADER_SIZE, rec.len, &got);
            if (got != rec.len) break;
        }
        if (rec.flags & DB_FLAG_LIVE) {
            if (update_crc16(data, rec.len, 0) != rec.crc) {
                ::close(fd);
                fd = -1;
                return false;
            }
            map_set(keymap, rec.key, uint32_t(offset));
        } else {
            map_set(gc_map, int32_t(uint32_t(offset)), chunk);
        }
        offset += chunk;
    }
    btree_alloc = uint32_t(offset);
    msg_info("record count = %u, delete count = %u\n", map_count(keymap), map_count(gc_map));
    return true;
}

void MiniDB::flush_super() {
    super.magic = MINIDB_MAGIC;
    super.count = Count();
    uint8_t head[MINIDB_SUPER_SIZE];
    encode_db_super(super, head);
    if (write_full(fd, head, sizeof head, 0) != sizeof head) msg_error("%s", "btree: I/O error\n");
    // Writes go straight to the descriptor, so there is no buffer to flush here; durability on
    // the device is what Sync() is for.
}

bool MiniDB::read_header(uint32_t offset, db_record& rec) const {
    uint8_t head[MINIDB_HEADER_SIZE];
    if (read_full(fd, head, sizeof head, offset) != sizeof head) return false;
    rec = decode_db_record(head);
    return true;
}

bool MiniDB::write_header(uint32_t offset, const db_record& rec) {
    uint8_t head[MINIDB_HEADER_SIZE];
    encode_db_record(rec, head);
    if (write_full(fd, head, sizeof head, offset) == sizeof head) return true;
    msg_error("DB: write I/O error offset: %d\n", int(offset));
    return false;
}

bool MiniDB::write_data(uint32_t offset, const void* data, size_t len) {
    if (len == 0 || write_full(fd, data, len, uint64_t(offset) + MINIDB_HEADER_SIZE) == len) return true;
    msg_error("%s", "DB: I/O error\n");
    return false;
}

bool MiniDB::free_chunk(uint32_t offset, db_record rec, uint32_t chunk_size) {
    rec.flags = 0;
    if (!write_header(offset, rec)) return false;
    map_set(gc_map, int32_t(offset), chunk_size);
    return true;
}

// Header at `offset`, then its data. A header that cannot be read gives none with *size 0 when
// zero_on_fail (the cursor's habit) and leaves *size alone otherwise (Get's).
db_buffer MiniDB::read_record(uint32_t offset, uint32_t* size, bool zero_on_fail) const {
    // Header and the start of the data in one read; channel records fit in it whole.
    uint8_t first[256];
    size_t got = read_full(fd, first, sizeof first, offset);
    if (got < MINIDB_HEADER_SIZE) {
        if (zero_on_fail && size) *size = 0;
        return nullptr;
    }
    db_record rec = decode_db_record(first);
    if (rec.flags == 0) {
        if (size) *size = rec.len;
        return nullptr;
    }
    db_buffer buf(new (std::nothrow) uint8_t[rec.len ? rec.len : 1]);
    size_t have = std::min<size_t>(got - MINIDB_HEADER_SIZE, rec.len);
    if (buf) std::memcpy(buf.get(), first + MINIDB_HEADER_SIZE, have);
    if (!buf ||
        (have < rec.len && read_full(fd, buf.get() + have, rec.len - have,
                                     uint64_t(offset) + MINIDB_HEADER_SIZE + have) != rec.len - have)) {
        if (zero_on_fail && size) *size = 0;
        return nullptr;
    }
    if (size) *size = rec.len;
    return buf;
}

db_buffer MiniDB::Get(int32_t key, uint32_t* size) {
    bool found = false;
    uint32_t offset = map_get(keymap, key, &found);
    if (!found || offset == 0) return nullptr;
    return read_record(offset, size, false);
}

uint32_t MiniDB::alloc_chunk(uint32_t chunk_size, bool* reused) {
    iterator_t it;
    for (iterator_t* p = map_first(gc_map, &it); p; p = map_next(gc_map, &it)) {
        if (it.value == chunk_size) {
            uint32_t offset = uint32_t(it.key);
            map_erase(gc_map, it.key);
            *reused = true;
            return offset;
        }
    }
    *reused = false;
    uint32_t offset = btree_alloc;
    btree_alloc += chunk_size;
    return offset;
}

bool MiniDB::Set(int32_t key, const void* value, size_t size) {
    if (size > MINIDB_RECORD_LIMIT) {
        msg_error("%s\n", "Record must less than 64K");
        return false;
    }
    // A live header whose data was never written would fail its CRC on the next open.
    if (!value && size != 0) return false;
    uint16_t len = uint16_t(size);
    uint16_t crc = update_crc16(value, value ? size : 0, 0);
    uint32_t chunk = round_power2(len);

    bool found = false;
    uint32_t old = map_get(keymap, key, &found);
    if (found && old != 0) {
        db_record rec;
        if (!read_header(old, rec)) return false;
        uint32_t old_chunk = round_power2(rec.len);
        if (old_chunk == chunk) {
            rec.len = len;
            if (value) {
                rec.flags |= DB_FLAG_DATA;
            } else {
                // An empty record without data: its CRC is that of no bytes, so it still
                // passes the check when the file is opened again.
                rec.flags &= uint8_t(~DB_FLAG_DATA);
            }
            rec.crc = crc;
            if (!write_header(old, rec)) return false;
            if (value && !write_data(old, value, len)) {
                // The header now promises data that is not there; turn the chunk into a free
                // one so that the file still opens, and keep the maps saying the same.
                if (free_chunk(old, rec, old_chunk)) {
                    map_erase(keymap, key);
                    flush_super();
                }
                return false;
            }
            flush_super();
            return true;
        }
        if (!free_chunk(old, rec, old_chunk)) return false;
        map_erase(keymap, rec.key);
        flush_super();
    }

    bool reused = false;
    uint32_t offset = alloc_chunk(chunk, &reused);
    db_record rec;
    rec.flags = uint8_t(DB_FLAG_LIVE | (value ? DB_FLAG_DATA : 0));
    rec.crc = crc;
    rec.len = len;
    rec.key = key;
    bool ok = write_header(offset, rec);
    if (ok && value && !write_data(offset, value, len)) {
        // Same as above: leave a free chunk behind rather than a live one with cut data.
        if (free_chunk(offset, rec, chunk)) return false;
        ok = false;
    }
    if (!ok) {
        // Nothing usable was written at `offset`: give the chunk back.
        if (reused) {
            map_set(gc_map, int32_t(offset), chunk);
        } else if (btree_alloc == offset + chunk) {
            btree_alloc = offset;
        }
        return false;
    }
    map_set(keymap, key, offset);
    flush_super();
    return true;
}

bool MiniDB::Remove(int32_t key) {
    bool found = false;
    uint32_t offset = map_get(keymap, key, &found);
    if (!found || offset == 0) return false;
    db_record rec;
    if (!read_header(offset, rec)) return false;
    if (!free_chunk(offset, rec, round_power2(rec.len))) return false;
    map_erase(keymap, rec.key);
    flush_super();
    return true;
}

std::unique_ptr<ICursor> MiniDB::CreateCursor() {
    std::vector<key_record> keys;
    keys.reserve(Count());
    iterator_t it;
    for (iterator_t* p = map_first(keymap, &it); p; p = map_next(keymap, &it))
        keys.push_back({it.key, it.value});
    std::sort(keys.begin(), keys.end(),
              [](const key_record& a, const key_record& b) { return a.key < b.key; });
    return std::make_unique<MiniCursor>(this, std::move(keys));
}

// ---- MiniDB::MiniCursor --------------------------------------------------------------------

MiniDB::MiniCursor::MiniCursor(MiniDB* owner, std::vector<key_record> keys)
    : count(uint32_t(keys.size())), db(owner), key_list(std::move(keys)) {}

db_buffer MiniDB::MiniCursor::GetRaw(uint32_t* size) {
    if (index >= count) return nullptr;
    return db->read_record(key_list[index].value, size, true);
}

bool MiniDB::MiniCursor::Next() {
    // Stepping past the end would make Eof() false again; stay at the end instead.
    if (index >= count) return false;
    ++index;
    return true;
}

bool MiniDB::MiniCursor::First() {
    index = 0;
    return count > 0;
}

bool MiniDB::MiniCursor::Eof() { return index == count; }

int32_t MiniDB::MiniCursor::Key() { return index < count ? key_list[index].key : 0; }

}  // namespace romforge
