// scan as a carver: every recogniser of the table found at its exact offset and length in one
// dump of random filler with odd (1-byte misaligned) gaps, from containers made by the formats'
// everyday tools where Debian has them and by small hand-built headers otherwise; random bytes
// give nothing; the JSON document's shape; the recursive extraction with its depth and budget
// limits and its confinement; and a well-formed SVG picture.
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "inspect/inspect.h"
#include "inspect/inspect_fixture.h"
#include "squashfs3/sq3_gen.h"

namespace romforge::test {
namespace {

namespace fs = std::filesystem;
using bytes = std::vector<uint8_t>;

// Copies by length, so the NUL bytes in a tool's captured output survive.
bytes from_string(const std::string& s) { return bytes(s.begin(), s.end()); }

// This and the three writers below overwrite bytes in place through at(), so the buffer must
// already be long enough: a write past its end throws and does not grow it.
void le16(bytes& b, size_t at, uint16_t v) {
    b.at(at) = uint8_t(v);
    b.at(at + 1) = uint8_t(v >> 8);
}
void le32(bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.at(at + size_t(i)) = uint8_t(v >> (8 * i));
}
void be16(bytes& b, size_t at, uint16_t v) {
    b.at(at) = uint8_t(v >> 8);
    b.at(at + 1) = uint8_t(v);
}
// Byte 0 takes the shift of 56 and byte 7 the shift of 0, so 4096 is stored as 00 00 00 00 00 00
// 10 00.
void be64(bytes& b, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) b.at(at + size_t(i)) = uint8_t(v >> (56 - 8 * i));
}
// zlib inverts the seed on entry and the result on exit. Callers that need the plain register
// value pass 0xFFFFFFFF, which starts it at 0, or invert what comes back.
uint32_t zcrc(const uint8_t* p, size_t n, uint32_t c = 0) { return uint32_t(crc32(c, p, uInt(n))); }

// A text that compresses well, so every stream of it is small and exact.
std::string sample_text() {
    std::string t;
    // The loop stops on length, not on a line count. Lines have at most 23 bytes, so the text ends
    // between 40000 and 40022 bytes. 31 and 977 share no factor, so the numbers jump about and
    // repeat after 977 lines.
    for (int i = 0; t.size() < 40000; ++i) t += "line " + std::to_string(i * 31 % 977) + " of the sample\n";
    return t;
}

// ---- hand-built containers ----

// ELF32, little-endian ARM executable: header, one program header, 64 bytes it loads.
bytes elf32() {
    // 148 is the 52-byte header, the 32-byte program header and the 64 loaded bytes, which start
    // at 84. There is no section table, so the end of the segment is also the end of the file and
    // the length expected of the finding.
    bytes b(148, 0);
    const uint8_t ident[] = {0x7f, 'E', 'L', 'F', 1, 1, 1};
    std::copy(std::begin(ident), std::end(ident), b.begin());
    // From here the file header: executable, machine ARM, version 1, entry point 0x8000 and the
    // program header table at 52, right after this header.
    le16(b, 16, 2);
    le16(b, 18, 40);
    le32(b, 20, 1);
    le32(b, 24, 0x8000);
    le32(b, 28, 52);
    // The sizes of the two headers, one program header, and the size of a section header. The
    // section count at 48 stays 0.
    le16(b, 40, 52);
    le16(b, 42, 32);
    le16(b, 44, 1);
    le16(b, 46, 40);
    le32(b, 52, 1);       // PT_LOAD
    le32(b, 56, 84);      // offset
    le32(b, 60, 0x8000);  // vaddr
    le32(b, 64, 0x8000);  // paddr
    le32(b, 68, 64);      // filesz
    le32(b, 72, 64);      // memsz
    // Segment flags: readable (4) and executable (1).
    le32(b, 76, 5);
    for (size_t i = 84; i < 148; ++i) b[i] = uint8_t(i * 7);
    return b;
}

// JFFS2 node header: magic, type, length and the header CRC (Linux's crc32 from 0 without the
// inversions zlib's has).
void jffs2_node(bytes& b, uint16_t type, uint32_t len) {
    size_t at = b.size();
    // Nodes start on 4-byte boundaries, so the space taken is rounded up while the length field
    // keeps the true value: 45 takes 48 bytes, 84 and 12 stay as they are.
    b.resize(at + ((len + 3) & ~3u), 0);
    le16(b, at, 0x1985);
    le16(b, at + 2, type);
    le32(b, at + 4, len);
    // The CRC covers the 8 bytes just written, so it has to come after them. The seed of all ones
    // cancels zlib's first inversion and the ~ cancels its last.
    le32(b, at + 8, ~zcrc(b.data() + at, 8, 0xFFFFFFFFu));
    // Fills the body up to the true length and leaves the padding zero. A 12-byte node has no
    // body, so nothing is written.
    for (size_t i = at + 12; i < at + len; ++i) b[i] = uint8_t(i);
}
bytes jffs2() {
    // The nodes follow each other without erased space between them: 12 + 84 + 48 makes an image
    // of 144 bytes.
    bytes b;
    jffs2_node(b, 0x2003, 12);  // clean marker
    jffs2_node(b, 0xE002, 84);  // inode
    jffs2_node(b, 0xE001, 45);  // dirent, padded to 48
    return b;
}

// Three UBI erase blocks of 16 KiB, each opening with its erase-count header.
bytes ubi() {
    bytes b(3 * 16384, 0xFF);
    for (size_t k = 0; k < 3; ++k) {
        size_t at = k * 16384;
        // Clears the 64 header bytes, as the reserved fields must be zero. The rest of the block
        // stays 0xFF, like erased flash.
        std::fill(b.begin() + long(at), b.begin() + long(at + 64), 0);
        const uint8_t m[] = {'U', 'B', 'I', '#', 1};
        std::copy(std::begin(m), std::end(m), b.begin() + long(at));
        // The erase counters are 3, 4 and 5. The fields after them place the volume header at 2048
        // and the data at 4096 in the block, and give all three blocks the same image sequence
        // number.
        be64(b, at + 8, k + 3);
        put_be32(b, at + 16, 2048);
        put_be32(b, at + 20, 4096);
        put_be32(b, at + 24, 0x1234ABCD);
        // Written last because it covers the 60 bytes before it. UBI's CRC starts from all ones
        // but has no final inversion, so zlib's is undone.
        put_be32(b, at + 60, ~zcrc(b.data() + at, 60));
    }
    return b;
}

// A 12-byte head (magic and entry count), then one 264-byte entry per file: a zero-padded 256-byte
// name, the offset and the size. The contents follow without gaps, so the two files of 10 and 7
// bytes lie at 540 and 550 and the container ends at 557.
bytes merge_container() {
    bytes b(12 + 2 * 264, 0);
    const std::string magic = "mergebin", a = "a=1\nb=2\nc\n", c = "payload";
    std::copy(magic.begin(), magic.end(), b.begin());
    le32(b, 8, 2);
    const std::string names[2] = {"flash.conf", "data.bin"};
    // Offsets count from the start of the container, so the first content begins where the entry
    // table ends.
    uint32_t at = uint32_t(b.size());
    for (int i = 0; i < 2; ++i) {
        size_t e = 12 + 264 * size_t(i);
        std::copy(names[i].begin(), names[i].end(), b.begin() + long(e));
        le32(b, e + 256, at);
        le32(b, e + 260, uint32_t(i == 0 ? a.size() : c.size()));
        at += uint32_t(i == 0 ? a.size() : c.size());
    }
    b.insert(b.end(), a.begin(), a.end());
    b.insert(b.end(), c.begin(), c.end());
    return b;
}

// A big-endian squashfs 3.1 superblock over 4 KiB (listed, not read).
bytes squashfs3_be() {
    // The block size stands here twice and the two must agree: 16 at offset 34 is its logarithm,
    // 65536 at 51 the size itself. The 4096 at 63 is the number of bytes used, equal to the
    // buffer, so the expected length is the whole of it.
    bytes b(4096, 0);
    const std::string m = "sqsh";
    std::copy(m.begin(), m.end(), b.begin());
    put_be32(b, 4, 5);
    be16(b, 28, 3);
    be16(b, 30, 1);
    be16(b, 34, 16);
    put_be32(b, 51, 65536);
    be64(b, 63, 4096);
    be64(b, 87, 200);
    be64(b, 95, 300);
    return b;
}

// A cramfs image as a big-endian writer stores it: the superblock's words swapped, the image
// CRC taken again and stored big-endian.
bytes cramfs_be(bytes img) {
    // These are the numeric words of the superblock. The signature at 16 and the name at 48 are
    // text and keep their order, as does everything after them. The image comes in by value, so
    // the caller's copy is unchanged.
    for (size_t at : {0, 4, 8, 12, 32, 36, 40, 44})
        std::reverse(img.begin() + long(at), img.begin() + long(at + 4));
    // The CRC is taken over the whole image with its own field zero, so the field is cleared
    // before the sum and filled after it.
    std::fill(img.begin() + 32, img.begin() + 36, 0);
    put_be32(img, 32, zcrc(img.data(), img.size()));
    return img;
}

// The buffer starts at zlib's worst-case size. compress2 replaces n with the real length, and the
// resize cuts the rest off so that the data ends exactly where the stream does.
bytes zlib_stream(const std::string& s) {
    uLongf n = compressBound(uLong(s.size()));
    bytes out(n);
    compress2(out.data(), &n, reinterpret_cast<const Bytef*>(s.data()), uLong(s.size()), 9);
    out.resize(n);
    return out;
}

// One container for the dump and what the scan must say of it. The data may be longer than the
// size when a tool pads its output; the padding goes into the dump too, and the finding must stop
// before it.
struct Case {
    std::string kind;
    bytes data;
    uint64_t size;  // the exact length the finding must have
};

class ScanCarve : public ExampleImage {
   protected:
    // A missing tool fails the test here, before its body runs, instead of leaving a container out
    // unnoticed.
    void SetUp() override {
        for (const char* p :
             {"gzip", "xz", "zstd", "bzip2", "lz4", "tar", "cpio", "zip", "mkimage", "dtc", "mke2fs"})
            ASSERT_TRUE(have_program(p)) << p;
    }
    // Runs a host tool in the temporary directory unless another is given, and returns its
    // standard output. A failure is recorded but does not stop the caller, which goes on with
    // whatever was printed.
    std::string tool(const std::vector<std::string>& argv, const std::string& cwd = "") {
        RunResult r = run(argv, "", cwd.empty() ? d.path() : cwd);
        EXPECT_EQ(r.status, 0) << argv[0] << ": " << r.err;
        return r.out;
    }
    // A small host tree for the archive and filesystem tools.
    void make_tree() {
        make_dirs(d / "tree/sub");
        write_text(d / "tree/hello.txt", "hello\n");
        write_text(d / "tree/sub/notes.txt", sample_text().substr(0, 5000));
    }

    // Builds the containers in the order they will have in the dump. The steps share files in the
    // temporary directory, so a file must be written before the tool that reads it: t.txt and the
    // tree first, t.txt.gz before the U-Boot image.
    std::vector<Case> cases() {
        const std::string text = sample_text();
        write_text(d / "t.txt", text);
        make_tree();
        std::vector<Case> c;
        // For containers that fill their data to the last byte.
        auto whole = [&](const std::string& kind, const bytes& b) { c.push_back({kind, b, b.size()}); };
        // With -n gzip stores neither name nor time, so the bytes are the same on each run.
        whole("gzip", from_string(tool({"gzip", "-n", "-9", "-c", "t.txt"})));
        whole("xz", from_string(tool({"xz", "-c", "t.txt"})));
        whole("lzma", from_string(tool({"xz", "--format=lzma", "-c", "t.txt"})));
        whole("zstd", from_string(tool({"zstd", "-q", "-c", "t.txt"})));
        whole("bzip2", from_string(tool({"bzip2", "-c", "t.txt"})));
        whole("lz4", from_string(tool({"lz4", "-q", "-c", "t.txt"})));
        whole("zlib", zlib_stream(text));
        // One 512-byte block per record: tar then stops after its end marker and does not pad the
        // archive to its usual 10240 bytes.
        tool({"tar", "-b", "1", "-cf", d / "t.tar", "-C", d / "tree", "."});
        whole("tar", read_bytes(d / "t.tar"));
        // cpio pads its output to whole blocks; the archive ends with its trailer entry.
        for (const char* fmt : {"newc", "odc"}) {
            std::string out = tool({"bash", "-c",
                                    std::string("printf 'hello.txt\\nsub\\nsub/notes.txt\\n' | cpio -o -H ") +
                                        fmt + " 2>/dev/null"},
                                   d / "tree");
            // Searched from the back, as the trailer is the last entry.
            size_t trailer = out.rfind("TRAILER!!!");
            EXPECT_NE(trailer, std::string::npos);
            // 11 is the ten characters of the name and its NUL. newc also pads header and name to
            // 4 bytes, odc does not: a trailer at 5230 ends at 5241 in odc and at 5244 in newc.
            uint64_t end = trailer + 11;
            if (std::string(fmt) == "newc") end = (end + 3) & ~uint64_t(3);
            c.push_back({std::string("cpio-") + fmt, from_string(out), end});
        }
        tool({"zip", "-q", "-r", d / "t.zip", "."}, d / "tree");
        whole("zip", read_bytes(d / "t.zip"));
        // Makes t.txt.gz, the payload of the U-Boot image below, and keeps t.txt.
        tool({"gzip", "-n", "-k", "t.txt"});
        tool({"mkimage", "-A", "arm", "-O", "linux", "-T", "kernel", "-C", "gzip", "-a", "0x8000", "-e",
              "0x8000", "-n", "Linux-test", "-d", d / "t.txt.gz", d / "t.uimg"});
        whole("uboot", read_bytes(d / "t.uimg"));
        write_text(d / "t.dts",
                   "/dts-v1/;\n/ { model = \"acme box\"; compatible = \"acme,box\"; cpus { cpu@0 { reg = "
                   "<0>; }; }; };\n");
        tool({"dtc", "-q", "-I", "dts", "-O", "dtb", "-o", d / "t.dtb", d / "t.dts"});
        whole("dtb", read_bytes(d / "t.dtb"));
        // The image source below pulls this file in with /incbin/, so it must be on disk before
        // mkimage runs.
        write_bytes(d / "k.bin", pseudo_random(3000, 77));
        // A FIT is itself a flattened device tree, so this case also checks that it is told apart
        // from the plain one above.
        write_text(d / "t.its",
                   "/dts-v1/;\n/ { description = \"test FIT\"; #address-cells = <1>;\n"
                   "  images { kernel { description = \"k\"; data = /incbin/(\"k.bin\"); type = \"kernel\";\n"
                   "    arch = \"arm\"; os = \"linux\"; compression = \"none\"; load = <0x8000>; entry = "
                   "<0x8000>; }; };\n"
                   "  configurations { default = \"c1\"; c1 { kernel = \"kernel\"; }; }; };\n");
        tool({"mkimage", "-f", d / "t.its", d / "t.itb"});
        whole("fit", read_bytes(d / "t.itb"));
        whole("elf", elf32());
        for (const char* t : {"ext2", "ext4"}) {
            // -F lets mke2fs work on a regular file, and -d fills the filesystem from the tree.
            // The size makes both image and filesystem 256 KiB.
            tool({"mke2fs", "-q", "-F", "-t", t, "-d", d / "tree", d / (std::string("t.") + t), "256k"});
            whole(t, read_bytes(d / (std::string("t.") + t)));
        }
        whole("jffs2", jffs2());
        whole("ubi", ubi());
        whole("merge", merge_container());
        // A squashfs file can be padded after its last table, so the expected length is read from
        // the superblock's count of bytes used: at offset 40 in version 4, at 63 in version 3.
        bytes sq4 = read_bytes(*ex / "gen/appfs.squashfs");
        c.push_back({"squashfs-4.0", sq4, le64_at(sq4, 40)});
        bytes sq3 = sq3gen::make_image(sq3gen::dir("", {sq3gen::file("motd", std::string(3000, 'x'))}),
                                       sq3gen::Options{})
                        .bytes;
        c.push_back({"squashfs-3.x", sq3, le64_at(sq3, 63)});
        whole("squashfs-3.x", squashfs3_be());
        bytes cram = read_bytes(*ex / "gen/rootfs.cramfs");
        // The same image in both byte orders, and both must be reported under the one kind.
        whole("cramfs", cram);
        whole("cramfs", cramfs_be(cram));
        whole("minifs", read_bytes(*ex / "gen/data.minifs"));
        whole("flash-v2", *image);
        return c;
    }

    // Starts at the highest byte and shifts it up, so 00 10 followed by six zero bytes gives 4096.
    // Data too short for the field throws.
    static uint64_t le64_at(const bytes& b, size_t at) {
        uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = v << 8 | b.at(at + size_t(i));
        return v;
    }

    // The cases one after the other, between random gaps of odd, growing lengths.
    bytes dump(const std::vector<Case>& cs, std::vector<size_t>& offsets) {
        bytes b;
        for (size_t i = 0; i < cs.size(); ++i) {
            // The length grows by one per case, so the starts fall on varying alignments: the
            // first case lies at 4099, the second 4100 bytes after the end of the first. Each gap
            // has its own seed.
            bytes r = pseudo_random(4099 + i, uint32_t(100 + i));
            b.insert(b.end(), r.begin(), r.end());
            // Entry i must belong to case i, so the caller passes an empty vector.
            offsets.push_back(b.size());
            b.insert(b.end(), cs[i].data.begin(), cs[i].data.end());
        }
        // Filler after the last case too, so that its length has to come from its own contents and
        // not from the end of the dump.
        bytes r = pseudo_random(3001, 99);
        b.insert(b.end(), r.begin(), r.end());
        return b;
    }

    TempDir d;
};

TEST_F(ScanCarve, EveryRecogniserIsFoundAtItsOffsetWithItsLength) {
    std::vector<Case> cs = cases();
    std::vector<size_t> at;
    bytes b = dump(cs, at);
    inspect::scan_report rep = inspect::scan_dump(b.data(), b.size());
    std::vector<inspect::finding> top;
    // Containers hold others, such as the gzip stream in the U-Boot image. Those findings have a
    // parent and are left out, so the count below is one per case.
    for (const inspect::finding& f : rep.findings)
        if (f.parent < 0) top.push_back(f);
    for (size_t i = 0; i < cs.size(); ++i) {
        SCOPED_TRACE(cs[i].kind + " at " + std::to_string(at[i]));
        auto it = std::find_if(top.begin(), top.end(),
                               [&](const inspect::finding& f) { return f.offset == at[i]; });
        // Fatal, because the lines below dereference the iterator.
        ASSERT_NE(it, top.end());
        EXPECT_EQ(it->kind, cs[i].kind) << it->summary;
        EXPECT_EQ(it->size, cs[i].size) << it->summary;
        EXPECT_FALSE(it->summary.empty());
    }
    // Together with the loop this shows that nothing was found in the filler and that no inner
    // container was reported as a top-level one.
    EXPECT_EQ(top.size(), cs.size());
    // The same with --deep: content checks change no finding.
    inspect::scan_options deep;
    deep.deep = true;
    inspect::scan_report rd = inspect::scan_dump(b.data(), b.size(), deep);
    size_t deep_top = 0;
    for (const inspect::finding& f : rd.findings) deep_top += f.parent < 0;
    EXPECT_EQ(deep_top, cs.size());
}

TEST_F(ScanCarve, RandomBytesGiveNoFinding) {
    for (unsigned threads : {1u, 0u}) {
        // The odd 7 bytes leave a short tail after the 3 MiB, and the seed differs between the two
        // thread settings.
        bytes b = pseudo_random((3u << 20) + 7, 4242 + threads);
        inspect::scan_options o;
        o.threads = threads;
        inspect::scan_report rep = inspect::scan_dump(b.data(), b.size(), o);
        // The message is evaluated on failure alone, so front() is not called on an empty list.
        EXPECT_TRUE(rep.findings.empty()) << rep.findings.front().kind << " " << rep.findings.front().summary;
        // With no finding to split it, the dump must come back as a single region.
        ASSERT_EQ(rep.regions.size(), 1u);
        EXPECT_EQ(rep.regions[0].kind, inspect::region_kind::high_entropy);
    }
}

TEST_F(ScanCarve, RegionsBetweenFindingsAreToldApartByKind) {
    bytes b(10000, 0xFF);
    // Brings the total to 16384, where the text starts. The text ends at 24576 and the random
    // bytes at 36865.
    bytes z(6384, 0);
    b.insert(b.end(), z.begin(), z.end());
    std::string t = sample_text().substr(0, 8192);
    b.insert(b.end(), t.begin(), t.end());
    bytes r = pseudo_random(12289, 3);
    b.insert(b.end(), r.begin(), r.end());
    inspect::scan_report rep = inspect::scan_dump(b.data(), b.size());
    ASSERT_EQ(rep.regions.size(), 4u);
    const inspect::region_kind want[] = {inspect::region_kind::erased, inspect::region_kind::zeros,
                                         inspect::region_kind::text, inspect::region_kind::high_entropy};
    // The last border, from text to random bytes, is not asserted; for that region the kind alone
    // is checked.
    const uint64_t starts[] = {0, 10000, 16384};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(rep.regions[i].kind, want[i]) << i;
        if (i < 3) {
            EXPECT_EQ(rep.regions[i].offset, starts[i]) << i;
        }
    }
}

// A dump with a tar holding a gzip (nested), between random bytes.
class ScanCli : public ScanCarve {
   protected:
    // Leaves n.tar and inner.txt.gz in the temporary directory, where the tests read their sizes.
    // Call it once per test, since copy_file throws when its target exists.
    bytes nested_dump() {
        make_tree();
        write_text(d / "inner.txt", sample_text());
        tool({"gzip", "-n", "-k", "inner.txt"});
        std::filesystem::copy_file(d / "inner.txt.gz", d / "tree/sub/inner.txt.gz");
        tool({"tar", "-b", "1", "-cf", d / "n.tar", "-C", d / "tree", "."});
        bytes b = pseudo_random(5001, 8);
        bytes t = read_bytes(d / "n.tar");
        b.insert(b.end(), t.begin(), t.end());
        // Erased flash after the archive gives the dump a second region, of another kind than the
        // random bytes in front.
        bytes ff(20000, 0xFF);
        b.insert(b.end(), ff.begin(), ff.end());
        return b;
    }
};

TEST_F(ScanCli, JsonDocumentHasItsShape) {
    write_bytes(d / "dump.bin", nested_dump());
    RunResult r = run_romforge({"scan", "dump.bin", "--json", "--extract", "out"}, "", d.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    nlohmann::json j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["format"], "romforge-scan");
    EXPECT_EQ(j["version"], inspect::scan_json_version);
    EXPECT_EQ(j["file"], "dump.bin");
    EXPECT_EQ(j["size"], 5001 + fs::file_size(d / "n.tar") + 20000);
    // One entry, as the gzip must appear among the tar's children and not beside it.
    ASSERT_EQ(j["findings"].size(), 1u);
    const auto& tar = j["findings"][0];
    EXPECT_EQ(tar["type"], "tar");
    EXPECT_EQ(tar["offset"], 5001);
    EXPECT_EQ(tar["size_exact"], true);
    EXPECT_EQ(tar["extract"], "archive");
    ASSERT_EQ(tar["children"].size(), 1u);
    EXPECT_EQ(tar["children"][0]["type"], "gzip");
    EXPECT_EQ(tar["children"][0]["size"], fs::file_size(d / "inner.txt.gz"));
    std::vector<std::string> kinds;
    for (const auto& g : j["regions"]) kinds.push_back(g["kind"]);
    // Regions cover what lies outside the findings: the 5001 random bytes and the 20000 of 0xFF.
    EXPECT_EQ(kinds, (std::vector<std::string>{"high-entropy", "erased"}));
    const auto& ex = j["extraction"];
    EXPECT_EQ(ex["directory"], "out");
    // The depth limit in force when --depth is not given.
    EXPECT_EQ(ex["max_depth"], 8);
    EXPECT_EQ(ex["complete"], true);
    EXPECT_FALSE(ex["written"].empty());
    for (const auto& w : ex["written"]) EXPECT_TRUE(exists(d / ("out/" + w["path"].get<std::string>()))) << w;
}

TEST_F(ScanCli, ExtractionRecursesWithinItsDepthAndBudget) {
    write_bytes(d / "dump.bin", nested_dump());
    // Unlimited: the tar is unpacked, the gzip inside it decompressed and its text written.
    RunResult r = run_romforge({"scan", "dump.bin", "--extract", "all"}, "", d.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // 0x1389 is 5001, the tar's offset in the dump. The .tar directory holds the unpacked members
    // and .tar.scan what was found inside them, under each member's own path. The gzip starts its
    // file, hence offset 0.
    std::string content = "all/0x00001389.tar.scan/sub/inner.txt.gz/0x00000000.gzip/content";
    ASSERT_TRUE(exists(d / content)) << r.out;
    EXPECT_EQ(read_text(d / content), sample_text());
    EXPECT_EQ(read_text(d / "all/0x00001389.tar/hello.txt"), "hello\n");
    EXPECT_TRUE(exists(d / "all/0x00001389.tar.bin"));

    // Depth 1: the tar is unpacked, the stream inside its file is not decompressed.
    r = run_romforge({"scan", "dump.bin", "--extract", "d1", "--depth", "1"}, "", d.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(exists(d / "d1/0x00001389.tar/hello.txt"));
    EXPECT_FALSE(exists(d / "d1/0x00001389.tar.scan/sub/inner.txt.gz/0x00000000.gzip/content"));
    // The skipped stream must be named with its path and reason, as well as counted in the
    // summary.
    EXPECT_NE(r.out.find("skipped d1/0x00001389.tar.scan/sub/inner.txt.gz/0x00000000.gzip/: depth"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("1 at the depth limit (1)"), std::string::npos) << r.out;

    // A budget below the tar's size: nothing is carved or unpacked, and the summary says why.
    r = run_romforge({"scan", "dump.bin", "--extract", "b", "--budget", "4K"}, "", d.path());
    // Reaching the budget is not an error: the command still succeeds and reports what it left
    // out.
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(exists(d / "b/0x00001389.tar.bin"));
    EXPECT_NE(r.out.find("over the output budget"), std::string::npos) << r.out;
    // Adds up the regular files under the target, so the limit of 4096 bytes is checked on disk
    // and not taken from the report. The tar is larger, as notes.txt alone has 5000 bytes.
    uint64_t written = 0;
    for (const auto& e : fs::recursive_directory_iterator(d / "b"))
        if (e.is_regular_file()) written += e.file_size();
    EXPECT_LE(written, 4096u);

    // Usage errors for bad limits.
    EXPECT_EQ(run_romforge({"scan", "dump.bin", "--depth", "x"}, "", d.path()).status, 2);
    EXPECT_EQ(run_romforge({"scan", "dump.bin", "--budget", "lots"}, "", d.path()).status, 2);
}

// Member names that climb out, absolute names and a link standing where a directory is to go:
// everything written stays under the target directory.
TEST_F(ScanCli, HostileArchiveMembersCannotLeaveTheTarget) {
    // Working one level down keeps a file that climbs out of the target inside the temporary
    // directory, where the checks below can see it.
    make_dirs(d / "work");
    // Python's tarfile stores the member names as given. The link lnk points to its parent
    // directory, so the member after it would land outside the tree if the link were followed.
    RunResult r = run({"python3", "-c",
                       "import tarfile, io\n"
                       "t = tarfile.open('evil.tar', 'w', format=tarfile.GNU_FORMAT)\n"
                       "def add(name, data=b'x', kind=tarfile.REGTYPE, link=''):\n"
                       "    i = tarfile.TarInfo(name); i.type = kind; i.linkname = link\n"
                       "    i.size = len(data) if kind == tarfile.REGTYPE else 0\n"
                       "    t.addfile(i, io.BytesIO(data) if kind == tarfile.REGTYPE else None)\n"
                       "add('../escape1.txt')\n"
                       "add('a/../../escape2.txt')\n"
                       "add('/abs.txt', b'absolute')\n"
                       "add('lnk', kind=tarfile.SYMTYPE, link='..')\n"
                       "add('lnk/escape3.txt')\n"
                       "add('ok.txt', b'fine')\n"
                       "t.close()\n"},
                      "", d / "work");
    ASSERT_EQ(r.status, 0) << r.err;
    bytes b = pseudo_random(777, 1);
    bytes t = read_bytes(d / "work/evil.tar");
    b.insert(b.end(), t.begin(), t.end());
    write_bytes(d / "work/dump.bin", b);
    r = run_romforge({"scan", "dump.bin", "--extract", "out"}, "", d / "work");
    // Refused members do not fail the run; they are reported on the error stream, which is checked
    // below.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // 0x309 is 777, the length of the filler in front of the archive.
    std::string tree = "work/out/0x00000309.tar/";
    EXPECT_EQ(read_text(d / (tree + "ok.txt")), "fine") << r.out << r.err;
    // The absolute name loses its leading slash and lands inside the tree.
    EXPECT_EQ(read_text(d / (tree + "abs.txt")), "absolute");
    EXPECT_TRUE(fs::is_symlink(d / (tree + "lnk")));
    // Looks in the target directory and the two above it, since each name climbs by one or more
    // levels depending on where it is resolved.
    for (const char* n : {"escape1.txt", "escape2.txt", "escape3.txt"}) {
        EXPECT_FALSE(exists(d / n)) << n;
        EXPECT_FALSE(exists(d / ("work/" + std::string(n)))) << n;
        EXPECT_FALSE(exists(d / ("work/out/" + std::string(n)))) << n;
    }
    EXPECT_NE(r.err.find("unsafe path"), std::string::npos) << r.err;
    // Carved names never replace what stands in the target.
    r = run_romforge({"scan", "dump.bin", "--extract", "out"}, "", d / "work");
    EXPECT_NE(r.status, 0);
}

TEST_F(ScanCli, SvgIsWellFormedWithNestedFindings) {
    write_bytes(d / "dump.bin", nested_dump());
    RunResult r = run_romforge({"scan", "dump.bin", "--svg", "scan.svg"}, "", d.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Prints one line: the number of top-level findings, their types, the types nested in them at
    // any depth, and the region classes in document order. A picture that is not well-formed XML
    // makes the parser throw and the status nonzero.
    r = run({"python3", "-c",
             "import sys, xml.etree.ElementTree as E\n"
             "root = E.parse('scan.svg').getroot()\n"
             "ns = '{http://www.w3.org/2000/svg}'\n"
             "gs = [g for g in root.iter(ns + 'g')]\n"
             "top = [g for g in gs if g.get('class') == 'finding']\n"
             "nested = [c for g in top for c in g.iter(ns + 'g') if c.get('class') == 'finding nested']\n"
             "regions = [g.get('class') for g in gs if g.get('class', '').startswith('region')]\n"
             "print(len(top), [g.get('data-type') for g in top], [c.get('data-type') for c in nested], "
             "regions)\n"},
            "", d.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // The exact match also rules out extra findings or regions, and a gzip drawn outside its tar.
    EXPECT_EQ(r.out, "1 ['tar'] ['gzip'] ['region high-entropy', 'region erased']\n");
}

}  // namespace
}  // namespace romforge::test
