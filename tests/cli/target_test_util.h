// Helpers of the target-data and workflow tests: MiniDB channel databases written in the test,
// a reader of whole dumped trees, and a decoder of the default-data file written from its
// documented layout (not from our encoder).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "minidb/default_data.h"
#include "minidb/minidb.h"
#include "support/test_util.h"

namespace romforge::test {

// Relative path -> "D" for a directory, "L" + target for a symbolic link, "F" + bytes for a file.
inline std::map<std::string, std::string> tree_of(const std::string& root) {
    std::map<std::string, std::string> out;
    namespace fs = std::filesystem;
    for (auto& e : fs::recursive_directory_iterator(root)) {
        // lexically: fs::relative would resolve symbolic links to their targets.
        std::string rel = e.path().lexically_relative(root);
        if (e.is_symlink())
            out[rel] = "L" + fs::read_symlink(e.path()).string();
        else if (e.is_directory())
            out[rel] = "D";
        else
            out[rel] = "F" + read_text(e.path());
    }
    return out;
}

// Small channel databases: satellites with ids 9 and 4, three transponders (ids 30, 10, 20 on
// satellites 4, 9, 4) and two programmes in list positions 1 and 0.
inline void write_channel_dbs(const std::string& dir) {
    make_dirs(dir);
    for (const char* n : {"sat.db", "tp.db", "prog.db"}) std::filesystem::remove(dir + "/" + n);
    idb_ptr sat = minidb_open(dir + "/sat.db"), tp = minidb_open(dir + "/tp.db"),
            prog = minidb_open(dir + "/prog.db");
    ASSERT_TRUE(sat && tp && prog);
    for (uint32_t id : {9u, 4u}) {
        db_sat s;
        s.id = id;
        s.lnb1 = 9750;
        s.lnb2 = 10600;
        s.diseqc12_pos = 0xFF;
        s.longitude = uint16_t(id * 10);
        std::string name = "sat" + std::to_string(id);
        std::copy(name.begin(), name.end(), s.sat_name);
        auto rec = encode_db_sat(s);
        ASSERT_TRUE(sat->Set(int32_t(id), rec.data(), rec.size()));
    }
    const uint32_t tps[3][2] = {{30, 4}, {10, 9}, {20, 4}};
    for (auto& t : tps) {
        db_tp r;
        r.id = t[0];
        r.sat_id = t[1];
        r.frequency = 11000 + t[0];
        r.symbol_rate = 27500;
        auto rec = encode_db_tp(r);
        ASSERT_TRUE(tp->Set(int32_t(t[0]), rec.data(), rec.size()));
    }
    for (uint16_t id : {1, 2}) {
        db_prog p;
        p.id = id;
        p.tp_id = id == 1 ? 10 : 30;
        p.sat_id = id == 1 ? 9 : 4;
        p.service_id = uint16_t(100 + id);
        p.pos = id == 1 ? 1 : 0;
        std::string name = "prog" + std::to_string(id);
        std::copy(name.begin(), name.end(), p.prog_name);
        auto rec = encode_db_prog(p);
        ASSERT_TRUE(prog->Set(id, rec.data(), rec.size()));
    }
    sat->Close();
    tp->Close();
    prog->Close();
}

// The default-data file, decoded field by field from its layout.
struct DefaultData {
    struct Sat {
        std::string name;
        uint32_t longitude, lnb1, lnb2, tp_start, tp_num;
    };
    struct Tp {
        uint32_t frequency, symbol;
    };
    struct Prog {
        uint32_t satid, tpid, serviceid;
        std::string name;
    };
    bool ok = false;
    std::vector<Sat> sats;
    std::vector<Tp> tps;
    std::vector<Prog> progs;
};

inline DefaultData decode_default_data(const std::vector<uint8_t>& b) {
    DefaultData d;
    auto le32 = [&](size_t off) {
        return uint32_t(b.at(off)) | uint32_t(b.at(off + 1)) << 8 | uint32_t(b.at(off + 2)) << 16 |
               uint32_t(b.at(off + 3)) << 24;
    };
    auto bits = [](uint32_t w, int lo, int hi) { return (w >> lo) & ((1u << (hi - lo + 1)) - 1); };
    auto text = [&](size_t off, size_t n) {
        std::string s(reinterpret_cast<const char*>(&b.at(off)), n);
        return s.substr(0, s.find('\0'));
    };
    if (b.size() < 20 || le32(0) != 0x4B386753) return d;
    uint32_t S = le32(4), T = le32(8), P = le32(12);
    size_t off = 16;
    if (b.size() != 16 + 28ull * S + 4ull * T + 44ull * P + 4) return d;
    for (uint32_t i = 0; i < S; ++i, off += 28) {
        uint32_t w20 = le32(off + 20), w24 = le32(off + 24);
        d.sats.push_back({text(off, 16), bits(w20, 0, 10), bits(w20, 13, 16), bits(w20, 17, 20),
                          bits(w24, 4, 16), bits(w24, 17, 29)});
    }
    for (uint32_t i = 0; i < T; ++i, off += 4) {
        uint32_t w = le32(off);
        d.tps.push_back({bits(w, 0, 13), bits(w, 15, 30)});
    }
    for (uint32_t i = 0; i < P; ++i, off += 44) {
        uint32_t w0 = le32(off), w8 = le32(off + 8);
        d.progs.push_back({bits(w0, 0, 12), bits(w0, 13, 25), bits(w8, 0, 15), text(off + 20, 21)});
    }
    d.ok = le32(off) == 0x4B386745;
    return d;
}

}  // namespace romforge::test
