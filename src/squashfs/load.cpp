// Loading an image from memory: the version check and the version-independent tree scan, which
// reads metadata only and records where every file's blocks are (content.cpp reads them).
#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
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

struct scan_ctx {
    squashfs_reader& r;
    // Fragment number -> its stored block, as the fragment table has it.
    std::unordered_map<uint32_t, std::pair<uint64_t, uint32_t>> frags;
    std::unordered_set<uint64_t> dirs_seen;  // directory inode references
    // File inode reference -> the stored description of its first name (hard links share it).
    std::unordered_map<uint64_t, std::shared_ptr<const squashfs_stored_blocks>> file_by_ref;
};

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
    account(c, uint64_t(s->words.size()) * 4 + sizeof *s, 6);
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

void scan_dir(scan_ctx& c, const std::string& parent_name, uint32_t start_block, uint32_t offset,
              squashfs_entry* p_entry, int depth) {
    squashfs_reader& r = c.r;
    // A directory reached twice (one of its own ancestors, or linked from two places) would make
    // the tree endless or needlessly large.
    if (depth > MAX_DEPTH || !c.dirs_seen.insert((uint64_t(start_block) << 16) | offset).second)
        scan_abort(c, 1);
    inode di;
    dir d;
    if (!r.ops->squashfs_opendir(r, start_block, offset, di, d)) scan_abort(c, 2);
    for (const undir_ent& e : d.dirs) {
        // Every entry must be one name of its directory: ".", "..", a name with a "/" or one met
        // twice would make paths that lead elsewhere in the tree (or out of a dump, or round a
        // walk for ever). Such an entry is an error of the image: named in its damage and left
        // out of the tree.
        const char* why = nullptr;
        if (!is_safe_entry_name(e.name))
            why = "is not a usable name";
        else if (hash_get(r.info->entry_table, (p_entry->path + "/" + e.name).c_str()))
            why = "appears twice";
        if (why) {
            if (r.info->damage.empty())
                r.info->damage = "entry \"" + printable(e.name) + "\" in " +
                                 (p_entry->path.empty() ? std::string("/") : printable(p_entry->path)) + " " +
                                 why;
            continue;
        }
        std::string path = parent_name + "/" + e.name;
        inode in;
        if (!r.ops->read_inode(r, e.start_block, e.offset, in)) scan_abort(c, 3);
        squashfs_entry* node = squashfs_dir_fill(p_entry, e.name, in);
        if (!node) scan_abort(c, 4);
        if (in.xattr != sqfs4::INVALID_XATTR && r.info->version == 4 &&
            !read_xattrs_4(r, in.xattr, node->xattrs))
            scan_abort(c, 15);
        switch (in.mode & SQFS_IFMT) {
            case SQFS_IFDIR:
                scan_dir(c, path, e.start_block, e.offset, node, depth + 1);
                break;
            case SQFS_IFREG: {
                if (in.data == 0) break;
                uint64_t ref = (uint64_t(e.start_block) << 16) | e.offset;
                auto it = c.file_by_ref.find(ref);
                if (it == c.file_by_ref.end()) it = c.file_by_ref.emplace(ref, stored_blocks_of(c, in)).first;
                node->stored = it->second;
                const std::vector<uint32_t>& words = node->stored->words;
                node->cur_inode.no_holes =
                    r.info->version == 4 && std::find(words.begin(), words.end(), 0u) == words.end();
                break;
            }
            case SQFS_IFLNK: {
                auto target = std::make_shared<std::vector<uint8_t>>(in.symlink.begin(), in.symlink.end());
                target->push_back(0);
                node->buf = std::move(target);
                break;
            }
            default:
                msg_info("[%s %d] %s has other type %d]\n", r.ops->scan_name, 11, path.c_str(), e.type);
                break;
        }
    }
}

}  // namespace

void squashfs_scan_tree(squashfs_reader& r, squashfs_entry* root, uint32_t start_block, uint32_t offset) {
    scan_ctx c{r, {}, {}, {}};
    if (root->cur_inode.xattr != sqfs4::INVALID_XATTR && r.info->version == 4 &&
        !read_xattrs_4(r, root->cur_inode.xattr, root->xattrs))
        scan_abort(c, 15);
    scan_dir(c, "/", start_block, offset, root, 0);
}

squashfs_data::~squashfs_data() {
    if (entry_table) hash_release(entry_table);
    if (reader) {
        if (version == 3) squashfs_release_3(*reader);
        delete reader;
    }
}

squashfs_entry* squashfs_load_memory(const uint8_t* buf, size_t size, const char* label, bool borrow) {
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
    squashfs_scan_tree(r, root, r.root_start_block, r.root_offset);
    image->inode_table = std::move(r.inode_table);
    image->directory_table = std::move(r.directory_table);
    r.label = nullptr;  // the caller's string
    budget.keep();
    return tree.release();
}

}  // namespace romforge
