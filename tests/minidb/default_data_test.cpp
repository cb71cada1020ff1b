// Channel databases to default data. The source databases are built with MiniDB from records
// laid out here byte by byte, and the output is taken apart by a decoder written from the record
// tables of the default-data file, field by field.
#include "minidb/default_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "minidb/minidb.h"
#include "support/test_util.h"

// Records are written with designated initializers naming only the fields a case cares about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace romforge;
using namespace romforge::test;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

using Bytes = std::vector<uint8_t>;

// Keeps the low eight bits of the value. The checked at() throws on an offset outside the record
// instead of writing past it, and the wider writers below inherit that.
void put8(Bytes& b, size_t off, uint32_t v) { b.at(off) = uint8_t(v); }
void put16(Bytes& b, size_t off, uint32_t v) {
    put8(b, off, v);
    put8(b, off + 1, v >> 8);
}
void put32(Bytes& b, size_t off, uint32_t v) {
    put16(b, off, v);
    put16(b, off + 2, v >> 16);
}
uint32_t rd32(const Bytes& b, size_t off) {
    return uint32_t(b.at(off)) | uint32_t(b.at(off + 1)) << 8 | uint32_t(b.at(off + 2)) << 16 |
           uint32_t(b.at(off + 3)) << 24;
}
// Both bit positions are inclusive, so bits(w, 13, 16) is (w >> 13) & 0xF. The full-width case is
// separate because shifting a 32-bit value by 32 is undefined.
uint32_t bits(uint32_t w, int lo, int hi) {
    return (w >> lo) & ((hi - lo == 31) ? ~0u : ((1u << (hi - lo + 1)) - 1));
}

// ---- source records, offsets from the db_sat / db_tp / db_prog tables ----

struct Sat {
    // Every field defaults to zero, so a case that leaves one out gets a zero in the record.
    uint32_t id = 0, tuner = 0;
    uint16_t lnb1 = 0, lnb2 = 0, longitude = 0;
    uint8_t diseqc12_pos = 0, diseqc10 = 0, switch_22K = 0, switch_12V = 0, longitude_direct = 0,
            lnb_power = 0;
    std::string name;
};
Bytes sat_bytes(const Sat& s) {
    // The record is 68 bytes. Offsets that are not written below stay zero.
    Bytes b(68, 0);
    put32(b, 0, s.id);
    put32(b, 16, s.tuner);
    put16(b, 20, s.lnb1);
    put16(b, 22, s.lnb2);
    put8(b, 25, s.diseqc12_pos);
    put8(b, 27, s.diseqc10);
    // Four fields share this byte: power in bits 0-3, 22K in bits 4-5, 12V in bit 6 and the
    // direction in bit 7. Power 0xF with 2, 1 and 1 gives 0xEF. Nothing is masked, so a value too
    // wide for its place would spill into its neighbour.
    put8(b, 28, s.lnb_power | s.switch_22K << 4 | s.switch_12V << 6 | s.longitude_direct << 7);
    put16(b, 30, s.longitude);
    // At most 16 bytes are copied. A name of exactly 16 fills the field and leaves no terminator,
    // while a shorter one is followed by zeros.
    std::memcpy(b.data() + 32, s.name.data(), std::min<size_t>(16, s.name.size()));
    return b;
}

struct Tp {
    uint32_t id = 0, sat_id = 0, frequency = 0, symbol_rate = 0, polar = 0;
};
Bytes tp_bytes(const Tp& t) {
    // Five little-endian words in a row make up the 20-byte record, in the order the struct
    // declares them.
    Bytes b(20, 0);
    put32(b, 0, t.id);
    put32(b, 4, t.sat_id);
    put32(b, 8, t.frequency);
    put32(b, 12, t.symbol_rate);
    put32(b, 16, t.polar);
    return b;
}

struct Prog {
    uint16_t tp_id = 0, sat_id = 0, tuner = 0, service_id = 0;
    uint8_t service_type = 0, audio_mode = 0, video_type = 0, flags = 0, cur_audio_type = 0;
    uint32_t favorite_flag = 0, cas_id = 0, pos = 0;
    uint16_t pcr_pid = 0, pmt_pid = 0, video_pid = 0, ac3_pid = 0, cur_audio_pid = 0;
    std::string name;
};
// These are bit masks within the flags byte at offset 15 of the programme record, and a case
// combines them with |.
constexpr uint8_t SCRAMBLE = 1, SKIP = 2, LOCK = 4, AC3 = 0x40;
Bytes prog_bytes(const Prog& p) {
    Bytes b(136, 0);
    put16(b, 2, p.tp_id);
    // The service type takes the low nibble and the audio mode the high one, so 1 and 0xE give
    // 0xE1. In the next byte the video type takes the high nibble and the low one stays zero.
    put8(b, 4, p.service_type | p.audio_mode << 4);
    put8(b, 5, p.video_type << 4);
    put16(b, 8, p.sat_id);
    put16(b, 10, p.tuner);
    put16(b, 12, p.service_id);
    put8(b, 15, p.flags);
    put32(b, 16, p.favorite_flag);
    put16(b, 20, p.pcr_pid);
    put16(b, 22, p.pmt_pid);
    put16(b, 26, p.video_pid);
    put16(b, 32, p.ac3_pid);
    put16(b, 34, p.cur_audio_pid);
    put8(b, 38, p.cur_audio_type);
    put32(b, 44, p.cas_id);
    std::memcpy(b.data() + 48, p.name.data(), std::min<size_t>(32, p.name.size()));
    // The position fills the last four bytes of the 136-byte record. It decides the order in which
    // programmes are written out.
    put32(b, 132, p.pos);
    return b;
}
// A programme with every field set to a distinct, recognisable value.
Prog every_prog_field(const std::string& name) {
    // Several values are wider than their output fields, so the conversion has to cut them down:
    // cas_id 0xFFFF becomes 0x1FFF in 13 bits and video_pid 0x2100 becomes 0x0100.
    return {.tp_id = 102,
            .sat_id = 7,
            .tuner = 6,
            .service_id = 0xBEEF,
            .service_type = 1,
            .audio_mode = 0xE,
            .video_type = 0xB,
            .flags = SCRAMBLE | LOCK | SKIP | AC3,
            .cur_audio_type = 1,
            .favorite_flag = 0xDEADBEEF,
            .cas_id = 0xFFFF,
            .pos = 10,
            .pcr_pid = 0x0ABC,
            .pmt_pid = 0xFFFF,
            .video_pid = 0x2100,
            .ac3_pid = 0x1234,
            .cur_audio_pid = 0x0555,
            .name = name};
}

// ---- decoder of the default-data file ----

struct OutSat {
    // A satellite takes 28 bytes: the 16-byte name and three packed words. Each line of integers
    // below corresponds to one or more of those words, lowest bits first.
    std::string name;
    uint32_t tunerSel, video_type, audio_type, reserved1;
    uint32_t longitude, lnb_type, lnb1, lnb2, diseqc12_pos, sat_22k, direction;
    uint32_t diseqc10, sat_12v, tp_start_pos, tp_num, diseqc_motor;
};
struct OutTp {
    uint32_t frequency, polar, symbol, tp_22k;
};
struct OutProg {
    // Five packed words and a 24-byte name make 44 bytes.
    uint32_t satid, tpid, reserved, audio_format, fav_type, serviceid, casid, flagav, scramble, lock;
    uint32_t vpid, apid, vtype, atype, pmtpid, pcrpid, hide, skip, tunersel, reserved2;
    Bytes name;  // bytes 20-43
};
struct Decoded {
    std::vector<OutSat> sats;
    std::vector<OutTp> tps;
    std::vector<OutProg> progs;
};

// Splits the file into its three tables and checks both marker words. It returns a value, so it
// cannot use ASSERT. Each size check is therefore an EXPECT followed by an early return, and a
// malformed file yields empty tables.
Decoded decode(const Bytes& f) {
    Decoded d;
    EXPECT_GE(f.size(), 20u);
    if (f.size() < 20) return d;
    EXPECT_EQ(rd32(f, 0), 0x4B386753u);
    uint32_t S = rd32(f, 4), T = rd32(f, 8), P = rd32(f, 12);
    // The 20 fixed bytes are the marker, three counts and the closing marker. Four satellites and
    // four transponders without programmes make 20 + 112 + 16 = 148 bytes.
    EXPECT_EQ(f.size(), 20 + 28 * S + 4 * T + 44 * P);
    if (f.size() != 20 + 28 * S + 4 * T + 44 * P) return d;
    // One offset runs through all three loops, so the tables must be read in file order. After the
    // last programme it points at the closing marker.
    size_t o = 16;
    for (uint32_t i = 0; i < S; ++i, o += 28) {
        OutSat s;
        s.name.assign(f.begin() + long(o), f.begin() + long(o) + 16);
        uint32_t w = rd32(f, o + 16);
        s.tunerSel = bits(w, 0, 1), s.video_type = bits(w, 2, 4), s.audio_type = bits(w, 5, 7),
        s.reserved1 = bits(w, 8, 31);
        w = rd32(f, o + 20);
        s.longitude = bits(w, 0, 10), s.lnb_type = bits(w, 11, 12), s.lnb1 = bits(w, 13, 16),
        s.lnb2 = bits(w, 17, 20);
        s.diseqc12_pos = bits(w, 21, 28), s.sat_22k = bits(w, 29, 30), s.direction = bits(w, 31, 31);
        w = rd32(f, o + 24);
        // The start position and the count are 13 bits each, so neither can exceed 8191.
        s.diseqc10 = bits(w, 0, 2), s.sat_12v = bits(w, 3, 3), s.tp_start_pos = bits(w, 4, 16);
        s.tp_num = bits(w, 17, 29), s.diseqc_motor = bits(w, 30, 31);
        d.sats.push_back(s);
    }
    for (uint32_t i = 0; i < T; ++i, o += 4) {
        uint32_t w = rd32(f, o);
        // The initialiser order must match OutTp: 14 bits of frequency, one of polarisation, 16 of
        // symbol rate and one for 22K.
        d.tps.push_back({bits(w, 0, 13), bits(w, 14, 14), bits(w, 15, 30), bits(w, 31, 31)});
    }
    for (uint32_t i = 0; i < P; ++i, o += 44) {
        OutProg p;
        uint32_t w = rd32(f, o);
        p.satid = bits(w, 0, 12), p.tpid = bits(w, 13, 25), p.reserved = bits(w, 26, 29),
        p.audio_format = bits(w, 30, 31);
        p.fav_type = rd32(f, o + 4);
        w = rd32(f, o + 8);
        p.serviceid = bits(w, 0, 15), p.casid = bits(w, 16, 28), p.flagav = bits(w, 29, 29);
        p.scramble = bits(w, 30, 30), p.lock = bits(w, 31, 31);
        w = rd32(f, o + 12);
        p.vpid = bits(w, 0, 12), p.apid = bits(w, 13, 25), p.vtype = bits(w, 26, 28),
        p.atype = bits(w, 29, 31);
        w = rd32(f, o + 16);
        p.pmtpid = bits(w, 0, 12), p.pcrpid = bits(w, 13, 25), p.hide = bits(w, 26, 26),
        p.skip = bits(w, 27, 27);
        p.tunersel = bits(w, 28, 29), p.reserved2 = bits(w, 30, 31);
        p.name.assign(f.begin() + long(o) + 20, f.begin() + long(o) + 44);
        d.progs.push_back(p);
    }
    EXPECT_EQ(rd32(f, o), 0x4B386745u);
    return d;
}

// A directory of channel databases, written through MiniDB.
class Channels {
   public:
    // Records are kept in the order they are added, under the database they belong to. A database
    // that no record names is not created by write.
    void add(const std::string& db, int32_t key, const Bytes& rec) { recs_[db].push_back({key, rec}); }
    void sat(int32_t key, const Sat& s) { add("sat.db", key, sat_bytes(s)); }
    void tp(int32_t key, const Tp& t) { add("tp.db", key, tp_bytes(t)); }
    void prog(int32_t key, const Prog& p) { add("prog.db", key, prog_bytes(p)); }

    // Writes the databases named so far (others stay missing).
    void write(const std::string& dir) {
        // MiniDB reports on standard output while it opens and grows databases. That text is
        // captured and dropped here, before convert starts a capture of its own.
        CaptureStdout();
        for (auto& [name, list] : recs_) {
            // The handle goes out of scope at the end of each round, before the next database is
            // opened.
            idb_ptr db = minidb_open(dir + "/" + name);
            ASSERT_TRUE(db);
            for (auto& [key, rec] : list) ASSERT_TRUE(db->Set(key, rec.data(), rec.size()));
        }
        GetCapturedStdout();
    }

   private:
    std::map<std::string, std::vector<std::pair<int32_t, Bytes>>> recs_;
};

// Runs the conversion and returns (its transcript, every message in order, and the file bytes).
std::pair<std::string, Bytes> convert(const std::string& dir, const std::string& out) {
    MessagesToStdout transcript;
    CaptureStdout();
    berkeley_2_default(dir.c_str(), out.c_str());
    std::string text = GetCapturedStdout();
    return {text, exists(out) ? read_bytes(out) : Bytes{}};
}

std::string quiet_line(const std::string& text) {
    // MiniDB's own lines (open counts, map growth) are not the conversion's; keep the rest.
    std::string kept, line;
    for (char ch : text) {
        line += ch;
        // A line is judged once its newline arrives, by its prefix. Text after the last newline is
        // appended unfiltered at the end.
        if (ch == '\n') {
            if (line.rfind("record count = ", 0) != 0 && line.rfind("expanded table, size ", 0) != 0)
                kept += line;
            line.clear();
        }
    }
    return kept + line;
}

}  // namespace

TEST(DefaultData, ThreeEmptyDatabasesGiveTheTwentyByteFile) {
    TempDir dir;
    std::string out = dir / "default.db";
    auto [text, bytes] = convert(dir.path(), out);
    // The raw text is compared here, unfiltered, so MiniDB's record count line must appear exactly
    // once for each of the three databases, between the open and close lines.
    EXPECT_EQ(text, out + " open\n" + std::string("record count = 0, delete count = 0\n") +
                        "record count = 0, delete count = 0\n" + "record count = 0, delete count = 0\n" +
                        out + " close\n");
    EXPECT_EQ(bytes,
              (Bytes{0x53, 0x67, 0x38, 0x4B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x45, 0x67, 0x38, 0x4B}));
    // The missing databases were created empty by the open.
    for (const char* name : {"sat.db", "tp.db", "prog.db"})
        EXPECT_EQ(read_bytes(dir / name).size(), 8u) << name;
}

// Checks three things together: the order of satellites, the translation and narrowing of their
// fields, and the run of transponders each one points to. Many inputs are too wide for their
// output fields on purpose.
TEST(DefaultData, SatellitesLnbTableSortAndTransponderRuns) {
    TempDir dir;
    Channels ch;
    // Keys deliberately out of id order; written order must be 4, 7, 9, 20.
    ch.sat(1, {.id = 9,
               .tuner = 7,
               .lnb1 = 9750,
               .lnb2 = 10600,
               .longitude = 0x1ABC,
               .diseqc12_pos = 0xFF,
               .diseqc10 = 6,
               .switch_22K = 2,
               .switch_12V = 1,
               .longitude_direct = 1,
               .lnb_power = 0xF,
               .name = "ASTRA 19.2E12345"});
    // The value 0x0F does not fit the three-bit diseqc10 field and must come out as 7.
    ch.sat(2, {.id = 4,
               .tuner = 1,
               .lnb1 = 9750,
               .lnb2 = 0,
               .longitude = 130,
               .diseqc12_pos = 0x12,
               .diseqc10 = 0x0F,
               .switch_22K = 1,
               .name = "HOTBIRD"});
    // 9751 is not a known frequency and gets index 0, the same index as 5150.
    ch.sat(3, {.id = 7, .lnb1 = 9751, .lnb2 = 11300, .diseqc12_pos = 0, .name = "X"});
    ch.sat(4, {.id = 20, .lnb1 = 5150, .lnb2 = 5700});
    // Transponders of satellite 7 are keys 1 and 3: they must stay in that order.
    ch.tp(1, {.id = 100, .sat_id = 7, .frequency = 0x7FFF, .symbol_rate = 0x12345, .polar = 3});
    ch.tp(2, {.id = 101, .sat_id = 9, .frequency = 12000, .symbol_rate = 27500, .polar = 0});
    ch.tp(3, {.id = 102, .sat_id = 7, .frequency = 11000, .symbol_rate = 22000, .polar = 1});
    ch.tp(4, {.id = 103, .sat_id = 4, .frequency = 10000, .symbol_rate = 30000, .polar = 2});
    ch.write(dir.path());

    auto [text, bytes] = convert(dir.path(), dir / "d.db");
    Decoded d = decode(bytes);
    ASSERT_EQ(d.sats.size(), 4u);
    ASSERT_EQ(d.tps.size(), 4u);
    EXPECT_EQ(d.progs.size(), 0u);

    struct Want {
        const char* name;
        uint32_t tunerSel, longitude, lnb1, lnb2, diseqc12_pos, sat_22k, direction, diseqc10, sat_12v;
        uint32_t tp_start_pos, tp_num, diseqc_motor;
    } want[] = {
        {"HOTBIRD", 1, 130, 3, 3, 0x12, 1, 0, 7, 0, 0, 1, 2},          // id 4: lnb2 0 falls back to lnb1
        {"X", 0, 0, 0, 9, 0, 0, 0, 0, 0, 1, 2, 0},                     // id 7: 9751 not in the table
        {"ASTRA 19.2E12345", 3, 0x2BC, 3, 5, 0, 2, 1, 6, 1, 3, 1, 3},  // id 9: diseqc12_pos 0xFF
        {"", 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},                      // id 20: no transponders
    };
    // The tuner keeps two bits, so 7 becomes 3, and the longitude keeps eleven, so 0x1ABC becomes
    // 0x2BC. Position 0x12 gives motor value 2, 0 gives 0, and 0xFF is written as position 0 with
    // motor value 3.
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const OutSat& s = d.sats[i];
        std::string name(want[i].name);
        // The decoder returns all 16 name bytes, so the expected name is padded with zeros to the
        // same length.
        name.resize(16, '\0');
        EXPECT_EQ(s.name, name);
        EXPECT_EQ(s.tunerSel, want[i].tunerSel);
        // One check covers four fields that must all be zero, since the OR is zero only if each of
        // them is.
        EXPECT_EQ(s.video_type | s.audio_type | s.reserved1 | s.lnb_type, 0u);
        EXPECT_EQ(s.longitude, want[i].longitude);
        EXPECT_EQ(s.lnb1, want[i].lnb1);
        EXPECT_EQ(s.lnb2, want[i].lnb2);
        EXPECT_EQ(s.diseqc12_pos, want[i].diseqc12_pos);
        EXPECT_EQ(s.sat_22k, want[i].sat_22k);
        EXPECT_EQ(s.direction, want[i].direction);
        EXPECT_EQ(s.diseqc10, want[i].diseqc10);
        EXPECT_EQ(s.sat_12v, want[i].sat_12v);
        // Runs follow the sorted transponder table: satellite 4 has position 0, satellite 7
        // positions 1 and 2, satellite 9 position 3. A satellite without transponders gets start 0
        // and count 0.
        EXPECT_EQ(s.tp_start_pos, want[i].tp_start_pos);
        EXPECT_EQ(s.tp_num, want[i].tp_num);
        EXPECT_EQ(s.diseqc_motor, want[i].diseqc_motor);
    }
    // Sorted by satellite id, equal ids in key order: 103 (sat 4), 100, 102 (sat 7), 101 (sat 9).
    struct WantTp {
        uint32_t frequency, polar, symbol;
    } wtp[] = {{10000, 0, 30000}, {0x3FFF, 1, 0x2345}, {11000, 1, 22000}, {12000, 0, 27500}};
    // Frequencies are cut to 14 bits, so 0x7FFF becomes 0x3FFF, and symbol rates to 16, so 0x12345
    // becomes 0x2345. Polarisation keeps its lowest bit, which turns 3 into 1 and 2 into 0.
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(d.tps[i].frequency, wtp[i].frequency) << i;
        EXPECT_EQ(d.tps[i].polar, wtp[i].polar) << i;
        EXPECT_EQ(d.tps[i].symbol, wtp[i].symbol) << i;
        EXPECT_EQ(d.tps[i].tp_22k, 0u) << i;
    }
}

// Programmes are written by position, and the ids they carry are replaced by positions in the
// sorted satellite and transponder tables.
TEST(DefaultData, ProgrammesFieldsReferencesAndOrder) {
    TempDir dir;
    Channels ch;
    ch.sat(1, {.id = 9});
    ch.sat(2, {.id = 4});
    ch.sat(3, {.id = 7});
    ch.tp(1, {.id = 100, .sat_id = 7});
    ch.tp(2, {.id = 101, .sat_id = 9});
    ch.tp(3, {.id = 102, .sat_id = 7});
    const std::string name32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
    // pos 30, 10, 20, 10: written as keys 2, 4 (equal pos, key order), 3, 1.
    ch.prog(1, {.tp_id = 999, .sat_id = 99, .pos = 30, .name = "last"});
    ch.prog(2, every_prog_field(name32));
    // An AC-3 pid is present but the flag is not, so the current audio pid and type have to be
    // used.
    ch.prog(3, {.tp_id = 101,
                .sat_id = 9,
                .cur_audio_type = 0xE,
                .pos = 20,
                .ac3_pid = 0x1234,
                .cur_audio_pid = 0x3456,
                .name = "third"});
    // Transponder 100 belongs to satellite 7 while this programme names satellite 4. The two
    // references are looked up separately, and each must come out as 0.
    ch.prog(4, {.tp_id = 100, .sat_id = 4, .service_type = 2, .pos = 10, .name = "second"});
    ch.write(dir.path());

    auto [text, bytes] = convert(dir.path(), dir / "d.db");
    EXPECT_EQ(quiet_line(text), dir / "d.db" + " open\n" + dir / "d.db" + " close\n");
    Decoded d = decode(bytes);
    ASSERT_EQ(d.progs.size(), 4u);

    // Sorted satellites 4, 7, 9 -> 0, 1, 2; transponders 100, 102 (sat 7), 101 (sat 9) -> 0, 1, 2.
    const OutProg& a = d.progs[0];  // key 2
    EXPECT_EQ(a.satid, 1u);
    EXPECT_EQ(a.tpid, 1u);
    EXPECT_EQ(a.reserved, 0u);
    // Two bits are kept of the audio mode, so 0xE becomes 2.
    EXPECT_EQ(a.audio_format, 2u);
    EXPECT_EQ(a.fav_type, 0xDEADBEEFu);
    EXPECT_EQ(a.serviceid, 0xBEEFu);
    EXPECT_EQ(a.casid, 0x1FFFu);
    // Bit 0 of the service type becomes flagav: type 1 sets it and type 2 leaves it clear.
    EXPECT_EQ(a.flagav, 1u);
    EXPECT_EQ(a.scramble, 1u);
    EXPECT_EQ(a.lock, 1u);
    EXPECT_EQ(a.vpid, 0x0100u);
    EXPECT_EQ(a.apid, 0x1234u);  // AC-3: from ac3_pid...
    EXPECT_EQ(a.atype, 3u);      // ...and type 3 whatever the current type
    // Three bits are kept of the video type, so 0xB becomes 3. In the same way the two-bit tuner
    // field below turns 6 into 2.
    EXPECT_EQ(a.vtype, 3u);
    EXPECT_EQ(a.pmtpid, 0x1FFFu);
    EXPECT_EQ(a.pcrpid, 0x0ABCu);
    EXPECT_EQ(a.hide, 0u);
    EXPECT_EQ(a.skip, 1u);
    EXPECT_EQ(a.tunersel, 2u);
    EXPECT_EQ(a.reserved2, 0u);
    // The output keeps at most 21 characters of a name and fills the rest of the 24 bytes with
    // zeros, so this 32-character name ends after "U".
    Bytes name(name32.begin(), name32.begin() + 21);
    name.resize(24, 0);
    EXPECT_EQ(a.name, name);

    const OutProg& b = d.progs[1];  // key 4: equal pos, later key
    EXPECT_EQ(b.satid, 0u);
    EXPECT_EQ(b.tpid, 0u);
    EXPECT_EQ(b.flagav, 0u);  // service type 2: bit 0 clear
    EXPECT_EQ(std::string(b.name.begin(), b.name.begin() + 6), "second");

    const OutProg& c = d.progs[2];  // key 3: no AC-3 flag
    EXPECT_EQ(c.satid, 2u);
    EXPECT_EQ(c.tpid, 2u);
    // 0x3456 cut to 13 bits is 0x1456, and type 0xE cut to three bits is 6.
    EXPECT_EQ(c.apid, 0x1456u);
    EXPECT_EQ(c.atype, 6u);
    EXPECT_EQ(c.scramble | c.lock | c.skip | c.casid, 0u);

    const OutProg& e = d.progs[3];  // key 1: unknown satellite and transponder ids
    // An id that is not found is written as 0, the same value as a reference to the first entry.
    EXPECT_EQ(e.satid, 0u);
    EXPECT_EQ(e.tpid, 0u);
    EXPECT_EQ(std::string(e.name.begin(), e.name.begin() + 4), "last");
}

TEST(DefaultData, MissingProgDbIsCreatedEmptyAndShortRecordsReadAsZero) {
    TempDir dir;
    Channels ch;
    // Twenty bytes end right before lnb1 at offset 20, so the id and the tuner are the last fields
    // present.
    Bytes short_sat(20, 0);
    put32(short_sat, 0, 3);   // id
    put32(short_sat, 16, 2);  // tuner; everything from lnb1 on is missing
    ch.add("sat.db", 1, short_sat);
    Bytes long_tp = tp_bytes({.id = 5, .sat_id = 3, .frequency = 10});
    long_tp.resize(64, 0xFF);  // bytes past the fixed size are not read
    ch.add("tp.db", 1, long_tp);
    ch.add("tp.db", 2, Bytes{});  // empty record: all zero
    ch.write(dir.path());
    // No programme was added above, so write did not create this file. The conversion has to do
    // it.
    ASSERT_FALSE(exists(dir / "prog.db"));

    auto [text, bytes] = convert(dir.path(), dir / "d.db");
    EXPECT_EQ(read_bytes(dir / "prog.db").size(), 8u);
    Decoded d = decode(bytes);
    ASSERT_EQ(d.sats.size(), 1u);
    ASSERT_EQ(d.tps.size(), 2u);
    EXPECT_EQ(d.progs.size(), 0u);
    EXPECT_EQ(d.sats[0].tunerSel, 2u);
    EXPECT_EQ(d.sats[0].name, std::string(16, '\0'));
    // The missing tail must behave like zero bytes through the translation steps too, including
    // the LNB lookup and the motor value.
    EXPECT_EQ(d.sats[0].longitude | d.sats[0].lnb1 | d.sats[0].lnb2 | d.sats[0].diseqc_motor, 0u);
    // The empty record has sat_id 0 and sorts first; satellite 3's transponder is position 1.
    EXPECT_EQ(d.tps[0].frequency, 0u);
    EXPECT_EQ(d.tps[1].frequency, 10u);
    EXPECT_EQ(d.sats[0].tp_start_pos, 1u);
    EXPECT_EQ(d.sats[0].tp_num, 1u);
}

TEST(DefaultData, PositionsMustFitThirteenBits) {
    TempDir dir;
    std::string out = dir / "d.db";
    Channels ch;
    ch.sat(1, {.id = 1});
    ch.sat(2, {.id = 2});
    int32_t key = 0;
    // These take positions 0 to 8190, since satellite 1 sorts first. Keys keep counting up across
    // all satellites, so no record overwrites another.
    for (int i = 0; i < 8191; ++i) ch.tp(++key, {.id = uint32_t(1000 + i), .sat_id = 1});
    ch.tp(++key, {.id = 50000, .sat_id = 2});  // position 8191, the last that fits
    // Programme records hold a 16-bit transponder id. 50000 fits, so the mask leaves it unchanged.
    ch.prog(1, {.tp_id = 50000 & 0xFFFF, .sat_id = 2});
    // Transponders of a satellite that is not in the list refer to nothing: no limit for them.
    ch.tp(++key, {.id = 60000, .sat_id = 0xFFFFFFFF});
    ch.write(dir.path());

    auto [text, bytes] = convert(dir.path(), out);
    Decoded d = decode(bytes);
    ASSERT_EQ(d.sats.size(), 2u);
    // A count of 8191 is the largest that 13 bits can hold, just like the start position checked
    // next.
    EXPECT_EQ(d.sats[0].tp_num, 8191u);
    EXPECT_EQ(d.sats[1].tp_start_pos, 8191u);
    ASSERT_EQ(d.progs.size(), 1u);
    EXPECT_EQ(d.progs[0].tpid, 8191u);
    EXPECT_EQ(d.progs[0].satid, 1u);

    // One more transponder on satellite 1 makes 8192: refused, and the file is left empty.
    Channels more;
    more.tp(++key, {.id = 70000, .sat_id = 1});
    more.write(dir.path());
    std::tie(text, bytes) = convert(dir.path(), out);
    EXPECT_EQ(quiet_line(text),
              out + " open\ndefault data: tp_num 8192 does not fit in 13 bits\n" + out + " close\n");
    // Empty bytes from convert could also mean a missing file, so existence is checked separately.
    EXPECT_TRUE(exists(out));
    EXPECT_EQ(bytes.size(), 0u);
}

// The databases are opened in the order satellites, transponders, programmes. The first that
// cannot be read ends the conversion with its own message.
TEST(DefaultData, UnreadableDatabasesStopTheConversion) {
    struct Case {
        const char* bad;
        const char* line;
    } cases[] = {
        {"sat.db", "file open failed at berkeley/api/minidb_ops 269\n"},
        {"tp.db", "file open failed at berkeley/api/minidb_ops 301\n"},
        {"prog.db", "file open failed at berkeley/api/minidb_ops 333\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bad);
        TempDir dir;
        std::string out = dir / "d.db";
        write_bytes(out, Bytes(7, 1));  // an old file is replaced by an empty one
        // Eight bytes is also the size of an empty database, so the refusal must come from the
        // content and not the length.
        write_bytes(dir / c.bad, Bytes{'n', 'o', 't', ' ', 'a', ' ', 'd', 'b'});
        auto [text, bytes] = convert(dir.path(), out);
        // The filter removes the record counts of databases that were opened before the bad one.
        EXPECT_EQ(quiet_line(text), out + " open\n" + c.line + out + " close\n");
        EXPECT_TRUE(exists(out));
        EXPECT_EQ(bytes.size(), 0u);
        EXPECT_EQ(read_bytes(dir / c.bad).size(), 8u);  // left untouched
    }
    // An output that cannot be created: nothing printed, nothing made.
    TempDir dir;
    // The output is opened before any database. When that fails, sat.db must not have been created
    // as a side effect.
    auto [text, bytes] = convert(dir.path(), dir / "no/such/dir/d.db");
    EXPECT_EQ(text, "");
    EXPECT_FALSE(exists(dir / "sat.db"));
    EXPECT_EQ(default_data_convert(dir.path().c_str(), (dir / "no/d.db").c_str()), -1);
}

TEST(DefaultData, LookupsAndSourceRecordCodecs) {
    // The ten known frequencies map to 0-9. An unknown value and zero both give 0, which cannot be
    // told apart from 5150.
    struct {
        uint32_t lnb, index;
    } lnbs[] = {{5150, 0},  {5700, 1},  {5750, 2},  {9750, 3},  {10000, 4}, {10600, 5},
                {10700, 6}, {10750, 7}, {11250, 8}, {11300, 9}, {9751, 0},  {0, 0}};
    for (auto& l : lnbs) EXPECT_EQ(lnb_exchange(l.lnb), l.index) << l.lnb;

    // The index answers as a search from the start would: the first pair wins, absent is 0.
    id_map m;
    EXPECT_EQ(get_mapid(m, 5), 0u);
    m.add(5, 0);
    m.add(7, 1);
    m.add(5, 2);
    bool found = false;
    // A result of 0 is ambiguous, being both a valid position and the answer for an absent id. The
    // optional flag tells the two apart.
    EXPECT_EQ(get_mapid(m, 5, &found), 0u);
    EXPECT_TRUE(found);
    EXPECT_EQ(get_mapid(m, 7), 1u);
    EXPECT_EQ(get_mapid(m, 8, &found), 0u);
    EXPECT_FALSE(found);
    // The count is of pairs added, so the repeated id 5 is counted twice.
    EXPECT_EQ(m.count(), 3u);

    // The encoders put the fields where the hand-made records of this file do.
    db_sat s;
    s.id = 9, s.tuner = 7, s.lnb1 = 9750, s.lnb2 = 10600, s.longitude = 0x1ABC, s.diseqc12_pos = 0xFF;
    s.diseqc10 = 6, s.switch_22K = 2, s.switch_12V = 1, s.longitude_direct = 1, s.lnb_power = 0xF;
    // Five characters are copied without a terminator. The comparison needs the rest of sat_name
    // to be zero from the default initialisation of db_sat.
    std::memcpy(s.sat_name, "ASTRA", 5);
    EXPECT_EQ(encode_db_sat(s), sat_bytes({.id = 9,
                                           .tuner = 7,
                                           .lnb1 = 9750,
                                           .lnb2 = 10600,
                                           .longitude = 0x1ABC,
                                           .diseqc12_pos = 0xFF,
                                           .diseqc10 = 6,
                                           .switch_22K = 2,
                                           .switch_12V = 1,
                                           .longitude_direct = 1,
                                           .lnb_power = 0xF,
                                           .name = "ASTRA"}));
    // The same five numbers initialise both structs by position, so this also ties the field order
    // of db_tp to that of Tp.
    EXPECT_EQ(encode_db_tp({1, 2, 3, 4, 5}), tp_bytes({1, 2, 3, 4, 5}));
    db_prog p;
    p.tp_id = 102, p.sat_id = 7, p.tuner = 6, p.service_id = 0xBEEF, p.service_type = 1, p.audio_mode = 0xE;
    // db_prog keeps each flag in its own member, while the hand-made record has one byte. The
    // encoder has to combine them to 1 | 2 | 4 | 0x40 = 0x47.
    p.video_type = 0xB, p.scramble_flag = 1, p.lock_flag = 1, p.skip_flag = 1, p.ac3_flag = 1;
    p.cur_audio_type = 1, p.favorite_flag = 0xDEADBEEF, p.cas_id = 0xFFFF, p.pos = 10, p.pcr_pid = 0x0ABC;
    p.pmt_pid = 0xFFFF, p.video_pid = 0x2100, p.ac3_pid = 0x1234, p.cur_audio_pid = 0x0555;
    std::memcpy(p.prog_name, "name", 4);
    Bytes want = prog_bytes(every_prog_field("name"));
    Bytes got = encode_db_prog(p);
    EXPECT_EQ(got, want);
    // And the decoders read them back.
    db_prog back = decode_db_prog(got.data(), got.size());
    EXPECT_EQ(back.ac3_pid, 0x1234);
    EXPECT_EQ(back.pos, 10u);
    EXPECT_EQ(back.video_type, 0xB);
    EXPECT_EQ(back.ac3_flag, 1);
    // The hand-made record has no definition field, so it must read back as 0 even though
    // video_type is 0xB.
    EXPECT_EQ(back.definition, 0);
}

TEST(DefaultData, RepeatedIdsReferToTheirFirstPosition) {
    // Ids are record data, not keys, so two satellites may carry the same one. The first in
    // sorted order (database key order among equals) is the one programmes refer to.
    TempDir dir;
    Channels ch;
    ch.sat(1, {.id = 5, .name = "first"});
    ch.sat(2, {.id = 5, .name = "second"});
    ch.sat(3, {.id = 3, .name = "three"});
    ch.tp(1, {.id = 8, .sat_id = 5});
    ch.tp(2, {.id = 8, .sat_id = 3, .frequency = 1});
    // The transponder is looked up by id alone. The satellite named here does not steer the lookup
    // towards its own transponder 8.
    ch.prog(1, {.tp_id = 8, .sat_id = 5});
    ch.write(dir.path());
    auto [text, bytes] = convert(dir.path(), dir / "d.db");
    Decoded d = decode(bytes);
    ASSERT_EQ(d.sats.size(), 3u);
    EXPECT_EQ(d.sats[1].name.substr(0, 5), "first");
    EXPECT_EQ(d.sats[2].name.substr(0, 6), "second");
    // Both satellites with id 5 point to the same run, the one transponder of satellite 5 at
    // position 1, because runs are found by id.
    for (int i : {1, 2}) {
        EXPECT_EQ(d.sats[i].tp_start_pos, 1u);
        EXPECT_EQ(d.sats[i].tp_num, 1u);
    }
    ASSERT_EQ(d.progs.size(), 1u);
    // Satellite 3 sorts to position 0, so the first satellite with id 5 is at position 1 and the
    // second one, at 2, is not referred to.
    EXPECT_EQ(d.progs[0].satid, 1u);
    EXPECT_EQ(d.progs[0].tpid, 0u);  // transponder 8 first appears at position 0 (satellite 3)
}
