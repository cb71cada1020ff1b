/* romforge: the exported C API of the flash image core.
 *
 * A `flash` is an in-memory flash image cut into partitions. It is created from a flash.conf
 * configuration (flash_load_conf) or from a flat image file (flash_load_bin /
 * flash_simple_load_bin), owned by the caller and released with flash_free. Files inside the
 * cramfs, squashfs and minifs partitions are addressed by a full name: partition name, "/",
 * path inside the partition (for example "ROOT/etc/passwd"); partition names compare
 * case-insensitively.
 *
 * Results: 0 for success, -1 (or another negative value) for failure; creators return the new
 * object or NULL. Every failure keeps its reason for romforge_last_error(). Every line the
 * library prints goes through the message handler (romforge_set_message_handler): by default
 * informational lines (notes on the work, listings) on standard output, warnings and errors on
 * standard error. The library never ends its caller's process: failures the command turns into
 * exit statuses are return values here.
 *
 * Threads: distinct objects on distinct threads are safe. A flash holds everything its loads,
 * edits and saves depend on (its table version, the base directory of its content and table
 * files, the table file name its configuration gave), and every load and build works on settings
 * of its own, so calls on two flashes from two threads at once, builds (romforge_build) and
 * conversions included, share nothing mutable. One flash must not be used by two threads at
 * once; it may be handed from one thread to another between calls. romforge_last_error() is per
 * thread. The message handler is process-wide and may be set from any thread; with several
 * threads using the library it is called from each of them, possibly at the same time, so it
 * must be safe for that. Host files are another matter: two flashes saved to one file, or whose
 * table files share a directory (romforge_set_basedir), write the same files.
 */
#ifndef ROMFORGE_ROMFORGE_H
#define ROMFORGE_ROMFORGE_H

#include <stddef.h>
#include <stdint.h>

#include "romforge/export.h"
#include "romforge/version.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Most partitions any table version holds (version 1: 12, version 2: 24). */
#define FLASH_MAX_PARTITIONS 24

/* file_system_type codes (do not change: stored in partition tables). */
#define FS_TYPE_RAW 0
#define FS_TYPE_ROMFS 1
#define FS_TYPE_CRAMFS 2
#define FS_TYPE_JFFS2 3
#define FS_TYPE_YAFFS2 4
#define FS_TYPE_RAMFS 5
#define FS_TYPE_SQUASHFS 6
#define FS_TYPE_HIDE 126
#define FS_TYPE_MINIFS 127

/* One partition's descriptor. */
typedef struct partition_info {
    char name[16];           /* NUL-terminated: at most 7 characters in a table; a standalone
                                image's one partition is named by its type word ("SQUASHFS") */
    uint32_t total_size;     /* start to the next partition's start (last: end of flash) */
    uint32_t used_size;      /* bytes of content */
    uint32_t reserved_size;  /* tail kept out of the usable size (version 2 tables) */
    uint32_t start_addr;     /* byte offset in the flash */
    int8_t file_system_type; /* FS_TYPE_* */
    int8_t mode;             /* 0 read-only, 1 read-write */
    uint8_t id;              /* index in start-address order */
    uint8_t update_tags;     /* only the low 2 bits reach the table */
    uint32_t partition_size; /* usable size: total_size - reserved_size */
    uint32_t crc_verify;     /* carried, never set (0) */
    uint32_t crc32;          /* CRC-32 of the first used_size content bytes */
    uint16_t version;        /* content version */
    int8_t crc32_enable;     /* 1: CRC maintained and verified */
    int8_t write_protect;    /* per-partition write protection */
    uint8_t mtd_id;          /* carried, never set (0) */
} partition_info;

/* The run-time slot of one partition. `buf` and `file_name` are owned by the slot (released by
 * flash_free); `fs` is the partition's filesystem object, owned by the slot and opaque to C
 * callers. `file_name` is malloc'ed. `buf` of an image opened from a file points into a private
 * copy-on-write mapping of that file (writes through it change memory only, never the file);
 * otherwise it is malloc'ed. Do not free or realloc it: change content with flash_update. */
typedef struct partition_data {
    partition_info* info; /* points into flash_table.tables of the owning flash */
    uint8_t* buf;         /* the partition's bytes, or NULL */
    uint32_t buf_size;    /* bytes allocated at buf (total_size after loading) */
    void* fs;             /* cramfs root, squashfs root or minifs device, or NULL */
    char* file_name;      /* content file name as configured, or NULL */
    int crc32_passed;     /* 1 when the content matched its CRC at load */
    int fs_damaged;       /* the filesystem did not load completely: edits refused, saved as loaded */
    int fs_changed;       /* the tree was changed since it was loaded or last saved */
} partition_data;

/* The partition table held by a flash. */
typedef struct partition_table {
    uint32_t magic;
    uint8_t count;
    partition_info tables[FLASH_MAX_PARTITIONS]; /* configuration (or table) order */
    uint8_t write_protect;
    uint8_t crc32_enable;
    int8_t version;      /* table revision, 102 for every table built here */
    uint32_t crc_verify; /* CRC-32 of the serialised table */
} partition_table;

/* The library's own part of a flash, opaque to callers. */
struct romforge_flash_state;

/* The in-memory flash image. */
typedef struct flash {
    partition_data list[FLASH_MAX_PARTITIONS]; /* sorted by start address once loaded */
    int count;
    uint32_t flash_size;
    uint32_t block_size;
    uint32_t table_addr;
    int table_enable;
    partition_table flash_table;
    int new_style;     /* save the compressed ("zlibmode") image */
    int table_version; /* 2: version 2 table; 0 or 1: version 1 */
    int standalone;    /* 1: a bare filesystem image (no table), held as one partition named by
                          its type word and saved as a bare image of the same format */
    struct romforge_flash_state* state; /* the library's own state of this flash (base directory
                                           of content and table files, pending table file name);
                                           opaque, owned by the flash */
} flash;

/* Builds a flash from a flash.conf file; NULL on failure, a mistake in the file or its layout
 * included (the message names the file and line; the reason is kept for romforge_last_error()). */
ROMFORGE_API flash* flash_load_conf(const char* conf);
/* Releases the filesystem objects, the buffers and the flash itself; returns 0. NULL is fine. */
ROMFORGE_API int flash_free(flash* entry);
/* First partition (start-address order) with that name, case-insensitive; NULL if none. */
ROMFORGE_API partition_data* flash_get_partition(flash* entry, const char* partition_name);

/* Rebuilds the filesystems (unless unchanged_fs), writes the table, the image file and the
 * table file. The previous image file is replaced only once the new one is complete. */
ROMFORGE_API int flash_save(flash* entry, const char* filename, int unchanged_fs);
/* The directory the flash's table file is written into by flash_save (as the pending table file
 * name or "table.bin"): the configuration's directory for a flash made by flash_load_conf, the
 * working directory for a flash loaded from an image file, until this sets it. 0, or -1 for a
 * NULL argument. */
ROMFORGE_API int romforge_set_basedir(flash* entry, const char* dir);
/* Writes the flat image from the buffers only (no table, no rebuild, no table file). */
ROMFORGE_API int flash_simple_save(flash* entry, const char* filename);
/* Loads a flat image by its partition table, verifying CRCs and attaching filesystems. A file
 * without a table that holds a bare cramfs, squashfs (4.0 or 3.x) or minifs image is opened as a
 * standalone image: one partition named by its type word ("SQUASHFS", "CRAMFS", "MINIFS"), which
 * flash_save writes back as a bare image of the same format. */
ROMFORGE_API flash* flash_load_bin(const char* filename);
/* As flash_load_bin, without CRC verdicts and without filesystem objects. */
ROMFORGE_API flash* flash_simple_load_bin(const char* filename);
/* Replaces a partition's content with size bytes from buf (buf NULL and size 0 empties it). */
ROMFORGE_API int flash_update(flash* entry, const char* partition_name, const void* buf, uint32_t size);
/* Replaces a partition's content with a host file's content. */
ROMFORGE_API int flash_update_f(flash* entry, const char* partition_name, const char* filename);

/* File access inside filesystem partitions, by full name. */
ROMFORGE_API int flash_read(flash* entry, const char* full_file, void* buf, uint32_t size, uint32_t offset);
ROMFORGE_API int flash_write(flash* entry, const char* full_file, const void* buf, uint32_t size);
ROMFORGE_API int flash_add(flash* entry, const char* full_file, const char* local_file);
ROMFORGE_API int flash_rm(flash* entry, const char* full_file);

/* Dumps every partition (BIN.<name> files, unpacked filesystems, a summary flash.conf) into
 * the directory `path` (created when missing). Every name comes from the image and is created
 * inside the directory: a link planted there is replaced or refused, never followed. 0, or -1
 * when anything could not be dumped (each refusal is reported). */
ROMFORGE_API int flash_dump(flash* entry, const char* path);
/* Writes one partition's content (used_size bytes) to a host file; 0 or -1. */
ROMFORGE_API int flash_partition_dump(flash* entry, const char* partition_name, const char* filename);
/* Prints the partition listing as info lines through the message handler. */
ROMFORGE_API void flash_printf(flash* entry);

/* Stamps (release_flag non-zero, with str) or clears (release_flag 0) the 256-byte release
 * block 512 bytes before the end of the first partition's usable area; 0, or -1 when the
 * first partition cannot hold the block. */
ROMFORGE_API int flash_add_release(flash* entry, int release_flag, const char* str);

/* ---- Target data ---------------------------------------------------------------------------
 * The box's working data inside an opened image: the channel databases sat.db, tp.db and
 * prog.db in the minifs partition "DATA" (at its root or under /home/stb), and in the partition
 * "ROOT" the default database /default_data.db, copies of the channel databases, the language
 * list /dvb/theme/language/language and the key map /dvb/theme/keymap.xml. Only the in-memory
 * image changes; save it with flash_save. */

/* Copies the three databases (each up to 2 MiB) into host files dir/sat.db, dir/tp.db and
 * dir/prog.db: the sum of the bytes copied, or -1 when tp.db or prog.db cannot be read (an
 * empty sat.db is skipped) or a host file cannot be written. */
ROMFORGE_API int tools_dbcopy(flash* entry, const char* dir);
/* Removes ROOT//default_data.db and puts a copy of each readable database into ROOT; 0. */
ROMFORGE_API int tools_dbtodef(flash* entry);
/* Replaces the language list with the text `language`; the result of flash_write. */
ROMFORGE_API int tools_language(flash* entry, const char* language);
/* Replaces the key map with a host file; the result of flash_add. */
ROMFORGE_API int tools_keymap(flash* entry, const char* filename);
/* Replaces the default database with a host file and removes the database copies in ROOT; the
 * result of flash_add. */
ROMFORGE_API int tools_default_db(flash* entry, const char* filename);
/* Empties the partition "DATA" (used size 0, all bytes 0xFF); the result of flash_update. */
ROMFORGE_API int tools_datareset(flash* entry);

/* Converts path/sat.db, path/tp.db and path/prog.db (MiniDB files) into the default-data file
 * `default_file`. Prints "<file> open" and "<file> close" around the work and a line for each
 * failure, after which the file is left empty. */
ROMFORGE_API void berkeley_2_default(const char* path, const char* default_file);

/* ---- Library services ----------------------------------------------------------------------
 * Version, errors as values, the message sink, and read-only walks of an image. None of these
 * functions ends the process; every failure is a return value with its reason kept for
 * romforge_last_error(). */

/* "MAJOR.MINOR.PATCH" of the library actually loaded (compare with ROMFORGE_VERSION_STRING). */
ROMFORGE_API const char* romforge_version(void);

/* What kind of failure the last failed call had. */
typedef enum romforge_error_code {
    ROMFORGE_OK = 0,
    ROMFORGE_ERR_ARGUMENT = 1,    /* a NULL or malformed argument (name, path) */
    ROMFORGE_ERR_NOT_FOUND = 2,   /* no such partition, file or directory */
    ROMFORGE_ERR_IO = 3,          /* a host file could not be read or written */
    ROMFORGE_ERR_FORMAT = 4,      /* an image, filesystem or configuration is not valid */
    ROMFORGE_ERR_NO_MEMORY = 5,   /* an allocation failed or a size exceeds the memory budget */
    ROMFORGE_ERR_UNSUPPORTED = 6, /* valid input this build cannot handle */
    ROMFORGE_ERR_FAILED = 7       /* any other failure; the text says which */
} romforge_error_code;

/* The reason of the last failure of a romforge call on this thread ("" when the last call
 * succeeded). Valid until the next romforge call on the same thread. */
ROMFORGE_API const char* romforge_last_error(void);
/* Its romforge_error_code. */
ROMFORGE_API int romforge_last_error_code(void);

/* Diagnostic levels handed to a message handler. */
#define ROMFORGE_MSG_INFO 0
#define ROMFORGE_MSG_WARNING 1
#define ROMFORGE_MSG_ERROR 2
/* Receives every diagnostic line the library prints (text with its newline, as printed). */
typedef void (*romforge_message_fn)(void* ctx, int level, const char* text);
/* Installs a handler; NULL restores the default, which prints info lines on standard output
 * and warnings and errors on standard error. A handler that does nothing silences the library.
 * Process-wide, and may be set from any thread: a line goes to the handler in force when it is
 * printed, so a call in flight on another thread may still hand a line to the previous one. The
 * handler is called from every thread that uses the library (the callers' threads and worker
 * threads working for them), possibly at the same time. */
ROMFORGE_API void romforge_set_message_handler(romforge_message_fn fn, void* ctx);

/* The flash.conf word of a file_system_type code ("RAW", "CRAMFS", "SQUASHFS", "MINIFS", ...), or
 * NULL for a code no word selects. */
ROMFORGE_API const char* romforge_fs_type_name(int file_system_type);

/* Partitions in start-address order: the count, and the slot at index (NULL when out of
 * range). The slot belongs to the flash. */
ROMFORGE_API int flash_partition_count(const flash* entry);
ROMFORGE_API partition_data* flash_partition_at(flash* entry, int index);

/* Entry types of romforge_entry_stat. */
#define ROMFORGE_TYPE_FILE 1
#define ROMFORGE_TYPE_DIR 2
#define ROMFORGE_TYPE_SYMLINK 3
#define ROMFORGE_TYPE_CHAR 4
#define ROMFORGE_TYPE_BLOCK 5
#define ROMFORGE_TYPE_FIFO 6
#define ROMFORGE_TYPE_SOCKET 7

/* Attributes of one entry of a filesystem partition. Fields the filesystem does not store are 0
 * (cramfs keeps no times). */
typedef struct romforge_entry_stat {
    int type;      /* ROMFORGE_TYPE_* */
    uint32_t mode; /* POSIX type and permission bits */
    uint32_t uid;
    uint32_t gid;
    uint64_t size;       /* file content bytes; link target length for links */
    int64_t mtime;       /* seconds since the epoch */
    uint32_t rdev_major; /* device nodes */
    uint32_t rdev_minor;
    uint64_t ino; /* equal for hard links of one inode; 0 when unknown */
    uint32_t nlink;
    char link_target[4096]; /* symbolic links: the target, NUL-terminated (cut if longer) */
} romforge_entry_stat;

/* Stat of a full name ("ROOT/etc/passwd"; "ROOT/" or "ROOT" is the root). 0 or -1. */
ROMFORGE_API int romforge_stat(flash* entry, const char* full_name, romforge_entry_stat* st);
/* Calls fn once per entry of a directory (full name as above), in the filesystem's order;
 * fn returns non-zero to stop early. 0, or -1 (not found, not a directory). */
typedef int (*romforge_dir_fn)(void* ctx, const char* name, const romforge_entry_stat* st);
ROMFORGE_API int romforge_readdir(flash* entry, const char* full_dir, romforge_dir_fn fn, void* ctx);
/* Reads a whole file into a malloc'ed buffer the caller releases with free() (non-NULL even
 * for an empty file); its size in *size. 0 or -1. */
ROMFORGE_API int romforge_read_file(flash* entry, const char* full_name, uint8_t** data, size_t* size);
/* Extended attributes of an entry (squashfs 4.0 keeps them; cramfs and minifs none), as
 * listxattr(2) and getxattr(2) give them. romforge_listxattr stores every full name
 * ("security.selinux"), each followed by a NUL, in stored order; romforge_getxattr stores the
 * value of one. Both return the bytes stored, or with size 0 the bytes needed (nothing stored);
 * -1 when the entry or the attribute is not there (ROMFORGE_ERR_NOT_FOUND) or the buffer is too
 * small (ROMFORGE_ERR_ARGUMENT). */
ROMFORGE_API int64_t romforge_listxattr(flash* entry, const char* full_name, char* list, size_t size);
ROMFORGE_API int64_t romforge_getxattr(flash* entry, const char* full_name, const char* name, void* value,
                                       size_t size);

/* ---- Editing and building --------------------------------------------------------------------
 * The same operations the command's editing commands run, with the same checks and reasons:
 * each returns 0, or -1 with the reason for romforge_last_error() (and the reason printed through
 * the message handler). A failed call leaves the partition as it was. A partition that is
 * damaged (its stored CRC does not match, or its filesystem did not load completely) refuses
 * every change. */

/* A new directory with the permission bits `mode`; its parent must exist and the name be free. */
ROMFORGE_API int romforge_mkdir(flash* entry, const char* full_dir, uint32_t mode);
/* A new symbolic link `full_link` pointing at `target`. */
ROMFORGE_API int romforge_symlink(flash* entry, const char* target, const char* full_link);
/* Sets the permission bits (07777) of an existing entry. */
ROMFORGE_API int romforge_chmod(flash* entry, const char* full_name, uint32_t mode);
/* Sets the owner of an existing entry (ids the format cannot store are refused). */
ROMFORGE_API int romforge_chown(flash* entry, const char* full_name, uint32_t uid, uint32_t gid);
/* Moves an entry (a directory with everything below it) within one partition; onto an existing
 * directory it moves into it. */
ROMFORGE_API int romforge_rename(flash* entry, const char* full_from, const char* full_to);
/* Writes the filesystem of a partition as an archive: pax, compressed as the file's suffix says
 * (.tar, .tar.gz/.tgz, .tar.xz, .tar.zst, ...), written only when complete. */
ROMFORGE_API int romforge_export(flash* entry, const char* partition_name, const char* archive_file);
/* Releases a buffer the library returned (romforge_read_file, romforge_inspect_json). NULL is
 * fine. */
ROMFORGE_API void romforge_free(void* buffer);

/* Settings of romforge_build; a zeroed record (or NULL) asks for every default. */
typedef struct romforge_build_options {
    const char* compressor; /* squashfs 4.0: "xz" (default), "gzip", "lzma", "lzo", "lz4", "zstd" */
    uint32_t block_size;    /* squashfs: bytes per block, a power of two 4 KiB..1 MiB (default 128 KiB) */
    uint32_t size;          /* minifs: device bytes, a multiple of 64 KiB (default 20 MiB) */
    int squashfs_version;   /* squashfs: 4 (default) or 3 (the 3.x LZMA variant) */
} romforge_build_options;
/* Builds an image file of the filesystem `fs_type` ("CRAMFS", "SQUASHFS" or "MINIFS", as in
 * flash.conf) from a host directory or an archive (tar, cpio, zip, compressed or not), as the
 * command's mkcramfs, mksqfs and mkminifs do. The file is replaced only when complete. */
ROMFORGE_API int romforge_build(const char* fs_type, const char* source, const char* image_file,
                                const romforge_build_options* options);

/* The inspection document of the image as it is held now (`romforge inspect --json`; see
 * docs/json-report.md), with every entry of the filesystems when `files` is non-zero, in a
 * NUL-terminated buffer released with romforge_free. Filesystem edits not saved yet are shown as
 * they were loaded or last saved. 0 or -1. */
ROMFORGE_API int romforge_inspect_json(flash* entry, int files, char** json);

#ifdef __cplusplus
}
#endif

#endif /* ROMFORGE_ROMFORGE_H */
