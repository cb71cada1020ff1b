// Helpers shared by the flash core's own files; not used outside src/flash.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/util.h"
#include "flash/flash.h"

namespace romforge {

class ImageView;
struct fs_ops;

// A flash as flash_alloc makes it: the public record first, then what only the core knows. The
// record is the first member, so a flash* of a flash_alloc'ed flash is one of its holder.
struct flash_holder {
    flash f;
    // The image file whose mapping the partition buffers of a loaded image point into (until a
    // partition takes a buffer of its own), or null; owned, released by flash_free after the
    // buffers.
    ImageView* view;
};
inline ImageView*& flash_view(flash* f) { return reinterpret_cast<flash_holder*>(f)->view; }

// False, after "error: FILE changed since it was opened", when the image file the flash's
// buffers point into shrank or was rewritten since it was opened: a save would write other
// bytes than the image's.
bool flash_view_intact(flash* f);

// Releases a slot's buffer (freed, or left to the image view it points into) and clears it.
void slot_drop_buffer(partition_data* p);

// Number of usable slots: count, kept within the list.
inline int flash_count(const flash* f) {
    return f->count < 0 ? 0 : f->count > FLASH_MAX_PARTITIONS ? FLASH_MAX_PARTITIONS : f->count;
}

// A zeroed flash (a calloc'ed flash_holder) with a fresh state record, released by flash_free;
// nullptr after printing the allocation line.
flash* flash_alloc();

// Gives the slot a new buffer of `size` bytes, all 0xFF, replacing any old one; false when it
// cannot be allocated (the slot then has no buffer).
bool slot_new_buffer(partition_data* p, uint32_t size);

// Releases the slot's filesystem object, if any.
void slot_release_fs(partition_data* p);

// Attaches filesystem objects: on a configuration load only the rows marked attach_on_conf,
// on an image load every row. Slots without a buffer get none.
void fs_attach_all(flash* entry, bool from_conf);
void fs_attach(partition_data* p, bool from_conf);
// Serialises the partition's tree into `img`. False after a message when the tree cannot be
// made into an image (a build failure, or a damaged file whose bytes the image needs): the
// failure is the save's, never the end of the process.
bool fs_serialise(partition_data* p, std::vector<uint8_t>& img);
// Loads the partition's object again from its buffer after a save put a new image there; the
// loader's informational lines (already shown at open) are not repeated.
void fs_reattach_quietly(partition_data* p);
// Whether `size` bytes fit the partition's usable size; false after the message of a refused
// partition_update.
bool partition_takes(const partition_data& p, uint64_t size);

// Table bytes of the flash's own table version (512 or 1024).
uint32_t flash_table_size(const flash* entry);

// True for the table partition's exact name (case-insensitive "TABLE").
bool is_table_partition(const partition_data* p);

// Serialises the flash's table into the start of a table slot, giving it a buffer of the table
// size when it has none. -1 when the slot cannot hold the table.
int flash_store_table(flash* entry, partition_data* p);

// Path of the flash's table file in its base directory: the pending name (consumed) or
// "table.bin", cut at `max`.
std::string take_table_file_path(flash* entry, size_t max);

}  // namespace romforge
