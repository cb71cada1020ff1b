// Writes the example channel databases sat.db, tp.db and prog.db (MiniDB record files, as the
// box keeps them) into a directory: two satellites, five transponders and eight programmes.
// scripts/example.sh puts them under home/stb of the example's DATA partition.
//
//     make_example_dbs <directory>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "minidb/default_data.h"
#include "minidb/minidb.h"

using namespace romforge;

namespace {

// The array reference lets the compiler deduce the field's size N, so the copy is bounded by the
// field itself. A name of N bytes or more is cut to N and leaves no terminating zero.
template <size_t N>
void set_name(uint8_t (&dst)[N], const char* name) {
    // Clearing first makes every byte after a short name zero: "ZDF" becomes three letters
    // followed by zeros.
    std::memset(dst, 0, N);
    std::memcpy(dst, name, std::min(N, std::strlen(name)));
}

// A fresh database file: an old one would keep its records.
idb_ptr fresh(const std::string& path) {
    ::unlink(path.c_str());
    // The unlink result is ignored because a file that does not exist yet is the normal first run.
    idb_ptr db = minidb_open(path);
    if (!db) std::fprintf(stderr, "make_example_dbs: cannot create %s\n", path.c_str());
    return db;
}

bool put(IDB& db, int32_t key, const std::vector<uint8_t>& rec) {
    return db.Set(key, rec.data(), rec.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_example_dbs <directory>\n");
        return 2;
    }
    std::string dir = argv[1];
    // All three old files are removed before the check below, so a failure to create one still
    // costs the previous contents of the others.
    idb_ptr sat = fresh(dir + "/sat.db"), tp = fresh(dir + "/tp.db"), prog = fresh(dir + "/prog.db");
    if (!sat || !tp || !prog) return 1;
    bool ok = true;

    struct Sat {
        uint32_t id;
        const char* name;
        // Longitude is in tenths of a degree: 192 for 19.2E, 130 for 13E.
        uint16_t longitude, lnb1, lnb2;
        uint8_t west, diseqc10;
    };
    // Ids deliberately out of order: the default data lists satellites by id.
    const Sat sats[] = {{7, "Hotbird 13E", 130, 9750, 10600, 0, 2},
                        {3, "Astra 19.2E", 192, 9750, 10600, 0, 1}};
    for (const Sat& s : sats) {
        db_sat r;
        r.id = s.id;
        r.lnb1 = s.lnb1;
        r.lnb2 = s.lnb2;
        r.diseqc12_pos = 0xFF;
        r.diseqc10 = s.diseqc10;
        r.switch_22K = 2;
        r.longitude = s.longitude;
        r.longitude_direct = s.west;
        set_name(r.sat_name, s.name);
        // `&=` does not short-circuit, so one failed store is remembered while the remaining
        // records are still written.
        ok &= put(*sat, int32_t(s.id), encode_db_sat(r));
    }

    struct Tp {
        // `sat_id` holds a satellite's id, not its index in `sats`: 7 is Hotbird, the first row.
        uint32_t id, sat_id, freq, symbol, polar;
    };
    const Tp tps[] = {{1, 7, 10992, 27500, 1},
                      {2, 3, 11494, 22000, 0},
                      {3, 7, 11034, 27500, 1},
                      {4, 3, 11597, 22000, 1},
                      {5, 3, 12603, 22000, 0}};
    for (const Tp& t : tps) {
        db_tp r;
        r.id = t.id;
        r.sat_id = t.sat_id;
        r.frequency = t.freq;
        r.symbol_rate = t.symbol;
        r.polar = t.polar;
        ok &= put(*tp, int32_t(t.id), encode_db_tp(r));
    }

    struct Prog {
        // `sat_id` repeats the satellite of the transponder `tp_id` names, and nothing checks that
        // they agree. Programme 4 uses transponder 5, whose satellite is 3.
        uint16_t id, tp_id, sat_id, service_id, vpid, apid, pmt, pcr;
        uint8_t service_type, ac3;
        // The values 0 to 7 each occur once, in a different order from the ids.
        uint32_t pos;
        const char* name;
    };
    const Prog progs[] = {
        {1, 2, 3, 28006, 101, 102, 100, 101, 0, 0, 2, "Das Erste"},
        {2, 2, 3, 28011, 201, 202, 200, 201, 0, 0, 3, "ZDF"},
        {3, 4, 3, 61300, 0, 301, 300, 301, 1, 0, 7, "Radio Eins"},
        {4, 5, 3, 28721, 401, 406, 400, 401, 0, 1, 4, "arte HD"},
        {5, 1, 7, 8511, 501, 502, 500, 501, 0, 0, 0, "Rai 1"},
        {6, 1, 7, 8512, 601, 602, 600, 601, 0, 0, 1, "Rai 2"},
        {7, 3, 7, 1801, 701, 702, 700, 701, 0, 0, 5, "A programme name longer than 21 bytes"},
        {8, 3, 7, 1802, 0, 802, 800, 802, 1, 0, 6, "Radio Due"},
    };
    for (const Prog& p : progs) {
        db_prog r;
        r.id = p.id;
        r.tp_id = p.tp_id;
        r.sat_id = p.sat_id;
        r.service_id = p.service_id;
        r.service_type = p.service_type;
        r.audio_mode = 2;
        // The radio rows have video pid 0 and so get type 0; their `pcr` is the audio pid instead.
        r.video_type = p.vpid ? 2 : 0;
        r.video_pid = p.vpid;
        r.cur_audio_pid = p.apid;
        r.ac3_flag = p.ac3;
        // For "arte HD" this gives 406 + 1 = 407; rows without the flag store 0.
        r.ac3_pid = p.ac3 ? uint16_t(p.apid + 1) : 0;
        r.pmt_pid = p.pmt;
        r.pcr_pid = p.pcr;
        r.pos = p.pos;
        set_name(r.prog_name, p.name);
        ok &= put(*prog, int32_t(p.id), encode_db_prog(r));
    }

    // Closing comes before the `ok` test, so the databases are closed even when a store failed.
    sat->Close();
    tp->Close();
    prog->Close();
    if (!ok) {
        std::fprintf(stderr, "make_example_dbs: a record could not be stored\n");
        return 1;
    }
    return 0;
}
