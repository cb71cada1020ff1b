// minifs internals: the device record, its block table and storage driver, the node tree of a
// file, objects, and the operations between them. The public face used by the rest of the
// system is minifs.h; this header is for the minifs module and its tests.
//
// Ownership: a device owns its objects (through the directory tree, the scan list and the id
// index), its node batches, its page bitmap and its driver (RAM disk record, block table and,
// when it allocated it, the storage). A caller-supplied storage buffer is borrowed and must
// outlive the device. A device is used by one thread at a time; devices on distinct threads
// share nothing mutable (the compressor's streams are per thread, minifs_state.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "minifs/format.h"
#include "minifs/list.h"

namespace romforge {

struct minifs_device;
struct minifs_ObjectStruct;
using minifs_Object = minifs_ObjectStruct;
struct minifs_Handle;

// ---- Blocks -------------------------------------------------------------------------------------

enum minifs_BlockState {
    MINIFS_BLOCK_STATE_UNKNOWN = 0,
    MINIFS_BLOCK_STATE_SCANNING = 1,
    MINIFS_BLOCK_STATE_EMPTY = 2,
    MINIFS_BLOCK_STATE_ALLOCATING = 3,
    MINIFS_BLOCK_STATE_FULL = 4,
    MINIFS_BLOCK_STATE_DIRTY = 5,
    MINIFS_BLOCK_STATE_DEAD = 6,
};

struct minifs_BlockInfo {
    int softDeletions : 12;
    int pagesInUse : 12;
    unsigned blockState : 4;
    unsigned needsRetiring : 1;
};

struct minifs_block {
    int page_count;
    int start_page;
    minifs_BlockInfo blockInfo;
};

// ---- Node tree ----------------------------------------------------------------------------------

// One node of a file's chunk-to-page tree. On the bottom level the entries hold whole page
// numbers in 32 bits: a 16-bit entry cannot hold the last page of a 32 MiB device, and shifting
// by pageGroupBits maps the first pages of larger devices to 0 ("no page"). Nothing of the tree
// is stored on media, so the width is free to choose.
union minifs_Tnode {
    minifs_Tnode* internal[8];
    uint32_t level0[16];
};
constexpr int MINIFS_TNODES_PER_BATCH = 10;
constexpr int MINIFS_MAX_TREE_LEVEL = 6;

// ---- Objects ------------------------------------------------------------------------------------

// An object's one-chunk write-back cache. Its 500 bytes are held only while the object is being
// read or written: once they are known to equal the page of `chunkId` on the medium (just
// flushed there, or just read from it and unchanged) they may be let go (data none) and are read
// back from that page when next needed, before anything rewrites the chunk. The other fields
// stay, so the cache behaves as if it had kept them. Owned by the object.
struct minifs_ChunkCache {
    int chunkId;
    int dirty;
    int Bytes;
    uint8_t* data;       // MINIFS_DATA_BYTES, or none
    bool matchesMedium;  // data equals the page of chunkId
};

struct minifs_FileVariant {
    uint32_t fileSize;
    uint32_t scannedSize;
    int topLevel;
    minifs_Tnode* topNode;
};

// Owns a directory's name index. A plain pointer member (not a std::unique_ptr) keeps
// minifs_Object standard-layout: the object lists find their owner with offsetof.
struct minifs_name_index {
    using map = std::unordered_map<std::string, minifs_Object*>;
    map* index = nullptr;

    minifs_name_index() = default;
    minifs_name_index(const minifs_name_index&) = delete;
    minifs_name_index& operator=(const minifs_name_index&) = delete;
    ~minifs_name_index() { delete index; }
    void reset() {
        delete index;
        index = nullptr;
    }
    minifs_name_index& operator=(std::unique_ptr<map>&& m) {
        delete index;
        index = m.release();
        return *this;
    }
    map* operator->() const { return index; }
    explicit operator bool() const { return index != nullptr; }
};

struct minifs_DirectoryVariant {
    list_head children;
    // The children by name (the first in list order for a name held twice), built by the first
    // lookup in the directory and kept up to date by every link, unlink and rename from then on,
    // so finding or adding one name costs the same in a directory of a million entries as in
    // one of ten. Null until then, and again when a damaged image's duplicate name leaves the
    // first holder of a name unknown.
    minifs_name_index byName;
    bool byNameHasDuplicates = false;
};

struct minifs_HardLinkVariant {
    minifs_Object* equiv_obj;
};

// The per-type parts are kept side by side rather than overlaid: a damaged image can give an
// object a header type that differs from what the scan first made of it, and every part then
// stays valid to walk and to free.
struct minifs_ObjectVariant {
    minifs_FileVariant fileVariant;
    minifs_DirectoryVariant dirVariant;
    minifs_HardLinkVariant hardLinkVariant;
};

// The link-target field of an object's header in memory: the 160 bytes of the record on the
// heap when any of them is not zero (so a header written again carries them exactly), none when
// all are, as for every object but a link. Reads as the 0-terminated target ("" when none).
class minifs_alias {
   public:
    minifs_alias() = default;
    minifs_alias(const minifs_alias&) = delete;
    minifs_alias& operator=(const minifs_alias&) = delete;
    ~minifs_alias() { delete[] field_; }
    operator const char*() const { return c_str(); }
    operator std::string() const { return c_str(); }
    const char* c_str() const { return field_ ? field_ : ""; }
    // The field as a decoded header holds it.
    void set_field(const char in[MINIFS_ALIAS_FIELD]);
    void write_field(char out[MINIFS_ALIAS_FIELD]) const;
    // A zero field with the first n bytes of s (n at most MINIFS_MAX_ALIAS_LENGTH).
    void assign(const char* s, size_t n);

   private:
    char* field_ = nullptr;
};

// An object's header in memory: the fields of the record (minifs_ObjectHeader) with the link
// target held apart.
struct minifs_HeldHeader {
    uint8_t flag_head;
    char name[MINIFS_NAME_FIELD];
    uint32_t yst_mode, yst_uid, yst_gid, yst_atime, yst_mtime, yst_ctime;
    uint32_t objectSize;
    uint32_t rawFileSize;
    uint32_t type;
    uint32_t parent_obj_id;
    uint32_t equiv_id;
    minifs_alias alias;
    uint8_t flag_end;

    void assign(const minifs_ObjectHeader& h);
    minifs_ObjectHeader record() const;
};

struct minifs_ObjectStruct {
    list_head siblings;
    unsigned deleted : 1;
    unsigned softDeleted : 1;
    unsigned fake : 1;
    unsigned unlinked : 1;
    unsigned dirty : 1;
    unsigned valid : 1;
    uint8_t serial;
    uint16_t sum;
    int chunkId;
    int dataChunks;
    uint32_t objectId;
    uint32_t inUse;
    minifs_ChunkCache Cache;
    minifs_HeldHeader Header;
    minifs_device* device;
    minifs_Object* parent;
    minifs_ObjectVariant variant;
    minifs_Handle* handle;
    // True while the object is in the directory tree below the root (not on the scan list or
    // below an object on it); kept so the id index answers the same as a walk of the tree.
    bool inTree;
};

static_assert(std::is_standard_layout_v<minifs_Object>, "found from its list node with offsetof");

inline minifs_Object* minifs_sibling_object(list_head* l) {
    return minifs_list_entry(l, minifs_Object, siblings);
}

// ---- Device -------------------------------------------------------------------------------------

using minifs_WritePage = int (*)(minifs_device* dev, int page, const uint8_t* data,
                                 const minifs_PageTags* tags);
using minifs_ReadPage = int (*)(minifs_device* dev, int page, uint8_t* data, minifs_PageTags* tags);
using minifs_EraseBlock = int (*)(minifs_device* dev, int block);
using Init = int (*)(minifs_device* dev);
using minifs_Release = int (*)(minifs_device* dev);

struct ramdisk_Device {
    uint8_t* memory = nullptr;
    int nBlocks = 0;
    int memBlocks = 0;  // blocks backed by `memory` (from block 1); pages past them read erased
    size_t size = 0;    // bytes of `memory`
    int malloced = 0;
    std::vector<minifs_block> blockTable;
    std::unique_ptr<uint8_t[]> ownMemory;
    // Held (ramdisk_InitHeld): every block written goes to a copy of its own, by block index
    // from 0, and `memory` keeps the bytes it was mounted over until ramdisk_commit_held.
    bool held = false;
    std::unordered_map<size_t, std::unique_ptr<uint8_t[]>> heldBlocks;
    // `memory` is a copy-on-write view of an image file: the regions a pass reads are let go
    // again behind it (only pages never written go), so a pass costs a few MiB of memory.
    bool mapped = false;
    std::deque<size_t> recent;  // regions of address space read lately, the last at the back
    size_t lastRead = SIZE_MAX;
};

struct minifs_device {
    int StartBlock = 0;
    int EndBlock = 0;
    int block_count = 0;
    int page_count = 0;
    minifs_block* blocks = nullptr;  // owned by the driver
    int DataBytesPerChunk = 0;
    uint32_t PagesMinBlock = 0;
    uint32_t PagesMaxBlock = 0;
    int ReservedBlocks = 0;
    int FreePages = 0;
    int currentDirtyChecker = 0;
    std::vector<uint8_t> pageBits;
    int pageBitmapStride = 0;
    uint16_t pageGroupBits = 0;
    uint16_t pageGroupSize = 1;
    int ErasedBlocks = 0;
    int allocationBlock = -1;
    uint32_t allocationPage = 0;
    int allocationBlockFinder = 0;
    int findBlockHint = -1;  // block that held the last page minifs_FindBlock looked up
    std::string devname, rootPath;
    size_t size = 0;
    uint8_t* buffer = nullptr;  // borrowed from the caller of mount, or none
    void* self = nullptr;       // the driver's record (ramdisk_Device for the RAM disk)
    minifs_Object* root = nullptr;
    void* zdata = nullptr;
    minifs_Tnode* freeTnodes = nullptr;
    list_head scanTempList;

    minifs_WritePage writePage = nullptr;
    minifs_ReadPage readPage = nullptr;
    minifs_EraseBlock eraseBlock = nullptr;
    romforge::Init Init = nullptr;
    minifs_Release Release = nullptr;

    // Node batches handed out by minifs_CreateTnodes; released with the device.
    std::vector<std::unique_ptr<minifs_Tnode[]>> tnodeBatches;
    // Every object with an id above 0, in the tree or waiting on the scan list.
    std::unordered_map<uint32_t, minifs_Object*> objectIndex;
    // No id below this is free; new ids are searched from here.
    uint32_t lowestFreeId = 2;
    // The first problem the mount-time scan met (a bad block, data without its object's header);
    // empty when the medium scanned cleanly.
    std::string damage;
    // The first entry the scan hid for its name (empty, ".", "..", with a "/", or twice in one
    // directory); empty when every name is usable. Also in `damage` when that was still empty.
    std::string nameDamage;
};

// ---- Open files ---------------------------------------------------------------------------------

// An open file: its content held whole in memory as up to 1024 blocks of 8 KiB, each with the
// header of the record it was stored in. Owned by the object's `handle` field from the first
// open to the last close; when the object is deleted while open, the handle is orphaned (obj
// none) and only close releases it.
struct minifs_Handle {
    struct cache {
        block_info info;
        uint8_t data[MINIFS_FILE_BLOCK];
        char dirty;
    };
    minifs_Object* obj = nullptr;
    uint32_t blockCount = 0;
    std::unique_ptr<cache> blocks[MINIFS_MAX_FILE_BLOCKS];
    uint32_t blockSize = MINIFS_FILE_BLOCK;
    uint32_t blockTotalSize = 0;
    int dirty = 0;
    int ref = 0;
    // Set when loading the stored stream failed: the blocks then hold a partial load, so the
    // handle refuses reads, writes and syncs instead of storing it as the file's content.
    bool loadFailed = false;
};

// ---- Storage layer ------------------------------------------------------------------------------

int ramdisk_Init(minifs_device* dev);
// The RAM disk over a caller's buffer, held: what the device writes (the scan of a mount drops
// pages, erases and retires blocks) lands in copies of the blocks it changes, and the buffer
// stays exactly as it was until ramdisk_commit_held lays the copies over it. A disk of its own
// memory is never held.
int ramdisk_InitHeld(minifs_device* dev);
// The RAM disk record of a device on the RAM disk driver, else none.
ramdisk_Device* ramdisk_record(minifs_device* dev);
bool ramdisk_held(minifs_device* dev);
void ramdisk_commit_held(minifs_device* dev);
// Holds a mounted disk over a caller's buffer from now on (false when it has its own memory or
// is held already); ramdisk_discard_held drops the copies, leaving the buffer as it was when
// the hold began (the device's state must then be rebuilt: minifs_rescan).
bool ramdisk_hold(minifs_device* dev);
void ramdisk_discard_held(minifs_device* dev);
// minifs_mount on a device record already made (a driver's record may be in its `self`, which
// the driver's Release frees): the device, or none after releasing the record and the driver.
minifs_device* minifs_mount_device(minifs_device* dev, const char* devname, const char* path, uint8_t* buffer,
                                   size_t size, romforge::Init init);

int device_ReadPage(minifs_device* dev, int page, uint8_t* data, minifs_PageTags* tags,
                    int doErrorCorrection = 0);
int device_WritePage(minifs_device* dev, int page, const uint8_t* data, const minifs_PageTags* tags);
int device_EraseBlock(minifs_device* dev, int blockInNAND);
int device_IsBlockBad(minifs_device* dev, int blk);
bool device_CheckPageBit(minifs_device* dev, int blk, int page);
void device_SetPageBit(minifs_device* dev, int blk, int page);
void device_ClearPageBit(minifs_device* dev, int blk, int page);
void device_ClearBlockBits(minifs_device* dev, int blk);
bool device_StillSomePageBits(minifs_device* dev, int blk);
int device_Init(minifs_device* dev);
void device_Scan(minifs_device* dev);

uint32_t minifs_crc32(uint32_t crc, const uint8_t* buf, size_t len);

// ---- Pages and node trees -----------------------------------------------------------------------

minifs_Tnode* minifs_GetTnode(minifs_device* dev);
void minifs_FreeTnode(minifs_device* dev, minifs_Tnode* tn);
int minifs_FindPageInFile(minifs_Object* object, int chunk, minifs_PageTags* tags);
int minifs_PutPageIntoObject(minifs_Object* object, int chunk, int pageInDevice, int inScan);
int minifs_DeleteWorker(minifs_Object* obj, minifs_Tnode* tn, int level, int chunkOffset, int* limit);
int minifs_FindBlock(minifs_device* dev, int pageId);
int minifs_AllocatePage(minifs_device* dev, int useReserve);
int minifs_WriteNewPageToDevice(minifs_device* dev, const uint8_t* data, const minifs_PageTags* tags,
                                int useReserve);
void minifs_DeletePage(minifs_device* dev, int pageId, int markNAND);
void minifs_BlockBecameDirty(minifs_device* dev, int blockNo);
void minifs_BadBlockRecycling(minifs_device* dev, int blockNo);
// Tree height needed for a chunk (0..), or -1 past the largest chunk number.
int minifs_LevelForChunk(uint32_t chunk);

// ---- Objects ------------------------------------------------------------------------------------

minifs_Object* minifs_CreateNewObject(minifs_device* dev, minifs_Object* parent, int objectId, int type,
                                      uint32_t uid, uint32_t gid, uint32_t mode);
minifs_Object* minifs_FindOrCreateObjectById(minifs_device* dev, minifs_Object* parent, int objectId,
                                             int type, int uid, int gid, uint32_t mode);
minifs_Object* minifs_FindObjectByIdFromRootTree(minifs_device* dev, uint32_t objectId);
minifs_Object* minifs_FindObjectByIdFromScanTempList(minifs_device* dev, uint32_t objectId, int* top_level);
minifs_Object* minifs_FindObjectByName(minifs_device* dev, const char* name);
minifs_Object* minifs_CreateNewObjectByName(minifs_device* dev, const char* name, int type, uint32_t uid,
                                            uint32_t gid, uint32_t mode, minifs_Object* equiv_obj,
                                            const char* alias);
uint32_t minifs_GenbjectNumber(minifs_device* dev);
int minifs_UpdateObjectHeader(minifs_Object* obj, const char* name, int force);
int minifs_WriteChunkToObject(minifs_Object* object, int chunk, const uint8_t* buffer, int nBytes,
                              int useReserve);
int minifs_ReadChunkFromObject(minifs_Object* object, int chunk, uint8_t* buffer);
int minifs_WriteDataToObject(minifs_Object* object, const uint8_t* buffer, uint32_t offset, int nBytes);
int minifs_ReadDataFromObject(minifs_Object* object, uint8_t* buffer, uint32_t offset, int nBytes);
int minifs_FlushObjectPageCache(minifs_Object* object);
// The cache's bytes in memory (read back from the chunk's page when they were let go): false
// when memory runs out.
bool minifs_CacheBytes(minifs_Object* object);
// Lets the cache's bytes go when the medium holds them.
void minifs_ReleaseCacheBytes(minifs_Object* object);
int minifs_FlushObject(minifs_Object* object);
int minifs_DeleteObject(minifs_Object* object);
void minifs_FreeObject(minifs_Object* object);
// Releases an object and everything below it in memory only (unmount).
void minifs_FreeObjectTree(minifs_Object* object);
int minifs_CheckGarbageCollection(minifs_device* dev);
// The block the next collection step would take, or -1; advances currentDirtyChecker.
int minifs_FindDirtiestBlock(minifs_device* dev, bool aggressive);
// Puts obj at the front of parent's children; refused (false) when that would hang a directory
// below itself, which only a damaged image can ask for.
bool minifs_AttachToParent(minifs_Object* obj, minifs_Object* parent);

// Keep the parent's name index (minifs_DirectoryVariant::byName) in step: NameIndexRemove before
// an object leaves its parent's list or changes its name, NameIndexAdd after it joins the front of
// the list or has its new name.
void minifs_NameIndexRemove(minifs_Object* obj);
void minifs_NameIndexAdd(minifs_Object* obj);

inline bool minifs_is_dir(const minifs_Object* o) { return o->Header.type == MINIFS_OBJECT_TYPE_DIRECTORY; }
inline bool minifs_is_file(const minifs_Object* o) { return o->Header.type == MINIFS_OBJECT_TYPE_FILE; }

// Walks a file's stored stream as a load would (every block record present, its length and
// size check in range, its payload whole and matching its CRC) without decompressing or keeping
// it: false at the first record a load would refuse. The payloads' zlib streams are only
// decoded when the file is read.
bool minifs_stream_sound(minifs_Object* obj);

// Handle-side release used when an object with an open handle is deleted.
void minifs_handle_release(minifs_Handle* h);

}  // namespace romforge
