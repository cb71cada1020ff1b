// Target-data tools over an opened flash image: channel databases out of the DATA partition,
// into the ROOT partition and into host files; the default database, language list and key map
// in; and the data reset.
#include "flash/tools.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "common/message.h"
#include "common/util.h"
#include "flash/flash_internal.h"
#include "flash/fs_layer.h"
#include "flash/fs_op.h"

namespace romforge {

namespace {

constexpr const char* kDbNames[3] = {"sat.db", "tp.db", "prog.db"};

// Reads a channel database (up to TOOLS_DB_MAX bytes) into `buf`: the byte count, 0 for a
// database that is not there, or -1 when it cannot be read.
int read_db(flash* entry, const char* db, std::vector<uint8_t>& buf) {
    buf.resize(TOOLS_DB_MAX);
    std::string name = db_name_get(entry, db);
    fs_entry_stat st;
    {
        fsop_quiet quiet;
        if (fsop_stat(entry, name.c_str(), st) != 0) {
            buf.clear();
            return 0;
        }
    }
    int n = flash_read(entry, name.c_str(), buf.data(), TOOLS_DB_MAX, 0);
    buf.resize(n > 0 ? size_t(n) : 0);
    return n;
}

// Writes one database into the host directory, replacing any file of that name. A file that
// cannot be written is reported: its bytes were not copied.
bool write_db(const char* dir, const char* db, const std::vector<uint8_t>& bytes) {
    std::string path = catpath(dir, db);
    // What stands under the name is replaced, never written through: a symbolic link (which
    // could point anywhere) or a special file gives way to the new file, a regular file is
    // replaced only once the new one is complete.
    if (write_file_fresh(path, bytes.data(), bytes.size())) return true;
    msg_error("error: create %s failed!\n", path.c_str());
    return false;
}

// The tools replace files whole; a copy that is not there is nothing to remove.
void remove_if_there(flash* entry, const char* full) {
    fsop_quiet quiet;
    fsop_rm(entry, full);
}

}  // namespace

std::string db_name_get(flash* entry, const char* db) {
    std::string name;
    if (!entry || !db) return name;
    int n = flash_count(entry);
    for (int i = 0; i < n; ++i) {
        const partition_data& p = entry->list[i];
        if (!p.info || !fs_ops_for(p.info->file_system_type) || std::strncmp(p.info->name, "DATA", 4) != 0)
            continue;
        // A partition without a filesystem object (never mounted, as in an image built from a
        // configuration) holds no databases at its root; the read of the name below then fails.
        fs_entry_stat st;
        fsop_quiet quiet;
        bool at_root = p.fs && fsop_stat(entry, "DATA/sat.db", st) == 0;
        name = std::string(at_root ? "DATA/" : "DATA//home/stb/") + db;
    }
    return name;
}

}  // namespace romforge

using namespace romforge;

extern "C" {

int tools_dbcopy_impl(flash* entry, const char* dir) {
    if (!entry || !dir) return -1;
    std::vector<uint8_t> buf;
    int total = 0;
    for (int i = 0; i < 3; ++i) {
        int n = read_db(entry, kDbNames[i], buf);
        // sat.db may be empty; the other two must hold something.
        if (n < 0 || (i > 0 && n == 0)) return -1;
        if (n == 0) continue;
        if (!write_db(dir, kDbNames[i], buf)) return -1;
        total += n;
    }
    return total;
}

int tools_dbtodef_impl(flash* entry) {
    if (!entry) return 0;
    remove_if_there(entry, TOOLS_DEFAULT_DB);
    std::vector<uint8_t> buf;
    for (const char* db : kDbNames) {
        if (read_db(entry, db, buf) <= 0) continue;
        std::string copy = std::string("ROOT//") + db;
        flash_write(entry, copy.c_str(), buf.data(), uint32_t(buf.size()));
    }
    return 0;
}

int tools_language_impl(flash* entry, const char* language) {
    if (!entry || !language) return -1;
    return flash_write(entry, TOOLS_LANGUAGE, language, uint32_t(std::strlen(language)));
}

// The host file is mapped before the old file is removed: a file that cannot be read (a typo in
// its name, an empty file) then leaves the image as it was instead of without the file. The
// result is the one flash_add would give.
int tools_keymap_impl(flash* entry, const char* filename) {
    if (!entry || !filename) return -1;
    MappedFile m = x_fmmap(filename);
    if (!m) return -1;
    return flash_write(entry, TOOLS_KEYMAP, m.data(), m.size());
}

int tools_default_db_impl(flash* entry, const char* filename) {
    if (!entry || !filename) return -1;
    MappedFile m = x_fmmap(filename);
    if (!m) return -1;
    remove_if_there(entry, "ROOT//sat.db");
    remove_if_there(entry, "ROOT//prog.db");
    remove_if_there(entry, "ROOT//tp.db");
    return flash_write(entry, TOOLS_DEFAULT_DB, m.data(), m.size());
}

// The partition's device is mounted afresh over the erased bytes by flash_update, so the
// partition reads as the empty filesystem it now holds, before and after a save.
int tools_datareset_impl(flash* entry) { return flash_update(entry, TOOLS_DATA_PARTITION, nullptr, 0); }

}  // extern "C"
