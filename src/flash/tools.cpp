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
#include "minifs/minifs.h"

namespace romforge {

namespace {

constexpr const char* kDbNames[3] = {"sat.db", "tp.db", "prog.db"};

// Reads a channel database (up to TOOLS_DB_MAX bytes) into `buf`: the byte count, or the
// negative result of the read.
int read_db(flash* entry, const char* db, std::vector<uint8_t>& buf) {
    buf.resize(TOOLS_DB_MAX);
    std::string name = db_name_get(entry, db);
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

}  // namespace

std::string db_name_get(flash* entry, const char* db) {
    std::string name;
    if (!entry || !db) return name;
    int n = flash_count(entry);
    for (int i = 0; i < n; ++i) {
        const partition_data& p = entry->list[i];
        if (!p.info || p.info->file_system_type != 127 || std::strncmp(p.info->name, "DATA", 4) != 0)
            continue;
        // A partition without a device (never mounted, as in an image built from a
        // configuration) holds no databases at its root; the read of the name below then fails.
        auto* dev = flash_partition_fs(&p) == &minifs_fs_ops ? static_cast<minifs_device*>(p.fs) : nullptr;
        bool at_root = dev && minifs_exists(dev, "/sat.db") == 1;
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
    flash_rm(entry, TOOLS_DEFAULT_DB);
    std::vector<uint8_t> buf;
    for (const char* db : kDbNames) {
        if (read_db(entry, db, buf) <= 0) continue;
        std::string copy = std::string("ROOT//") + db;
        // The cramfs and squashfs adds keep an existing node, so the old copy goes first.
        flash_rm(entry, copy.c_str());
        flash_write(entry, copy.c_str(), buf.data(), uint32_t(buf.size()));
    }
    return 0;
}

int tools_language_impl(flash* entry, const char* language) {
    if (!entry || !language) return -1;
    flash_rm(entry, TOOLS_LANGUAGE);
    return flash_write(entry, TOOLS_LANGUAGE, language, uint32_t(std::strlen(language)));
}

// The host file is mapped before the old file is removed: a file that cannot be read (a typo in
// its name, an empty file) then leaves the image as it was instead of without the file. The
// result is the one flash_add would give.
int tools_keymap_impl(flash* entry, const char* filename) {
    if (!entry || !filename) return -1;
    MappedFile m = x_fmmap(filename);
    if (!m) return -1;
    flash_rm(entry, TOOLS_KEYMAP);
    return flash_write(entry, TOOLS_KEYMAP, m.data(), m.size());
}

int tools_default_db_impl(flash* entry, const char* filename) {
    if (!entry || !filename) return -1;
    MappedFile m = x_fmmap(filename);
    if (!m) return -1;
    flash_rm(entry, TOOLS_DEFAULT_DB);
    flash_rm(entry, "ROOT//sat.db");
    flash_rm(entry, "ROOT//prog.db");
    flash_rm(entry, "ROOT//tp.db");
    return flash_write(entry, TOOLS_DEFAULT_DB, m.data(), m.size());
}

// The partition's minifs device works on the buffer that was just erased, but its in-memory
// state still lists the old files (reads would hand back erased bytes as their content). It is
// mounted afresh over the erased bytes, so that the partition reads as the empty filesystem it
// now holds, before and after a save.
int tools_datareset_impl(flash* entry) {
    int r = flash_update(entry, TOOLS_DATA_PARTITION, nullptr, 0);
    if (r != 0) return r;
    partition_data* p = flash_get_partition(entry, TOOLS_DATA_PARTITION);
    if (p && p->fs && flash_partition_fs(p) == &minifs_fs_ops) fs_attach(p, false);
    return r;
}

}  // extern "C"
