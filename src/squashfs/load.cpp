// Loading an image from memory: the version check and the version-independent tree scan, which
// reads metadata only and records where every file's blocks are (content.cpp reads them).
#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "common/bytes.h"
#include "common/fatal.h"
#include "common/load_budget.h"
#include "common/message.h"
#include "common/util.h"
#include "squashfs/format4.h"
#include "squashfs/reader.h"
#include "squashfs/state.h"

namespace romforge {

void append_msg(std::string& out, const char* fmt, ...) {
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (n > 0) out.append(text, std::min(size_t(n), sizeof text - 1));
}

namespace {

constexpr int MAX_DEPTH = SQUASHFS_MAX_DEPTH;

// How a scan goes: a whole load makes every node; the check walk of a lazy load makes none and
// only judges the image (every check and message of a whole load, in the same order); the
// making of one lazy directory makes the nodes of that directory and leaves its directories
// to be made when they are first visited.
enum class scan_mode { whole, check, one_dir };

struct scan_ctx {
    squashfs_reader& r;
    // Fragment number -> its stored block, as the fragment table has it.
    std::unordered_map<uint32_t, std::pair<uint64_t, uint32_t>> frags;
    std::unordered_set<uint64_t> dirs_seen;  // directory inode references
    // File inode reference -> the stored description of its first name (hard links share it).
    std::unordered_map<uint64_t, std::shared_ptr<const squashfs_stored_blocks>> file_by_ref;
    scan_mode mode = scan_mode::whole;
};

}  // namespace

// What a lazy tree keeps of its load: the scan state (hard links made later share the stored
// description of those made earlier) and the listings decoded lately, by directory inode
// reference, for lookups and listings that make no nodes.
struct squashfs_lazy {
    explicit squashfs_lazy(squashfs_reader& r) : scan{r, {}, {}, {}, scan_mode::one_dir} {}
    scan_ctx scan;
    struct listing {
        uint64_t ref = 0;
        uint64_t used = 0;
        inode self;
        std::vector<undir_ent> entries;  // the usable names, first of each, in stored order
        std::unordered_map<std::string_view, size_t> by_name;
    };
    static constexpr size_t CACHED = 64;
    std::vector<std::unique_ptr<listing>> cache;
    uint64_t clock = 0;
    std::mutex lock;  // lookups, listings and the making of nodes
};

namespace {

// A name from the image, printable: control bytes become '?'.
std::string printable(const std::string& s) {
    std::string out = s;
    for (char& ch : out)
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '?';
    return out;
}

[[noreturn]] void scan_abort(scan_ctx& c, int site) {
    msg_error("squashfs error aborting: [%s %d]\n", c.r.ops->scan_name, site);
    fatal(1);
}

// Block lists are the one part of a file the load keeps in memory.
void account(scan_ctx& c, uint64_t bytes, int site) {
    if (!load_budget_take(bytes)) {
        msg_error("squashfs error: content passes the memory budget of %llu bytes for one image\n",
                  (unsigned long long)load_budget_limit());
        scan_abort(c, site);
    }
}

// Where the blocks of a regular file are: its block list and, for a tail in a fragment, the
// fragment's stored block. Nothing is decompressed here; reads check every block's place.
std::shared_ptr<const squashfs_stored_blocks> stored_blocks_of(scan_ctx& c, const inode& in) {
    squashfs_reader& r = c.r;
    auto s = std::make_shared<squashfs_stored_blocks>();
    s->size = uint64_t(in.data);
    s->start = uint64_t(in.start);
    if (!r.ops->read_block_list(r, in, s->words)) scan_abort(c, 7);
    // A check walk keeps nothing, and what a lazy directory keeps was judged by it at the load.
    if (c.mode == scan_mode::whole) account(c, uint64_t(s->words.size()) * 4 + sizeof *s, 6);
    if (in.fragment != sqfs4::INVALID_FRAG && in.frag_bytes > 0) {
        auto f = c.frags.find(in.fragment);
        if (f == c.frags.end()) {
            uint64_t start = 0;
            uint32_t word = 0;
            if (!r.ops->read_fragment(r, in.fragment, start, word)) scan_abort(c, 8);
            f = c.frags.emplace(in.fragment, std::make_pair(start, word)).first;
        }
        if (uint64_t(in.offset) + in.frag_bytes > r.block_size) scan_abort(c, 10);
        s->has_fragment = true;
        s->fragment = in.fragment;
        s->frag_start = f->second.first;
        s->frag_word = f->second.second;
        s->frag_offset = in.offset;
        s->frag_bytes = in.frag_bytes;
    }
    return s;
}

// The name of an entry a directory cannot have: not a plain name, or one met before in it.
const char* unusable(const std::string& name, const std::function<bool(const std::string&)>& seen) {
    if (!is_safe_entry_name(name)) return "is not a usable name";
    if (seen(name)) return "appears twice";
    return nullptr;
}

// `dir_path` is the directory's image path ("" for the root); `p_entry` its node, null in a
// check walk.
void scan_dir(scan_ctx& c, const std::string& dir_path, uint32_t start_block, uint32_t offset,
              squashfs_entry* p_entry, int depth) {
    squashfs_reader& r = c.r;
    const bool nodes = c.mode != scan_mode::check;
    // A directory reached twice (one of its own ancestors, or linked from two places) would make
    // the tree endless or needlessly large. A lazy directory was judged by the check walk.
    if (c.mode != scan_mode::one_dir &&
        (depth > MAX_DEPTH || !c.dirs_seen.insert((uint64_t(start_block) << 16) | offset).second))
        scan_abort(c, 1);
    inode di;
    dir d;
    if (!r.ops->squashfs_opendir(r, start_block, offset, di, d)) scan_abort(c, 2);
    std::unordered_set<std::string_view> names;
    for (const undir_ent& e : d.dirs) {
        // Every entry must be one name of its directory: ".", "..", a name with a "/" or one met
        // twice would make paths that lead elsewhere in the tree (or out of a dump, or round a
        // walk for ever). Such an entry is an error of the image: named in its damage and left
        // out of the tree.
        std::string path = dir_path + "/" + e.name;
        const char* why = unusable(e.name, [&](const std::string& n) {
            return nodes ? hash_get(r.info->entry_table, path.c_str()) != nullptr : !names.insert(n).second;
        });
        if (why) {
            if (r.info->damage.empty())
                r.info->damage = "entry \"" + printable(e.name) + "\" in " +
                                 (dir_path.empty() ? std::string("/") : printable(dir_path)) + " " + why;
            continue;
        }
        inode in;
        if (!r.ops->read_inode(r, e.start_block, e.offset, in)) scan_abort(c, 3);
        squashfs_entry* node = nullptr;
        if (nodes) {
            node = squashfs_dir_fill(p_entry, e.name, in);
            if (!node) scan_abort(c, 4);
        } else if (in.inode_number >= r.info->last_node) {
            r.info->last_node = in.inode_number + 1;
        }
        if (in.xattr != sqfs4::INVALID_XATTR && r.info->version == 4) {
            std::vector<squashfs_xattr> checked;
            if (!read_xattrs_4(r, in.xattr, node ? node->xattrs : checked)) scan_abort(c, 15);
        }
        switch (in.mode & SQFS_IFMT) {
            case SQFS_IFDIR:
                if (c.mode == scan_mode::one_dir) {
                    node->pending = true;
                    node->dir_ref = (uint64_t(e.start_block) << 16) | e.offset;
                } else {
                    scan_dir(c, path, e.start_block, e.offset, node, depth + 1);
                }
                break;
            case SQFS_IFREG: {
                if (in.data == 0) break;
                uint64_t ref = (uint64_t(e.start_block) << 16) | e.offset;
                if (!nodes) {
                    stored_blocks_of(c, in);
                    break;
                }
                auto it = c.file_by_ref.find(ref);
                if (it == c.file_by_ref.end()) it = c.file_by_ref.emplace(ref, stored_blocks_of(c, in)).first;
                node->stored = it->second;
                const std::vector<uint32_t>& words = node->stored->words;
                node->cur_inode.no_holes =
                    r.info->version == 4 && std::find(words.begin(), words.end(), 0u) == words.end();
                break;
            }
            case SQFS_IFLNK: {
                if (!nodes) break;
                auto target = std::make_shared<std::vector<uint8_t>>(in.symlink.begin(), in.symlink.end());
                target->push_back(0);
                node->buf = std::move(target);
                break;
            }
            default:
                // Said once per image: by the whole load, or by the check walk of a lazy one.
                if (c.mode != scan_mode::one_dir)
                    msg_info("[%s %d] %s has other type %d]\n", r.ops->scan_name, 11, ("/" + path).c_str(),
                             e.type);
                break;
        }
    }
}

}  // namespace

void squashfs_scan_tree(squashfs_reader& r, squashfs_entry* root, uint32_t start_block, uint32_t offset,
                        bool lazy) {
    scan_ctx c{r, {}, {}, {}, lazy ? scan_mode::check : scan_mode::whole};
    if (root->cur_inode.xattr != sqfs4::INVALID_XATTR && r.info->version == 4 &&
        !read_xattrs_4(r, root->cur_inode.xattr, root->xattrs))
        scan_abort(c, 15);
    scan_dir(c, "", start_block, offset, lazy ? nullptr : root, 0);
    if (!lazy) return;
    root->pending = true;
    root->dir_ref = (uint64_t(start_block) << 16) | offset;
    r.info->lazy = new squashfs_lazy(r);
    r.info->lazy->scan.frags = std::move(c.frags);
}

squashfs_data::~squashfs_data() {
    squashfs_release_arena(this);
    delete lazy;
    if (entry_table) hash_release(entry_table);
    if (reader) {
        if (version == 3) squashfs_release_3(*reader);
        delete reader;
    }
}

squashfs_entry* squashfs_load_memory(const uint8_t* buf, size_t size, const char* label, bool borrow,
                                     bool lazy) {
    static std::atomic<uint64_t> generations{0};
    LoadBudgetScope budget;  // joins the image's scope when loaded as a partition
    std::unique_ptr<squashfs_data> info(new (std::nothrow) squashfs_data);
    if (!info) {
        msg_error("squashfs error: [%s %d]\n", "squashfs_load", 1);
        return nullptr;
    }
    int version = 0;
    if (size >= sqfs4::SUPER_SIZE && get_le32(buf) == sqfs4::MAGIC && get_le32(buf + 28) == 4)
        version = 4;
    else if (size >= 119 && get_le32(buf) == sqfs4::MAGIC_LZMA_VARIANT && get_le16(buf + 28) == 3)
        version = 3;
    info->version = version;
    info->generation = ++generations;
    info->entry_table = version ? hash_new_growing(800, nullptr) : nullptr;
    // Contents are read later: from the caller's buffer when it is lent for the tree's life, else
    // from the tree's own copy.
    if (version && !borrow) {
        auto copy = std::make_shared<const std::vector<uint8_t>>(buf, buf + size);
        buf = copy->data();
        info->source_owner = std::move(copy);
    }
    info->source = buf;
    info->source_size = size;
    // The reader stays with the context (reads need it); the context releases it, the 3.x
    // state with it, however the load ends: some 3.x table failures end the process, which a
    // throwing fatal handler turns into an exception.
    info->reader = new squashfs_reader;
    squashfs_reader& r = *info->reader;
    r.image = buf;
    r.size = size;
    r.info = info.get();
    r.label = label;
    squashfs_entry* root = nullptr;
    if (info->entry_table) root = version == 4 ? squashfs_init_memory_4(r) : squashfs_init_memory_3(r);
    if (!root) {
        if (!r.reported) msg_error("squashfs error: [%s %d]\n", "squashfs_load", 2);
        return nullptr;
    }
    // From here the tree owns its context: squashfs_free(root) releases both.
    info->root_entry = root;
    squashfs_data* image = info.release();
    std::unique_ptr<squashfs_entry, void (*)(squashfs_entry*)> tree(root, squashfs_free);
    hash_add(image->entry_table, "/", root);
    squashfs_scan_tree(r, root, r.root_start_block, r.root_offset, lazy);
    // A lazy tree decodes its directories from the tables later.
    if (!lazy) {
        image->inode_table = std::move(r.inode_table);
        image->directory_table = std::move(r.directory_table);
    }
    r.label = nullptr;  // the caller's string
    budget.keep();
    return tree.release();
}

}  // namespace romforge

namespace romforge {

namespace {

using listing = squashfs_lazy::listing;

// The listing of the directory whose inode is at `ref`, from the cache or decoded (and cached,
// in place of the one used longest ago); null when it does not decode. Lock held.
listing* listing_of(squashfs_lazy& z, uint64_t ref) {
    ++z.clock;
    for (auto& l : z.cache)
        if (l->ref == ref) {
            l->used = z.clock;
            return l.get();
        }
    squashfs_reader& r = z.scan.r;
    auto l = std::make_unique<listing>();
    l->ref = ref;
    l->used = z.clock;
    dir d;
    if (!r.ops->squashfs_opendir(r, uint32_t(ref >> 16), uint32_t(ref & 0xFFFF), l->self, d)) return nullptr;
    // The names a whole load leaves out (and the check walk named in the damage) are left out.
    std::unordered_set<std::string_view> seen;
    std::vector<bool> keep(d.dirs.size());
    for (size_t i = 0; i < d.dirs.size(); ++i)
        keep[i] = is_safe_entry_name(d.dirs[i].name) && seen.insert(d.dirs[i].name).second;
    for (size_t i = 0; i < d.dirs.size(); ++i)
        if (keep[i]) l->entries.push_back(std::move(d.dirs[i]));
    l->by_name.reserve(l->entries.size());
    for (size_t i = 0; i < l->entries.size(); ++i) l->by_name.emplace(l->entries[i].name, i);
    if (z.cache.size() >= squashfs_lazy::CACHED) {
        auto oldest = std::min_element(z.cache.begin(), z.cache.end(),
                                       [](const auto& a, const auto& b) { return a->used < b->used; });
        z.cache.erase(oldest);
    }
    z.cache.push_back(std::move(l));
    return z.cache.back().get();
}

uint64_t ref_of(const undir_ent& e) { return (uint64_t(e.start_block) << 16) | e.offset; }

// A node standing for an entry no node is made for: what a listing shows of it.
bool detached(squashfs_reader& r, const std::string& name, const std::string& path, const inode& in,
              squashfs_entry& out) {
    squashfs_entry_init(out, nullptr, name, &in);
    out.image = r.info;
    out.path = path;
    if ((in.mode & SQFS_IFMT) == SQFS_IFLNK) {
        auto target = std::make_shared<std::vector<uint8_t>>(in.symlink.begin(), in.symlink.end());
        target->push_back(0);
        out.buf = std::move(target);
    }
    if ((in.mode & SQFS_IFMT) == SQFS_IFDIR) out.dir_ref = 0;
    return in.xattr == sqfs4::INVALID_XATTR || r.info->version != 4 || read_xattrs_4(r, in.xattr, out.xattrs);
}

// Where a normalised path ("/", "/a/b") leads without making nodes: a made node, or an entry
// found through the listings of directories not made yet (its inode and reference). Lock held.
struct place {
    squashfs_entry* node = nullptr;
    inode in;
    uint64_t ref = 0;
    std::string name;
};

bool resolve(squashfs_entry* root, const std::string& full, place& out) {
    squashfs_data* img = root->image;
    squashfs_entry* node = root;
    size_t at = 1;
    while (at < full.size() && !node->pending) {
        size_t end = std::min(full.find('/', at), full.size());
        node = static_cast<squashfs_entry*>(hash_get(img->entry_table, full.substr(0, end).c_str()));
        if (!node) return false;
        at = end + 1;
    }
    if (at >= full.size()) {
        out.node = node;
        return true;
    }
    squashfs_lazy& z = *img->lazy;
    squashfs_reader& r = z.scan.r;
    uint64_t ref = node->dir_ref;
    for (;;) {
        listing* l = listing_of(z, ref);
        if (!l) return false;
        size_t end = std::min(full.find('/', at), full.size());
        auto it = l->by_name.find(std::string_view(full).substr(at, end - at));
        if (it == l->by_name.end()) return false;
        const undir_ent& e = l->entries[it->second];
        inode in;
        if (!r.ops->read_inode(r, e.start_block, e.offset, in)) return false;
        if (end >= full.size()) {
            out.in = std::move(in);
            out.ref = ref_of(e);
            out.name = e.name;
            return true;
        }
        if ((in.mode & SQFS_IFMT) != SQFS_IFDIR) return false;
        ref = ref_of(e);
        at = end + 1;
    }
}

// Makes the nodes of a directory not made yet; false when its listing does not decode (the
// directory then stays as it is). Lock held.
bool make_dir(squashfs_lazy& z, squashfs_entry* d) {
    if (!d->pending) return true;
    struct throwing_fatal {  // a failure here is this call's, not the end of the process
        fatal_handler previous = set_fatal_handler(fatal_throw_handler);
        ~throwing_fatal() { set_fatal_handler(previous); }
    };
    try {
        throwing_fatal guard;
        scan_dir(z.scan, d->path, uint32_t(d->dir_ref >> 16), uint32_t(d->dir_ref & 0xFFFF), d, 0);
    } catch (const FatalExit&) {
        return false;
    } catch (const std::bad_alloc&) {
        msg_error("squashfs error: out of memory\n");
        return false;
    }
    d->pending = false;
    return true;
}

}  // namespace

squashfs_entry* squashfs_lazy_find(squashfs_entry* root, const std::string& full) {
    squashfs_data* img = root->image;
    squashfs_lazy& z = *img->lazy;
    std::lock_guard<std::mutex> hold(z.lock);
    squashfs_entry* node = root;
    size_t at = 1;
    for (;;) {
        if (node->pending && !make_dir(z, node)) return nullptr;
        if (at >= full.size()) return node;
        size_t end = std::min(full.find('/', at), full.size());
        node = static_cast<squashfs_entry*>(hash_get(img->entry_table, full.substr(0, end).c_str()));
        if (!node) return nullptr;
        at = end + 1;
    }
}

bool squashfs_make_all(squashfs_entry* node) {
    if (!node || !node->image || !node->image->lazy) return true;
    squashfs_lazy& z = *node->image->lazy;
    std::lock_guard<std::mutex> hold(z.lock);
    std::vector<squashfs_entry*> todo{node};
    bool ok = true;
    while (!todo.empty()) {
        squashfs_entry* d = todo.back();
        todo.pop_back();
        if (d->pending && !make_dir(z, d)) ok = false;
        for (squashfs_entry* c = d->child; c; c = c->next)
            if ((c->stbuf.st_mode & SQFS_IFMT) == SQFS_IFDIR) todo.push_back(c);
    }
    return ok;
}

bool squashfs_view(squashfs_entry* root, const std::string& path,
                   const std::function<void(const squashfs_entry&)>& visit) {
    if (!root || !root->image || !root->image->entry_table) return false;
    std::string full = squashfs_normal_path(path);
    if (!root->image->lazy) {
        auto* e = static_cast<squashfs_entry*>(hash_get(root->image->entry_table, full.c_str()));
        if (e) visit(*e);
        return e != nullptr;
    }
    squashfs_lazy& z = *root->image->lazy;
    std::lock_guard<std::mutex> hold(z.lock);
    place at;
    if (!resolve(root, full, at)) return false;
    if (at.node) {
        visit(*at.node);
        return true;
    }
    squashfs_entry e;
    if (!detached(z.scan.r, at.name, full, at.in, e)) return false;
    visit(e);
    return true;
}

bool squashfs_view_list(squashfs_entry* root, const std::string& path,
                        const std::function<bool(const squashfs_entry&)>& visit) {
    if (!root || !root->image || !root->image->entry_table) return false;
    std::string full = squashfs_normal_path(path);
    squashfs_lazy* z = root->image->lazy;
    std::unique_lock<std::mutex> hold;
    if (z) hold = std::unique_lock<std::mutex>(z->lock);
    place at;
    if (z) {
        if (!resolve(root, full, at)) return false;
    } else {
        at.node = static_cast<squashfs_entry*>(hash_get(root->image->entry_table, full.c_str()));
        if (!at.node) return false;
    }
    const bool is_dir =
        at.node ? (at.node->stbuf.st_mode & SQFS_IFMT) == SQFS_IFDIR : (at.in.mode & SQFS_IFMT) == SQFS_IFDIR;
    if (!is_dir) return false;
    if (at.node && !at.node->pending) {
        for (const squashfs_entry* c = at.node->child; c; c = c->next)
            if (!visit(*c)) break;
        return true;
    }
    squashfs_reader& r = z->scan.r;
    listing* l = listing_of(*z, at.node ? at.node->dir_ref : at.ref);
    if (!l) return false;
    const std::string base = full.size() > 1 ? full : std::string();
    // The listing may leave the cache while entries are visited; its entries are copied first.
    std::vector<undir_ent> entries = l->entries;
    for (const undir_ent& ent : entries) {
        inode in;
        if (!r.ops->read_inode(r, ent.start_block, ent.offset, in)) return false;
        squashfs_entry e;
        if (!detached(r, ent.name, base + "/" + ent.name, in, e)) return false;
        if (!visit(e)) break;
    }
    return true;
}

}  // namespace romforge
