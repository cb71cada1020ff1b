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
        if (data && len) std::memcpy(b, data, std::min(len, N));
    }
};

}  // namespace

// ---- Source records ------------------------------------------------------------------------

db_sat decode_db_sat(const uint8_t* data, size_t len) {
    fixed_record<DB_SAT_SIZE> r(data, len);
    const uint8_t* b = r.b;
    db_sat s;
    s.id = get_le32(b + 0);
    s.ts_id = get_le16(b + 4);
    s.cur_tv = get_le16(b + 6);
    s.cur_radio = get_le16(b + 8);
    s.type = get_le32(b + 12);
    s.tuner = get_le32(b + 16);
    s.lnb1 = get_le16(b + 20);
    s.lnb2 = get_le16(b + 22);
    s.diseqc11 = b[24];
    s.diseqc12_pos = b[25];
    s.diseqc_version = b[26];
    s.diseqc10 = b[27];
    s.lnb_power = b[28] & 0x0F;
    s.switch_22K = (b[28] >> 4) & 3;
    s.switch_12V = (b[28] >> 6) & 1;
    s.longitude_direct = (b[28] >> 7) & 1;
    s.reserved = b[29];
    s.longitude = get_le16(b + 30);
    std::memcpy(s.sat_name, b + 32, sizeof s.sat_name);
    std::memcpy(s.unicable_para, b + 48, sizeof s.unicable_para);
    return s;
}

std::vector<uint8_t> encode_db_sat(const db_sat& s) {
    std::vector<uint8_t> out(DB_SAT_SIZE, 0);
    uint8_t* b = out.data();
    put_le32(b + 0, s.id);
    put_le16(b + 4, s.ts_id);
    put_le16(b + 6, s.cur_tv);
    put_le16(b + 8, s.cur_radio);
    put_le32(b + 12, s.type);
    put_le32(b + 16, s.tuner);
    put_le16(b + 20, s.lnb1);
    put_le16(b + 22, s.lnb2);
    b[24] = s.diseqc11;
    b[25] = s.diseqc12_pos;
    b[26] = s.diseqc_version;
    b[27] = s.diseqc10;
    b[28] = uint8_t((s.lnb_power & 0x0F) | (s.switch_22K & 3) << 4 | (s.switch_12V & 1) << 6 |
                    (s.longitude_direct & 1) << 7);
    b[29] = s.reserved;
    put_le16(b + 30, s.longitude);
    std::memcpy(b + 32, s.sat_name, sizeof s.sat_name);
    std::memcpy(b + 48, s.unicable_para, sizeof s.unicable_para);
    return out;
}

db_tp decode_db_tp(const uint8_t* data, size_t len) {
    fixed_record<DB_TP_SIZE> r(data, len);
    db_tp t;
    t.id = get_le32(r.b + 0);
    t.sat_id = get_le32(r.b + 4);
    t.frequency = get_le32(r.b + 8);
    t.symbol_rate = get_le32(r.b + 12);
    t.polar = get_le32(r.b + 16);
    return t;
}

std::vector<uint8_t> encode_db_tp(const db_tp& t) {
    std::vector<uint8_t> out(DB_TP_SIZE, 0);
    put_le32(out.data() + 0, t.id);
    put_le32(out.data() + 4, t.sat_id);
    put_le32(out.data() + 8, t.frequency);
    put_le32(out.data() + 12, t.symbol_rate);
    put_le32(out.data() + 16, t.polar);
    return out;
}

db_prog decode_db_prog(const uint8_t* data, size_t len) {
    fixed_record<DB_PROG_SIZE> r(data, len);
    const uint8_t* b = r.b;
    db_prog p;
    p.id = get_le16(b + 0);
    p.tp_id = get_le16(b + 2);
    p.service_type = b[4] & 0x0F;
    p.audio_mode = b[4] >> 4;
    p.audio_level = b[5] & 0x0F;
    p.video_type = b[5] >> 4;
    p.sdt_version = b[6];
    p.pat_version = b[7];
    p.sat_id = get_le16(b + 8);
    p.tuner = get_le16(b + 10);
    p.service_id = get_le16(b + 12);
    p.audio_volume = b[14];
    p.scramble_flag = b[15] & 1;
    p.skip_flag = (b[15] >> 1) & 1;
    p.lock_flag = (b[15] >> 2) & 1;
    p.ttx_flag = (b[15] >> 3) & 1;
    p.subt_flag = (b[15] >> 4) & 1;
    p.cc_flag = (b[15] >> 5) & 1;
    p.ac3_flag = (b[15] >> 6) & 1;
    p.definition = (b[15] >> 7) & 1;
    p.favorite_flag = get_le32(b + 16);
    p.pcr_pid = get_le16(b + 20);
    p.pmt_pid = get_le16(b + 22);
    p.bouquet_id = get_le16(b + 24);
    p.video_pid = get_le16(b + 26);
    p.ecm_pid_v = get_le16(b + 28);
    p.pmt_version = b[30];
    p.audio_count = b[31];
    p.ac3_pid = get_le16(b + 32);
    p.cur_audio_pid = get_le16(b + 34);
    p.cur_audio_ecm_pid = get_le16(b + 36);
    p.cur_audio_type = b[38];
    p.logic_valid = b[39];
    p.ts_id = get_le16(b + 40);
    p.original_id = get_le16(b + 42);
    p.cas_id = get_le32(b + 44);
    std::memcpy(p.prog_name, b + 48, sizeof p.prog_name);
    p.nvod_service_id = get_le32(b + 80);
    p.ext_size = get_le32(b + 84);
    p.data_plp_id = b[88];
    p.common_plp_exist = b[89];
    p.common_plp_id = b[90];
    p.reserved2 = b[91];
    p.major_num = get_le16(b + 92);
    p.u3 = get_le16(b + 94);
    p.u1 = get_le16(b + 96);
    p.path_select = b[98];
    p.out_of_band = b[99];
    std::memcpy(p.u2, b + 100, sizeof p.u2);
    p.pos = get_le32(b + 132);
    return p;
}

std::vector<uint8_t> encode_db_prog(const db_prog& p) {
    std::vector<uint8_t> out(DB_PROG_SIZE, 0);
    uint8_t* b = out.data();
    put_le16(b + 0, p.id);
    put_le16(b + 2, p.tp_id);
    b[4] = uint8_t((p.service_type & 0x0F) | (p.audio_mode & 0x0F) << 4);
    b[5] = uint8_t((p.audio_level & 0x0F) | (p.video_type & 0x0F) << 4);
    b[6] = p.sdt_version;
    b[7] = p.pat_version;
    put_le16(b + 8, p.sat_id);
    put_le16(b + 10, p.tuner);
    put_le16(b + 12, p.service_id);
    b[14] = p.audio_volume;
    b[15] = uint8_t((p.scramble_flag & 1) | (p.skip_flag & 1) << 1 | (p.lock_flag & 1) << 2 |
                    (p.ttx_flag & 1) << 3 | (p.subt_flag & 1) << 4 | (p.cc_flag & 1) << 5 |
                    (p.ac3_flag & 1) << 6 | (p.definition & 1) << 7);
    put_le32(b + 16, p.favorite_flag);
    put_le16(b + 20, p.pcr_pid);
    put_le16(b + 22, p.pmt_pid);
    put_le16(b + 24, p.bouquet_id);
    put_le16(b + 26, p.video_pid);
    put_le16(b + 28, p.ecm_pid_v);
    b[30] = p.pmt_version;
    b[31] = p.audio_count;
    put_le16(b + 32, p.ac3_pid);
    put_le16(b + 34, p.cur_audio_pid);
    put_le16(b + 36, p.cur_audio_ecm_pid);
    b[38] = p.cur_audio_type;
    b[39] = p.logic_valid;
    put_le16(b + 40, p.ts_id);
    put_le16(b + 42, p.original_id);
    put_le32(b + 44, p.cas_id);
    std::memcpy(b + 48, p.prog_name, sizeof p.prog_name);
    put_le32(b + 80, p.nvod_service_id);
    put_le32(b + 84, p.ext_size);
    b[88] = p.data_plp_id;
    b[89] = p.common_plp_exist;
    b[90] = p.common_plp_id;
    b[91] = p.reserved2;
    put_le16(b + 92, p.major_num);
    put_le16(b + 94, p.u3);
    put_le16(b + 96, p.u1);
    b[98] = p.path_select;
    b[99] = p.out_of_band;
    std::memcpy(b + 100, p.u2, sizeof p.u2);
    put_le32(b + 132, p.pos);
    return out;
}

// ---- Lookups -------------------------------------------------------------------------------

uint32_t lnb_exchange(uint32_t lnb) {
    static const uint32_t sat_lnb[10] = {5150, 5700, 5750, 9750, 10000, 10600, 10700, 10750, 11250, 11300};
    for (uint32_t i = 0; i < 10; ++i)
        if (sat_lnb[i] == lnb) return i;
    return 0;
}

void id_map::add(uint32_t id, uint32_t position) {
    map.emplace_back(id, position);
    index.emplace(id, position);  // an id seen before keeps its first position
}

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
    if (!db.Open(name.c_str())) return load_result::open_failed;
    load_result result = load_result::ok;
    try {
        out.reserve(db.Count());
        std::unique_ptr<ICursor> cursor = db.CreateCursor();
        for (; !cursor->Eof(); cursor->Next()) {
            uint32_t size = 0;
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
    msg_info("default data: %s %u does not fit in 13 bits\n", field, value);
    return false;
}

// Composes the whole file. False (with a message) when a position or count would not fit its
// 13-bit field: the box would follow a wrong reference.
bool compose(const std::vector<db_sat>& sats, const std::vector<db_tp>& tps,
             const std::vector<db_prog>& progs, std::vector<uint8_t>& out) {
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
        auto [it, fresh] = runs.try_emplace(tps[i].sat_id, i, 0);
        it->second.second++;
    }

    id_map map_satid;
    for (uint32_t i = 0; i < sats.size(); ++i) {
        const db_sat& s = sats[i];
        map_satid.add(s.id, i);
        uint32_t tp_start_pos = 0, tp_num = 0;
        if (auto it = runs.find(s.id); it != runs.end()) {
            tp_start_pos = it->second.first;
            tp_num = it->second.second;
        }
        if (!check_ref("tp_start_pos", tp_start_pos) || !check_ref("tp_num", tp_num)) return false;

        std::memcpy(p, s.sat_name, 16);
        put_le32(p + 16, s.tuner & 3);
        uint32_t lnb1 = lnb_exchange(s.lnb1);
        uint32_t lnb2 = s.lnb2 != 0 ? lnb_exchange(s.lnb2) : lnb1;
        uint32_t pos = s.diseqc12_pos == 0xFF ? 0 : s.diseqc12_pos;
        put_le32(p + 20, (s.longitude & 0x7FFu) | lnb1 << 13 | lnb2 << 17 | pos << 21 |
                             uint32_t(s.switch_22K & 3) << 29 | uint32_t(s.longitude_direct & 1) << 31);
        put_le32(p + 24, (s.diseqc10 & 7u) | uint32_t(s.switch_12V & 1) << 3 | tp_start_pos << 4 |
                             tp_num << 17 | uint32_t(s.diseqc12_pos & 3) << 30);
        p += DEFAULT_SAT_SIZE;
    }

    id_map map_tpid;
    for (uint32_t i = 0; i < tps.size(); ++i) {
        const db_tp& t = tps[i];
        map_tpid.add(t.id, i);
        put_le32(p, (t.frequency & 0x3FFF) | (t.polar & 1) << 14 | (t.symbol_rate & 0xFFFF) << 15);
        p += DEFAULT_TP_SIZE;
    }

    for (const db_prog& g : progs) {
        uint32_t satid = get_mapid(map_satid, g.sat_id);
        uint32_t tpid = get_mapid(map_tpid, g.tp_id);
        if (!check_ref("satid", satid) || !check_ref("tpid", tpid)) return false;
        put_le32(p + 0, satid | tpid << 13 | uint32_t(g.audio_mode & 3) << 30);
        put_le32(p + 4, g.favorite_flag);
        put_le32(p + 8, g.service_id | (g.cas_id & 0x1FFF) << 16 | uint32_t(g.service_type & 1) << 29 |
                            uint32_t(g.scramble_flag & 1) << 30 | uint32_t(g.lock_flag & 1) << 31);
        uint32_t apid = g.ac3_flag ? g.ac3_pid : g.cur_audio_pid;
        uint32_t atype = g.ac3_flag ? 3 : g.cur_audio_type & 7;
        put_le32(p + 12, (g.video_pid & 0x1FFFu) | (apid & 0x1FFF) << 13 | uint32_t(g.video_type & 7) << 26 |
                             atype << 29);
        put_le32(p + 16, (g.pmt_pid & 0x1FFFu) | uint32_t(g.pcr_pid & 0x1FFF) << 13 |
                             uint32_t(g.skip_flag & 1) << 27 | uint32_t(g.tuner & 3) << 28);
        std::memcpy(p + 20, g.prog_name, DEFAULT_PROG_NAME_LEN);
        p += DEFAULT_PROG_SIZE;
    }
    put_le32(p, DEFAULT_DATA_END_MAGIC);
    return true;
}

}  // namespace

int default_data_convert(const char* path, const char* default_file) {
    if (!path || !default_file) return -1;
    // The file is replaced only once it is complete, so a reader never sees half of one.
    AtomicFile file;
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
            std::stable_sort(tps.begin(), tps.end(),
                             [](const db_tp& a, const db_tp& b) { return a.sat_id < b.sat_id; });
            std::stable_sort(progs.begin(), progs.end(),
                             [](const db_prog& a, const db_prog& b) { return a.pos < b.pos; });
            try {
                ok = compose(sats, tps, progs, bytes);
            } catch (const std::bad_alloc&) {
                msg_info("\n");
            }
        }
    }
    // After a failure the file is left empty, as the box's tools expect.
    if (!ok) bytes.clear();
    bool written = file.write(bytes.data(), bytes.size()) && file.commit();
    msg_info("%s close\n", default_file);
    return ok && written ? 0 : -1;
}

}  // namespace romforge

extern "C" void berkeley_2_default_impl(const char* path, const char* default_file) {
    romforge::default_data_convert(path, default_file);
}
