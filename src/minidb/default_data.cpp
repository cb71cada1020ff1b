#include "minidb/default_data.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "common/bytes.h"
#include "common/message.h"
#include "common/util.h"
#include "minidb/minidb.h"

namespace romforge {

namespace {

// Failure lines carry where they come from and a number that tells the steps apart.
constexpr const char* kWhere = "berkeley/api/minidb_ops";

void report(const char* text, int step) { msg_info("%s at %s %d\n", text, kWhere, step); }

// A record's data padded with zeros (or cut) to its fixed size.
template <size_t N>
struct fixed_record {
    uint8_t b[N] = {};
    fixed_record(const uint8_t* data, size_t len) {
        // A short record keeps its zero tail and a long one loses its excess, so the layouts can
        // read at fixed offsets without checking the length. Null data gives an all-zero record.
        if (data && len) std::memcpy(b, data, std::min(len, N));
    }
};

// The source records are laid out once, each in a function that names every field with its
// offset (and, for the bits packed into a byte, its shift and width). Decoding and encoding walk
// the same layout with one of these two: `field_reader` fills a record from its bytes,
// `field_writer` puts a record's fields into zeroed bytes.
struct field_reader {
    const uint8_t* b;
    void u8(size_t off, uint8_t& v) const { v = b[off]; }
    void u16(size_t off, uint16_t& v) const { v = get_le16(b + off); }
    void u32(size_t off, uint32_t& v) const { v = get_le32(b + off); }
    void bits(size_t off, unsigned shift, unsigned width, uint8_t& v) const {
        v = uint8_t((b[off] >> shift) & ((1u << width) - 1));
    }
    // The array is taken by reference, so N is the field's declared size and exactly that many
    // bytes are copied.
    template <size_t N>
    void bytes(size_t off, uint8_t (&v)[N]) const {
        std::memcpy(v, b + off, N);
    }
};

struct field_writer {
    uint8_t* b;
    void u8(size_t off, uint8_t v) const { b[off] = v; }
    void u16(size_t off, uint16_t v) const { put_le16(b + off, v); }
    void u32(size_t off, uint32_t v) const { put_le32(b + off, v); }
    void bits(size_t off, unsigned shift, unsigned width, uint8_t v) const {
        // The value is cut to its width, so it cannot spill into a neighbour: 5 in a 2-bit field
        // is stored as 1. OR keeps the bits already put in this byte, which is why the buffer must
        // start zeroed and a field be written once.
        b[off] = uint8_t(b[off] | (v & ((1u << width) - 1)) << shift);
    }
    template <size_t N>
    void bytes(size_t off, const uint8_t (&v)[N]) const {
        std::memcpy(b + off, v, N);
    }
};

// db_sat (default_data.h has the table); `S` is db_sat or const db_sat.
template <class S, class IO>
void sat_layout(S& s, const IO& io) {
    io.u32(0, s.id);
    io.u16(4, s.ts_id);
    io.u16(6, s.cur_tv);
    // Bytes 10 and 11 have no field: decoding ignores them and encoding leaves them zero.
    io.u16(8, s.cur_radio);
    io.u32(12, s.type);
    io.u32(16, s.tuner);
    io.u16(20, s.lnb1);
    io.u16(22, s.lnb2);
    io.u8(24, s.diseqc11);
    io.u8(25, s.diseqc12_pos);
    io.u8(26, s.diseqc_version);
    io.u8(27, s.diseqc10);
    // Four fields share byte 28. For 0x9E, lnb_power is 14, switch_22K 1, switch_12V 0 and
    // longitude_direct 1.
    io.bits(28, 0, 4, s.lnb_power);
    io.bits(28, 4, 2, s.switch_22K);
    io.bits(28, 6, 1, s.switch_12V);
    io.bits(28, 7, 1, s.longitude_direct);
    io.u8(29, s.reserved);
    io.u16(30, s.longitude);
    io.bytes(32, s.sat_name);
    io.bytes(48, s.unicable_para);
}

template <class T, class IO>
void tp_layout(T& t, const IO& io) {
    io.u32(0, t.id);
    io.u32(4, t.sat_id);
    io.u32(8, t.frequency);
    io.u32(12, t.symbol_rate);
    io.u32(16, t.polar);
}

template <class P, class IO>
void prog_layout(P& p, const IO& io) {
    io.u16(0, p.id);
    // tp_id, and sat_id below, are 16 bits wide, while the transponder and satellite records have
    // 32-bit ids. A program can therefore refer to ids up to 65535.
    io.u16(2, p.tp_id);
    io.bits(4, 0, 4, p.service_type);
    io.bits(4, 4, 4, p.audio_mode);
    io.bits(5, 0, 4, p.audio_level);
    io.bits(5, 4, 4, p.video_type);
    io.u8(6, p.sdt_version);
    io.u8(7, p.pat_version);
    io.u16(8, p.sat_id);
    io.u16(10, p.tuner);
    io.u16(12, p.service_id);
    io.u8(14, p.audio_volume);
    io.bits(15, 0, 1, p.scramble_flag);
    io.bits(15, 1, 1, p.skip_flag);
    io.bits(15, 2, 1, p.lock_flag);
    io.bits(15, 3, 1, p.ttx_flag);
    io.bits(15, 4, 1, p.subt_flag);
    io.bits(15, 5, 1, p.cc_flag);
    io.bits(15, 6, 1, p.ac3_flag);
    io.bits(15, 7, 1, p.definition);
    io.u32(16, p.favorite_flag);
    io.u16(20, p.pcr_pid);
    io.u16(22, p.pmt_pid);
    io.u16(24, p.bouquet_id);
    io.u16(26, p.video_pid);
    io.u16(28, p.ecm_pid_v);
    io.u8(30, p.pmt_version);
    io.u8(31, p.audio_count);
    io.u16(32, p.ac3_pid);
    io.u16(34, p.cur_audio_pid);
    io.u16(36, p.cur_audio_ecm_pid);
    io.u8(38, p.cur_audio_type);
    io.u8(39, p.logic_valid);
    io.u16(40, p.ts_id);
    io.u16(42, p.original_id);
    io.u32(44, p.cas_id);
    io.bytes(48, p.prog_name);
    io.u32(80, p.nvod_service_id);
    io.u32(84, p.ext_size);
    io.u8(88, p.data_plp_id);
    io.u8(89, p.common_plp_exist);
    io.u8(90, p.common_plp_id);
    io.u8(91, p.reserved2);
    io.u16(92, p.major_num);
    io.u16(94, p.u3);
    io.u16(96, p.u1);
    io.u8(98, p.path_select);
    io.u8(99, p.out_of_band);
    io.bytes(100, p.u2);
    // default_data_convert() sorts the programs by this field.
    io.u32(132, p.pos);
}

template <class Record, size_t N, class Layout>
Record decode_with(const uint8_t* data, size_t len, Layout layout) {
    // The layout reads from this padded copy, so its offsets must stay below N, whatever length
    // the database returned.
    fixed_record<N> r(data, len);
    Record out;
    layout(out, field_reader{r.b});
    return out;
}

template <size_t N, class Record, class Layout>
std::vector<uint8_t> encode_with(const Record& rec, Layout layout) {
    // Zero filling is needed by field_writer::bits and settles the bytes no field covers.
    std::vector<uint8_t> out(N, 0);
    layout(rec, field_writer{out.data()});
    return out;
}

}  // namespace

// ---- Source records ------------------------------------------------------------------------

db_sat decode_db_sat(const uint8_t* data, size_t len) {
    return decode_with<db_sat, DB_SAT_SIZE>(data, len, sat_layout<db_sat, field_reader>);
}

std::vector<uint8_t> encode_db_sat(const db_sat& s) {
    // Encoding uses the const form of the record type, so the shared layout function can read the
    // fields but not change them.
    return encode_with<DB_SAT_SIZE>(s, sat_layout<const db_sat, field_writer>);
}

db_tp decode_db_tp(const uint8_t* data, size_t len) {
    return decode_with<db_tp, DB_TP_SIZE>(data, len, tp_layout<db_tp, field_reader>);
}

std::vector<uint8_t> encode_db_tp(const db_tp& t) {
    return encode_with<DB_TP_SIZE>(t, tp_layout<const db_tp, field_writer>);
}

db_prog decode_db_prog(const uint8_t* data, size_t len) {
    return decode_with<db_prog, DB_PROG_SIZE>(data, len, prog_layout<db_prog, field_reader>);
}

std::vector<uint8_t> encode_db_prog(const db_prog& p) {
    return encode_with<DB_PROG_SIZE>(p, prog_layout<const db_prog, field_writer>);
}

// ---- Lookups -------------------------------------------------------------------------------

uint32_t lnb_exchange(uint32_t lnb) {
    // The position in this list is what gets stored, so the order is part of the output format:
    // 5150 gives 0, 9750 gives 3, 11300 gives 9. A value not listed gives 0, the same as 5150.
    static const uint32_t sat_lnb[10] = {5150, 5700, 5750, 9750, 10000, 10600, 10700, 10750, 11250, 11300};
    for (uint32_t i = 0; i < 10; ++i)
        if (sat_lnb[i] == lnb) return i;
    return 0;
}

void id_map::add(uint32_t id, uint32_t position) {
    // The vector keeps each pair added, repeats included; the index answers the lookups.
    map.emplace_back(id, position);
    index.emplace(id, position);  // an id seen before keeps its first position
}

// An unknown id returns 0, which is also the first valid position. Pass `found` to tell the two
// apart.
uint32_t get_mapid(const id_map& m, uint32_t id, bool* found) {
    auto it = m.index.find(id);
    if (found) *found = it != m.index.end();
    return it == m.index.end() ? 0 : it->second;
}

// ---- Conversion ----------------------------------------------------------------------------

namespace {

enum class load_result { ok, open_failed, read_failed, no_memory };

// Reads every record of one database, in key order, into `out`.
template <typename Record, typename Decode>
load_result load_db(IDB& db, const std::string& name, std::vector<Record>& out, Decode decode) {
    // A failed open returns before anything is allocated and without calling Close(); the other
    // outcomes reach the Close() at the end.
    if (!db.Open(name.c_str())) return load_result::open_failed;
    load_result result = load_result::ok;
    try {
        // Kept inside the try, since this allocation can fail as well as those in the loop.
        out.reserve(db.Count());
        // The cursor belongs to the try block, so it is destroyed before db.Close() on success, on
        // a failed read and on exhausted memory.
        std::unique_ptr<ICursor> cursor = db.CreateCursor();
        for (; !cursor->Eof(); cursor->Next()) {
            uint32_t size = 0;
            // A null buffer ends the load as a read failure. Records read so far stay in `out`,
            // and the caller then skips the conversion.
            db_buffer data = cursor->GetRaw(&size);
            if (!data) {
                result = load_result::read_failed;
                break;
            }
            out.push_back(decode(data.get(), size));
        }
    } catch (const std::bad_alloc&) {
        result = load_result::no_memory;
    }
    db.Close();
    return result;
}

bool check_ref(const char* field, uint32_t value) {
    if (value <= DEFAULT_REF_MAX) return true;
    msg_error("default data: %s %u does not fit in 13 bits\n", field, value);
    return false;
}

// Composes the whole file. False (with a message) when a position or count would not fit its
// 13-bit field: the box would follow a wrong reference.
bool compose(const std::vector<db_sat>& sats, const std::vector<db_tp>& tps,
             const std::vector<db_prog>& progs, std::vector<uint8_t>& out) {
    // The exact final size: a 16-byte header, the three record arrays and a 4-byte end mark. Bits
    // and bytes not set below stay zero.
    out.assign(16 + DEFAULT_SAT_SIZE * sats.size() + DEFAULT_TP_SIZE * tps.size() +
                   DEFAULT_PROG_SIZE * progs.size() + 4,
               0);
    uint8_t* p = out.data();
    put_le32(p + 0, DEFAULT_DATA_START_MAGIC);
    put_le32(p + 4, uint32_t(sats.size()));
    put_le32(p + 8, uint32_t(tps.size()));
    put_le32(p + 12, uint32_t(progs.size()));
    p += 16;

    // Transponders are sorted by satellite, so each satellite's transponders are one run: its
    // first position and its length, gathered in one pass.
    std::unordered_map<uint32_t, std::pair<uint32_t, uint32_t>> runs;
    for (uint32_t i = 0; i < tps.size(); ++i) {
        // The first transponder of a satellite stores its position with length 0; each one, the
        // first included, then adds 1. Sorted satellite ids 1, 1, 1, 2, 2 give (0, 3) for
        // satellite 1 and (3, 2) for satellite 2.
        auto [it, fresh] = runs.try_emplace(tps[i].sat_id, i, 0);
        it->second.second++;
    }

    id_map map_satid;
    for (uint32_t i = 0; i < sats.size(); ++i) {
        const db_sat& s = sats[i];
        map_satid.add(s.id, i);
        uint32_t tp_start_pos = 0, tp_num = 0;
        // A satellite without transponders keeps start 0 and length 0.
        if (auto it = runs.find(s.id); it != runs.end()) {
            tp_start_pos = it->second.first;
            tp_num = it->second.second;
        }
        // Checked before packing, because an oversized start would run into the bits of tp_num. A
        // false return leaves `out` partly filled, and the caller clears it.
        if (!check_ref("tp_start_pos", tp_start_pos) || !check_ref("tp_num", tp_num)) return false;

        std::memcpy(p, s.sat_name, 16);
        put_le32(p + 16, s.tuner & 3);
        uint32_t lnb1 = lnb_exchange(s.lnb1);
        // A second value of 0 repeats the first one's index; looked up, it would give 0, the index
        // of 5150.
        uint32_t lnb2 = s.lnb2 != 0 ? lnb_exchange(s.lnb2) : lnb1;
        // 0xFF is stored as 0; other values fill the eight bits 21 to 28 of the next word.
        uint32_t pos = s.diseqc12_pos == 0xFF ? 0 : s.diseqc12_pos;
        // From bit 0 up: longitude in 11 bits, then from bit 13 two 4-bit LNB indexes, the
        // position, two bits of switch_22K and the top bit for longitude_direct. Bits 11 and 12
        // stay zero.
        put_le32(p + 20, (s.longitude & 0x7FFu) | lnb1 << 13 | lnb2 << 17 | pos << 21 |
                             uint32_t(s.switch_22K & 3) << 29 | uint32_t(s.longitude_direct & 1) << 31);
        // The start occupies bits 4 to 16 and the count bits 17 to 29. Start 3 and count 2 add 48
        // and 262144 to the word.
        put_le32(p + 24, (s.diseqc10 & 7u) | uint32_t(s.switch_12V & 1) << 3 | tp_start_pos << 4 |
                             tp_num << 17 | uint32_t(s.diseqc12_pos & 3) << 30);
        p += DEFAULT_SAT_SIZE;
    }

    id_map map_tpid;
    for (uint32_t i = 0; i < tps.size(); ++i) {
        const db_tp& t = tps[i];
        map_tpid.add(t.id, i);
        // Frequency takes 14 bits, polarisation bit 14, and symbol rate the 16 bits from 15. For
        // 11778, 1 and 27500 the word is 11778 + 16384 + 901120000 = 901148162.
        put_le32(p, (t.frequency & 0x3FFF) | (t.polar & 1) << 14 | (t.symbol_rate & 0xFFFF) << 15);
        p += DEFAULT_TP_SIZE;
    }

    for (const db_prog& g : progs) {
        // Both maps are complete by now, and their positions count records in the order written
        // above.
        uint32_t satid = get_mapid(map_satid, g.sat_id);
        uint32_t tpid = get_mapid(map_tpid, g.tp_id);
        if (!check_ref("satid", satid) || !check_ref("tpid", tpid)) return false;
        // The two references fill bits 0 to 12 and 13 to 25, the audio mode bits 30 and 31. Bits
        // 26 to 29 stay zero.
        put_le32(p + 0, satid | tpid << 13 | uint32_t(g.audio_mode & 3) << 30);
        put_le32(p + 4, g.favorite_flag);
        put_le32(p + 8, g.service_id | (g.cas_id & 0x1FFF) << 16 | uint32_t(g.service_type & 1) << 29 |
                            uint32_t(g.scramble_flag & 1) << 30 | uint32_t(g.lock_flag & 1) << 31);
        // With ac3_flag set, the AC3 PID and type 3 replace the current audio PID and type. Both
        // choices must test the same flag, or the PID and its type would not match.
        uint32_t apid = g.ac3_flag ? g.ac3_pid : g.cur_audio_pid;
        uint32_t atype = g.ac3_flag ? 3 : g.cur_audio_type & 7;
        // Both PIDs are cut to 13 bits, which leaves three bits each for the video type, from bit
        // 26, and the audio type, from bit 29.
        put_le32(p + 12, (g.video_pid & 0x1FFFu) | (apid & 0x1FFF) << 13 | uint32_t(g.video_type & 7) << 26 |
                             atype << 29);
        put_le32(p + 16, (g.pmt_pid & 0x1FFFu) | uint32_t(g.pcr_pid & 0x1FFF) << 13 |
                             uint32_t(g.skip_flag & 1) << 27 | uint32_t(g.tuner & 3) << 28);
        std::memcpy(p + 20, g.prog_name, DEFAULT_PROG_NAME_LEN);
        p += DEFAULT_PROG_SIZE;
    }
    // `p` has moved past the last program and stands on the four bytes reserved for the end mark.
    put_le32(p, DEFAULT_DATA_END_MAGIC);
    return true;
}

}  // namespace

int default_data_convert(const char* path, const char* default_file) {
    if (!path || !default_file) return -1;
    // The file is replaced only once it is complete, so a reader never sees half of one.
    AtomicFile file;
    // The target is opened first, so a path that cannot be written ends the call before a database
    // is read.
    if (!file.open(default_file)) return -1;
    msg_info("%s open\n", default_file);

    std::vector<uint8_t> bytes;
    bool ok = false;
    {
        idb_ptr db(IDB::New());
        std::vector<db_sat> sats;
        std::vector<db_tp> tps;
        std::vector<db_prog> progs;
        struct step {
            int open_step;
            const char* read_text;
            int read_step;
        };
        // Returns true when the load succeeded, despite its name, and otherwise prints the message
        // for that kind of failure. The && chain below thus stops at the first database that
        // fails.
        auto fail = [](load_result r, const step& s) {
            if (r == load_result::open_failed) report("file open failed", s.open_step);
            if (r == load_result::read_failed) report(s.read_text, s.read_step);
            if (r == load_result::no_memory) msg_info("\n");
            return r == load_result::ok;
        };
        std::string dir(path);
        if (!db) {
            report("minidb New a object failed", 247);
        } else if (fail(load_db(*db, dir + "/sat.db", sats, decode_db_sat),
                        {269, " *** get sat data from db error *** ", 281}) &&
                   fail(load_db(*db, dir + "/tp.db", tps, decode_db_tp),
                        {301, " *** get tp data from db error *** ", 313}) &&
                   fail(load_db(*db, dir + "/prog.db", progs, decode_db_prog),
                        {333, " *** get prog data from db error *** ", 345})) {
            // Stable sorts: records with equal sort keys stay in database key order.
            std::stable_sort(sats.begin(), sats.end(),
                             [](const db_sat& a, const db_sat& b) { return a.id < b.id; });
            // compose() needs each satellite's transponders side by side, because it stores just a
            // first position and a count.
            std::stable_sort(tps.begin(), tps.end(),
                             [](const db_tp& a, const db_tp& b) { return a.sat_id < b.sat_id; });
            std::stable_sort(progs.begin(), progs.end(),
                             [](const db_prog& a, const db_prog& b) { return a.pos < b.pos; });
            try {
                // Building the file can run out of memory too; catching it here lets the code
                // below still write and commit the empty result.
                ok = compose(sats, tps, progs, bytes);
            } catch (const std::bad_alloc&) {
                msg_info("\n");
            }
        }
    }
    // After a failure the file is left empty, as the box's tools expect.
    if (!ok) bytes.clear();
    // Runs after a failed conversion too. The commit is tried only if the write succeeded.
    bool written = file.write(bytes.data(), bytes.size()) && file.commit();
    msg_info("%s close\n", default_file);
    // Writing the empty file successfully does not count as success: the conversion must have
    // worked as well.
    return ok && written ? 0 : -1;
}

}  // namespace romforge

// The C entry point drops the result, so its caller learns of a failure just from the messages and
// the output file.
extern "C" void berkeley_2_default_impl(const char* path, const char* default_file) {
    romforge::default_data_convert(path, default_file);
}
