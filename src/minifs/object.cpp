// Objects: creation, the id index, the directory tree and path lookup, header pages, the chunk
// data path with its one-chunk write-back cache, deletion, and the garbage collector.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "minifs/minifs_core.h"

namespace romforge {

// ---- Headers in memory --------------------------------------------------------------------------

void minifs_alias::set_field(const char in[MINIFS_ALIAS_FIELD]) {
    // An all-zero field is kept as a null pointer, so objects without an alias cost no buffer;
    // write_field turns null back into zeros and the round trip loses nothing.
    bool zero = true;
    for (int i = 0; i < MINIFS_ALIAS_FIELD && zero; ++i) zero = in[i] == 0;
    if (zero) {
        delete[] field_;
        field_ = nullptr;
        return;
    }
    if (!field_) field_ = new char[MINIFS_ALIAS_FIELD];
    std::memcpy(field_, in, MINIFS_ALIAS_FIELD);
}

void minifs_alias::write_field(char out[MINIFS_ALIAS_FIELD]) const {
    if (field_)
        std::memcpy(out, field_, MINIFS_ALIAS_FIELD);
    else
        std::memset(out, 0, MINIFS_ALIAS_FIELD);
}

// Cuts the text at MINIFS_MAX_ALIAS_LENGTH and zero-fills the rest of the field; an empty alias
// ends up as null through set_field.
void minifs_alias::assign(const char* s, size_t n) {
    char field[MINIFS_ALIAS_FIELD] = {};
    std::memcpy(field, s, std::min(n, size_t(MINIFS_MAX_ALIAS_LENGTH)));
    set_field(field);
}

// Must list the same fields as record(): one copied in only one direction would be lost when the
// header is next written.
void minifs_HeldHeader::assign(const minifs_ObjectHeader& h) {
    flag_head = h.flag_head;
    std::memcpy(name, h.name, sizeof name);
    yst_mode = h.yst_mode;
    yst_uid = h.yst_uid;
    yst_gid = h.yst_gid;
    yst_atime = h.yst_atime;
    yst_mtime = h.yst_mtime;
    yst_ctime = h.yst_ctime;
    objectSize = h.objectSize;
    rawFileSize = h.rawFileSize;
    type = h.type;
    parent_obj_id = h.parent_obj_id;
    equiv_id = h.equiv_id;
    alias.set_field(h.alias);
    flag_end = h.flag_end;
}

// The record starts zeroed, so a header field not copied here would reach the medium as zero.
minifs_ObjectHeader minifs_HeldHeader::record() const {
    minifs_ObjectHeader h{};
    h.flag_head = flag_head;
    std::memcpy(h.name, name, sizeof name);
    h.yst_mode = yst_mode;
    h.yst_uid = yst_uid;
    h.yst_gid = yst_gid;
    h.yst_atime = yst_atime;
    h.yst_mtime = yst_mtime;
    h.yst_ctime = yst_ctime;
    h.objectSize = objectSize;
    h.rawFileSize = rawFileSize;
    h.type = type;
    h.parent_obj_id = parent_obj_id;
    h.equiv_id = equiv_id;
    alias.write_field(h.alias);
    h.flag_end = flag_end;
    return h;
}

// ---- Ids and the index --------------------------------------------------------------------------

// Ids are looked up in the device's index instead of walking the tree; the index also holds the
// objects waiting on the scan list, told apart by inTree, so both searches give what a walk of
// their own list would give.
uint32_t minifs_GenbjectNumber(minifs_device* dev) {
    // No free id from 2 upwards lies below lowestFreeId, so the search can start there;
    // minifs_FreeObject lowers it again. With 2, 3 and 5 in use the result is 4. The id is not
    // reserved: a second call before an object is registered returns the same one.
    uint32_t id = std::max<uint32_t>(dev->lowestFreeId, 2);
    while (id < MINIFS_UNUSED_OBJECT_ID && dev->objectIndex.count(id)) ++id;
    dev->lowestFreeId = id;
    return id;  // MINIFS_UNUSED_OBJECT_ID when every id is taken
}

minifs_Object* minifs_FindObjectByIdFromRootTree(minifs_device* dev, uint32_t objectId) {
    auto it = dev->objectIndex.find(objectId);
    return it != dev->objectIndex.end() && it->second->inTree ? it->second : nullptr;
}

// Sets top_level to 1 for an orphan without a parent and to 0 for one that hangs below another
// orphan; it is left untouched when nothing is found.
minifs_Object* minifs_FindObjectByIdFromScanTempList(minifs_device* dev, uint32_t objectId, int* top_level) {
    auto it = dev->objectIndex.find(objectId);
    if (it == dev->objectIndex.end() || it->second->inTree) return nullptr;
    if (top_level) *top_level = it->second->parent ? 0 : 1;
    return it->second;
}

// Uses its own stack instead of recursion, so nesting depth cannot exhaust the call stack. The
// children list is walked whatever the object's type, so it has to be a valid empty list in files
// too.
static void mark_subtree_in_tree(minifs_Object* top) {
    std::vector<minifs_Object*> todo{top};
    while (!todo.empty()) {
        minifs_Object* o = todo.back();
        todo.pop_back();
        o->inTree = true;
        list_head* head = &o->variant.dirVariant.children;
        for (list_head* l = head->next; l != head; l = l->next) todo.push_back(minifs_sibling_object(l));
    }
}

// Moves an object from its present list, the scan list included, to the front of a directory.
// Returns false and changes nothing when the parent is no directory or the move would close a
// loop.
bool minifs_AttachToParent(minifs_Object* obj, minifs_Object* parent) {
    if (!minifs_is_dir(parent) || parent == obj) return false;
    // A childless object cannot become its own ancestor, and an object outside the tree cannot be
    // an ancestor of one inside it; only the remaining cases need the walk up.
    if (!list_empty(&obj->variant.dirVariant.children) && (obj->inTree || !parent->inTree))
        for (minifs_Object* a = parent->parent; a; a = a->parent)
            if (a == obj) return false;
    // The index entry has to go while obj->parent still names the old directory, and is added
    // again only after list_add, because minifs_NameIndexAdd looks at the object's place in the
    // new list.
    minifs_NameIndexRemove(obj);
    list_del(&obj->siblings);
    obj->parent = parent;
    obj->Header.parent_obj_id = parent->objectId;
    list_add(&obj->siblings, &parent->variant.dirVariant.children);
    minifs_NameIndexAdd(obj);
    // An orphan may bring a whole subtree with it, and its members can be found by id in the tree
    // only once they are marked too.
    if (parent->inTree && !obj->inTree) mark_subtree_in_tree(obj);
    return true;
}

// ---- Creation -----------------------------------------------------------------------------------

minifs_Object* minifs_CreateNewObject(minifs_device* dev, minifs_Object* parent, int objectId, int type,
                                      uint32_t uid, uint32_t gid, uint32_t mode) {
    uint32_t id;
    // A negative id asks for a generated one, except that the first object, made while there is no
    // root, gets the root's id.
    if (objectId < 0) {
        id = dev->root ? minifs_GenbjectNumber(dev) : MINIFS_ROOT_ID;
        if (id >= MINIFS_UNUSED_OBJECT_ID) return nullptr;  // every id is in use
    } else {
        id = uint32_t(objectId);
    }
    minifs_Object* obj = new (std::nothrow) minifs_Object{};
    if (!obj) return nullptr;
    obj->objectId = id;
    obj->device = dev;
    obj->Header.yst_uid = uid;
    obj->Header.yst_gid = gid;
    obj->Header.yst_mode = mode;
    obj->Header.type = uint32_t(type);
    obj->chunkId = -1;
    obj->sum = 0;
    obj->Cache.chunkId = -1;
    // Without a parent only the root starts inside the tree; other objects get the flag from their
    // parent, here or when they are attached.
    obj->inTree = !dev->root && id == MINIFS_ROOT_ID;
    // A file gets its level 0 node right away, so running out of nodes shows up before the object
    // is indexed or linked.
    if (type == MINIFS_OBJECT_TYPE_FILE) {
        obj->variant.fileVariant.topNode = minifs_GetTnode(dev);
        if (!obj->variant.fileVariant.topNode) {
            delete obj;
            return nullptr;
        }
    }
    // Id 0 is not indexed. If the id is already taken, emplace keeps the first holder, which is
    // why minifs_FreeObject checks whose entry it erases.
    if (id > 0) dev->objectIndex.emplace(id, obj);
    // Without a parent the object is on no list, and linking it is up to the caller. The parent's
    // type is not checked here.
    if (parent) {
        obj->parent = parent;
        obj->Header.parent_obj_id = parent->objectId;
        list_add(&obj->siblings, &parent->variant.dirVariant.children);
        minifs_NameIndexAdd(obj);
        obj->inTree = parent->inTree;
    }
    return obj;
}

minifs_Object* minifs_FindOrCreateObjectById(minifs_device* dev, minifs_Object* parent, int objectId,
                                             int type, int uid, int gid, uint32_t mode) {
    minifs_Object* obj = nullptr;
    int top_level = 0;
    // Ids of 0 and below skip the search, so such a call makes a new object.
    if (objectId > 0) {
        obj = minifs_FindObjectByIdFromRootTree(dev, uint32_t(objectId));
        if (!obj) obj = minifs_FindObjectByIdFromScanTempList(dev, uint32_t(objectId), &top_level);
    }
    if (!obj) {
        // A header naming a parent that is not a directory cannot be placed; it waits on the
        // scan list like an orphan.
        if (parent && !minifs_is_dir(parent)) parent = nullptr;
        obj = minifs_CreateNewObject(dev, parent, objectId, type, uint32_t(uid), uint32_t(gid), mode);
        if (obj && !parent) list_add(&obj->siblings, &dev->scanTempList);
        return obj;
    }
    // A uid or gid of -1 and a mode of 0 mean that the value is not known and the object's own is
    // kept.
    if (uid != -1) obj->Header.yst_uid = uint32_t(uid);
    if (gid != -1) obj->Header.yst_gid = uint32_t(gid);
    if (mode != 0) obj->Header.yst_mode = mode;
    // Only an orphan at the top of its subtree is moved. An object already in the tree, or below
    // another orphan, keeps its parent.
    if (parent && top_level) minifs_AttachToParent(obj, parent);
    return obj;
}

// ---- Path lookup --------------------------------------------------------------------------------

// The key an object is indexed under in its parent: its name as the lookups compare it. An
// object without a name yet (being made) is not indexed; no lookup asks for an empty name.
static bool index_key(const minifs_Object* obj, std::string& key) {
    if (obj->unlinked) return false;  // hidden by the scan: its name is an error of the image
    // The length comes from sum, not from a terminator, and is capped at the field's size so that
    // a bad value cannot read past the name.
    size_t len = std::min<size_t>(obj->sum, sizeof obj->Header.name);
    if (len == 0) return false;
    key.assign(obj->Header.name, len);
    return true;
}

// Must run while the object still has its old name, parent and place among its siblings. With the
// name changed first, the lookup would miss the old key and leave a pointer that outlives the
// object. A directory without an index needs nothing, as find_child builds one on demand.
void minifs_NameIndexRemove(minifs_Object* obj) {
    minifs_Object* dir = obj->parent;
    if (!dir || !dir->variant.dirVariant.byName) return;
    minifs_DirectoryVariant& dv = dir->variant.dirVariant;
    std::string key;
    if (!index_key(obj, key)) return;
    auto it = dv.byName->find(key);
    // The key may belong to another child with the same name, whose entry has to stay.
    if (it == dv.byName->end() || it->second != obj) return;
    if (dv.byNameHasDuplicates) {
        // Another child may hold the same name; which one comes first is found by the next
        // lookup's walk.
        dv.byName.reset();
        return;
    }
    dv.byName->erase(it);
}

// Runs after the object has its name and is linked into its parent's list. An object that does not
// stand at the front costs the directory its index, and the next lookup rebuilds it.
void minifs_NameIndexAdd(minifs_Object* obj) {
    minifs_Object* dir = obj->parent;
    if (!dir || !dir->variant.dirVariant.byName) return;
    minifs_DirectoryVariant& dv = dir->variant.dirVariant;
    std::string key;
    if (!index_key(obj, key)) return;
    // Only an object at the front of the list is the first holder of its name.
    if (dv.children.next != &obj->siblings) {
        dv.byName.reset();
        return;
    }
    // The front object takes over the name. If y joins x under the name "a", the entry points to y
    // and the duplicate flag is set; removing y then drops the index, and the rebuild finds x.
    auto [it, fresh] = dv.byName->try_emplace(std::move(key), obj);
    if (!fresh) {
        it->second = obj;
        dv.byNameHasDuplicates = true;
    }
}

// Builds the directory's index on the first lookup. try_emplace keeps the first child met for a
// name, so the result is the one a walk from the front of the list would give.
static minifs_Object* find_child(minifs_Object* dir, const char* name, size_t len) {
    minifs_DirectoryVariant& dv = dir->variant.dirVariant;
    if (!dv.byName) {
        auto index = std::make_unique<std::unordered_map<std::string, minifs_Object*>>();
        bool dupes = false;
        list_head* head = &dv.children;
        for (list_head* l = head->next; l != head; l = l->next) {
            minifs_Object* c = minifs_sibling_object(l);
            std::string key;
            if (index_key(c, key) && !index->try_emplace(std::move(key), c).second) dupes = true;
        }
        dv.byName = std::move(index);
        dv.byNameHasDuplicates = dupes;
    }
    auto it = dv.byName->find(std::string(name, len));
    return it == dv.byName->end() ? nullptr : it->second;
}

// A null or empty name and "/" give the root. One leading slash is skipped and each component is
// looked up in the directory before it. Empty components fail: "/a/" finds a, then meets length 0
// and returns null, as does "/a//b".
minifs_Object* minifs_FindObjectByName(minifs_device* dev, const char* name) {
    if (!name || !*name || std::strcmp(name, "/") == 0) return dev->root;
    if (*name == '/') ++name;
    minifs_Object* cur = dev->root;
    for (;;) {
        const char* slash = std::strchr(name, '/');
        size_t len = slash ? size_t(slash - name) : std::strlen(name);
        if (len == 0 || !minifs_is_dir(cur)) return nullptr;
        cur = find_child(cur, name, len);
        if (!cur) return nullptr;
        if (!slash) return cur;
        name = slash + 1;
    }
}

minifs_Object* minifs_CreateNewObjectByName(minifs_device* dev, const char* name, int type, uint32_t uid,
                                            uint32_t gid, uint32_t mode, minifs_Object* equiv_obj,
                                            const char* alias) {
    if (!name) return nullptr;
    // The name needs a slash to split it into directory and leaf: "/a" gives an empty directory
    // path, which the lookup resolves to the root.
    const char* slash = std::strrchr(name, '/');
    if (!slash) return nullptr;
    const char* leaf = slash + 1;
    size_t leafLen = std::strlen(leaf);
    // An empty name could never be looked up again, so it is refused like an over-long one.
    if (leafLen == 0 || leafLen > size_t(MINIFS_MAX_NAME_LENGTH)) return nullptr;
    std::string dirPath(name, size_t(slash - name));
    minifs_Object* parent = minifs_FindObjectByName(dev, dirPath.c_str());
    if (!parent || !minifs_is_dir(parent)) return nullptr;

    // An existing child of the same name is not looked for. The new object goes to the front of
    // the list and would hide it from lookups.
    minifs_Object* obj = minifs_CreateNewObject(dev, parent, -1, type, uid, gid, mode);
    if (!obj) return nullptr;
    if (type == MINIFS_OBJECT_TYPE_SYMLINK && alias) {
        size_t n = std::min(std::strlen(alias), size_t(MINIFS_MAX_ALIAS_LENGTH));
        obj->Header.alias.assign(alias, n);
    }
    if (type == MINIFS_OBJECT_TYPE_HARDLINK && equiv_obj) obj->Header.equiv_id = equiv_obj->objectId;
    obj->dirty = 1;
    obj->Header.type = uint32_t(type);
    // While sum is 0 the object counts as unnamed and stays out of the index;
    // minifs_UpdateObjectHeader sets the length and indexes it.
    std::memcpy(obj->Header.name, leaf, leafLen);
    // An object whose header page could not be written (the medium is full) would exist only
    // in memory and vanish from the image: it is taken back and the creation fails.
    if (minifs_UpdateObjectHeader(obj, leaf, 0) < 0) {
        minifs_DeleteObject(obj);
        return nullptr;
    }
    return obj;
}

// ---- Headers ------------------------------------------------------------------------------------

int minifs_UpdateObjectHeader(minifs_Object* obj, const char* name, int force) {
    minifs_device* dev = obj->device;
    // Has to come before obj->chunkId is read: the collector may move this very header page, and a
    // number read earlier would name a page that is already deleted and perhaps erased.
    minifs_CheckGarbageCollection(dev);

    uint8_t page[MINIFS_DATA_BYTES];
    std::memset(page, 0xFF, sizeof page);
    int prev = obj->chunkId;
    // The size grows in fileVariant as data is written, so it is carried into the header here.
    if (minifs_is_file(obj)) obj->Header.objectSize = obj->variant.fileVariant.fileSize;
    // A null or empty name keeps the present one. A new name must not point into Header.name,
    // which is cleared before the copy. The index is updated around the change, so that the old
    // key is removed and the new one added.
    if (name && *name) {
        size_t len = std::min(std::strlen(name), size_t(MINIFS_MAX_NAME_LENGTH));
        minifs_NameIndexRemove(obj);
        obj->sum = uint16_t(len);
        std::memset(obj->Header.name, 0, sizeof obj->Header.name);
        std::memcpy(obj->Header.name, name, len);
        minifs_NameIndexAdd(obj);
    }
    minifs_encode_header(obj->Header.record(), page);
    // Writes the name over the encoded one by its length in sum, with zeros behind it.
    std::memset(page + 1, 0, MINIFS_NAME_FIELD);
    std::memcpy(page + 1, obj->Header.name, std::min<size_t>(obj->sum, MINIFS_MAX_NAME_LENGTH));
    // The same flag goes to both marker bytes, replacing those of the record; a force of -1 marks
    // the header as in progress, and other values mark it complete.
    uint8_t flag = force == -1 ? MINIFS_FLAG_IN_PROGRESS : MINIFS_FLAG_COMPLETE;
    page[0] = flag;
    page[240] = flag;

    ++obj->serial;
    minifs_PageTags tags = minifs_blank_tags();
    tags.chunkId = 0;
    tags.serialNumber = obj->serial & 3;
    tags.byteCount = MINIFS_HEADER_BYTE_COUNT;
    tags.objectId = obj->objectId & 0x3FFFF;
    // Replacing a header may dip into the reserve, since the old page is given up right after; the
    // first header of an object may not.
    int newPage = minifs_WriteNewPageToDevice(dev, page, &tags, prev > 0 ? 1 : 0);
    // On failure the old header page is still in place and the object stays dirty.
    if (newPage < 0) return newPage;
    obj->chunkId = newPage;
    // The old header goes only after the new one is written, so an interruption leaves at least
    // one copy on the medium.
    if (prev > 0) minifs_DeletePage(dev, prev, 1);
    obj->dirty = 0;
    return newPage;
}

// ---- Chunks -------------------------------------------------------------------------------------

int minifs_WriteChunkToObject(minifs_Object* object, int chunk, const uint8_t* buffer, int nBytes,
                              int useReserve) {
    minifs_device* dev = object->device;
    minifs_ChunkCache& cache = object->Cache;
    if (cache.chunkId == chunk && buffer != cache.data) {
        // The cache keeps the chunk's old bytes, as a cache that never let them go would.
        if (!cache.data && !minifs_CacheBytes(object)) return -1;
        cache.matchesMedium = false;
    }
    // Collection may move this chunk's page, so it has to run before the old page is looked up.
    minifs_CheckGarbageCollection(dev);
    minifs_PageTags oldTags;
    int prev = minifs_FindPageInFile(object, chunk, &oldTags);
    minifs_PageTags tags = minifs_blank_tags();
    tags.chunkId = uint32_t(chunk) & 0xFFFFF;
    tags.objectId = object->objectId & 0x3FFFF;
    // Serial numbers run modulo 4, so 3 is followed by 0; a chunk without an earlier copy starts
    // at 1. A scan uses them to tell the newer of two copies.
    tags.serialNumber = prev > 0 ? (oldTags.serialNumber + 1) & 3 : 1;
    tags.byteCount = uint32_t(nBytes) & 0x3FF;
    int newPage = minifs_WriteNewPageToDevice(dev, buffer, &tags, useReserve);
    if (newPage < 0) return newPage;
    if (!minifs_PutPageIntoObject(object, chunk, newPage, 0)) {
        // The new copy cannot be reached through the tree; the old one stays the chunk's page.
        minifs_DeletePage(dev, newPage, 1);
        return -1;
    }
    // The old page is deleted last, when the new one is written and mapped.
    if (prev > 0) minifs_DeletePage(dev, prev, 1);
    return newPage;
}

// A chunk without a page is a hole and reads as zeros. The buffer has to take a full
// MINIFS_DATA_BYTES, however little the caller needs.
int minifs_ReadChunkFromObject(minifs_Object* object, int chunk, uint8_t* buffer) {
    int page = minifs_FindPageInFile(object, chunk, nullptr);
    if (page > 0) return device_ReadPage(object->device, page, buffer, nullptr);
    std::memset(buffer, 0, MINIFS_DATA_BYTES);
    return 0;
}

// Makes sure the cache has a buffer, false meaning no memory. A released buffer matched the
// medium, so reading the chunk again restores it; with no chunk cached the buffer starts as zeros.
bool minifs_CacheBytes(minifs_Object* object) {
    minifs_ChunkCache& c = object->Cache;
    if (c.data) return true;
    c.data = new (std::nothrow) uint8_t[MINIFS_DATA_BYTES];
    if (!c.data) return false;
    if (c.chunkId > 0)
        minifs_ReadChunkFromObject(object, c.chunkId, c.data);
    else
        std::memset(c.data, 0, MINIFS_DATA_BYTES);
    return true;
}

// Frees the buffer only when the medium holds the same bytes; otherwise data not yet written would
// be lost. The chunk number stays, which lets minifs_CacheBytes load it again.
void minifs_ReleaseCacheBytes(minifs_Object* object) {
    minifs_ChunkCache& c = object->Cache;
    if (!c.data || !c.matchesMedium) return;
    delete[] c.data;
    c.data = nullptr;
}

int minifs_FlushObjectPageCache(minifs_Object* object) {
    minifs_ChunkCache& c = object->Cache;
    // A count of 0 means that nothing was written through the cache, which is a success.
    if (c.Bytes <= 0) return 1;
    if (!minifs_CacheBytes(object)) return 0;
    // The flush may use the reserve, because these bytes were already accepted from the caller.
    // Bytes keeps its value after the write, so partial reads of the chunk are still answered from
    // the cache.
    if (minifs_WriteChunkToObject(object, c.chunkId, c.data, c.Bytes, 1) <= 0) return 0;
    c.matchesMedium = true;
    return 1;
}

int minifs_WriteDataToObject(minifs_Object* object, const uint8_t* buffer, uint32_t offset, int nBytes) {
    int done = 0;
    uint32_t& fileSize = object->variant.fileVariant.fileSize;
    while (nBytes > 0) {
        // Data chunks count from 1, because chunk 0 is the header: offset 0 falls in chunk 1 and
        // offset MINIFS_DATA_BYTES in chunk 2.
        int chunk = int(offset / MINIFS_DATA_BYTES) + 1;
        int start = int(offset % MINIFS_DATA_BYTES);
        int piece, writeBack;
        if (start + nBytes >= MINIFS_DATA_BYTES) {
            piece = MINIFS_DATA_BYTES - start;
            writeBack = MINIFS_DATA_BYTES;
        } else {
            piece = nBytes;
            // The write-back length must cover file bytes behind the new piece. With 100 bytes of
            // the file in this chunk, writing 20 at start 10 gives max(30, 100) = 100; with only
            // 15 there it gives 30.
            long long rest = (long long)fileSize - (long long)(chunk - 1) * MINIFS_DATA_BYTES;
            rest = std::min<long long>(rest, MINIFS_DATA_BYTES);
            writeBack = int(std::max<long long>(start + piece, rest));
        }
        // Whole chunks skip the cache and may not use the reserve, so a full medium ends the loop
        // here and the returned count falls short.
        if (start == 0 && piece == MINIFS_DATA_BYTES) {
            if (minifs_WriteChunkToObject(object, chunk, buffer, MINIFS_DATA_BYTES, 0) < 0) break;
        } else {
            minifs_ChunkCache& c = object->Cache;
            if (c.chunkId != chunk) {
                minifs_FlushObjectPageCache(object);
                c.chunkId = -1;  // the buffer is filled from this chunk's page, whatever it held
                if (!minifs_CacheBytes(object)) break;
                // The rest of the chunk is loaded first, since a page is written as a whole and
                // the bytes around the piece must survive.
                minifs_ReadChunkFromObject(object, chunk, c.data);
            } else if (!minifs_CacheBytes(object)) {
                break;
            }
            std::memcpy(c.data + start, buffer, size_t(piece));
            c.chunkId = chunk;
            c.dirty = 1;
            // The piece now exists in memory only; it reaches the medium when another chunk needs
            // the cache or the object is flushed.
            c.Bytes = writeBack;
            c.matchesMedium = false;
        }
        offset += uint32_t(piece);
        buffer += piece;
        done += piece;
        nBytes -= piece;
    }
    // The size grows by what was accepted, even after an early stop, and is not reduced by writes
    // inside the file.
    if (offset > fileSize) fileSize = offset;
    object->dirty = 1;
    return done;
}

// Does not look at the file size: a range past the end reads as zeros where no page is mapped, so
// limiting the range is up to the caller. The result falls short of nBytes only when the cache
// gets no buffer.
int minifs_ReadDataFromObject(minifs_Object* object, uint8_t* buffer, uint32_t offset, int nBytes) {
    int done = 0;
    while (nBytes > 0) {
        int chunk = int(offset / MINIFS_DATA_BYTES) + 1;
        int start = int(offset % MINIFS_DATA_BYTES);
        int piece = std::min(nBytes, MINIFS_DATA_BYTES - start);
        if (start == 0 && piece == MINIFS_DATA_BYTES) {
            minifs_ReadChunkFromObject(object, chunk, buffer);
        } else {
            minifs_ChunkCache& c = object->Cache;
            // Bytes of this chunk still waiting in the cache are newer than the medium's copy.
            if (!(c.chunkId == chunk && c.Bytes > 0)) {
                if (c.chunkId != chunk) minifs_FlushObjectPageCache(object);
                c.chunkId = -1;
                if (!minifs_CacheBytes(object)) break;
                minifs_ReadChunkFromObject(object, chunk, c.data);
                c.chunkId = chunk;
                // A count of 0 marks the bytes as read, not written: a flush skips them, and the
                // next partial read loads the chunk again.
                c.Bytes = 0;
                c.dirty = 0;
                c.matchesMedium = true;
            } else if (!minifs_CacheBytes(object)) {
                break;
            }
            std::memcpy(buffer, c.data + start, size_t(piece));
        }
        offset += uint32_t(piece);
        buffer += piece;
        done += piece;
        nBytes -= piece;
    }
    return done;
}

// Data goes out before the header that records the size. The cache buffer is released only if it
// then matches the medium, and a clean object returns 1 without a write.
int minifs_FlushObject(minifs_Object* object) {
    if (!object->dirty) return 1;
    minifs_FlushObjectPageCache(object);
    minifs_ReleaseCacheBytes(object);
    return minifs_UpdateObjectHeader(object, nullptr, 1) > 0 ? 1 : 0;
}

// ---- Deletion -----------------------------------------------------------------------------------

static void free_tnode_tree(minifs_device* dev, minifs_Tnode* tn, int level) {
    // Children are freed before their parent, because freeing a node overwrites internal[0]. At
    // level 0 the node holds page numbers, not pointers, so the descent has to stop there.
    if (!tn) return;
    if (level > 0)
        for (minifs_Tnode* child : tn->internal) free_tnode_tree(dev, child, level - 1);
    minifs_FreeTnode(dev, tn);
}

// Frees the object in memory and leaves its pages on the medium alone. It must have no children
// left, as they would keep a pointer to it.
void minifs_FreeObject(minifs_Object* object) {
    minifs_device* dev = object->device;
    // The index removal needs the name and the parent, so it comes before the object is taken
    // apart.
    minifs_NameIndexRemove(object);
    list_del(&object->siblings);
    auto it = dev->objectIndex.find(object->objectId);
    // With a duplicate id the entry may belong to another object, which must remain findable.
    if (it != dev->objectIndex.end() && it->second == object) {
        // Lowering the mark keeps the rule that no free id lies below it, so the freed id can be
        // given out again.
        dev->objectIndex.erase(it);
        if (object->objectId >= 2 && object->objectId < dev->lowestFreeId)
            dev->lowestFreeId = object->objectId;
    }
    minifs_FileVariant& f = object->variant.fileVariant;
    int level = std::clamp(f.topLevel, 0, MINIFS_MAX_TREE_LEVEL);
    free_tnode_tree(dev, f.topNode, level);
    f.topNode = nullptr;
    if (object->handle) minifs_handle_release(object->handle);
    if (dev->root == object) dev->root = nullptr;
    delete[] object->Cache.data;
    delete object;
}

// Deletes one object that has no children left: its data pages, its nodes and its header page.
static void delete_leaf(minifs_Object* obj) {
    minifs_device* dev = obj->device;
    minifs_FileVariant& f = obj->variant.fileVariant;
    // Deletes the data pages and the nodes below the top one. The top node is left to
    // minifs_FreeObject, which also frees the nodes of a file without data.
    if (obj->dataChunks > 0 && f.topNode)
        minifs_DeleteWorker(obj, f.topNode, std::clamp(f.topLevel, 0, MINIFS_MAX_TREE_LEVEL), 0, nullptr);
    if (obj->chunkId > 0) minifs_DeletePage(dev, obj->chunkId, 1);  // minifs_DoGenericObjectDeletion
    obj->chunkId = -1;
    minifs_FreeObject(obj);
}

// Hands `object` and everything below it to `release`, children first and without recursion: a
// damaged image may nest very deeply. `release` must unlink the object it is given from its
// parent, so that the next child comes first in the parent's list.
template <class Release>
static void release_subtree(minifs_Object* object, Release release) {
    // Goes down to a first child until one has none, releases it and carries on from its parent.
    // If A holds B and B holds f, the order is f, B, A.
    minifs_Object* cur = object;
    for (;;) {
        list_head* kids = &cur->variant.dirVariant.children;
        if (!list_empty(kids)) {
            cur = minifs_sibling_object(kids->next);
            continue;
        }
        // The parent and the end test are read before release, which may delete cur.
        minifs_Object* up = cur->parent;
        bool last = cur == object;
        release(cur);
        if (last) return;
        cur = up;
    }
}

// Removes the object and its subtree from memory and medium; the root is refused with 0.
int minifs_DeleteObject(minifs_Object* object) {
    minifs_device* dev = object->device;
    if (object == dev->root) return 0;
    release_subtree(object, delete_leaf);
    return 1;
}

// Frees memory only, so the files stay on the medium. The root is accepted too, and dev->root is
// then cleared.
void minifs_FreeObjectTree(minifs_Object* object) { release_subtree(object, minifs_FreeObject); }

// ---- Garbage collection -------------------------------------------------------------------------

int minifs_FindDirtiestBlock(minifs_device* dev, bool aggressive) {
    int nBlocks = dev->EndBlock - dev->StartBlock + 1;
    // In the normal case a block must have fewer than 3 pages in use to be worth copying; when
    // space is short, a block with one page less than PagesMaxBlock will do.
    int limit = aggressive ? int(dev->PagesMaxBlock) : 3;
    // The normal search covers a part of the device per call: 1024 blocks give 1024 / 16 + 1 = 65,
    // and the cap is 201. The aggressive one goes all the way round.
    int examine = aggressive ? nBlocks + 1 : std::min(nBlocks / 16, 200) + 1;
    int victim = -1;
    int b = dev->currentDirtyChecker;
    // The limit drops to the best count so far, so a later block must beat it, and a block with
    // nothing in use ends the search at once.
    for (int i = 0; i < examine && limit > 0; ++i) {
        ++b;
        if (b < dev->StartBlock || b > dev->EndBlock) b = dev->StartBlock;
        const minifs_BlockInfo& bi = dev->blocks[b].blockInfo;
        int measure = bi.pagesInUse - bi.softDeletions;
        if (bi.blockState == MINIFS_BLOCK_STATE_FULL && measure < limit) {
            victim = b;
            limit = measure;
        }
    }
    // The next call goes on from here, so successive short searches cover the whole device.
    dev->currentDirtyChecker = b;
    return victim;
}

static int minifs_GarbageCollectBlock(minifs_device* dev, int block) {
    const minifs_block& blk = dev->blocks[block];
    uint8_t data[MINIFS_DATA_BYTES];
    for (int i = 0; i < blk.page_count; ++i) {
        // Deleting the block's last live page erases the block and clears its bits, so there is
        // nothing further to read.
        if (!device_StillSomePageBits(dev, block)) break;
        if (!device_CheckPageBit(dev, block, i)) continue;
        int page = blk.start_page + i;
        minifs_PageTags tags;
        device_ReadPage(dev, page, data, &tags);
        // Only objects in the tree are found, and pages without an owner are deleted below.
        // Collecting while objects still wait on the scan list would therefore cost them their
        // pages.
        minifs_Object* obj = minifs_FindObjectByIdFromRootTree(dev, tags.objectId);
        bool stale = false;
        if (obj) {
            // A live page that is not the object's current header or chunk copy (left behind by an
            // interrupted update) must not be copied back into service.
            if (tags.chunkId == 0)
                stale = obj->chunkId != page;
            else
                stale = minifs_FindPageInFile(obj, int(tags.chunkId), nullptr) != page;
        }
        if (!obj || stale) {
            minifs_DeletePage(dev, page, 1);
            continue;
        }
        // Until the old page is deleted both copies are on the medium; the next serial number
        // marks the copy as the newer one for a scan.
        tags.serialNumber = (tags.serialNumber + 1) & 3;
        // The copy may use the reserve, because moving pages out is what frees the block.
        int newPage = minifs_WriteNewPageToDevice(dev, data, &tags, 1);
        // Pages moved so far stay moved and the rest keep their place, so a later call can finish
        // the block.
        if (newPage < 0) return 0;
        if (tags.chunkId == 0) {
            obj->chunkId = newPage;
            // The object follows the number given to the copy, so its next header update continues
            // from there.
            obj->serial = uint8_t(tags.serialNumber);
        } else if (!minifs_PutPageIntoObject(obj, int(tags.chunkId), newPage, 0)) {
            // Out of nodes: keep the old page in service and try again at a later step.
            minifs_DeletePage(dev, newPage, 1);
            return 0;
        }
        // When this was the last page in use, the deletion also erases the block and so yields the
        // space.
        minifs_DeletePage(dev, page, 1);
    }
    return 1;
}

// Collects at most one block per call. With 5 reserved blocks it turns aggressive at 6 erased, one
// block before ordinary allocations are refused. Finding no victim is a failure only in that
// state. Callers must look up page numbers afterwards, since pages may have moved.
int minifs_CheckGarbageCollection(minifs_device* dev) {
    bool aggressive = dev->ErasedBlocks <= dev->ReservedBlocks + 1;
    int victim = minifs_FindDirtiestBlock(dev, aggressive);
    if (victim < 0) return aggressive ? 0 : 1;
    return minifs_GarbageCollectBlock(dev, victim);
}

}  // namespace romforge
