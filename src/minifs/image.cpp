// The outer face of minifs: mount and unmount, loading a host tree, compact images (file and
// memory), export to a host directory, the tree listing and the path operations.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common/confined.h"
#include "common/message.h"
#include "common/progress.h"
#include "common/util.h"
#include "minifs/minifs.h"

namespace romforge {

// ---- Mount --------------------------------------------------------------------------------------

static void release_device(minifs_device* dev) {
    // Runs for a mounted device and for one whose mount failed half way, so root and Release may
    // still be null. The order matters: the objects go first, then the driver gives back its own
    // record, and dev itself goes last because both steps before it still use it.
    if (dev->root) minifs_FreeObjectTree(dev->root);
    // The list head is read afresh on each turn, so the loop ends only because freeing an object
    // also takes it off the list.
    while (!list_empty(&dev->scanTempList))
        minifs_FreeObjectTree(minifs_sibling_object(dev->scanTempList.next));
    if (dev->Release) dev->Release(dev);
    delete dev;
}

// Takes ownership of dev: on failure it is freed here and the caller gets nullptr, so the caller
// must not touch or free it again.
minifs_device* minifs_mount_device(minifs_device* dev, const char* devname, const char* path, uint8_t* buffer,
                                   size_t size, romforge::Init init) {
    // These fields are set before Init runs because a driver reads them: filedisk_Init derives the
    // block count from size and lowers EndBlock to it. With a size of 4 MiB there are 64 blocks,
    // and EndBlock drops from 1024 to 64.
    dev->ReservedBlocks = 0;
    dev->StartBlock = 1;
    dev->EndBlock = 1024;
    dev->devname = devname ? devname : "";
    dev->rootPath = path ? path : "";
    dev->buffer = buffer;
    dev->size = size;
    dev->Init = init ? init : ramdisk_Init;
    // device_Init runs only after the driver's Init has succeeded, since it needs the callbacks
    // and the block table set up there.
    if (!dev->Init(dev) || !device_Init(dev)) {
        release_device(dev);
        return nullptr;
    }
    return dev;
}

minifs_device* minifs_mount(const char* devname, const char* path, uint8_t* buffer, size_t size,
                            romforge::Init init) {
    minifs_device* dev = new (std::nothrow) minifs_device();
    if (!dev) return nullptr;
    return minifs_mount_device(dev, devname, path, buffer, size, init);
}

void minifs_umount(minifs_device* device) {
    if (device) release_device(device);
}

// ---- Path helpers -------------------------------------------------------------------------------

// Host paths longer than this are refused rather than built.
constexpr size_t kMaxHostPath = 4095;

// ---- Directories, links, rename -----------------------------------------------------------------

int minifs_mkdir(minifs_device* device, const char* path, uint32_t mode) {
    // An existing path counts as success and keeps its mode. minifs_load relies on this when it
    // creates the prefixes of a path one after the other, and copy_tree when it loads into a
    // directory that is already there.
    if (minifs_FindObjectByName(device, path)) return 0;
    return minifs_CreateNewObjectByName(device, path, MINIFS_OBJECT_TYPE_DIRECTORY, 0, 0, mode, nullptr,
                                        nullptr)
               ? 0
               : -1;
}

int minifs_rmdir(minifs_device* device, const char* path) { return minifs_rmfile(device, path); }

// Cuts path at its last slash: "/a/b" gives the directory found at "/a" and the leaf "b". A path
// without a slash, one ending in a slash, or a leaf of more than 32 bytes gives false. dir may
// have been set even then, so callers use it only after true.
static bool split_parent(minifs_device* device, const char* path, minifs_Object*& dir, std::string& leaf) {
    if (!path) return false;
    const char* slash = std::strrchr(path, '/');
    if (!slash) return false;
    leaf = slash + 1;
    if (leaf.empty() || leaf.size() > size_t(MINIFS_MAX_NAME_LENGTH)) return false;
    dir = minifs_FindObjectByName(device, std::string(path, size_t(slash - path)).c_str());
    return dir && minifs_is_dir(dir);
}

int minifs_rename(minifs_device* device, const char* oldPath, const char* newPath) {
    minifs_Object* obj = minifs_FindObjectByName(device, oldPath);
    minifs_Object* dir = nullptr;
    std::string leaf;
    if (!obj || obj == device->root || !split_parent(device, newPath, dir, leaf)) return -1;
    // Within one directory the attach step is skipped and only the relinking below and the header
    // change are done. When the attach fails, nothing has been written under the new name.
    if (obj->parent != dir && !minifs_AttachToParent(obj, dir)) return -1;
    if (obj->parent == dir) {
        // The object leaves the name index before its list links change and returns to it
        // afterwards, so the index is not left holding an entry for an object that is between two
        // places.
        minifs_NameIndexRemove(obj);
        list_del(&obj->siblings);
        list_add(&obj->siblings, &dir->variant.dirVariant.children);
        minifs_NameIndexAdd(obj);
    }
    return minifs_UpdateObjectHeader(obj, leaf.c_str(), 1) > 0 ? 0 : -1;
}

// oldPath is the text of the link and is not looked up here, so it may name something that does
// not exist. newPath is where the link is created.
int minifs_symlink(minifs_device* device, const char* oldPath, const char* newPath) {
    return minifs_CreateNewObjectByName(device, newPath, MINIFS_OBJECT_TYPE_SYMLINK, 0, 0, 0644, nullptr,
                                        oldPath)
               ? 0
               : -1;
}

int minifs_readlink(minifs_device* device, const char* oldPath, char* newPath, size_t size) {
    minifs_Object* obj = minifs_FindObjectByName(device, oldPath);
    if (obj && newPath && size) {
        // As with readlink(2), a target that fills the buffer gets no 0 byte: with size 4, "abc"
        // is stored with its terminator, while "abcd" takes all four bytes. The caller has to
        // allow for that.
        size_t n = std::min(size, std::strlen(obj->Header.alias));
        std::memcpy(newPath, obj->Header.alias, n);
        if (n < size) newPath[n] = 0;
    }
    return 0;
}

int minifs_finfo(minifs_device* device, const char* path) {
    minifs_Object* obj = minifs_FindObjectByName(device, path);
    if (!obj) return 0;
    // Starting from -1, which is no block number, makes the first chunk begin a new line too.
    // After that a line break marks each change of block, so a file scattered over the device
    // shows as many short lines.
    int prevBlock = -1;
    for (int chunk = 1; uint32_t(chunk) <= MINIFS_MAX_CHUNK_ID; ++chunk) {
        int page = minifs_FindPageInFile(obj, chunk, nullptr);
        // The listing ends at the first chunk without a page, so chunks after a gap are not shown.
        if (page <= 0) break;
        int block = minifs_FindBlock(device, page);
        if (block != prevBlock) msg_info("\n");
        prevBlock = block;
        msg_info("%3d -> %3d/%d\t", chunk, page, block);
    }
    return 1;
}

// ---- Listing ------------------------------------------------------------------------------------

// Deeper levels than this are not listed: the prefixes alone would grow without bound.
constexpr int kMaxListDepth = 127;

// The sibling list is a ring through the parent's list head, so the last child is the one whose
// next link leads back to that head.
static bool is_last_child(minifs_Object* o) {
    return o->parent && o->siblings.next == &o->parent->variant.dirVariant.children;
}

// lastAncestors holds one entry per level above this one, true where that ancestor was the last
// child. Such a level prints blanks instead of a bar, because no further sibling follows below it.
// The vector must hold at least level entries, and the push and pop around the recursion keep its
// length in step.
static void ls_level(minifs_Object* dir, int level, std::vector<bool>& lastAncestors) {
    list_head* head = &dir->variant.dirVariant.children;
    for (list_head* l = head->next; l != head; l = l->next) {
        minifs_Object* c = minifs_sibling_object(l);
        if (c->unlinked) continue;
        for (int j = 0; j < level; ++j) msg_info("%s", lastAncestors[size_t(j)] ? "    " : "|   ");
        bool last = l->next == head;
        msg_info(last ? "`-- %s" : "|-- %s", c->Header.name);
        if (minifs_is_file(c))
            msg_info("\t\t(%u)\n", c->Header.rawFileSize);
        else if (c->Header.type == MINIFS_OBJECT_TYPE_SYMLINK)
            msg_info("\t\t(%u)\n", unsigned(std::strlen(c->Header.alias)));
        else
            msg_info("\n");
        // A directory at the deepest level is still printed, only its children are left out.
        if (minifs_is_dir(c) && level + 1 < kMaxListDepth) {
            lastAncestors.push_back(last);
            ls_level(c, level + 1, lastAncestors);
            lastAncestors.pop_back();
        }
    }
}

int minifs_ls(minifs_Object* root, int level) {
    if (!root) return 0;
    // Prefixes for the levels above `root` follow its own ancestors.
    std::vector<bool> lastAncestors;
    // Collected from root upwards, then read in reverse so that the outermost level comes first.
    // For level 1 and a root of "/a" the chain is just that directory, and its children get a bar
    // or blanks depending on whether "a" is the last child of its parent.
    std::vector<minifs_Object*> chain;
    for (minifs_Object* a = root; a && a->parent && int(chain.size()) < level; a = a->parent)
        chain.push_back(a);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) lastAncestors.push_back(is_last_child(*it));
    // If the tree has fewer ancestors than level asks for, the missing levels are filled with
    // false and print as bars. level must not be negative, since it becomes a size here.
    lastAncestors.resize(size_t(level), false);
    ls_level(root, level, lastAncestors);
    return 0;
}

// ---- Loading a host tree ------------------------------------------------------------------------

// One host tree being copied in: the host directory whose contents become `dest`, and whether
// every entry was stored as it is.
struct tree_copy {
    minifs_device* dev;
    // Cleared by refuse and not set again during the copy. The walk goes on past a refused entry,
    // and minifs_load turns the flag into its result at the end.
    bool ok = true;
    // What the entries hold that a minifs build does not keep (every entry is stored owned by
    // 0:0 with time 0, without extended attributes): said once, after the copy.
    bool owners = false, times = false, xattrs = false;

    // The flags only ever go from false to true. A null buffer of size 0 makes llistxattr return
    // just the size of the name list, and an error from it (-1) counts as no attributes. The link
    // itself is asked, not its target.
    void note(const std::string& host, const struct stat& st) {
        owners = owners || st.st_uid != 0 || st.st_gid != 0;
        times = times || st.st_mtime != 0;
        xattrs = xattrs || ::llistxattr(host.c_str(), nullptr, 0) > 0;
    }
};

void minifs_warn_unkept(const std::string& label, bool owners, bool times, bool xattrs) {
    if (owners || times)
        msg_warn("%s: %s not kept by minifs\n", label.c_str(),
                 owners && times ? "owners and times are"
                 : owners        ? "owners are"
                                 : "times are");
    if (xattrs) msg_warn("%s: extended attributes are not kept by minifs\n", label.c_str());
}

static void refuse(tree_copy& c, const std::string& host, const char* why) {
    msg_error("error: %s: %s, not stored\n", host.c_str(), why);
    c.ok = false;
}

// A file is stored whole or not at all: its blocks reach the medium at the final sync, and a
// file that does not fit (or cannot be read to its end) is removed again rather than left cut.
static void copy_file(tree_copy& c, const std::string& host, const std::string& mpath, uint64_t size,
                      uint32_t mode) {
    minifs_device* dev = c.dev;
    // An early check on the size lstat gave, before anything is created. The file may still grow
    // while it is read, so the loop below tests the limit again.
    if (size > MINIFS_MAX_FILE_SIZE) {
        char why[96];
        std::snprintf(why, sizeof why, "%llu bytes, more than the %u bytes a minifs file holds",
                      (unsigned long long)size, unsigned(MINIFS_MAX_FILE_SIZE));
        return refuse(c, host, why);
    }
    int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return refuse(c, host, std::strerror(errno));
    minifs_Handle* h = minifs_open(dev, mpath.c_str(), MINIFS_O_BINARY | MINIFS_O_CREATE, mode);
    if (!h) {
        ::close(fd);
        return refuse(c, host, "cannot be created");
    }
    uint8_t buf[2048];
    uint32_t offset = 0;
    bool good = true;
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) good = false;
        if (n <= 0) break;
        // The sum is made in 64 bits so that it cannot wrap. At offset 8387608 a read of 2048
        // bytes would reach 8389656, past the limit of 8388608, and the copy stops before writing
        // them.
        if (uint64_t(offset) + uint64_t(n) > MINIFS_MAX_FILE_SIZE ||
            minifs_write(h, buf, uint32_t(n), offset) != int(n)) {
            good = false;
            break;
        }
        offset += uint32_t(n);
        progress_add(0, uint64_t(n));
    }
    ::close(fd);
    // Taken from the handle now because minifs_close gives the handle up, and the object is still
    // needed after that for the removal.
    minifs_Object* obj = h->obj;
    // The sync is tried only when the whole file was read and accepted.
    bool stored = good && minifs_sync(h) >= 0;  // 1: nothing had to be written
    progress_add(1, 0);
    minifs_close(h);
    if (stored) return;
    if (obj) minifs_DeleteObject(obj);
    char why[96];
    std::snprintf(why, sizeof why, "%u bytes do not fit in the image (%d pages free)", offset,
                  dev->FreePages);
    // good is still true here only when the loop reached the end of the file and the sync failed,
    // which is the case the message about free pages is meant for.
    refuse(c, host, good ? why : "cannot be read whole");
}

// Copies the contents of hostdir, not the directory itself, which must already exist as mdir. A
// directory that cannot be listed or created costs only its own subtree, and the walk continues
// with the next name.
static void copy_tree(tree_copy& c, const std::string& hostdir, const std::string& mdir) {
    std::vector<std::string> names;
    if (list_directory(hostdir, names) < 0) return refuse(c, hostdir, std::strerror(errno));
    for (const std::string& name : names) {
        std::string host = hostdir + "/" + name;
        // The image's root is turned into an empty prefix, so "etc" in "/" becomes "/etc" and not
        // "//etc".
        std::string mpath = (mdir == "/" ? "" : mdir) + "/" + name;
        struct stat st;
        // lstat: a host symbolic link is stored as a link, never followed, so a link to an
        // ancestor cannot make the walk endless.
        if (::lstat(host.c_str(), &st) != 0) {
            refuse(c, host, std::strerror(errno));
            continue;
        }
        if (name.size() > size_t(MINIFS_MAX_NAME_LENGTH)) {
            char why[64];
            std::snprintf(why, sizeof why, "name of %zu bytes, longer than %d", name.size(),
                          MINIFS_MAX_NAME_LENGTH);
            refuse(c, host, why);
            continue;
        }
        // Noted after the name check, so an entry refused for its name adds nothing to the
        // warnings about owners, times or attributes.
        c.note(host, st);
        // Permission bits are kept as the host has them, as an archive's are.
        if (S_ISDIR(st.st_mode)) {
            if (minifs_mkdir(c.dev, mpath.c_str(), st.st_mode & 07777) != 0) {
                refuse(c, host, "directory cannot be created");
                continue;
            }
            copy_tree(c, host, mpath);
        } else if (S_ISREG(st.st_mode)) {
            copy_file(c, host, mpath, uint64_t(st.st_size), st.st_mode & 07777);
        } else if (S_ISLNK(st.st_mode)) {
            // readlink cuts a long target silently and adds no 0 byte. The buffer of 160 bytes is
            // therefore larger than the limit of 158: a result of 159 or 160 shows that the target
            // is too long, and with 158 there is still room for the terminator at index 158.
            std::vector<char> target(size_t(MINIFS_MAX_ALIAS_LENGTH) + 2);
            ssize_t n = ::readlink(host.c_str(), target.data(), target.size());
            if (n < 0) {
                refuse(c, host, std::strerror(errno));
            } else if (size_t(n) > size_t(MINIFS_MAX_ALIAS_LENGTH)) {
                refuse(c, host, "link target longer than a minifs link holds");
            } else {
                target[size_t(n)] = '\0';
                if (minifs_symlink(c.dev, target.data(), mpath.c_str()) != 0)
                    refuse(c, host, "link cannot be created");
            }
        } else {
            // Device nodes, pipes and sockets end here. Each one is reported and makes the load
            // return -1, although the rest of the tree is still copied.
            refuse(c, host, "not a file, directory or symbolic link");
        }
    }
}

// Returns 0 only when every entry was stored. After -1 the device can still hold the entries that
// did go in, and the caller decides whether to use it.
int minifs_load(minifs_device* dev, const char* local_directory, int level) {
    std::string dir = local_directory ? local_directory : "";
    // "tree/" names the same directory as "tree"; without this every path would hold "//".
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    tree_copy c{dev};
    if (!is_directory(dir)) {
        msg_error("error: %s is not a directory\n", dir.c_str());
        return -1;
    }
    // Level 0 keeps the host path as typed (made absolute); otherwise the directory itself is
    // the image's root, however its path is written.
    std::string root = "/";
    if (level <= 0 && dir != "/" && dir != ".") {
        root = dir[0] == '/' ? dir : "/" + dir;
        // Creates each prefix in turn, since a directory needs its parent first. For "/out/root"
        // the first turn finds the slash at 4 and makes "/out", the second finds none and makes
        // the whole path of 9 characters, and pos 10 ends the loop.
        for (size_t pos = 1; pos <= root.size();) {
            size_t next = root.find('/', pos);
            if (next == std::string::npos) next = root.size();
            minifs_mkdir(dev, root.substr(0, next).c_str(), 0775);
            pos = next + 1;
        }
    }
    copy_tree(c, dir, root);
    minifs_warn_unkept(dir, c.owners, c.times, c.xattrs);
    return c.ok ? 0 : -1;
}

// ---- Images -------------------------------------------------------------------------------------

static void build_image(minifs_device* dev, std::vector<uint8_t>& out) {
    // Two passes over the blocks: the first counts those with live pages to size the buffer, the
    // second fills it. Both must use the same test, or p would run past the end or leave a gap.
    // Three live blocks give 196608 bytes. minifs_finish_image_file selects blocks by the same
    // test and has to stay in step with this.
    out.clear();
    size_t live = 0;
    for (int b = dev->StartBlock; b <= dev->EndBlock; ++b)
        if (dev->blocks[b].blockInfo.pagesInUse > 0) ++live;
    out.resize(live * MINIFS_BLOCK_BYTES);
    uint8_t* p = out.data();
    for (int b = dev->StartBlock; b <= dev->EndBlock; ++b) {
        const minifs_block& blk = dev->blocks[b];
        if (blk.blockInfo.pagesInUse <= 0) continue;
        for (int i = 0; i < blk.page_count; ++i) {
            minifs_PageTags tags;
            // The driver hands back 500 data bytes and decoded tags, so the tags are encoded again
            // into the last 12 bytes of the page. Going through the driver's read makes this
            // independent of where the blocks are stored.
            device_ReadPage(dev, blk.start_page + i, p, &tags);
            minifs_encode_tags(tags, p + MINIFS_DATA_BYTES);
            p += MINIFS_PAGE_BYTES;
        }
    }
}

// Tells whether the image can be written through a temporary beside it while source is being read.
// A target inside the source tree gives false, because the temporary would then lie among the
// entries being copied.
bool minifs_streams_to(const char* image, const char* source) {
    if (!image || !source) return false;
    // Only a regular file, or a new one, is written through a temporary: a pipe or a device
    // takes the image at the end, opened once.
    struct stat st;
    if (::stat(image, &st) == 0 && !S_ISREG(st.st_mode)) return false;
    // A link names the file it points to: the temporary is made beside that one.
    char* target = ::realpath(image, nullptr);
    // realpath fails for an image that does not exist yet, and the directory is then taken from
    // the path as typed. Each result is allocated by realpath and has to be freed here.
    char* dir = ::realpath(dirname_of(target ? target : image).c_str(), nullptr);
    std::free(target);
    char* src = ::realpath(source, nullptr);
    // When either path cannot be resolved the answer is the cautious one, as if the target were
    // inside.
    bool inside = !dir || !src;
    if (dir && src) {
        std::string d = dir, s = src;
        // Both sides end in a slash so that only whole components match: "/a/src2/" does not begin
        // with "/a/src/", while a target directly in "/a/src" does. A source of "/" contains every
        // target.
        if (s != "/" && s.back() != '/') s += '/';
        inside = (d + "/").compare(0, s.size(), s) == 0;
    }
    std::free(dir);
    std::free(src);
    return !inside;
}

int minifs_mkimg(minifs_device* device, const char* image) {
    // Written beside the target and renamed into place once whole: a failed write leaves an
    // existing image as it was.
    std::vector<uint8_t> img;
    // The whole image is built in memory first, so the target is not touched when that fails.
    if (!image || !minifs_mmap(device, img)) return -1;
    return write_file_atomic(image, img.data(), img.size()) ? 0 : -1;
}

// Nothing is mapped: out receives its own copy of the compact image, which stays valid after the
// device changes or is unmounted. Whatever out held before is dropped.
bool minifs_mmap(minifs_device* dev, std::vector<uint8_t>& out) {
    if (!dev) {
        msg_error("error: %s %d\n", "minifs_mmap", 613);
        return false;
    }
    // The buffer can be as large as the device, so running out of memory is reported as a failure
    // instead of leaving as an exception.
    try {
        build_image(dev, out);
    } catch (const std::bad_alloc&) {
        msg_error("error: %s %d\n", "minifs_mmap", 613);
        return false;
    }
    return true;
}

// Puts a compact image back over the RAM disk it belongs to and scans it anew. Refused unless the
// device works directly on the buffer given at mount and the image fits. Once it has started,
// object pointers obtained earlier are no longer valid, whatever the result.
bool minifs_compact_in_place(minifs_device* dev, const std::vector<uint8_t>& image) {
    ramdisk_Device* rd = ramdisk_record(dev);
    if (!dev->buffer || !rd || rd->held || rd->memory != dev->buffer || image.size() > rd->size) return false;
    std::vector<uint8_t> copy;
    const uint8_t* src = image.data();
    // An image that lies in the device's own memory would be overwritten by the steps below, so
    // its bytes are copied out first.
    if (src >= rd->memory && src < rd->memory + rd->size) {
        copy = image;
        src = copy.data();
    }
    if (!image.empty()) std::memmove(rd->memory, src, image.size());
    // The rest must read as erased, or pages of the old layout would be found again by the scan.
    // On a 1 MiB disk an image of three blocks leaves 851968 bytes to fill.
    std::memset(rd->memory + image.size(), 0xFF, rd->size - image.size());
    return minifs_rescan(dev);
}

// Drops everything known about the objects and builds it again from the stored pages. The driver
// keeps its record and storage, as neither Release nor Init is called. On false the device still
// belongs to the caller and needs minifs_umount, unlike after a failed minifs_mount_device.
bool minifs_rescan(minifs_device* dev) {
    if (dev->root) minifs_FreeObjectTree(dev->root);
    while (!list_empty(&dev->scanTempList))
        minifs_FreeObjectTree(minifs_sibling_object(dev->scanTempList.next));
    // Cleared at once so that a later unmount does not free the old tree a second time if
    // device_Init fails before making a new root.
    dev->root = nullptr;
    dev->objectIndex.clear();
    // Id 1 is the root's, so the search for a free id starts at 2.
    dev->lowestFreeId = 2;
    dev->freeTnodes = nullptr;
    dev->tnodeBatches.clear();
    // Blocks count from 1, so the last index is block_count itself. Only the usage record is
    // reset; page_count and start_page were set by the driver's Init and stay.
    for (int b = 0; b <= dev->block_count; ++b) dev->blocks[b].blockInfo = minifs_BlockInfo{};
    dev->FreePages = 0;
    dev->allocationBlockFinder = 0;
    dev->allocationPage = 0;
    return device_Init(dev) == 1;
}

// Returns an empty string when nothing is wrong, else the first problem met. Damage already
// recorded on the device is returned before any file is read.
std::string minifs_check(minifs_device* dev) {
    if (!dev) return "no device";
    if (!dev->damage.empty()) return dev->damage;
    // A list of pending objects replaces recursion, so a deep tree does not use up the call stack.
    // Entries are taken from the end, so files are not checked in listing order. The root has an
    // empty path, which makes its children "/name".
    std::vector<std::pair<minifs_Object*, std::string>> todo{{dev->root, ""}};
    while (!todo.empty()) {
        // A copy, not a reference: pop_back destroys the entry on the next line.
        auto [obj, path] = todo.back();
        todo.pop_back();
        if (!obj) continue;
        if (minifs_is_dir(obj)) {
            list_head* head = &obj->variant.dirVariant.children;
            for (list_head* l = head->next; l != head; l = l->next) {
                minifs_Object* child = minifs_sibling_object(l);
                if (!child->unlinked) todo.emplace_back(child, path + "/" + child->Header.name);
            }
            continue;
        }
        // Files that are open at the moment are passed over, as are links and special objects,
        // which have no stored stream to check here.
        if (obj->Header.type != MINIFS_OBJECT_TYPE_FILE || obj->handle) continue;
        if (!minifs_stream_sound(obj)) return "content of " + path + " cannot be read whole";
    }
    return {};
}

// ---- Export -------------------------------------------------------------------------------------

// Writes one object into `dir`. Every name is created below the open directory, files fresh, so
// a link planted in the target is never written through. 0, or -1 on failure (reported).
static int export_object(minifs_Object* obj, const ConfinedDir& dir, dump_report& report) {
    const char* name = obj->Header.name;
    if (dir.child_path(name).size() > kMaxHostPath) {
        msg_error("error: path too long [%s]\n", dir.child_path(name).c_str());
        return -1;
    }
    switch (obj->Header.type) {
        case MINIFS_OBJECT_TYPE_FILE: {
            // The object itself is opened rather than its path, so a name shared by two objects
            // of one directory cannot export the other one's content.
            minifs_Handle* h = obj->handle;
            if (!h) {
                h = new (std::nothrow) minifs_Handle();
                if (!h) return -1;
                h->obj = obj;
                obj->handle = h;
            }
            // The count is raised for a new handle and for one that was already open, and each way
            // out from here has one minifs_close to match. A file someone else has open therefore
            // stays open.
            ++h->ref;
            ConfinedFile out;
            if (!out.open(dir, name, 0666)) {
                msg_error("error: cannot write %s: %s\n", dir.child_path(name).c_str(), std::strerror(errno));
                ++report.failures;
                minifs_close(h);
                return -1;
            }
            int result = 0;
            uint8_t buf[2048];
            uint32_t offset = 0;
            for (;;) {
                int n = minifs_read(h, buf, sizeof buf, offset);
                if (n < 0) {
                    result = -1;
                    break;
                }
                if (n > 0 && !out.write(buf, size_t(n))) {
                    msg_error("error: cannot write %s: %s\n", dir.child_path(name).c_str(),
                              std::strerror(errno));
                    ++report.failures;
                    result = -1;
                    break;
                }
                offset += uint32_t(n);
                // A short read marks the end. A file of 5000 bytes is read as 2048, 2048 and 904;
                // one of 4096 bytes needs a third read that returns 0, which writes nothing.
                if (n < int(sizeof buf)) break;
            }
            minifs_close(h);
            if (result == 0 && !out.commit()) {
                msg_error("error: cannot write %s: %s\n", dir.child_path(name).c_str(), std::strerror(errno));
                ++report.failures;
                result = -1;
            }
            // Applied by name and only after a successful commit, so an incomplete file does not
            // get the stored mode and time.
            if (result == 0)
                dump_attrs(dir, name, obj->Header.yst_mode, true, obj->Header.yst_mtime, obj->Header.yst_uid,
                           obj->Header.yst_gid);
            return result;
        }
        case MINIFS_OBJECT_TYPE_SYMLINK: {
            std::string target = obj->Header.alias;
            // A link that cannot be made is counted in the report but returns 0, so the export
            // continues. A file that fails returns -1, which ends it.
            if (target.empty()) {
                msg_error("error: %s: link target is not a path, not created\n",
                          dir.child_path(name).c_str());
                ++report.failures;
                return 0;
            }
            if (dump_symlink(dir, name, target, report))
                dump_attrs(dir, name, obj->Header.yst_mode, true, obj->Header.yst_mtime, obj->Header.yst_uid,
                           obj->Header.yst_gid);
            return 0;
        }
        // Hard links, special objects and unknown types reach this point and stop the export,
        // since minifs_export passes the -1 up.
        default:
            msg_error("minifs unsupport type now!\n");
            return -1;
    }
}

// Returns how many entries were handled below parent, or -1 as soon as one fails. A directory
// counts as one plus its contents: two files and a subdirectory with three files give 6. Skipped
// names are not counted.
static int minifs_export(minifs_Object* parent, const ConfinedDir& dir, dump_report& report) {
    if (!minifs_is_dir(parent)) return 0;
    list_head* head = &parent->variant.dirVariant.children;
    int count = 0;
    for (list_head* l = head->next; l != head; l = l->next) {
        minifs_Object* child = minifs_sibling_object(l);
        if (child->unlinked) continue;  // its name is an error of the image (see the scan)
        // A name from the image becomes one host path component: anything that could climb out
        // of the target directory or name it again is left out.
        if (!is_safe_entry_name(child->Header.name)) {
            msg_warn("warning: skip object with unsafe name [%s]\n", child->Header.name);
            continue;
        }
        if (minifs_is_dir(child)) {
            if (dir.child_path(child->Header.name).size() > kMaxHostPath) {
                msg_error("error: path too long [%s]\n", dir.child_path(child->Header.name).c_str());
                return -1;
            }
            ConfinedDir sub;
            if (!dump_enter_dir(dir, child->Header.name, sub, report)) return -1;
            int r = minifs_export(child, sub, report);
            if (r < 0) return r;
            // Done after the contents, because creating entries would change the directory's time
            // again and a mode without write permission could block them.
            dump_attrs(sub, "", child->Header.yst_mode, true, child->Header.yst_mtime, child->Header.yst_uid,
                       child->Header.yst_gid);
            count += r;
        } else if (export_object(child, dir, report) < 0) {
            return -1;
        }
        ++count;
    }
    return count;
}

int minifs_dump(minifs_device* dev, const ConfinedDir& dir, const char* minifs_dir, dump_report& report) {
    minifs_Object* obj = minifs_FindObjectByName(dev, minifs_dir);
    if (!obj) return -1;
    return minifs_export(obj, dir, report);
}

// The same export for a caller without an open directory: a null or empty local_dir means the
// current one. The image path is looked up first, so an unknown name returns before the host
// directory is opened.
int minifs_dump(minifs_device* dev, const char* local_dir, const char* minifs_dir) {
    minifs_Object* obj = minifs_FindObjectByName(dev, minifs_dir);
    if (!obj) return -1;
    ConfinedDir dir;
    if (!dir.open_root(local_dir && *local_dir ? local_dir : ".", false)) {
        msg_error("error: cannot open directory %s: %s\n", local_dir ? local_dir : "", std::strerror(errno));
        return -1;
    }
    dump_report report;
    return minifs_export(obj, dir, report);
}

}  // namespace romforge
