// The image-file driver of minifs: a device whose storage is the image file being written, so
// that a build holds a window of blocks in memory instead of the whole device. Block b of the
// device lives at byte (b - 1) x 64 KiB of the file; the page tags of every block are kept in
// memory (12 bytes a page), a few recently used blocks whole, written out when they leave the
// window. Blocks never written, or erased since, read as erased without touching the file.
// At the end the blocks with live pages are moved together in block order and the file is cut
// after them: the same bytes minifs_mkimg writes from a RAM disk of the same size.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "common/message.h"
#include "common/util.h"
#include "minifs/minifs.h"

namespace romforge {

namespace {

// Blocks held in memory: the allocation block, the blocks its header rewrites delete pages in,
// and a few that garbage collection copies from.
constexpr int kWindowBlocks = 16;

struct filedisk_Device {
    AtomicFile* out = nullptr;  // borrowed from the builder, outlives the device
    int nBlocks = 0;
    int memBlocks = 0;  // blocks the device can use (from block 1); pages past them read erased
    std::vector<minifs_block> blockTable;
    std::vector<uint8_t> tags;    // MINIFS_TAG_BYTES per page, page 1 first
    std::vector<uint8_t> inFile;  // per block: the file holds its bytes (else it is erased)
    std::vector<int> slotOf;      // per block: its window slot, or -1
    struct slot {
        int block = -1;
        bool dirty = false;
        uint64_t used = 0;
        std::unique_ptr<uint8_t[]> bytes;
    };
    std::vector<slot> window;
    uint64_t clock = 0;
    int error = 0;  // errno of the first write or read of the file that failed
};

filedisk_Device* disk_of(minifs_device* dev) { return static_cast<filedisk_Device*>(dev->self); }

off_t block_offset(int block) { return off_t(block - 1) * MINIFS_BLOCK_BYTES; }

void note_error(filedisk_Device* fd, int err) {
    if (!fd->error) fd->error = err ? err : EIO;
}

bool read_file(filedisk_Device* fd, uint8_t* p, size_t n, off_t at) {
    while (n > 0) {
        ssize_t got = ::pread(fd->out->fd(), p, n, at);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            note_error(fd, got < 0 ? errno : EIO);
            return false;
        }
        p += got;
        n -= size_t(got);
        at += got;
    }
    return true;
}

void write_block(filedisk_Device* fd, int block, const uint8_t* bytes, off_t at) {
    if (fd->out->pwrite(bytes, MINIFS_BLOCK_BYTES, uint64_t(at)))
        fd->inFile[size_t(block)] = 1;
    else
        note_error(fd, errno);
}

void flush_slot(filedisk_Device* fd, filedisk_Device::slot& s) {
    if (s.block < 0 || !s.dirty) return;
    write_block(fd, s.block, s.bytes.get(), block_offset(s.block));
    s.dirty = false;
}

// The block's bytes in the window, brought in (written-out blocks read back, erased ones filled)
// when it is not there; the least recently used block leaves to make room.
filedisk_Device::slot& block_in_window(filedisk_Device* fd, int block) {
    int at = fd->slotOf[size_t(block)];
    if (at < 0) {
        at = 0;
        for (int i = 0; i < int(fd->window.size()); ++i) {
            if (fd->window[size_t(i)].block < 0) {
                at = i;
                break;
            }
            if (fd->window[size_t(i)].used < fd->window[size_t(at)].used) at = i;
        }
        filedisk_Device::slot& s = fd->window[size_t(at)];
        flush_slot(fd, s);
        if (s.block >= 0) fd->slotOf[size_t(s.block)] = -1;
        s.block = block;
        s.dirty = false;
        fd->slotOf[size_t(block)] = at;
        if (!fd->inFile[size_t(block)] ||
            !read_file(fd, s.bytes.get(), MINIFS_BLOCK_BYTES, block_offset(block)))
            std::memset(s.bytes.get(), 0xFF, MINIFS_BLOCK_BYTES);
    }
    filedisk_Device::slot& s = fd->window[size_t(at)];
    s.used = ++fd->clock;
    return s;
}

// Block and index in it of a page the disk has, else block 0.
int block_of_page(filedisk_Device* fd, int page, int& index) {
    if (page < 1 || (long long)page > (long long)fd->memBlocks * MINIFS_PAGES_PER_BLOCK) return 0;
    index = (page - 1) % MINIFS_PAGES_PER_BLOCK;
    return (page - 1) / MINIFS_PAGES_PER_BLOCK + 1;
}

int filedisk_WritePage(minifs_device* dev, int page, const uint8_t* data, const minifs_PageTags* tags) {
    filedisk_Device* fd = disk_of(dev);
    int index = 0;
    int block = block_of_page(fd, page, index);
    if (!block) return 0;
    filedisk_Device::slot& s = block_in_window(fd, block);
    uint8_t* p = s.bytes.get() + size_t(index) * MINIFS_PAGE_BYTES;
    if (data) {
        for (int i = 0; i < MINIFS_DATA_BYTES; ++i)
            if (p[i] != 0xFF)
                msg_error(" error: ========== pageInNAND=%d [%d]=%x ==============\n", page - 1, i, p[i]);
        std::memcpy(p, data, MINIFS_DATA_BYTES);
    }
    if (tags) {
        minifs_encode_tags(*tags, p + MINIFS_DATA_BYTES);
        std::memcpy(&fd->tags[size_t(page - 1) * MINIFS_TAG_BYTES], p + MINIFS_DATA_BYTES, MINIFS_TAG_BYTES);
    }
    s.dirty = true;
    return 1;
}

int filedisk_ReadPage(minifs_device* dev, int page, uint8_t* data, minifs_PageTags* tags) {
    filedisk_Device* fd = disk_of(dev);
    int index = 0;
    int block = block_of_page(fd, page, index);
    if (!block) {
        if (data) std::memset(data, 0xFF, MINIFS_DATA_BYTES);
        if (tags) *tags = minifs_blank_tags();
        return 0;
    }
    if (tags) *tags = minifs_decode_tags(&fd->tags[size_t(page - 1) * MINIFS_TAG_BYTES]);
    if (data) {
        int at = fd->slotOf[size_t(block)];
        if (at >= 0)
            std::memcpy(data, fd->window[size_t(at)].bytes.get() + size_t(index) * MINIFS_PAGE_BYTES,
                        MINIFS_DATA_BYTES);
        else if (!fd->inFile[size_t(block)] ||
                 !read_file(fd, data, MINIFS_DATA_BYTES, off_t(page - 1) * MINIFS_PAGE_BYTES))
            std::memset(data, 0xFF, MINIFS_DATA_BYTES);
    }
    return 1;
}

int filedisk_EraseBlock(minifs_device* dev, int block) {
    filedisk_Device* fd = disk_of(dev);
    if (block < 1 || block > fd->nBlocks) {
        msg_info("Attempt to erase non-existant block %d\n", block);
        return 0;
    }
    if (block > fd->memBlocks) return 1;  // never written: reads as erased already
    int at = fd->slotOf[size_t(block)];
    if (at >= 0) {
        fd->window[size_t(at)].block = -1;
        fd->window[size_t(at)].dirty = false;
        fd->slotOf[size_t(block)] = -1;
    }
    // What the file still holds of the block is never read again.
    fd->inFile[size_t(block)] = 0;
    std::memset(&fd->tags[size_t(block - 1) * MINIFS_PAGES_PER_BLOCK * MINIFS_TAG_BYTES], 0xFF,
                size_t(MINIFS_PAGES_PER_BLOCK) * MINIFS_TAG_BYTES);
    return 1;
}

int filedisk_Release(minifs_device* dev) {
    delete disk_of(dev);
    dev->self = nullptr;
    dev->blocks = nullptr;
    return 1;
}

// The driver's Init: dev->self holds the record made by minifs_mount_image_file.
int filedisk_Init(minifs_device* dev) {
    filedisk_Device* fd = disk_of(dev);
    if (!fd) return 0;
    dev->Release = filedisk_Release;
    size_t blocks = dev->size / MINIFS_BLOCK_BYTES;
    if (blocks > 0x7FFFFF) blocks = 0;
    fd->nBlocks = int(blocks);
    dev->block_count = fd->nBlocks;
    try {
        fd->blockTable.assign(size_t(fd->nBlocks) + 1, minifs_block{});
        dev->blocks = fd->blockTable.data();
        dev->PagesMaxBlock = 0;
        dev->PagesMinBlock = 0x7FFFFFFF;
        for (int b = 1; b <= fd->nBlocks; ++b) {
            dev->blocks[b].page_count = MINIFS_PAGES_PER_BLOCK;
            dev->blocks[b].start_page = 1 + (b - 1) * MINIFS_PAGES_PER_BLOCK;
            dev->PagesMaxBlock = MINIFS_PAGES_PER_BLOCK;
            dev->PagesMinBlock = MINIFS_PAGES_PER_BLOCK;
        }
        dev->page_count = fd->nBlocks * MINIFS_PAGES_PER_BLOCK;
        if (dev->EndBlock > dev->block_count) dev->EndBlock = dev->block_count;
        // As the RAM disk of the same size: minifs uses no block past EndBlock.
        fd->memBlocks = fd->nBlocks;
        if (dev->EndBlock > 0 && dev->EndBlock < fd->memBlocks) fd->memBlocks = dev->EndBlock;
        fd->tags.assign(size_t(fd->memBlocks) * MINIFS_PAGES_PER_BLOCK * MINIFS_TAG_BYTES, 0xFF);
        fd->inFile.assign(size_t(fd->memBlocks) + 1, 0);
        fd->slotOf.assign(size_t(fd->memBlocks) + 1, -1);
        fd->window.resize(size_t(std::min(kWindowBlocks, std::max(fd->memBlocks, 1))));
        for (filedisk_Device::slot& s : fd->window) s.bytes.reset(new uint8_t[MINIFS_BLOCK_BYTES]);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    dev->writePage = filedisk_WritePage;
    dev->readPage = filedisk_ReadPage;
    dev->eraseBlock = filedisk_EraseBlock;
    return 1;
}

}  // namespace

minifs_device* minifs_mount_image_file(size_t size, AtomicFile& out) {
    if (out.fd() < 0 || !out.seekable() || out.in_place()) return nullptr;
    std::unique_ptr<filedisk_Device> fd(new (std::nothrow) filedisk_Device());
    minifs_device* dev = fd ? new (std::nothrow) minifs_device() : nullptr;
    if (!dev) return nullptr;
    fd->out = &out;
    // The record is the driver's from here: its Release frees it, also when the mount fails.
    dev->self = fd.release();
    return minifs_mount_device(dev, "", "/", nullptr, size, filedisk_Init);
}

bool minifs_finish_image_file(minifs_device* dev) {
    filedisk_Device* fd = dev && dev->readPage == filedisk_ReadPage ? disk_of(dev) : nullptr;
    if (!fd) {
        errno = EINVAL;
        return false;
    }
    for (int b = 1; b <= fd->memBlocks; ++b)
        if (fd->slotOf[size_t(b)] >= 0) flush_slot(fd, fd->window[size_t(fd->slotOf[size_t(b)])]);
    // Blocks with live pages, in block order, closed up over the ones without.
    std::unique_ptr<uint8_t[]> moved;
    uint64_t length = 0;
    for (int b = dev->StartBlock; b <= dev->EndBlock && !fd->error; ++b) {
        if (dev->blocks[b].blockInfo.pagesInUse <= 0) continue;
        off_t at = off_t(length);
        length += MINIFS_BLOCK_BYTES;
        if (at == block_offset(b)) continue;
        if (!moved) moved.reset(new (std::nothrow) uint8_t[MINIFS_BLOCK_BYTES]);
        if (!moved) {
            note_error(fd, ENOMEM);
            break;
        }
        if (!fd->inFile[size_t(b)])
            std::memset(moved.get(), 0xFF, MINIFS_BLOCK_BYTES);
        else if (!read_file(fd, moved.get(), MINIFS_BLOCK_BYTES, block_offset(b)))
            break;
        write_block(fd, b, moved.get(), at);
    }
    if (fd->error) {
        errno = fd->error;
        return false;
    }
    fd->out->set_length(length);
    return true;
}

}  // namespace romforge
