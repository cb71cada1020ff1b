// The editable cramfs tree: building it from an image in memory through the path-based reader,
// path-based edits (add, mkdir, rm), reading, printing and dumping. Every node is found through
// the context's entry_table by its full image path.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "common/bytes.h"
#include "common/confined.h"
#include "common/load_budget.h"
#include "common/message.h"
#include "common/util.h"
#include "cramfs/cramfs.h"

namespace romforge {

cramfs_settings_t& cramfs_settings() {
    thread_local cramfs_settings_t settings;
    return settings;
}

namespace {

constexpr uint32_t DIR_MODE = 0x41ED;   // directory, 0755
constexpr uint32_t FILE_MODE = 0x81A4;  // regular file, 0644
// Longest image path a loaded tree accepts; it also bounds the nesting depth of a hostile image.
constexpr size_t MAX_TREE_PATH = 4095;

bool is_dir(const entry* e) { return (e->mode & S_IFMT) == S_IFDIR; }
bool is_reg(const entry* e) { return (e->mode & S_IFMT) == S_IFREG; }
bool is_lnk(const entry* e) { return (e->mode & S_IFMT) == S_IFLNK; }
uint32_t dirent_len(const entry* e) { return CRAMFS_INODE_SIZE + cramfs_padded_namelen(e->name.size()); }

std::string child_key(const std::string& dir, const std::string& name) {
    return dir == "/" ? "/" + name : dir + "/" + name;
}

// Image path of a node, rebuilt from the names up to the root.
std::string node_key(const entry* e) {
    if (!e->parent) return "/";
    std::vector<const entry*> chain;
    for (const entry* p = e; p->parent; p = p->parent) chain.push_back(p);
    std::string key;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) key += "/" + (*it)->name;
    return key;
}

// Paths from the flash layer may come without the leading "/" ("ROOT/a/b" names "a/b").
std::string normalise(const char* path) {
    if (!path) return {};
    std::string p = path;
    if (p.empty() || p[0] != '/') p.insert(p.begin(), '/');
    return p;
}

void inode_add_child(entry* dir, entry* e) {
    e->parent = dir;
    e->prev = dir->last_child;
    e->next = nullptr;
    if (dir->last_child)
        dir->last_child->next = e;
    else
        dir->child = e;
    dir->last_child = e;
}

// Sorted insert: before the first child whose name is greater, else at the end. Names given in
// order (an archive walk, a sorted scan) go straight to the end, so building a directory of n
// entries costs n steps, not n squared.
void cramfs_reset_list(entry* dir, entry* e) {
    if (!dir->last_child || dir->last_child->name.compare(e->name) <= 0) {
        inode_add_child(dir, e);
        return;
    }
    entry* c = dir->child;
    while (c && c->name.compare(e->name) <= 0) c = c->next;
    if (!c) {
        inode_add_child(dir, e);
        return;
    }
    e->parent = dir;
    e->next = c;
    e->prev = c->prev;
    if (c->prev)
        c->prev->next = e;
    else
        dir->child = e;
    c->prev = e;
}

void unlink_node(entry* e) {
    entry* dir = e->parent;
    if (e->prev)
        e->prev->next = e->next;
    else if (dir)
        dir->child = e->next;
    if (e->next)
        e->next->prev = e->prev;
    else if (dir)
        dir->last_child = e->prev;
    e->parent = e->next = e->prev = nullptr;
}

// Frees a detached subtree without recursion (a loaded tree may be deep).
void node_free(entry* e) {
    std::vector<entry*> todo{e};
    while (!todo.empty()) {
        entry* n = todo.back();
        todo.pop_back();
        for (entry* c = n->child; c; c = c->next) todo.push_back(c);
        delete n;
    }
}

struct TreeBuild {
    cramfs_data* d = nullptr;
    uint64_t content = 0;
    // Byte ranges of the directory listings already read: each listing may be used once, so a
    // directory leading back to an ancestor or two directories sharing a listing are refused.
    std::map<uint64_t, uint64_t> listings;
    std::vector<std::pair<std::string, uint64_t>> ancestors;  // path, listing start
    bool failed = false;
    std::vector<char> link_target = std::vector<char>(blksize + 1);
    // The first file met (in the writer's order) for each stored data offset: files the image
    // stores once stay shared in a rebuild.
    std::unordered_map<uint64_t, entry*> first_at;
};

struct FillCtx {
    TreeBuild* tb;
    entry* dir;
};

// Counts memory the loaded tree will hold against the image's budget; false after the message.
bool take_budget(uint64_t bytes) {
    if (load_budget_take(bytes)) return true;
    msg_error("cramfs: image content passes the memory budget of %llu bytes for one image, image refused\n",
              (unsigned long long)load_budget_limit());
    return false;
}

void note_damage(cramfs_data* d, const std::string& what) {
    if (d->damage.empty()) d->damage = what;
}

// Names from the image, printable: control bytes become '?'.
std::string printable(const std::string& s) {
    std::string r = s;
    for (char& c : r)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return r;
}

int dir_fill(void* buf, const char* name, const struct stat* stbuf, off_t) {
    auto* fc = static_cast<FillCtx*>(buf);
    if (!stbuf) return 0;  // the "." and ".." every listing starts with; the image stores neither
    cramfs_data* d = fc->tb->d;
    const std::string& dirpath = fc->dir->path.empty() ? std::string("/") : fc->dir->path;
    // Every entry must be one name of its directory: an entry named ".", ".." or with a "/" in
    // it would make a path that leads elsewhere in the tree (or out of a dump), so it is an error
    // of the image, named in its damage and left out of the tree.
    if (!is_safe_entry_name(name)) {
        note_damage(d,
                    "entry \"" + printable(name) + "\" in " + printable(dirpath) + " is not a usable name");
        return 0;
    }
    std::string path = child_key(dirpath, name);
    if (path.size() > MAX_TREE_PATH) {
        msg_error("cramfs: path of %zu bytes below %s, image refused\n", path.size(),
                  fc->dir->path.empty() ? "/" : fc->dir->path.c_str());
        fc->tb->failed = true;
        return 1;
    }
    if (hash_get(d->entry_table, path.c_str())) {
        msg_error("cramfs: duplicate entry %s skipped\n", printable(path).c_str());
        note_damage(d, "entry \"" + printable(name) + "\" in " + printable(dirpath) + " appears twice");
        return 0;
    }
    // Nodes cost memory too: a hostile image of 16-byte entries could otherwise ask for
    // gigabytes of them. Their name, path and index entry are counted with the node.
    if (!take_budget(sizeof(entry) + 2 * path.size() + 64)) {
        fc->tb->failed = true;
        return 1;
    }
    entry* e = cramfs_node_new(d, name, stbuf);
    e->path = path;
    inode_add_child(fc->dir, e);
    hash_add(d->entry_table, path.c_str(), e);
    return 0;
}

bool reserve_content(TreeBuild& tb, uint64_t bytes) {
    tb.content += bytes;
    if (tb.content > cramfs_settings().max_tree_content) {
        msg_error("cramfs: image content exceeds %llu bytes, image refused\n",
                  (unsigned long long)cramfs_settings().max_tree_content);
        tb.failed = true;
        return false;
    }
    if (!take_budget(bytes)) {
        tb.failed = true;
        return false;
    }
    return true;
}

// The image's own checks: a superblock at the start with the fsid version 2 flag carries the
// length and CRC-32 of the whole image, so a cut image or changed bytes anywhere are found even
// where they still decode.
void check_whole_image(cramfs_data* d) {
    const uint8_t* img = d->image_data;
    if (!img || d->image_size < CRAMFS_SUPER_SIZE || get_le32(img) != CRAMFS_MAGIC) return;
    if (!(d->super.flags & 1u)) return;
    uint64_t size = d->super.size;
    if (size > d->image_size) {
        note_damage(d, "image of " + std::to_string(size) + " bytes cut to " + std::to_string(d->image_size));
        return;
    }
    if (size < CRAMFS_SUPER_SIZE) return;
    uint8_t zero[4] = {};
    uint32_t crc = crc32_of(img, 32);
    crc = crc32_of(zero, 4, crc);
    crc = crc32_of(img + 36, size_t(size - 36), crc);
    if (crc != d->super.fsid.crc) note_damage(d, "image CRC mismatch");
}

bool create_cramfs_tree(TreeBuild& tb, entry* node, const std::string& dirname) {
    cramfs_data* d = tb.d;
    cramfs_inode_context* ctx = cramfs_lookup(d, dirname.c_str());
    if (ctx && ctx->inode.size) {
        uint64_t start = uint64_t(ctx->inode.offset) * 4, end = start + ctx->inode.size;
        for (auto& [apath, astart] : tb.ancestors) {
            if (astart == start) {
                msg_error("cramfs: directory %s leads back to %s, image refused\n", dirname.c_str(),
                          apath.c_str());
                return false;
            }
        }
        auto it = tb.listings.upper_bound(start);
        bool overlap = (it != tb.listings.end() && it->first < end);
        if (it != tb.listings.begin() && std::prev(it)->second > start) overlap = true;
        if (overlap) {
            msg_error("cramfs: directory %s overlaps another directory listing, image refused\n",
                      dirname.c_str());
            return false;
        }
        tb.listings.emplace(start, end);
        tb.ancestors.emplace_back(dirname, start);
    }
    FillCtx fc{&tb, node};
    cramfs_real_readdir(d, dirname.c_str(), &fc, dir_fill);
    if (tb.failed) return false;

    for (entry* c = node->child; c; c = c->next) {
        node->size += dirent_len(c);
        if (is_dir(c)) {
            if (!create_cramfs_tree(tb, c, c->path)) return false;
        } else if (is_reg(c)) {
            // The pages stay compressed in the image until the file is read; only where they lie
            // is checked now, so a table or page outside the image is found at open.
            if (c->size) {
                auto* ic = static_cast<cramfs_inode_context*>(hash_get(d->lookup_table, c->path.c_str()));
                c->stored = ic != nullptr;
                c->stored_offset = ic ? uint64_t(ic->inode.offset) * 4 : 0;
                if (!ic || cramfs_real_check(d, c->path.c_str()) != 0)
                    note_damage(d, "content of " + c->path + " cannot be read");
                auto [first, fresh] = tb.first_at.emplace(c->stored_offset, c);
                if (!fresh && first->second->size == c->size) c->same = first->second;
            } else {
                c->has_buf = true;
            }
        } else if (is_lnk(c)) {
            // Kept off the stack: this function recurses once per directory level.
            char* target = tb.link_target.data();
            if (cramfs_real_readlink(d, c->path.c_str(), target, tb.link_target.size()) == 0) {
                size_t len = std::strlen(target);
                if (!reserve_content(tb, len)) return false;
                c->buf.assign(target, target + len);
                c->has_buf = true;
                c->size = uint32_t(len);
            } else {
                note_damage(d, "link target of " + c->path + " cannot be read");
            }
        } else {
            msg_info("other %s\n", c->name.c_str());
        }
    }
    if (ctx && ctx->inode.size) tb.ancestors.pop_back();
    return true;
}

entry* tree_load(cramfs_data* raw, const uint8_t* data, size_t size, const char* file) {
    LoadBudgetScope budget;  // joins the image's scope when loaded as a partition
    std::unique_ptr<cramfs_data> d(raw);
    if (file)
        cramfs_real_init(d.get(), file);
    else
        cramfs_real_init_memory(d.get(), data, size);
    if (d->error) return nullptr;
    // The tree keeps its own copy of the image to read its files' pages from later; the reader
    // is pointed at that copy (its superblock checks are done and hold for the same bytes).
    {
        if (!take_budget(d->image_size)) return nullptr;
        std::shared_ptr<std::vector<uint8_t>> bytes;
        if (file)
            bytes = std::make_shared<std::vector<uint8_t>>(std::move(d->image_copy));
        else
            bytes = std::make_shared<std::vector<uint8_t>>(d->image_data, d->image_data + d->image_size);
        d->image_copy.clear();
        d->image_data = bytes->data();
        d->image_size = bytes->size();
        d->image_bytes = std::move(bytes);
    }
    entry* root = cramfs_node_new(d.get(), "/", nullptr);
    root->mode = DIR_MODE;
    std::unique_ptr<entry, void (*)(entry*)> guard(root, node_free);
    hash_add(d->entry_table, "/", root);
    check_whole_image(d.get());
    TreeBuild tb;
    tb.d = d.get();
    if (!create_cramfs_tree(tb, root, "/")) return nullptr;
    root->size = cramfs_resize(root);
    d->release_reader();
    d.release();
    budget.keep();
    return guard.release();
}

}  // namespace

entry* cramfs_node_new(cramfs_data* image, const std::string& name, const struct stat* stbuf) {
    entry* e = new entry;
    e->name = name;
    e->image = image;
    if (stbuf) {
        e->mode = uint32_t(stbuf->st_mode);
        e->size = S_ISDIR(stbuf->st_mode) ? 0 : uint32_t(stbuf->st_size);
        e->uid = uint32_t(stbuf->st_uid);
        e->gid = uint32_t(stbuf->st_gid);
    }
    return e;
}

entry* cramfs_new_root() {
    auto* d = new cramfs_data;
    cramfs_data_init(d);
    entry* root = cramfs_node_new(d, "/", nullptr);
    root->mode = DIR_MODE;
    hash_add(d->entry_table, "/", root);
    return root;
}

void cramfs_free(entry* root) {
    if (!root) return;
    cramfs_data* d = root->parent ? nullptr : root->image;
    if (root->parent) unlink_node(root);
    node_free(root);
    delete d;
}

entry* cramfs_load_memory(const uint8_t* buf, uint32_t size) {
    cramfs_data* d = new cramfs_data;
    entry* root = tree_load(d, buf, size, nullptr);
    return root;
}

entry* cramfs_load(const char* imagefile) { return tree_load(new cramfs_data, nullptr, 0, imagefile); }

const char* cramfs_damage(const entry* root) {
    return root && root->image && !root->image->damage.empty() ? root->image->damage.c_str() : nullptr;
}

entry* cramfs_find(entry* root, const char* path) {
    if (!root || !root->image || !path) return nullptr;
    std::string p = normalise(path);
    return static_cast<entry*>(hash_get(root->image->entry_table, p.c_str()));
}

int64_t cramfs_content_read(const entry* e, uint8_t* buffer, size_t size, uint64_t offset) {
    if (!e || offset >= e->size) return 0;
    if (!e->stored) {
        if (!e->has_buf) return 0;
        uint64_t avail = std::min<uint64_t>(e->size, e->buf.size());
        if (offset >= avail) return 0;
        size_t n = size_t(std::min<uint64_t>(size, avail - offset));
        std::memcpy(buffer, e->buf.data() + offset, n);
        return int64_t(n);
    }
    const std::vector<uint8_t>* img = e->image ? e->image->image_bytes.get() : nullptr;
    if (!img) return -1;
    const cramfs_stored_pages sp{img->data(), img->size(), e->stored_offset, cramfs_pages(e->size)};
    const size_t n = size_t(std::min<uint64_t>(size, e->size - offset));
    uint8_t page[blksize];
    for (size_t done = 0; done < n;) {
        const uint64_t at = offset + done;
        const size_t skip = size_t(at % blksize);
        const size_t take = std::min<size_t>(blksize - skip, n - done);
        // Whole pages go straight into the caller's buffer.
        uint8_t* to = skip == 0 && take == blksize ? buffer + done : page;
        if (!sp.inflate(uint32_t(at / blksize), to)) return -1;
        if (to == page) std::memcpy(buffer + done, page + skip, take);
        done += take;
    }
    return int64_t(n);
}

int cramfs_read(entry* root, const char* path, uint8_t* buffer, uint32_t size, uint32_t offset) {
    entry* e = cramfs_find(root, path);
    int64_t n = cramfs_content_read(e, buffer, size, offset);
    if (n < 0) {
        msg_error("cramfs: content of %s cannot be read\n", e->path.c_str());
        return -1;
    }
    return int(n);
}

namespace {

// Common part of adding a file or a directory: checks the parent and the name, links the node in
// sorted order and indexes it. Returns the parent, or nullptr when the node cannot go there.
entry* place_node(entry* root, const std::string& p, std::string& name, std::string& key) {
    size_t slash = p.rfind('/');
    std::string dirpart = slash == 0 ? "/" : p.substr(0, slash);
    size_t cut = p.find_last_of("/\\");
    name = p.substr(cut + 1);
    entry* dir = static_cast<entry*>(hash_get(root->image->entry_table, dirpart.c_str()));
    if (!dir || !is_dir(dir)) return nullptr;
    // The inode stores names of at most 252 bytes; ".", ".." and "" are not names.
    if (name.empty() || name == "." || name == ".." || name.size() > CRAMFS_MAX_NAMELEN) return nullptr;
    key = child_key(dirpart, name);
    if (hash_get(root->image->entry_table, key.c_str())) return nullptr;  // never two of one name
    return dir;
}

// A new node of `mode` at `path`, filled in by `init(node, parent)` before it is linked and
// indexed; nullptr when the path cannot take it (see place_node).
template <class Init>
entry* new_node_at(entry* root, const char* path, uint32_t mode, Init init) {
    if (!root || !root->image || !path) return nullptr;
    std::string name, key;
    entry* dir = place_node(root, normalise(path), name, key);
    if (!dir) return nullptr;
    entry* e = cramfs_node_new(root->image, name, nullptr);
    e->mode = mode;
    e->path = key;
    init(e, dir);
    // The same bound on a file's size as a resize of the whole tree applies; the listing sizes
    // change by this one entry only, so nothing else needs walking.
    if (!is_dir(e) && e->size > CRAMFS_MAX_FILE_SIZE && (is_reg(e) || e->has_buf))
        e->size = CRAMFS_MAX_FILE_SIZE;
    cramfs_reset_list(dir, e);
    hash_add(root->image->entry_table, key.c_str(), e);
    dir->size += dirent_len(e);
    return e;
}

}  // namespace

entry* cramfs_add_buffer(entry* root, const char* path, const uint8_t* buffer, uint32_t size) {
    return new_node_at(root, path, FILE_MODE, [&](entry* e, entry*) {
        e->size = size;
        if (size) e->buf.assign(buffer, buffer + size);
        e->has_buf = true;
    });
}

entry* cramfs_add(entry* root, const char* path, const char* myfile) {
    MappedFile m = x_fmmap(myfile);
    if (!m) return nullptr;
    return cramfs_add_buffer(root, path, m.data(), m.size());
}

entry* cramfs_mkdir(entry* root, const char* path) {
    return new_node_at(root, path, DIR_MODE, [](entry* e, entry* dir) {
        e->uid = dir->uid;
        e->gid = dir->gid;
    });
}

int cramfs_rm(entry* root, const char* path) {
    entry* e = cramfs_find(root, path);
    if (!e) return 0;
    if (e == root || !e->parent) return -1;  // the root holds the tree; it is never removed
    entry* dir = e->parent;
    std::vector<entry*> todo{e};
    std::unordered_set<const entry*> gone;
    while (!todo.empty()) {
        entry* n = todo.back();
        todo.pop_back();
        gone.insert(n);
        hash_drop(root->image->entry_table, node_key(n).c_str());
        for (entry* c = n->child; c; c = c->next) todo.push_back(c);
    }
    unlink_node(e);
    // A scanned tree may share data with the removed files: those that did keep their own copy.
    todo.assign(1, root);
    while (!todo.empty()) {
        entry* n = todo.back();
        todo.pop_back();
        if (n->same && gone.count(n->same)) n->same = nullptr;
        for (entry* c = n->child; c; c = c->next) todo.push_back(c);
    }
    dir->size -= std::min(dir->size, dirent_len(e));
    node_free(e);
    root->size = cramfs_resize(root);
    return 0;
}

int cramfs_cat(entry* root, const char* path) {
    entry* e = cramfs_find(root, path);
    if (!e) return 1;
    // Page by page, so a large file costs one page of memory.
    uint8_t chunk[blksize];
    int rc = 0;
    for (uint64_t at = 0; at < e->size; at += blksize) {
        int64_t n = cramfs_content_read(e, chunk, blksize, at);
        if (n <= 0) {
            if (n < 0) {
                msg_error("cramfs: content of %s cannot be read\n", e->path.c_str());
                rc = 1;
            }
            break;
        }
        std::fwrite(chunk, 1, size_t(n), stdout);
    }
    msg_info("%c", '\n');
    return rc;
}

int cramfs_ls(entry* node, int level) {
    if (!node) return 0;
    for (entry* c = node->child; c; c = c->next) {
        // One column per ancestor between the listing's start and this child, highest first.
        std::vector<const entry*> cols;
        const entry* a = node;
        for (int k = 0; k < level && a; ++k, a = a->parent) cols.push_back(a);
        for (auto it = cols.rbegin(); it != cols.rend(); ++it) msg_info("%s", (*it)->next ? "|   " : "    ");
        msg_info(c->next ? "|-- %s" : "`-- %s", c->name.c_str());
        if (is_reg(c))
            msg_info("\t\t(%d)\n", int(c->size));
        else
            msg_info("%c", '\n');
        if (is_dir(c)) cramfs_ls(c, level + 1);
    }
    return 0;
}

int cramfs_dump(entry* node, const ConfinedDir& dir, dump_report& report) {
    if (!node) return 0;
    for (entry* c = node->child; c; c = c->next) {
        // Names come from the image: only plain single components may reach the host.
        if (!is_safe_entry_name(c->name)) {
            msg_info("cramfs_dump: unsafe name \"%s\" skipped\n", c->name.c_str());
            continue;
        }
        const uint32_t type = c->mode & S_IFMT;
        if (is_dir(c)) {
            ConfinedDir sub;
            if (!dump_enter_dir(dir, c->name, sub, report)) continue;
            cramfs_dump(c, sub, report);
            // Bits last: a read-only directory could not have been filled.
            dump_attrs(sub, "", c->mode, false, 0, c->uid, c->gid);
            continue;
        }
        if (is_reg(c)) {
            const uint8_t* bytes = c->buf.data();
            size_t len = c->has_buf ? std::min<size_t>(c->size, c->buf.size()) : 0;
            std::vector<uint8_t> content;
            if (c->stored) {
                // A file holds at most 16 MiB: it is decompressed whole, then written.
                content.resize(c->size);
                if (cramfs_content_read(c, content.data(), content.size(), 0) != int64_t(content.size())) {
                    msg_error("error: %s: damaged data in the image, not written\n",
                              dir.child_path(c->name).c_str());
                    ++report.failures;
                    continue;
                }
                bytes = content.data();
                len = content.size();
            }
            if (!dump_write_file(dir, c->name, bytes, len, report)) continue;
        } else if (is_lnk(c)) {
            size_t len = c->has_buf ? std::min<size_t>(c->size, c->buf.size()) : 0;
            std::string target(reinterpret_cast<const char*>(c->buf.data()), len);
            if (target.empty() || target.find('\0') != std::string::npos) {
                msg_error("error: %s: link target is not a path, not created\n",
                          dir.child_path(c->name).c_str());
                ++report.failures;
                continue;
            }
            if (!dump_symlink(dir, c->name, target, report)) continue;
        } else if (type == S_IFCHR || type == S_IFBLK || type == S_IFIFO || type == S_IFSOCK) {
            uint64_t rdev = (type == S_IFCHR || type == S_IFBLK) ? host_dev_of_stored(c->size) : 0;
            if (!dump_node(dir, c->name, c->mode, rdev, report)) continue;
        } else {
            continue;
        }
        dump_attrs(dir, c->name, c->mode, false, 0, c->uid, c->gid);
    }
    return 0;
}

int cramfs_dump(entry* node, const char* path) {
    if (!node || !path) return 0;
    ConfinedDir dir;
    if (!dir.open_root(path, true)) {
        msg_error("error: cannot open directory %s: %s\n", path, std::strerror(errno));
        return -1;
    }
    dump_report report;
    cramfs_dump(node, dir, report);
    if (report.nodes_skipped)
        msg_warn("%d device nodes and fifos not created (not running as root)\n", report.nodes_skipped);
    return report.failures ? -1 : 0;
}

}  // namespace romforge
