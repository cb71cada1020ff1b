// The file interface: open files held whole in memory as 8 KiB blocks, loaded from and stored
// into the file's stored stream of block records (zlib when it pays, plain otherwise).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "common/message.h"
#include "minifs/compr.h"
#include "minifs/minifs.h"

namespace romforge {

namespace {

using cache = minifs_Handle::cache;

cache* new_block() {
    cache* c = new (std::nothrow) cache;
    if (!c) return nullptr;
    std::memset(c, 0, sizeof *c);
    c->info.magic = MINIFS_BLOCK_MAGIC;
    return c;
}

uint32_t& raw_size(minifs_Handle* h) { return h->obj->Header.rawFileSize; }

void release_blocks(minifs_Handle* h, uint32_t from) {
    for (uint32_t i = from; i < MINIFS_MAX_FILE_BLOCKS; ++i) h->blocks[i].reset();
    h->blockCount = std::min(h->blockCount, from);
    h->blockTotalSize = h->blockCount * MINIFS_FILE_BLOCK;
}

// True when chunk `chunk` of the object is on the medium or waiting in its cache.
bool chunk_present(minifs_Object* obj, int chunk) {
    if (obj->Cache.chunkId == chunk && obj->Cache.Bytes > 0) return true;
    return minifs_FindPageInFile(obj, chunk, nullptr) > 0;
}

// Reads up to n bytes of the stored stream at offset, never past its length, and never past a
// chunk the medium lacks: the stream is written whole, so a missing chunk inside it is damage
// (a power cut while the file's pages were being deleted leaves one), and reading it as zeros
// would hand out bytes the file never held.
uint32_t read_stream(minifs_Object* obj, uint8_t* buf, uint32_t offset, uint32_t n) {
    uint32_t len = obj->variant.fileVariant.fileSize;
    if (offset >= len) return 0;
    n = std::min(n, len - offset);
    if (n == 0) return 0;
    const int first = int(offset / MINIFS_DATA_BYTES) + 1,
              last = int((offset + n - 1) / MINIFS_DATA_BYTES) + 1;
    for (int c = first; c <= last; ++c)
        if (!chunk_present(obj, c)) {
            uint32_t upto = uint32_t(c - 1) * MINIFS_DATA_BYTES;
            n = upto > offset ? upto - offset : 0;
            break;
        }
    if (n == 0) return 0;
    return uint32_t(minifs_ReadDataFromObject(obj, buf, offset, int(n)));
}

// Hands each piece of [offset, offset + nbyte) that lies in one cached block to
// `piece(block, offset in the block, bytes before the piece, piece length)`, as far as the
// cached blocks reach; the bytes covered.
template <class Piece>
uint32_t for_each_span(minifs_Handle* h, uint32_t offset, uint32_t nbyte, Piece piece) {
    uint32_t done = 0;
    while (done < nbyte) {
        uint32_t pos = offset + done;
        uint32_t idx = pos / MINIFS_FILE_BLOCK;
        if (idx >= h->blockCount) break;
        uint32_t in = pos % MINIFS_FILE_BLOCK;
        uint32_t n = std::min(nbyte - done, MINIFS_FILE_BLOCK - in);
        piece(h->blocks[idx].get(), in, done, n);
        done += n;
    }
    return done;
}

}  // namespace

// Grows the blocks to cover [offset, offset + nbyte); returns the bytes that fit.
static uint32_t _minifs_increment(minifs_Handle* h, uint32_t nbyte, uint32_t offset) {
    uint64_t end = uint64_t(offset) + nbyte;
    if (end <= h->blockTotalSize) return nbyte;
    uint32_t need = uint32_t((end + MINIFS_FILE_BLOCK - 1) / MINIFS_FILE_BLOCK);
    if (need <= h->blockCount) return nbyte;
    need = std::min(need, MINIFS_MAX_FILE_BLOCKS);
    for (uint32_t i = h->blockCount; i < need; ++i) {
        if (h->blocks[i]) continue;
        h->blocks[i].reset(new_block());
        if (!h->blocks[i]) {
            msg_info("Out memory....");
            h->blockCount = i;
            return h->blockTotalSize > offset ? h->blockTotalSize - offset : 0;
        }
        h->blockTotalSize += MINIFS_FILE_BLOCK;
    }
    h->blockCount = need;
    return nbyte;
}

int minifs_cache(minifs_Handle* h) {
    if (!h || !h->obj) return -1;
    if (h->loadFailed) return -1;
    uint32_t size = raw_size(h);
    if (size == 0 || h->blockCount > 0) return 0;
    // More than 1024 blocks cannot be held: such a file is refused, not cut.
    if (size > MINIFS_MAX_FILE_SIZE) {
        h->loadFailed = true;
        return -1;
    }
    std::unique_ptr<uint8_t[]> scratch(new (std::nothrow) uint8_t[MINIFS_FILE_BLOCK]);
    if (!scratch) return -1;
    if (_minifs_increment(h, size, 0) < size) {
        h->loadFailed = true;
        return -1;
    }
    minifs_Object* obj = h->obj;
    uint32_t offset = 0;
    for (uint32_t i = 0; i < h->blockCount; ++i) {
        cache* blk = h->blocks[i].get();
        uint8_t head[MINIFS_BLOCK_INFO_BYTES];
        uint32_t got = read_stream(obj, head, offset, MINIFS_BLOCK_INFO_BYTES);
        offset += got;
        // A stream that ends before every block has its record is damaged: the load fails.
        if (got < uint32_t(MINIFS_BLOCK_INFO_BYTES)) {
            h->loadFailed = true;
            return -1;
        }
        block_info info = minifs_decode_block_info(head);
        if (info.magic != MINIFS_BLOCK_MAGIC) continue;
        blk->info.crc = info.crc;
        blk->info.comprSize = info.comprSize;
        blk->info.sizeLow = info.sizeLow;
        blk->info.is_compress = info.is_compress;
        if (info.comprSize > MINIFS_FILE_BLOCK || info.sizeLow != minifs_size_check(info.comprSize)) {
            h->loadFailed = true;
            return -1;
        }
        std::memset(scratch.get(), 0, MINIFS_FILE_BLOCK);
        got = read_stream(obj, scratch.get(), offset, info.comprSize);
        offset += got;
        if (got < info.comprSize) {
            h->loadFailed = true;
            return -1;
        }
        uint32_t crc = minifs_crc32(0, scratch.get(), info.comprSize);
        if (crc != info.crc) {
            msg_warn("warning: Block CRC error 0x%x : 0x%x\n", crc, info.crc);
            h->loadFailed = true;
            return -1;
        }
        if (info.is_compress) {
            uint32_t cap = MINIFS_FILE_BLOCK;
            if (minifs_uncompress(blk->data, &cap, scratch.get(), info.comprSize) != 0) {
                msg_warn("waring: uncompress error!\n");
                h->loadFailed = true;
                return -1;
            }
        } else {
            std::memcpy(blk->data, scratch.get(), info.comprSize);
        }
    }
    return 0;
}

bool minifs_stream_sound(minifs_Object* obj) {
    uint32_t size = obj->Header.rawFileSize;
    if (size == 0) return true;
    if (size > MINIFS_MAX_FILE_SIZE) return false;
    const uint32_t blocks = (size + MINIFS_FILE_BLOCK - 1) / MINIFS_FILE_BLOCK;
    uint8_t piece[MINIFS_FILE_BLOCK];
    uint32_t offset = 0;
    bool sound = true;
    for (uint32_t i = 0; i < blocks && sound; ++i) {
        uint8_t head[MINIFS_BLOCK_INFO_BYTES];
        uint32_t got = read_stream(obj, head, offset, MINIFS_BLOCK_INFO_BYTES);
        offset += got;
        if (got < uint32_t(MINIFS_BLOCK_INFO_BYTES)) {
            sound = false;
            break;
        }
        block_info info = minifs_decode_block_info(head);
        if (info.magic != MINIFS_BLOCK_MAGIC) continue;  // a load leaves such a block zero
        if (info.comprSize > MINIFS_FILE_BLOCK || info.sizeLow != minifs_size_check(info.comprSize)) {
            sound = false;
            break;
        }
        got = read_stream(obj, piece, offset, info.comprSize);
        offset += got;
        if (got < info.comprSize) {
            sound = false;
            break;
        }
        uint32_t crc = minifs_crc32(0, piece, info.comprSize);
        if (crc != info.crc) {
            msg_warn("warning: Block CRC error 0x%x : 0x%x\n", crc, info.crc);
            sound = false;
        }
    }
    minifs_ReleaseCacheBytes(obj);
    return sound;
}

minifs_Handle* minifs_open(minifs_device* device, const char* path, int flags, uint32_t mode) {
    if (!device || !path) return nullptr;
    minifs_Object* obj = minifs_FindObjectByName(device, path);
    bool create = (flags & MINIFS_O_CREATE) != 0;
    if (obj && create) {
        if (obj == device->root) return nullptr;  // the root is never replaced
        if (obj->handle) minifs_close(obj->handle);
        minifs_DeleteObject(obj);
        obj = nullptr;
    }
    if (!obj) {
        if (!create) return nullptr;
        obj =
            minifs_CreateNewObjectByName(device, path, MINIFS_OBJECT_TYPE_FILE, 0, 0, mode, nullptr, nullptr);
        if (!obj) return nullptr;
    }
    if (!obj->handle) {
        minifs_Handle* h = new (std::nothrow) minifs_Handle();
        if (!h) return nullptr;
        h->obj = obj;
        obj->handle = h;
    }
    ++obj->handle->ref;
    return obj->handle;
}

int minifs_write(minifs_Handle* h, const void* buffer_in, uint32_t nbyte, uint32_t offset) {
    if (!h || !h->obj || minifs_cache(h) < 0) return -1;
    if (offset >= MINIFS_MAX_FILE_SIZE) return 0;
    nbyte = std::min(nbyte, MINIFS_MAX_FILE_SIZE - offset);
    if (nbyte == 0) return 0;
    nbyte = _minifs_increment(h, nbyte, offset);
    const uint8_t* src = static_cast<const uint8_t*>(buffer_in);
    uint32_t done = for_each_span(h, offset, nbyte, [src](cache* blk, uint32_t in, uint32_t at, uint32_t n) {
        std::memcpy(blk->data + in, src + at, n);
        blk->dirty = 1;
    });
    if (offset + done > raw_size(h)) raw_size(h) = offset + done;
    h->dirty = 1;
    return int(done);
}

int minifs_read(minifs_Handle* h, void* buffer_in, uint32_t nbyte, uint32_t offset) {
    if (!h || !h->obj || minifs_cache(h) < 0) return -1;
    uint32_t size = raw_size(h);
    if (offset >= size) return 0;
    nbyte = std::min(nbyte, size - offset);
    uint8_t* dst = static_cast<uint8_t*>(buffer_in);
    return int(for_each_span(h, offset, nbyte, [dst](const cache* blk, uint32_t in, uint32_t at, uint32_t n) {
        std::memcpy(dst + at, blk->data + in, n);
    }));
}

int minifs_sync(minifs_Handle* h) {
    if (!h || !h->obj) return -1;
    if (h->loadFailed) return -1;  // never store a partial load as the file's content
    if (!h->dirty) return 1;
    minifs_Object* obj = h->obj;
    if (h->blockCount == 0) {
        // Truncated to nothing: there are no records to write, but the header must still
        // carry the new size.
        h->dirty = 0;
        obj->dirty = 1;
        return minifs_UpdateObjectHeader(obj, nullptr, 1) > 0 ? 0 : -1;
    }
    std::unique_ptr<uint8_t[]> scratch(new (std::nothrow) uint8_t[MINIFS_FILE_BLOCK]);
    if (!scratch) return -1;
    if (minifs_UpdateObjectHeader(obj, nullptr, -1) <= 0) {
        msg_error("err: %s, %d.\n", "minifs_sync", 373);
        return -1;
    }
    uint32_t offset = 0;
    bool rewriting = false;
    for (uint32_t i = 0; i < h->blockCount; ++i) {
        cache* blk = h->blocks[i].get();
        if (!rewriting && !blk->dirty) {
            offset += MINIFS_BLOCK_INFO_BYTES + blk->info.comprSize;
            continue;
        }
        rewriting = true;
        uint32_t clen = MINIFS_FILE_BLOCK;
        const uint8_t* payload = scratch.get();
        uint8_t isCompress = 1;
        if (minifs_compress(scratch.get(), &clen, blk->data, MINIFS_FILE_BLOCK) != 0 ||
            clen > MINIFS_MAX_COMPRESSED) {
            payload = blk->data;
            clen = MINIFS_FILE_BLOCK;
            isCompress = 0;
        }
        blk->info.magic = MINIFS_BLOCK_MAGIC;
        blk->info.crc = minifs_crc32(0, payload, clen);
        blk->info.comprSize = uint16_t(clen);
        blk->info.sizeLow = minifs_size_check(uint16_t(clen));
        blk->info.is_compress = isCompress;
        uint8_t head[MINIFS_BLOCK_INFO_BYTES];
        minifs_encode_block_info(blk->info, head);
        if (minifs_WriteDataToObject(obj, head, offset, MINIFS_BLOCK_INFO_BYTES) != MINIFS_BLOCK_INFO_BYTES)
            return -1;
        if (minifs_WriteDataToObject(obj, payload, offset + MINIFS_BLOCK_INFO_BYTES, int(clen)) != int(clen))
            return -1;
        offset += MINIFS_BLOCK_INFO_BYTES + clen;
        blk->dirty = 0;
    }
    h->dirty = 0;
    // The in-progress header cleared the object's dirty mark; when no record had to be written
    // (a truncation at a block boundary) nothing set it again, and the 'Z' header would stay
    // current and lose the file at the next mount. The final header is always written.
    obj->dirty = 1;
    minifs_FlushObject(obj);
    return 0;
}

void minifs_handle_release(minifs_Handle* h) {
    release_blocks(h, 0);
    if (h->obj) minifs_ReleaseCacheBytes(h->obj);
    if (h->obj) h->obj->handle = nullptr;
    h->obj = nullptr;
}

int minifs_close(minifs_Handle* h) {
    if (!h) return -1;
    if (!h->obj) {
        // The file was deleted while open; only the handle is left to release.
        if (--h->ref <= 0) delete h;
        return -1;
    }
    minifs_sync(h);
    if (--h->ref > 0) return 0;
    minifs_handle_release(h);
    delete h;
    return 0;
}

int minifs_truncate(minifs_Handle* h, uint32_t size) {
    if (!h || !h->obj || minifs_is_dir(h->obj)) return -1;
    if (size >= raw_size(h)) return 0;
    if (minifs_cache(h) < 0) return -1;
    raw_size(h) = size;
    uint32_t keep = (size + MINIFS_FILE_BLOCK - 1) / MINIFS_FILE_BLOCK;
    release_blocks(h, keep);
    if (size % MINIFS_FILE_BLOCK && keep > 0 && h->blocks[keep - 1]) h->blocks[keep - 1]->dirty = 1;
    h->dirty = 1;
    h->obj->dirty = 1;
    return 0;
}

uint32_t minifs_size(minifs_Handle* h) { return h && h->obj ? raw_size(h) : 0; }

int minifs_exists(minifs_device* device, const char* filename) {
    return minifs_FindObjectByName(device, filename) ? 1 : 2;
}

int minifs_rmfile(minifs_device* device, const char* path) {
    minifs_Object* obj = minifs_FindObjectByName(device, path);
    if (!obj) return 0;
    if (obj == device->root) return -1;
    minifs_DeleteObject(obj);
    return 1;
}

}  // namespace romforge
