// Test-only squashfs 3.1 "shsq" image maker; see sq3_gen.h. Independent of the library code.
#include "sq3_gen.h"

#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>

namespace sq3gen {

namespace {

// Payload size of a full metadata block before compression. Offsets inside a block therefore run
// from 0 to 8191 and fit the 13 bits that directory entries and directory inodes give them.
constexpr uint32_t kMeta = 8192;

// The le functions append the low byte first and drop higher bits, so le16 of 0x12345 appends 45
// 23. Callers must make sure the value fits.
void le16(std::vector<uint8_t>& v, uint32_t x) {
    v.push_back(uint8_t(x));
    v.push_back(uint8_t(x >> 8));
}
void le32(std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 0; i < 4; i++) v.push_back(uint8_t(x >> (8 * i)));
}
void le64(std::vector<uint8_t>& v, uint64_t x) {
    for (int i = 0; i < 8; i++) v.push_back(uint8_t(x >> (8 * i)));
}
// The set functions overwrite bytes in place and do not grow the vector, so the range must already
// exist. make_image reserves the 119 superblock bytes first for this reason.
void set32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; i++) v[at + i] = uint8_t(x >> (8 * i));
}
void set16(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    v[at] = uint8_t(x);
    v[at + 1] = uint8_t(x >> 8);
}
void set64(std::vector<uint8_t>& v, size_t at, uint64_t x) {
    for (int i = 0; i < 8; i++) v[at + i] = uint8_t(x >> (8 * i));
}

std::vector<uint8_t> zlib_of(const std::vector<uint8_t>& in) {
    // n goes in as the capacity of the buffer and comes back as the number of bytes written, hence
    // the second resize.
    uLongf n = compressBound(in.size());
    std::vector<uint8_t> out(n);
    if (compress2(out.data(), &n, in.data(), in.size(), 9) != Z_OK) throw std::runtime_error("compress2");
    out.resize(n);
    return out;
}

// 13-byte header (props 0x5D, dictionary, 64-bit size) + raw LZMA1, with or without marker.
std::vector<uint8_t> lzma_of(const std::vector<uint8_t>& in, uint32_t dict, bool eopm) {
    lzma_options_lzma o;
    lzma_lzma_preset(&o, 6);
    o.dict_size = dict;
    // These three values must agree with the props byte written below: (pb * 5 + lp) * 9 + lc = (2
    // * 5 + 0) * 9 + 3 = 93 = 0x5D.
    o.lc = 3;
    o.lp = 0;
    o.pb = 2;
    o.ext_flags = 0;
    // The plain LZMA1 raw encoder ends its stream with a marker. The EXT variant with ext_flags 0
    // leaves it out, so a decoder has to stop by the size in the header.
    lzma_filter f[2] = {{eopm ? LZMA_FILTER_LZMA1 : LZMA_FILTER_LZMA1EXT, &o}, {LZMA_VLI_UNKNOWN, nullptr}};
    std::vector<uint8_t> out(in.size() + in.size() / 2 + 1024);
    // Encoding starts after the 13 header bytes, which are filled in once the encoder has
    // succeeded. pos ends up as the total length, header included.
    size_t pos = 13;
    if (lzma_raw_buffer_encode(f, nullptr, in.data(), in.size(), out.data(), &pos, out.size()) != LZMA_OK)
        throw std::runtime_error("lzma encode");
    out.resize(pos);
    out[0] = 0x5D;
    set32(out, 1, dict);
    set64(out, 5, in.size());
    return out;
}

// Shared by the data blocks, the fragment blocks and the metadata tables of one image, so the
// block counts in img and the Mix cycle run across them in the order pack is called.
struct Ctx {
    const Options& opt;
    Image& img;
    int counter = 0;

    // Compresses one block by the chosen mode; `stored` says it went in uncompressed.
    std::vector<uint8_t> pack(const std::vector<uint8_t>& in, bool& stored) {
        Comp c = opt.comp;
        if (c == Comp::Mix) {
            static const Comp cycle[3] = {Comp::Zlib, Comp::Lzma, Comp::LzmaEopm};
            // The cycle advances even if the block then ends up stored, so which codec a block
            // gets depends on the number of earlier pack calls.
            c = cycle[counter++ % 3];
        }
        std::vector<uint8_t> out;
        if (c == Comp::Zlib) out = zlib_of(in);
        if (c == Comp::Lzma || c == Comp::LzmaEopm) out = lzma_of(in, opt.block_size, c == Comp::LzmaEopm);
        // Comp::None needs its own test because out is still empty then and would look smaller
        // than the input. A result of equal size is stored too, so a packed block is always
        // shorter than its input.
        stored = c == Comp::None || in.empty() || out.size() >= in.size();
        if (stored) {
            img.stored_blocks++;
            return in;
        }
        (c == Comp::Zlib ? img.zlib_blocks : img.lzma_blocks)++;
        return out;
    }
};

// A metadata table written 8192 bytes at a time, so the position of the block being filled is
// always known (inode and directory references need it).
struct Meta {
    Ctx& ctx;
    std::vector<uint8_t> out, pend;
    explicit Meta(Ctx& c) : ctx(c) {}
    // Byte position, within this table, of the block being filled. Blocks are counted by their
    // written size, header included, while offset() counts uncompressed bytes. Both must be read
    // before put(), which may move them on.
    uint32_t block() const { return uint32_t(out.size()); }
    uint32_t offset() const { return uint32_t(pend.size()); }
    void put(const std::vector<uint8_t>& b) {
        // A record may straddle two blocks. With 8000 bytes pending, a put of 300 emits one block
        // and leaves 108 pending, so offset() stays below 8192 between calls.
        pend.insert(pend.end(), b.begin(), b.end());
        while (pend.size() >= kMeta) emit(kMeta);
    }
    void emit(size_t n) {
        std::vector<uint8_t> chunk(pend.begin(), pend.begin() + n);
        pend.erase(pend.begin(), pend.begin() + n);
        bool stored;
        std::vector<uint8_t> s = ctx.pack(chunk, stored);
        // The low bits hold the stored length and bit 15 marks an uncompressed block. A full
        // stored block gives 0x2000 | 0x8000 = 0xA000.
        le16(out, uint32_t(s.size()) | (stored ? 0x8000 : 0));
        if (ctx.opt.check_data) out.push_back(0xFF);
        out.insert(out.end(), s.begin(), s.end());
    }
    // Writes the short last block. Call it once after the last put(), since a short block in the
    // middle would break the rule that the earlier blocks hold 8192 bytes.
    void finish() {
        if (!pend.empty()) emit(pend.size());
    }
};

struct Builder {
    const Options& opt;
    Image& img;
    // Must stay declared before inodes and dirs, which keep a reference to it. For the same reason
    // a Builder should not be copied: the copy's tables would still use the first one's ctx.
    Ctx ctx;
    std::vector<uint8_t> data;  // everything from byte 119 up to the inode table
    Meta inodes, dirs;
    std::vector<uint8_t> frag;  // fragment block being filled
    std::vector<uint8_t> frag_entries;
    uint32_t fragments = 0;
    std::vector<uint32_t> uids, guids;
    // Keyed by node address, so the tree must stay in place and unchanged from assign() until the
    // last inode is written.
    std::map<const Node*, uint32_t> number;
    std::vector<uint64_t> lookup;  // inode number - 1 -> reference
    uint32_t next_number = 1;

    Builder(const Options& o, Image& i) : opt(o), img(i), ctx{o, i}, inodes(ctx), dirs(ctx) {}

    // Absolute image position of the next data byte. It holds because data directly follows the
    // 119-byte superblock.
    uint64_t pos() const { return 119 + data.size(); }

    // Both assign() and write_dir() walk children through this, which keeps the numbering and the
    // writing order the same. The pointers refer into d.children.
    static std::vector<const Node*> sorted(const Node& d) {
        std::vector<const Node*> v;
        for (auto& c : d.children) v.push_back(&c);
        std::sort(v.begin(), v.end(), [](const Node* a, const Node* b) { return a->name < b->name; });
        return v;
    }
    // Numbers in the order inodes are written: a directory's entries first, the directory last.
    void assign(const Node& n) {
        if (n.kind == Kind::Dir)
            for (auto* c : sorted(n)) assign(*c);
        // A root holding file a and directory b with file c inside gives a = 1, c = 2, b = 3 and
        // root = 4. The root thus gets the highest number, equal to the inode count.
        number[&n] = next_number++;
    }

    // Index of the id in the uid table, adding it on first use. The index and the table's count in
    // the superblock are one byte each, which limits how many distinct owners a tree may have.
    uint8_t uid_index(uint32_t id) {
        auto it = std::find(uids.begin(), uids.end(), id);
        if (it != uids.end()) return uint8_t(it - uids.begin());
        uids.push_back(id);
        return uint8_t(uids.size() - 1);
    }
    uint8_t gid_index(uint32_t gid, uint32_t uid) {
        // 255 means the group equals the uid, and no table entry is made: 33:33 gives 255, while
        // 1000:100 puts 100 in the guid table. Real indices must therefore stay below 255.
        if (gid == uid) return 255;
        auto it = std::find(guids.begin(), guids.end(), gid);
        if (it != guids.end()) return uint8_t(it - guids.begin());
        guids.push_back(gid);
        return uint8_t(guids.size() - 1);
    }

    // Basic type codes. Directory entries use these even where write_dir() picks type 8 for the
    // inode itself.
    static int type_of(const Node& n) {
        switch (n.kind) {
            case Kind::Dir:
                return 1;
            case Kind::File:
                return 2;
            case Kind::Symlink:
                return 3;
            case Kind::BlockDev:
                return 4;
            case Kind::CharDev:
                return 5;
            case Kind::Fifo:
                return 6;
            case Kind::Socket:
                return 7;
        }
        return 0;
    }

    // The fields every inode starts with. Type takes the low 4 bits and permissions the upper 12,
    // so a file with 0755 gives 0x1ED2. The number must already have been assigned, or at()
    // throws.
    std::vector<uint8_t> base(const Node& n, int type) {
        std::vector<uint8_t> b;
        le16(b, uint32_t(type) | (uint32_t(n.perm & 0xFFF) << 4));
        uint8_t u = uid_index(n.uid);
        b.push_back(u);
        b.push_back(gid_index(n.gid, n.uid));
        le32(b, n.mtime);
        le32(b, number.at(&n));
        return b;
    }

    // Packs the pending fragment block into data and appends its 16-byte table entry. make_image
    // calls it once more at the end, for the block still being filled.
    void flush_fragment() {
        if (frag.empty()) return;
        bool stored;
        std::vector<uint8_t> s = ctx.pack(frag, stored);
        // The position has to be taken before the bytes are appended to data. Bit 24 of the size
        // word marks a block stored uncompressed.
        le64(frag_entries, pos());
        le32(frag_entries, uint32_t(s.size()) | (stored ? 0x1000000 : 0));
        le32(frag_entries, 0);
        data.insert(data.end(), s.begin(), s.end());
        fragments++;
        frag.clear();
    }

    // Writes one inode and returns its reference (block relative to the inode table, offset).
    uint64_t put_inode(const std::vector<uint8_t>& bytes, uint32_t num) {
        // Taken before put(), which can emit the current block and change both parts. An inode at
        // offset 100 of the first block gets reference 100.
        uint64_t ref = (uint64_t(inodes.block()) << 16) | inodes.offset();
        inodes.put(bytes);
        if (lookup.size() < num) lookup.resize(num);
        lookup[num - 1] = ref;
        return ref;
    }

    uint64_t write_file(const Node& n) {
        const auto& c = n.content;
        uint32_t bs = opt.block_size;
        std::vector<uint8_t> b = base(n, 2);
        uint64_t start = pos();
        uint32_t fragment = 0xFFFFFFFF, offset = 0;
        std::vector<uint32_t> list;
        size_t nblocks = c.size() / bs, tail = c.size() % bs;
        // Only a file shorter than one block goes into a fragment. A longer file keeps its
        // remainder as a short last block: bs + 1 bytes make two blocks, the second of one byte.
        // An empty file gets neither blocks nor a fragment.
        bool tail_in_frag = tail && opt.fragments && c.size() < bs;
        if (tail && !tail_in_frag) nblocks++;
        for (size_t i = 0; i < nblocks; i++) {
            size_t len = std::min<size_t>(bs, c.size() - i * bs);
            std::vector<uint8_t> blk(c.begin() + i * bs, c.begin() + i * bs + len);
            bool stored;
            std::vector<uint8_t> s = ctx.pack(blk, stored);
            list.push_back(uint32_t(s.size()) | (stored ? 0x1000000 : 0));
            data.insert(data.end(), s.begin(), s.end());
        }
        if (tail_in_frag) {
            // A tail is never split over two fragment blocks. The flush must come before fragment
            // and offset are read, as it raises the block number and empties the buffer.
            if (frag.size() + tail > bs) flush_fragment();
            fragment = fragments;
            offset = uint32_t(frag.size());
            frag.insert(frag.end(), c.end() - tail, c.end());
        }
        le64(b, start);
        le32(b, fragment);
        le32(b, offset);
        le32(b, uint32_t(c.size()));
        for (uint32_t w : list) le32(b, w);
        return put_inode(b, number.at(&n));
    }

    // Symbolic links, devices, FIFOs and sockets. The target is written with its length and no
    // terminator; FIFOs and sockets end after the link count.
    uint64_t write_other(const Node& n) {
        std::vector<uint8_t> b = base(n, type_of(n));
        le32(b, 1);  // nlink
        if (n.kind == Kind::Symlink) {
            le16(b, uint32_t(n.target.size()));
            b.insert(b.end(), n.target.begin(), n.target.end());
        } else if (n.kind == Kind::BlockDev || n.kind == Kind::CharDev) {
            le16(b, n.rdev);
        }
        return put_inode(b, number.at(&n));
    }

    struct Ent {
        const Node* n;
        uint64_t ref;
        int type;
    };

    // Writes the children first, recursively, then this directory's listing, then its inode,
    // because the entries need the children's references. The parent is passed as a number, known
    // from assign() although its inode is not yet written.
    uint64_t write_dir(const Node& d, uint32_t parent) {
        std::vector<Ent> ents;
        uint32_t subdirs = 0;
        for (const Node* c : sorted(d)) {
            uint64_t ref;
            if (c->kind == Kind::Dir) {
                ref = write_dir(*c, number.at(&d));
                subdirs++;
            } else if (c->kind == Kind::File) {
                ref = write_file(*c);
            } else {
                ref = write_other(*c);
            }
            ents.push_back({c, ref, type_of(*c)});
        }

        // Listing: headers of at most 256 entries sharing one inode block and a 16-bit
        // inode-number range; an index entry for every header that starts a new directory block.
        uint32_t start_block = dirs.block(), start_offset = dirs.offset();
        std::vector<uint8_t> listing_index;
        uint32_t i_count = 0;
        size_t listed = 0;
        uint32_t last_index_block = start_block;
        for (size_t i = 0; i < ents.size();) {
            uint32_t iblock = uint32_t(ents[i].ref >> 16);
            uint32_t base_num = number.at(ents[i].n);
            size_t j = i;
            // The entry at i passes all three tests itself, so each round takes at least one entry
            // and the outer loop ends.
            while (j < ents.size() && j - i < 256 && uint32_t(ents[j].ref >> 16) == iblock &&
                   std::abs(int64_t(number.at(ents[j].n)) - int64_t(base_num)) < 32768)
                j++;
            // Tested before a header is put, so a block that begins in the middle of a header's
            // entries is noticed at the next header. The entry holds the header's uncompressed
            // offset in the listing, its block and its first name.
            if (dirs.block() != last_index_block) {
                last_index_block = dirs.block();
                le32(listing_index, uint32_t(listed));
                le32(listing_index, dirs.block());
                const std::string& nm = ents[i].n->name;
                listing_index.push_back(uint8_t(nm.size() - 1));
                listing_index.insert(listing_index.end(), nm.begin(), nm.end());
                i_count++;
            }
            std::vector<uint8_t> h;
            // Counts and name lengths are stored minus one, so a byte covers 1 to 256. Names must
            // not be empty.
            h.push_back(uint8_t(j - i - 1));
            le32(h, iblock);
            le32(h, base_num);
            for (size_t k = i; k < j; k++) {
                const std::string& nm = ents[k].n->name;
                // Offset in the low 13 bits, type in the top 3: a file inode at offset 0x20 gives
                // 0x4020.
                le16(h, uint32_t(ents[k].ref & 0x1FFF) | (uint32_t(ents[k].type) << 13));
                h.push_back(uint8_t(nm.size() - 1));
                le16(h, uint16_t(int16_t(int64_t(number.at(ents[k].n)) - int64_t(base_num))));
                h.insert(h.end(), nm.begin(), nm.end());
            }
            dirs.put(h);
            listed += h.size();
            i = j;
        }
        // The recorded size is 3 more than the listing's bytes. One entry named a takes 9 + 5 + 1
        // = 15 bytes and records 18; an empty directory records 3.
        uint32_t file_size = uint32_t(listed + 3);
        // The basic inode has no room for an index, so even a short listing needs the large form
        // if one of its headers starts in a new block.
        bool large = ents.size() > 256 || listed >= kMeta || i_count > 0;
        std::vector<uint8_t> b = base(d, large ? 8 : 1);
        // Two links for the directory itself, plus one for the parent link of each subdirectory.
        le32(b, 2 + subdirs);
        if (!large) {
            // 19 bits of size and 13 of offset fill the 32-bit word. The large form below widens
            // the size to 27 bits, making 40 bits or five bytes.
            le32(b, (file_size & 0x7FFFF) | (start_offset << 19));
            le32(b, start_block);
            le32(b, parent);
        } else {
            uint64_t packed = (uint64_t(file_size) & 0x7FFFFFF) | (uint64_t(start_offset) << 27);
            for (int k = 0; k < 5; k++) b.push_back(uint8_t(packed >> (8 * k)));
            le32(b, start_block);
            le16(b, i_count);
            le32(b, parent);
            b.insert(b.end(), listing_index.begin(), listing_index.end());
        }
        return put_inode(b, number.at(&d));
    }

    // Metadata blocks of `table` followed by the index of their image positions; returns the
    // index position.
    uint64_t table_with_index(std::vector<uint8_t>& img_bytes, const std::vector<uint8_t>& table) {
        std::vector<uint64_t> starts;
        // Entries are 16 bytes for fragments and 8 for the lookup table, both dividing 8192, so
        // none straddles two blocks. An empty table writes nothing and the returned position is
        // simply the current end.
        for (size_t off = 0; off < table.size(); off += kMeta) {
            // img_bytes must be the image built so far, since its size is recorded as an absolute
            // position.
            starts.push_back(img_bytes.size());
            Meta m(ctx);
            m.put(std::vector<uint8_t>(table.begin() + off,
                                       table.begin() + std::min(table.size(), off + kMeta)));
            m.finish();
            img_bytes.insert(img_bytes.end(), m.out.begin(), m.out.end());
        }
        uint64_t index = img_bytes.size();
        for (uint64_t s : starts) le64(img_bytes, s);
        return index;
    }
};

}  // namespace

Image make_image(const Node& root, const Options& opt) {
    Image img;
    Builder b(opt, img);
    // Numbering has to precede any writing, because inodes and listings look numbers up. The
    // fragment flush must come before data is copied out, and both finish() calls before their
    // tables are.
    b.assign(root);
    uint32_t count = b.next_number - 1;
    // The root's parent number is count + 1, one beyond the last real inode.
    uint64_t root_ref = b.write_dir(root, count + 1);
    b.flush_fragment();
    b.inodes.finish();
    b.dirs.finish();

    std::vector<uint8_t> out(119, 0);
    out.insert(out.end(), b.data.begin(), b.data.end());
    uint64_t inode_start = out.size();
    out.insert(out.end(), b.inodes.out.begin(), b.inodes.out.end());
    uint64_t dir_start = out.size();
    out.insert(out.end(), b.dirs.out.begin(), b.dirs.out.end());
    uint64_t frag_start = b.table_with_index(out, b.frag_entries);
    // All ones stands for no lookup table.
    uint64_t lookup_start = ~uint64_t(0);
    if (opt.exportable) {
        std::vector<uint8_t> t;
        for (uint64_t r : b.lookup) le64(t, r);
        lookup_start = b.table_with_index(out, t);
    }
    uint64_t uid_start = out.size();
    for (uint32_t u : b.uids) le32(out, u);
    uint64_t guid_start = out.size();
    for (uint32_t g : b.guids) le32(out, g);
    uint64_t used = out.size();

    // Base-2 logarithm of the block size, 16 for 65536; the block size is expected to be a power
    // of two.
    uint32_t log = 0;
    while ((1u << log) < opt.block_size) log++;
    uint8_t flags = uint8_t((opt.check_data ? 0x4 : 0) | (opt.fragments ? 0 : 0x10) |
                            (opt.duplicates ? 0x40 : 0) | (opt.exportable ? 0x80 : 0) | opt.extra_flags);
    set32(out, 0, 0x71736873);  // "shsq"
    set32(out, 4, count);
    set16(out, 28, 3);
    set16(out, 30, opt.s_minor);
    set16(out, 32, opt.block_size_1);
    set16(out, 34, log);
    out[36] = flags;
    out[37] = uint8_t(b.uids.size());
    out[38] = uint8_t(b.guids.size());
    set32(out, 39, opt.mkfs_time);
    set64(out, 43, root_ref);
    set32(out, 51, opt.block_size);
    set32(out, 55, b.fragments);
    set64(out, 63, used);
    set64(out, 71, uid_start);
    set64(out, 79, guid_start);
    set64(out, 87, inode_start);
    set64(out, 95, dir_start);
    set64(out, 103, frag_start);
    set64(out, 111, lookup_start);
    // 32-bit copies of the positions written above; without this option these fields stay zero.
    if (opt.fill_legacy) {
        set32(out, 8, uint32_t(used));
        set32(out, 12, uint32_t(uid_start));
        set32(out, 16, uint32_t(guid_start));
        set32(out, 20, uint32_t(inode_start));
        set32(out, 24, uint32_t(dir_start));
        set32(out, 59, uint32_t(frag_start));
    }
    // Zero padding up to a multiple of 4096: 5000 used bytes become 8192, and 8192 stay as they
    // are. bytes_used keeps the length before padding.
    out.resize((used + 4095) / 4096 * 4096, 0);
    img.bytes = std::move(out);
    img.bytes_used = used;
    img.inodes = count;
    return img;
}

Node dir(const std::string& name, std::vector<Node> children, uint16_t perm) {
    Node n;
    n.name = name;
    n.kind = Kind::Dir;
    n.perm = perm;
    n.children = std::move(children);
    return n;
}
// Kind is not set here, so the result depends on the default that Node gives it.
Node file(const std::string& name, std::vector<uint8_t> content, uint16_t perm) {
    Node n;
    n.name = name;
    n.perm = perm;
    n.content = std::move(content);
    return n;
}
Node file(const std::string& name, const std::string& text, uint16_t perm) {
    return file(name, std::vector<uint8_t>(text.begin(), text.end()), perm);
}
Node symlink(const std::string& name, const std::string& target) {
    Node n;
    n.name = name;
    n.kind = Kind::Symlink;
    n.perm = 0777;
    n.target = target;
    return n;
}
// rdev is written to the inode as 16 bits, low byte first: 0x0501 becomes 01 05.
Node device(const std::string& name, bool block, uint16_t rdev) {
    Node n;
    n.name = name;
    n.kind = block ? Kind::BlockDev : Kind::CharDev;
    n.perm = 0600;
    n.rdev = rdev;
    return n;
}
// Permissions stay at Node's default, as they do for socket().
Node fifo(const std::string& name) {
    Node n;
    n.name = name;
    n.kind = Kind::Fifo;
    return n;
}
Node socket(const std::string& name) {
    Node n;
    n.name = name;
    n.kind = Kind::Socket;
    return n;
}

}  // namespace sq3gen
