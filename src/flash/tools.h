// Target-data tools: the box's working data inside an opened flash image. The channel databases
// (sat.db, tp.db, prog.db) live in the minifs partition "DATA"; the default database, copies of
// the channel databases, the language list and the key map live in the partition "ROOT". Every
// operation changes only the in-memory image (it reaches a file when the image is saved) and
// goes through the file access of the flash core, so the partition's filesystem decides what an
// add or a remove means.
//
// The exported tools_* functions are declared in romforge/romforge.h; this header adds the
// internal ones. Shell thread only, like the rest of the flash core.
#pragma once

#include <cstdint>
#include <string>

#include "romforge/romforge.h"

namespace romforge {

// Fixed names inside the image. Do not change: the box looks for its data there.
inline constexpr const char* TOOLS_DEFAULT_DB = "ROOT//default_data.db";
inline constexpr const char* TOOLS_LANGUAGE = "ROOT//dvb/theme/language/language";
inline constexpr const char* TOOLS_KEYMAP = "ROOT//dvb/theme/keymap.xml";
inline constexpr const char* TOOLS_DATA_PARTITION = "DATA";

// A database file is read up to this size.
inline constexpr uint32_t TOOLS_DB_MAX = 0x200000;

// The full file name of a channel database `db` ("sat.db", ...): "DATA/<db>" when the last
// minifs partition whose name begins with "DATA" holds sat.db at its root, "DATA//home/stb/<db>"
// when it does not (or has no mounted device, as in an image built from a configuration), and
// "" when there is no such partition (reads of "" fail).
std::string db_name_get(flash* entry, const char* db);

}  // namespace romforge
