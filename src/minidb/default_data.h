// The channel-database to default-data conversion. berkeley_2_default reads the box's sat.db,
// tp.db and prog.db (MiniDB files) from a host directory, sorts each list, renumbers the
// satellite and transponder references into positions, and writes the compact default-data file
// the box loads as its factory channel list.
//
// Also here: the source record layouts (db_sat, db_tp, db_prog) with one decoder and one encoder
// each, so that tools and tests can build channel databases with MiniDB (see minidb.h).
//
// Each conversion is self-contained and keeps no state between calls; separate conversions may
// run on separate threads as long as they write different files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "romforge/export.h"

// Converts path + "/sat.db", "/tp.db" and "/prog.db" into the default-data file `default_file`.
// Prints "<file> open" and "<file> close" around the work and a line for each failure; reports
// no result: after a failure the file is left empty. A missing database is created empty.
extern "C" ROMFORGE_API void berkeley_2_default(const char* path, const char* default_file);

namespace romforge {

// Same as berkeley_2_default, with a result for callers that want one: 0 when the file was
// written, -1 otherwise.
int default_data_convert(const char* path, const char* default_file);

// ---- Source records (MiniDB record data, little-endian) ----------------------------------
// Do not change the sizes or offsets: the box writes these records.

constexpr size_t DB_SAT_SIZE = 68;
constexpr size_t DB_TP_SIZE = 20;
constexpr size_t DB_PROG_SIZE = 136;

// db_sat, 68 bytes. Offsets: id 0, ts_id 4, cur_tv 6, cur_radio 8, type 12, tuner 16, then the
// satellite form of the per-type union: lnb1 20, lnb2 22, diseqc11 24, diseqc12_pos 25,
// diseqc_version 26, diseqc10 27, bit byte 28 (lnb_power 0-3, switch_22K 4-5, switch_12V 6,
// longitude_direct 7), reserved 29, longitude 30, sat_name 32 (16), unicable_para 48 (20).
struct db_sat {
    uint32_t id = 0;
    uint16_t ts_id = 0;
    uint16_t cur_tv = 0;
    uint16_t cur_radio = 0;
    uint32_t type = 0;  // 0 satellite, 1 cable, 2 terrestrial, ...; the union is read as satellite
    uint32_t tuner = 0;
    uint16_t lnb1 = 0;  // MHz
    uint16_t lnb2 = 0;  // MHz, 0 if none
    uint8_t diseqc11 = 0;
    uint8_t diseqc12_pos = 0;  // 0xFF: none
    uint8_t diseqc_version = 0;
    uint8_t diseqc10 = 0;
    uint8_t lnb_power = 0;         // 4 bits
    uint8_t switch_22K = 0;        // 2 bits: 0 off, 1 on, 2 auto
    uint8_t switch_12V = 0;        // 1 bit
    uint8_t longitude_direct = 0;  // 1 bit: 0 east, 1 west
    uint8_t reserved = 0;
    uint16_t longitude = 0;
    uint8_t sat_name[16] = {};
    uint8_t unicable_para[20] = {};
};

// db_tp, 20 bytes: id 0, sat_id 4, frequency 8, symbol_rate 12, polar 16 (satellite form).
struct db_tp {
    uint32_t id = 0;
    uint32_t sat_id = 0;
    uint32_t frequency = 0;  // MHz
    uint32_t symbol_rate = 0;
    uint32_t polar = 0;  // 0 horizontal, 1 vertical, 2 auto
};

// db_prog, 136 bytes: id 0, tp_id 2, bit byte 4 (service_type 0-3, audio_mode 4-7), bit byte 5
// (audio_level 0-3, video_type 4-7), sdt_version 6, pat_version 7, sat_id 8, tuner 10,
// service_id 12, audio_volume 14, flag byte 15 (scramble_flag 0, skip_flag 1, lock_flag 2,
// ttx_flag 3, subt_flag 4, cc_flag 5, ac3_flag 6, definition 7), favorite_flag 16, pcr_pid 20,
// pmt_pid 22, bouquet_id 24, video_pid 26, ecm_pid_v 28, pmt_version 30, audio_count 31,
// ac3_pid 32, cur_audio_pid 34, cur_audio_ecm_pid 36, cur_audio_type 38, logic_valid 39,
// ts_id 40, original_id 42, cas_id 44, prog_name 48 (32), nvod_service_id 80, ext_size 84,
// data_plp_id 88, common_plp_exist 89, common_plp_id 90, reserved2 91, major_num 92, u3 94,
// u1 96, path_select 98, out_of_band 99, u2 100 (32), pos 132.
struct db_prog {
    uint16_t id = 0;
    uint16_t tp_id = 0;
    uint8_t service_type = 0;  // 4 bits: 0 TV, 1 radio, ...
    uint8_t audio_mode = 0;    // 4 bits
    uint8_t audio_level = 0;   // 4 bits
    uint8_t video_type = 0;    // 4 bits
    uint8_t sdt_version = 0;
    uint8_t pat_version = 0;
    uint16_t sat_id = 0;
    uint16_t tuner = 0;
    uint16_t service_id = 0;
    uint8_t audio_volume = 0;
    uint8_t scramble_flag = 0, skip_flag = 0, lock_flag = 0, ttx_flag = 0;  // 1 bit each
    uint8_t subt_flag = 0, cc_flag = 0, ac3_flag = 0, definition = 0;       // 1 bit each
    uint32_t favorite_flag = 0;
    uint16_t pcr_pid = 0;
    uint16_t pmt_pid = 0;
    uint16_t bouquet_id = 0;
    uint16_t video_pid = 0;
    uint16_t ecm_pid_v = 0;
    uint8_t pmt_version = 0;
    uint8_t audio_count = 0;
    uint16_t ac3_pid = 0;
    uint16_t cur_audio_pid = 0;
    uint16_t cur_audio_ecm_pid = 0;
    uint8_t cur_audio_type = 0;
    uint8_t logic_valid = 0;
    uint16_t ts_id = 0;
    uint16_t original_id = 0;
    uint32_t cas_id = 0;
    uint8_t prog_name[32] = {};
    uint32_t nvod_service_id = 0;
    uint32_t ext_size = 0;
    uint8_t data_plp_id = 0, common_plp_exist = 0, common_plp_id = 0, reserved2 = 0;
    uint16_t major_num = 0;
    uint16_t u3 = 0;  // minor_num or logicnum
    uint16_t u1 = 0;  // source_id or locator_id
    uint8_t path_select = 0;
    uint8_t out_of_band = 0;
    uint8_t u2[32] = {};  // long_name or service_provider_name
    uint32_t pos = 0;     // list position
};

// Decoders read `len` bytes of record data; a record shorter than its fixed size reads its
// missing bytes as zero, and bytes beyond the fixed size are ignored.
db_sat decode_db_sat(const uint8_t* data, size_t len);
db_tp decode_db_tp(const uint8_t* data, size_t len);
db_prog decode_db_prog(const uint8_t* data, size_t len);
std::vector<uint8_t> encode_db_sat(const db_sat& s);
std::vector<uint8_t> encode_db_tp(const db_tp& t);
std::vector<uint8_t> encode_db_prog(const db_prog& p);

// ---- Default-data file ---------------------------------------------------------------------
//
//   | off  | size   | content                                  |
//   |    0 |      4 | start magic 0x4B386753                   |
//   |    4 |      4 | satellites S                             |
//   |    8 |      4 | transponders T                           |
//   |   12 |      4 | programmes P                             |
//   |   16 | 28 * S | sat records, sorted by id                |
//   |      |  4 * T | tp records, sorted by sat_id             |
//   |      | 44 * P | prog records, sorted by pos              |
//   |      |      4 | end magic 0x4B386745                     |
//
// Bit fields count from bit 0, the least significant bit of a little-endian word.
//   sat  (28): 0-15 sat_name; word 16: tunerSel 0-1, video_type 2-4, audio_type 5-7;
//              word 20: longitude 0-10, lnb_type 11-12, lnb1 13-16, lnb2 17-20,
//              diseqc12_pos 21-28, sat_22k 29-30, direction 31;
//              word 24: diseqc10 0-2, sat_12v 3, tp_start_pos 4-16, tp_num 17-29,
//              diseqc_motor 30-31.
//   tp   (4):  frequency 0-13, polar 14, symbol 15-30, tp_22k 31.
//   prog (44): word 0: satid 0-12, tpid 13-25, reserved 26-29, audio_format 30-31;
//              word 4: fav_type; word 8: serviceid 0-15, casid 16-28, flagav 29, scramble 30,
//              lock 31; word 12: vpid 0-12, apid 13-25, vtype 26-28, atype 29-31;
//              word 16: pmtpid 0-12, pcrpid 13-25, hide 26, skip 27, tunersel 28-29,
//              reserved2 30-31; 20-40 prog_name (21 bytes); 41-43 zero.
// Do not change: the box reads this file.

constexpr uint32_t DEFAULT_DATA_START_MAGIC = 0x4B386753;
constexpr uint32_t DEFAULT_DATA_END_MAGIC = 0x4B386745;
constexpr size_t DEFAULT_SAT_SIZE = 28;
constexpr size_t DEFAULT_TP_SIZE = 4;
constexpr size_t DEFAULT_PROG_SIZE = 44;
constexpr size_t DEFAULT_PROG_NAME_LEN = 21;
// Largest position or count a 13-bit reference field can hold.
constexpr uint32_t DEFAULT_REF_MAX = 0x1FFF;

// LNB local-oscillator frequency (MHz) to its index in the box's table
// 5150, 5700, 5750, 9750, 10000, 10600, 10700, 10750, 11250, 11300; 0 when not in the table.
uint32_t lnb_exchange(uint32_t lnb);

// Old id -> new position, in the order the pairs were added. get_mapid answers as a search from
// the start would (the first pair with the id wins; 0 when absent) but through an index.
struct id_map {
    std::vector<std::pair<uint32_t, uint32_t>> map;  // (old id, new position)
    std::unordered_map<uint32_t, uint32_t> index;    // old id -> position of its first pair
    void add(uint32_t id, uint32_t position);
    size_t count() const { return map.size(); }
};
uint32_t get_mapid(const id_map& m, uint32_t id, bool* found = nullptr);

}  // namespace romforge
