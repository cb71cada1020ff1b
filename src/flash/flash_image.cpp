// Image files: saving a flash as a flat or compressed ("zlibmode") image plus its table file,
// loading a flat image by its partition table, and replacing one partition's content.
//
// Compressed image layout (little-endian; written, never loaded):
//   0      8          "zlibmode"
//   8      T each     the table bytes of every table partition, in start order (T = 512 / 1024)
//   then   12 + n     per other partition with a buffer: name[8] (NUL-filled), le32 n,
//                     n bytes of zlib level 9 over the partition's usable bytes
// Every file is written to a temporary beside it and renamed into place when complete, so a
// failed save never destroys the previous file.
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/message.h"
#include "common/bytes.h"
#include "common/fatal.h"
#include "common/util.h"
#include "flash/flash.h"
#include "flash/flash_internal.h"
#include "flash/fs_layer.h"
#include "flash/table.h"

namespace romforge {

namespace {

int print_errno() {
    msg_error("error: %s\n", std::strerror(errno));
    return -1;
}

// Bytes of a slot's buffer that may be written out: at most `want`, never past the buffer.
uint32_t avail(const partition_data& p, uint32_t want) { return want <= p.buf_size ? want : p.buf_size; }

// Rebuilds every filesystem partition from its object, rows in table order (cramfs, squashfs,
// minifs), partitions in start order. -1 when a new image does not fit its partition.
int fs_rebuild_all(flash* f) {
    const fs_ops* const* rows = fs_rows();
    for (int r = 0; r < 3; ++r) {
        const fs_ops* ops = rows[r];
        if (!ops->serialise) continue;
        for (int i = 0; i < flash_count(f); ++i) {
            partition_data& p = f->list[i];
            if (!p.fs || !p.info || p.info->file_system_type != ops->type) continue;
            std::vector<uint8_t> img;
            if (!ops->serialise(p.fs, img)) continue;
            if (img.size() > 0xFFFFFFFFu || partition_update(&p, img.data(), uint32_t(img.size())) != 0)
                return -1;
        }
    }
    return 0;
}

int write_zlibmode(flash* f, AtomicFile& out, uint32_t T) {
    std::printf("zlibmode is ture, generate bin file in new style.\n");
    if (!out.write("zlibmode", 8)) return -1;
    for (int i = 0; i < flash_count(f); ++i) {
        partition_data& p = f->list[i];
        if (is_table_partition(&p) && p.buf && !out.write(p.buf, T)) return -1;
    }
    for (int i = 0; i < flash_count(f); ++i) {
        partition_data& p = f->list[i];
        if (is_table_partition(&p) || !p.buf) continue;
        uint32_t n = avail(p, p.info->partition_size);
        uLongf cap = uLongf(n) + n / 1000 + 13;
        std::vector<uint8_t> z(cap);
        int ret = compress2(z.data(), &cap, p.buf, n, 9);
        if (ret != Z_OK) {
            std::printf("%s:%d compress error, ret = %d.\n", "write_flash_zlibmode", __LINE__, ret);
            fatal(1);
        }
        uint8_t head[12] = {};
        std::memcpy(head, p.info->name, 7);
        put_le32(head + 8, uint32_t(cap));
        if (!out.write(head, 12) || !out.write(z.data(), cap)) return -1;
    }
    return 0;
}

}  // namespace

uint32_t flash_table_size(const flash* entry) {
    return entry->table_version == 2 ? table_v2.size : table_v1.size;
}

int flash_store_table(flash* entry, partition_data* p) {
    uint32_t T = flash_table_size(entry);
    if (!p->buf && !slot_new_buffer(p, T)) return -1;
    if (p->buf_size < T) {
        msg_error("error: partition %s (TOTAL size = 0x%x) cannot hold the partition table (0x%x)\n",
                    p->info->name, p->buf_size, T);
        return -1;
    }
    return entry->table_version == 2 ? flash_table_v2_write(&entry->flash_table, p->buf, T)
                                     : flash_table_write(&entry->flash_table, p->buf, T);
}

std::string take_table_file_path(size_t max) {
    std::string name = "table.bin";
    if (flash_state.table_file_name) {
        name = *flash_state.table_file_name;
        flash_state.table_file_name.reset();
    }
    std::string path = flash_state.basedir + "/" + name;
    if (path.size() > max) path.resize(max);
    return path;
}

int partition_update(partition_data* p, const void* buf, uint32_t size) {
    if (!p || !p->info) return -1;
    partition_info& pi = *p->info;
    // A partition without usable bytes cannot take content either: its buffer is as large as
    // the partition, and growing it would overlap the next one.
    if (pi.partition_size < size) {
        msg_error("error: %s(%d) partition_size(%d) < new size(%d)\n", "partition_update", __LINE__,
                    int(pi.partition_size), int(size));
        return -1;
    }
    if (!p->buf || p->buf_size < pi.partition_size) {
        // Slots of a compressed-mode flash may have no buffer yet; keep what is there.
        uint32_t want = pi.total_size > pi.partition_size ? pi.total_size : pi.partition_size;
        uint8_t* nb = static_cast<uint8_t*>(std::malloc(want ? want : 1));
        if (!nb) return -1;
        std::memset(nb, 0xFF, want);
        if (p->buf) std::memcpy(nb, p->buf, p->buf_size);
        std::free(p->buf);
        p->buf = nb;
        p->buf_size = want;
    }
    // New content taken from the slot's own buffer would be erased by the fill below.
    std::vector<uint8_t> copy;
    const uint8_t* src = static_cast<const uint8_t*>(buf);
    if (src && size && src < p->buf + p->buf_size && p->buf < src + size) {
        copy.assign(src, src + size);
        src = copy.data();
    }
    pi.used_size = size;
    pi.crc32 = src && size ? crc32_of(src, size) : 0;
    std::memset(p->buf, 0xFF, pi.partition_size);
    if (src && size) std::memcpy(p->buf, src, size);
    return 0;
}

flash* flash_load_bin_memory(const uint8_t* data, size_t size, bool simple) {
    if (!data || size < 1024 || size > 0xFFFFFFFFu) return nullptr;
    flash* f = flash_alloc();
    if (!f) return nullptr;

    int version = 0;
    size_t off = 0;
    for (; off + 4 <= size; off += 512) {
        uint32_t magic = get_be32(data + off);
        if (magic == table_v1.magic)
            version = 1;
        else if (magic == table_v2.magic)
            version = 2;
        if (version) break;
    }
    if (!version) {
        flash_free(f);
        return nullptr;
    }
    uint32_t T = version == 2 ? table_v2.size : table_v1.size;
    if (size - off < T) {
        msg_error("error: partition table at 0x%x reaches past the end of the image (0x%x)\n",
                    unsigned(off), unsigned(size));
        flash_free(f);
        return nullptr;
    }
    int rc = version == 2 ? flash_table_v2_read(&f->flash_table, data + off, T)
                          : flash_table_read(&f->flash_table, data + off, T);
    if (rc != 0) {
        flash_free(f);
        return nullptr;
    }
    f->table_version = version;
    init_table_sect(version);
    f->table_addr = uint32_t(off);
    f->flash_size = uint32_t(size);
    f->count = f->flash_table.count;
    if (f->count > table_sect().part_num) {
        flash_free(f);
        return nullptr;
    }

    // Every descriptor must describe bytes of this file before anything is copied.
    for (int j = 0; j < f->count; ++j) {
        const partition_info& pi = f->flash_table.tables[j];
        if (uint64_t(pi.start_addr) + pi.total_size > size) {
            std::printf(
                "error: partition %s (START = 0x%x, TOTAL size = 0x%x) reaches past the end of the image "
                "(0x%x)\n",
                pi.name, pi.start_addr, pi.total_size, unsigned(size));
            f->count = 0;
            flash_free(f);
            return nullptr;
        }
        if (pi.used_size > pi.total_size || pi.reserved_size > pi.total_size) {
            std::printf(
                "error: partition %s (USED size = 0x%x, RESERVED size = 0x%x) > (TOTAL size = 0x%x)\n",
                pi.name, pi.used_size, pi.reserved_size, pi.total_size);
            f->count = 0;
            flash_free(f);
            return nullptr;
        }
    }

    for (int j = 0; j < f->count; ++j) {
        partition_data& p = f->list[j];
        partition_info& pi = f->flash_table.tables[j];
        p.info = &pi;
        if (iequals(pi.name, "TABLE")) {
            f->table_enable = 1;
            f->table_addr = pi.start_addr;
        }
        p.buf = static_cast<uint8_t*>(std::malloc(pi.total_size ? pi.total_size : 1));
        if (!p.buf) continue;
        p.buf_size = pi.total_size;
        const uint8_t* from = data + pi.start_addr;
        if (simple) {
            std::memcpy(p.buf, from, pi.total_size);
            continue;
        }
        // The content's CRC is taken piecewise right behind the copy, while the piece is still
        // in cache, instead of reading the whole partition a second time.
        uint32_t crc = 0;
        for (uint32_t done = 0; done < pi.used_size;) {
            uint32_t n = std::min<uint32_t>(pi.used_size - done, 256 * 1024);
            std::memcpy(p.buf + done, from + done, n);
            crc = crc32_of(p.buf + done, n, crc);
            done += n;
        }
        std::memcpy(p.buf + pi.used_size, from + pi.used_size, pi.total_size - pi.used_size);
        p.crc32_passed = crc == pi.crc32 ? 1 : 0;
        fs_attach(&p, false);
    }
    flash_sort(f);
    return f;
}

}  // namespace romforge

using namespace romforge;

extern "C" {

int flash_save(flash* entry, const char* filename, int unchanged_fs) {
    if (!entry || !filename) return -1;
    if (!unchanged_fs && fs_rebuild_all(entry) != 0) return -1;

    uint32_t T = flash_table_size(entry);
    for (int i = 0; i < flash_count(entry); ++i)
        if (is_table_partition(&entry->list[i]) && flash_store_table(entry, &entry->list[i]) != 0) return -1;

    AtomicFile out;
    if (!out.open(filename)) return print_errno();
    if (entry->new_style) {
        if (write_zlibmode(entry, out, T) != 0) return print_errno();
    } else {
        for (int i = 0; i < flash_count(entry); ++i) {
            partition_data& p = entry->list[i];
            if (p.buf && !out.pwrite(p.buf, avail(p, p.info->total_size), p.info->start_addr))
                return print_errno();
        }
    }
    if (!out.commit()) return print_errno();

    std::vector<uint8_t> table_bytes;
    for (int i = 0; i < flash_count(entry); ++i) {
        partition_data& p = entry->list[i];
        if (is_table_partition(&p) && p.buf) table_bytes.insert(table_bytes.end(), p.buf, p.buf + T);
    }
    if (!write_file_atomic(take_table_file_path(254), table_bytes.data(), table_bytes.size()))
        return print_errno();
    return 0;
}

int flash_simple_save(flash* entry, const char* filename) {
    if (!entry || !filename) return -1;
    AtomicFile out;
    if (!out.open(filename)) return print_errno();
    for (int i = 0; i < flash_count(entry); ++i) {
        partition_data& p = entry->list[i];
        if (p.buf && !out.pwrite(p.buf, avail(p, p.info->total_size), p.info->start_addr))
            return print_errno();
    }
    if (!out.commit()) return print_errno();
    return 0;
}

flash* flash_load_bin(const char* filename) {
    if (!filename) return nullptr;
    MappedFile m = x_fmmap(filename);
    if (!m) return nullptr;
    return flash_load_bin_memory(m.data(), m.size(), false);
}

flash* flash_simple_load_bin(const char* filename) {
    if (!filename) return nullptr;
    MappedFile m = x_fmmap(filename);
    if (!m) return nullptr;
    return flash_load_bin_memory(m.data(), m.size(), true);
}

int flash_update(flash* entry, const char* partition_name, const void* buf, uint32_t size) {
    partition_data* p = flash_get_partition(entry, partition_name);
    if (!p || partition_update(p, buf, size) != 0) return -1;
    // cramfs and squashfs trees are rebuilt from the new bytes. A mounted minifs device is
    // mounted again over the same buffer: its objects live in memory, so the old device would
    // still hold the replaced tree and write it back at the next save (a cleared DATA partition
    // would come back). A configuration-built minifs partition stays unmounted.
    const fs_ops* ops = flash_partition_fs(p);
    if (ops && (ops->attach_on_conf || p->fs)) {
        bool from_conf = ops->attach_on_conf;
        slot_release_fs(p);
        fs_attach(p, from_conf);
    }
    return 0;
}

int flash_update_f(flash* entry, const char* partition_name, const char* filename) {
    if (!entry || !partition_name || !filename) return -1;
    MappedFile m = x_fmmap(filename);
    if (!m) return -1;
    return flash_update(entry, partition_name, m.data(), m.size());
}

}  // extern "C"
