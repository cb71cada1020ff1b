// The squashfs tree: making and linking nodes, path-based editing, listing, dumping into a host
// directory, and handing the tree to the writer of its version.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <new>
#include <ostream>

#include "common/build_time.h"
#include "common/confined.h"
#include "common/message.h"
#include "common/util.h"
#include "squashfs/sq3_write.h"
#include "squashfs/squashfs.h"

namespace romforge {

void squashfs_text::assign(const char* bytes, size_t n) {
    char* p = nullptr;
    if (n) {
        p = new char[sizeof n + n + 1];
        std::memcpy(p, &n, sizeof n);
        std::memcpy(p + sizeof n, bytes, n);
        p[sizeof n + n] = '\0';
    }
    delete[] p_;
    p_ = p;
}

void squashfs_path::own(const char* text, size_t n) {
    // Heap blocks are aligned: the low bit of their address is free to mark them.
    char* p = new char[laid_out_size(n)];
    lay_out(p, text, n);
    bits_ = reinterpret_cast<uintptr_t>(p) | 1;
}

std::ostream& operator<<(std::ostream& os, const squashfs_path& p) {
    return os.write(p.c_str(), std::streamsize(p.size()));
}

// Nodes of one tree, made in chunks of slots. A slot released by an edit is kept on a free list
// (its bytes hold the link) and handed out again; the live slots are marked, so that releasing
// the arena destroys exactly the nodes still made, a chunk after the other.
struct squashfs_node_arena {
    // Small enough to come from the heap, where a tree made while another structure is taken apart
    // reuses what that one gave back.
    static constexpr size_t per_chunk = 64;
    struct chunk {
        alignas(squashfs_entry) unsigned char slots[per_chunk * sizeof(squashfs_entry)];
        bool live[per_chunk];
        size_t used = 0;  // slots handed out at least once, from the first
        squashfs_entry* slot(size_t i) {
            return reinterpret_cast<squashfs_entry*>(slots + i * sizeof(squashfs_entry));
        }
    };
    std::map<uintptr_t, std::unique_ptr<chunk>> chunks;  // by address, to find a slot's chunk
    chunk* last = nullptr;
    void* free_list = nullptr;
    // The paths of the nodes, laid out one after the other (squashfs_path::lay_out). The bytes
    // of a removed node's path stay until the arena goes.
    static constexpr size_t text_chunk = 64 * 1024;
    std::vector<std::unique_ptr<char[]>> texts;
    size_t text_used = text_chunk;

    // Room for a path of `n` bytes at an even address; null when memory runs out.
    char* keep_text(size_t n) {
        size_t need = squashfs_path::laid_out_size(n);
        need += need & 1;
        if (need > text_chunk / 4) {
            std::unique_ptr<char[]> own(new (std::nothrow) char[need]);
            if (!own) return nullptr;
            char* at = own.get();
            try {
                texts.insert(texts.end() - (texts.empty() ? 0 : 1), std::move(own));
            } catch (const std::bad_alloc&) {
                return nullptr;
            }
            return at;
        }
        if (text_used + need > text_chunk) {
            std::unique_ptr<char[]> fresh(new (std::nothrow) char[text_chunk]);
            if (!fresh) return nullptr;
            try {
                texts.push_back(std::move(fresh));
            } catch (const std::bad_alloc&) {
                return nullptr;
            }
            text_used = 0;
        }
        char* at = texts.back().get() + text_used;
        text_used += need;
        return at;
    }

    squashfs_node_arena() = default;
    squashfs_node_arena(const squashfs_node_arena&) = delete;
    squashfs_node_arena& operator=(const squashfs_node_arena&) = delete;
    ~squashfs_node_arena() {
        for (auto& [at, c] : chunks)
            for (size_t i = 0; i < c->used; i++)
                if (c->live[i]) c->slot(i)->~squashfs_entry();
    }

    chunk* chunk_of(const squashfs_entry* e) {
        auto it = chunks.upper_bound(reinterpret_cast<uintptr_t>(e));
        return it == chunks.begin() ? nullptr : std::prev(it)->second.get();
    }

    // A fresh node in a slot; null when memory runs out.
    squashfs_entry* make() {
        void* at = nullptr;
        chunk* c = nullptr;
        if (free_list) {
            at = free_list;
            std::memcpy(&free_list, at, sizeof free_list);
            c = chunk_of(static_cast<squashfs_entry*>(at));
        } else {
            if (!last || last->used == per_chunk) {
                std::unique_ptr<chunk> fresh(new (std::nothrow) chunk);
                if (!fresh) return nullptr;
                last = fresh.get();
                try {
                    chunks.emplace(reinterpret_cast<uintptr_t>(last), std::move(fresh));
                } catch (const std::bad_alloc&) {
                    last = nullptr;
                    return nullptr;
                }
            }
            c = last;
            at = c->slot(c->used++);
        }
        squashfs_entry* e = new (at) squashfs_entry;
        c->live[size_t(e - c->slot(0))] = true;
        e->in_arena = true;
        return e;
    }

    void release(squashfs_entry* e) {
        chunk* c = chunk_of(e);
        e->~squashfs_entry();
        c->live[size_t(e - c->slot(0))] = false;
        void* at = e;
        std::memcpy(at, &free_list, sizeof free_list);
        free_list = at;
    }
};

namespace {

squashfs_entry* lookup(squashfs_entry* root, const std::string& path) {
    if (!root || !root->image || !root->image->entry_table) return nullptr;
    if (root->image->lazy) return squashfs_lazy_find(root, squashfs_normal_path(path));
    return static_cast<squashfs_entry*>(
        hash_get(root->image->entry_table, squashfs_normal_path(path).c_str()));
}

void delete_subtree(squashfs_entry* node) {
    // Post-order without recursion: descend to a leaf, delete it, climb.
    squashfs_entry* cur = node;
    node->parent = nullptr;
    while (cur) {
        if (cur->child) {
            cur = cur->child;
            continue;
        }
        squashfs_entry* up = cur->parent;
        if (up) up->child = cur->next;
        bool last = cur == node;
        squashfs_entry_delete(cur);
        cur = last ? nullptr : up;
    }
}

// Removes the table entries of a whole subtree. It reads paths and child links, so it has to run
// before the nodes are deleted.
void drop_paths(hash_t* table, squashfs_entry* node) {
    hash_drop(table, node->path.empty() ? "/" : node->path.c_str());
    for (squashfs_entry* c = node->child; c; c = c->next) drop_paths(table, c);
}

// Adds a node under the directory part of `path`; `in` describes it.
squashfs_entry* add_node(squashfs_entry* root, const std::string& path, inode& in, squashfs_content content) {
    if (!root || !root->image) return nullptr;
    std::string full = squashfs_normal_path(path);
    size_t slash = full.rfind('/');
    std::string dir = slash == 0 ? "/" : full.substr(0, slash);
    std::string name = path_basename(full);
    squashfs_entry* parent = lookup(root, dir);
    if (!parent || (parent->stbuf.st_mode & SQFS_IFMT) != SQFS_IFDIR) return nullptr;
    // One name per directory: an existing node is never shadowed by a second one.
    if (name.empty() || name == "." || name == ".." || lookup(root, full)) return nullptr;
    squashfs_data* image = root->image;
    in.inode_number = image->last_node++;
    squashfs_entry* node = squashfs_entry_new(image, name, &in, nullptr);
    if (!node) return nullptr;
    node->buf = std::move(content);
    if (!squashfs_set_path(node, full) || hash_add(image->entry_table, full.c_str(), node) != 0) {
        squashfs_entry_delete(node);
        return nullptr;
    }
    if (parent->child)
        squashfs_reset_list(parent, node);
    else
        entry_add_child(parent, node);
    return node;
}

}  // namespace

namespace {
bool keep_in_arena(squashfs_data* image, squashfs_path& to, const std::string& text);
}  // namespace

void squashfs_entry_init(squashfs_entry& e, squashfs_data* image, const std::string& name, const inode* in) {
    // The nodes of a tree keep their names in its arena; a stand-in (no image) holds its own.
    if (!image || !keep_in_arena(image, e.name, name)) e.name = name;
    e.image = image;
    if (in) {
        e.stbuf.st_nlink = 1;
        e.stbuf.st_mode = uint16_t(in->mode);
        e.stbuf.st_uid = in->uid;
        e.stbuf.st_gid = in->gid;
        e.stbuf.st_mtime_s = in->time;
        e.stbuf.st_ino = in->inode_number;
        e.stbuf.st_size = in->data;
        uint16_t type = uint16_t(in->mode) & SQFS_IFMT;
        if (type == SQFS_IFBLK || type == SQFS_IFCHR) e.stbuf.st_rdev = uint32_t(in->data);
        e.cur_inode = *in;
    }
    if (image && e.stbuf.st_ino >= image->last_node) image->last_node = e.stbuf.st_ino + 1;
}

squashfs_entry* squashfs_entry_new(squashfs_data* image, const std::string& name, const inode* in,
                                   const squashfs_stat* stbuf) {
    squashfs_entry* e = nullptr;
    if (image && !image->heap_nodes) {
        if (!image->arena) image->arena = new (std::nothrow) squashfs_node_arena;
        if (!image->arena) return nullptr;
        e = image->arena->make();
    } else {
        e = new (std::nothrow) squashfs_entry;
    }
    if (!e) return nullptr;
    if (stbuf) {
        e->stbuf = *stbuf;
        squashfs_entry_init(*e, image, name, nullptr);
        if (in) e->cur_inode = *in;
        return e;
    }
    squashfs_entry_init(*e, image, name, in);
    return e;
}

void squashfs_entry_delete(squashfs_entry* node) {
    if (!node) return;
    if (node->in_arena)
        node->image->arena->release(node);
    else
        delete node;
}

namespace {

// `text` as `to`, its bytes kept in `image`'s arena; false when memory runs out.
bool keep_in_arena(squashfs_data* image, squashfs_path& to, const std::string& text) {
    if (!image->arena) image->arena = new (std::nothrow) squashfs_node_arena;
    char* at = image->arena ? image->arena->keep_text(text.size()) : nullptr;
    if (!at) return false;
    squashfs_path::lay_out(at, text.data(), text.size());
    to.borrow(at);
    return true;
}

}  // namespace

bool squashfs_set_path(squashfs_entry* node, const std::string& path) {
    if (node->image) return keep_in_arena(node->image, node->path, path);
    try {
        node->path = path;
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void squashfs_release_arena(squashfs_data* image) {
    delete image->arena;
    image->arena = nullptr;
}

namespace {

// A node linked into a tree of another arena, or of none, is not released with that tree's
// arena: the tree then goes node by node.
void note_link(squashfs_entry* parent, squashfs_entry* child) {
    if (parent->image && (!child->in_arena || child->image != parent->image)) parent->image->outside_nodes++;
}

}  // namespace

void entry_add_child(squashfs_entry* parent, squashfs_entry* child) {
    note_link(parent, child);
    child->parent = parent;
    child->prev = parent->last_child;
    child->next = nullptr;
    if (parent->last_child) parent->last_child->next = child;
    parent->last_child = child;
    if (!parent->child) parent->child = child;
}

void squashfs_reset_list(squashfs_entry* parent_entry, squashfs_entry* child) {
    for (squashfs_entry* c = parent_entry->child; c; c = c->next) {
        if (std::strcmp(c->name.c_str(), child->name.c_str()) > 0) {
            note_link(parent_entry, child);
            child->parent = parent_entry;
            child->next = c;
            child->prev = c->prev;
            if (c->prev)
                c->prev->next = child;
            else
                parent_entry->child = child;
            c->prev = child;
            return;
        }
    }
    entry_add_child(parent_entry, child);
}

squashfs_entry* squashfs_dir_fill(squashfs_entry* p_entry, const std::string& name, const inode& in) {
    if (name == "." || name == "..") return nullptr;
    std::string path = p_entry->path + "/" + name;
    squashfs_entry* node = squashfs_entry_new(p_entry->image, name, &in, nullptr);
    if (!node) return nullptr;
    if (!squashfs_set_path(node, path)) {
        squashfs_entry_delete(node);
        return nullptr;
    }
    entry_add_child(p_entry, node);
    hash_add(p_entry->image->entry_table, path.c_str(), node);
    return node;
}

void squashfs_free(squashfs_entry* root) {
    if (!root) return;
    squashfs_data* image = root->image;
    bool owns_image = image && image->root_entry == root;
    // The whole tree of an image goes with the image's arena, unless nodes of no arena (or of
    // another) were linked into it.
    if (owns_image && root->in_arena && image->outside_nodes == 0) {
        delete image;
        return;
    }
    delete_subtree(root);
    if (owns_image) delete image;
}

squashfs_entry* squashfs_find(squashfs_entry* root, const std::string& path) { return lookup(root, path); }

int64_t squashfs_read(squashfs_entry* root, const std::string& path, uint8_t* buffer, size_t size,
                      uint64_t offset) {
    squashfs_entry* e = lookup(root, path);
    // An unknown path gives 0, the same as a read at the end of a file; callers that must tell
    // them apart use squashfs_find first.
    if (!e) return 0;
    return squashfs_read_node(e, offset, buffer, size);
}

// Adds a regular file with its own copy of the bytes, so the buffer may be released afterwards.
// Null when the parent directory is missing or the path already exists; replacing a file means
// squashfs_rm first.
squashfs_entry* squashfs_add_buffer(squashfs_entry* root, const std::string& path, const uint8_t* buffer,
                                    size_t size) {
    inode in;
    in.type = 2;
    // Regular file type 0x8000 with permission bits 0644.
    in.mode = 0x81A4;
    in.time = build_time_now();
    in.data = int64_t(size);
    // The content is held in memory, so there is no block position in an image to record.
    in.start = -1;
    in.fragment = 0xFFFFFFFF;
    in.offset = 0xFFFFFFFF;
    squashfs_content content;
    // Empty files keep a null content pointer, as the node's buf field requires.
    if (size) {
        try {
            content = std::make_shared<const std::vector<uint8_t>>(buffer, buffer + size);
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    }
    return add_node(root, path, in, std::move(content));
}

squashfs_entry* squashfs_add(squashfs_entry* root, const std::string& path, const std::string& myfile) {
    // The mapping only has to last until the call below returns, since the bytes are copied there.
    MappedFile m = x_fmmap(myfile);
    if (!m) return nullptr;
    return squashfs_add_buffer(root, path, m.data(), m.size());
}

squashfs_entry* squashfs_mkdir(squashfs_entry* root, const std::string& path) {
    inode in;
    in.type = 1;
    // Directory type 0x4000 with permission bits 0775.
    in.mode = 0x41FD;
    in.time = build_time_now();
    return add_node(root, path, in, nullptr);
}

// Removes a node with everything below it. A path that does not exist counts as success. Pointers
// to the removed nodes are invalid afterwards.
int squashfs_rm(squashfs_entry* root, const std::string& path) {
    squashfs_entry* e = lookup(root, path);
    if (!e) return 0;
    if (!e->parent) return -1;  // the root stays: the tree cannot exist without it
    squashfs_entry* p = e->parent;
    // A node without a previous sibling is the first child, so the parent's head pointer moves
    // instead; last_child is corrected likewise when the node was the last.
    if (e->prev)
        e->prev->next = e->next;
    else
        p->child = e->next;
    if (e->next) e->next->prev = e->prev;
    if (p->last_child == e) p->last_child = e->prev;
    e->next = e->prev = nullptr;
    // Table entries go first: they point to the nodes, and dropping them needs the paths stored in
    // those nodes.
    drop_paths(root->image->entry_table, e);
    delete_subtree(e);
    return 0;
}

int squashfs_cat(squashfs_entry* root, const std::string& path) {
    squashfs_entry* e = lookup(root, path);
    if (!e) return 1;
    // Printed up to the first NUL, a piece at a time.
    bool ended = false;
    // Stopping at a NUL makes the stream return false just as damage does; the flag tells the two
    // apart. Content "ab", NUL, "cd" prints "ab" and still succeeds.
    bool ok = squashfs_stream_node(e, [&](const uint8_t* p, size_t n) {
        const void* nul = std::memchr(p, 0, n);
        if (nul) n = size_t(static_cast<const uint8_t*>(nul) - p);
        std::fwrite(p, 1, n, stdout);
        ended = nul != nullptr;
        return !ended;
    });
    if (!ok && !ended) return 1;
    msg_info("%c", '\n');
    return 0;
}

int squashfs_ls(squashfs_entry* node, int level) {
    constexpr int max_levels = 128;
    if (level == 0) squashfs_make_all(node);
    for (squashfs_entry* c = node->child; c; c = c->next) {
        // Columns for the `level` nearest ancestors, highest first.
        const squashfs_entry* anc[max_levels];
        int n = 0;
        for (const squashfs_entry* a = c->parent; a && n < level && n < max_levels; a = a->parent)
            anc[n++] = a;
        for (int k = n - 1; k >= 0; k--) msg_info("%s", anc[k]->next ? "|   " : "    ");
        msg_info(c->next ? "|-- %s" : "`-- %s", c->name.c_str());
        uint16_t type = c->stbuf.st_mode & SQFS_IFMT;
        if (type == SQFS_IFREG)
            msg_info("\t\t(%lld)\n", (long long)c->cur_inode.data);
        else
            msg_info("%c", '\n');
        if (type == SQFS_IFDIR && level + 1 < max_levels) squashfs_ls(c, level + 1);
    }
    return 0;
}

namespace {

// Writes a regular file's content in pieces; a damaged file is reported and left out.
bool dump_file(const ConfinedDir& dir, const squashfs_entry* c, dump_report& report) {
    // Held bytes are written in one go; stored content, and empty files without a buffer, take the
    // streaming path.
    if (c->buf) return dump_write_file(dir, c->name, c->content(), c->content_size(), report);
    ConfinedFile out;
    bool write_failed = false;
    if (!out.open(dir, c->name, 0666)) {
        write_failed = true;
    } else {
        // The stream also returns false when the callback stops it, so write_failed records
        // whether the host side or the image data was the cause.
        bool read_ok = squashfs_stream_node(c, [&](const uint8_t* p, size_t n) {
            if (out.write(p, n)) return true;
            write_failed = true;
            return false;
        });
        if (!read_ok && !write_failed) {
            msg_error("error: %s: damaged data in the image, not written\n", dir.child_path(c->name).c_str());
            ++report.failures;
            return false;
        }
        // The file is committed only after every piece was read and written; the damage return
        // above leaves without committing.
        if (!write_failed && !out.commit()) write_failed = true;
    }
    if (write_failed) {
        msg_error("error: cannot write %s: %s\n", dir.child_path(c->name).c_str(), std::strerror(errno));
        ++report.failures;
    }
    return !write_failed;
}

void print_skipped(const std::string& name) {
    std::string shown;
    for (char c : name) {
        unsigned char ch = static_cast<unsigned char>(c);
        // Control characters become "?" so that a name from the image cannot drive the terminal it
        // is printed on.
        shown.push_back(ch < 0x20 || ch == 0x7F ? '?' : c);
    }
    msg_error("squashfs error: [%s %d] unsafe name \"%s\" not dumped\n", "squashfs_dump", 2, shown.c_str());
}

}  // namespace

int squashfs_dump(squashfs_entry* node, const ConfinedDir& dir, dump_report& report) {
    if (node->pending) squashfs_make_all(node);
    for (squashfs_entry* c = node->child; c; c = c->next) {
        // Names come from the image: only plain components may reach the host.
        if (!is_safe_entry_name(c->name)) {
            print_skipped(c->name);
            continue;
        }
        const squashfs_stat& st = c->stbuf;
        uint16_t type = st.st_mode & SQFS_IFMT;
        uint32_t bits = st.st_mode & 07777u;
        if (type == SQFS_IFDIR) {
            ConfinedDir sub;
            if (!dump_enter_dir(dir, c->name, sub, report)) continue;
            squashfs_dump(c, sub, report);
            // Bits and time last: filling the directory would change both.
            dump_attrs(sub, "", bits, true, st.st_mtime_s, st.st_uid, st.st_gid);
            continue;
        }
        if (type == SQFS_IFREG) {
            if (!dump_file(dir, c, report)) continue;
        } else if (type == SQFS_IFLNK) {
            std::string target;
            if (c->buf) target.assign(reinterpret_cast<const char*>(c->content()), c->content_size());
            // The stored target carries a terminator.
            while (!target.empty() && target.back() == '\0') target.pop_back();
            if (target.empty() || target.find('\0') != std::string::npos) {
                msg_error("error: %s: link target is not a path, not created\n",
                          dir.child_path(c->name).c_str());
                ++report.failures;
                continue;
            }
            if (!dump_symlink(dir, c->name, target, report)) continue;
        } else if (type == SQFS_IFBLK || type == SQFS_IFCHR || type == SQFS_IFIFO || type == SQFS_IFSOCK) {
            uint32_t host_type = type == SQFS_IFBLK   ? uint32_t(S_IFBLK)
                                 : type == SQFS_IFCHR ? uint32_t(S_IFCHR)
                                 : type == SQFS_IFIFO ? uint32_t(S_IFIFO)
                                                      : uint32_t(S_IFSOCK);
            uint64_t rdev = (type == SQFS_IFBLK || type == SQFS_IFCHR) ? host_dev_of_stored(st.st_rdev) : 0;
            if (!dump_node(dir, c->name, host_type | bits, rdev, report)) continue;
        } else {
            continue;
        }
        dump_attrs(dir, c->name, bits, true, st.st_mtime_s, st.st_uid, st.st_gid);
    }
    return 0;
}

int squashfs_dump(squashfs_entry* node, const std::string& path) {
    if (!node) return 0;
    ConfinedDir dir;
    if (!dir.open_root(path, true)) {
        msg_error("error: cannot open directory %s: %s\n", path.c_str(), std::strerror(errno));
        return -1;
    }
    dump_report report;
    squashfs_dump(node, dir, report);
    if (report.nodes_skipped)
        msg_warn("%d device nodes and fifos not created (not running as root)\n", report.nodes_skipped);
    return report.failures ? -1 : 0;
}

namespace {

bool write_version(const squashfs_entry* root_entry, std::vector<uint8_t>& image, squashfs_sink* sink) {
    if (!root_entry || !root_entry->image) return false;
    // The writers walk the whole tree: a lazy one is made whole first (the nodes stand for the
    // image's own entries, so the tree's content does not change).
    if (!squashfs_make_all(const_cast<squashfs_entry*>(root_entry))) return false;
    switch (root_entry->image->version) {
        case 4:
            squashfs_mmap_4(root_entry, image, sink);
            return true;
        case 3:
            squashfs_mmap_3(root_entry, image, sink);
            return true;
        default:
            return false;
    }
}

}  // namespace

std::string squashfs_normal_path(const std::string& path) {
    std::string out = "/";
    for (char ch : path) {
        if (ch == '/' && out.back() == '/') continue;
        out.push_back(ch);
    }
    if (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

bool squashfs_mmap(const squashfs_entry* root_entry, std::vector<uint8_t>& image) {
    return write_version(root_entry, image, nullptr);
}

bool squashfs_write_sink(const squashfs_entry* root_entry, squashfs_sink& sink) {
    std::vector<uint8_t> none;
    return write_version(root_entry, none, &sink);
}

}  // namespace romforge
