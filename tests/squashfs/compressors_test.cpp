// The squashfs 4.0 compressor modules behind the table: every block codec gets back what it
// packed, refuses damaged input without reading past it, and option texts give the options
// records the format stores.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cctype>
#include <ostream>
#include <string>

#include "sqfs_test_util.h"
#include "squashfs/compressor.h"
#include "squashfs/state.h"

using namespace romforge;

namespace {

// Packs blocks with the squashfs codecs looked up by name, unpacks them again, and checks how
// option texts and stored option records are taken in. A codec is used in a fixed order:
// squashfs_compressor_setup with the option text, init for a stream, compress on that stream,
// free_stream at the end; uncompress needs no stream. Setup works on state shared through
// squashfs_state(), so the tests that set options call reset_compressors afterwards, in TearDown
// or at the end of a loop pass. Inputs come from fixed formulas and seeds, so a run can be
// repeated.
struct CompressorTest : ::testing::TestWithParam<const char*> {
    void TearDown() override { squashfs_state().reset_compressors(); }
};

TEST_P(CompressorTest, BlocksComeBackAndDamageIsRefused) {
    const compressor* c = lookup_compressor(GetParam());
    ASSERT_TRUE(c->supported);
    const int bs = 65536;
    std::vector<uint8_t> record;
    std::string error;
    ASSERT_TRUE(squashfs_compressor_setup(c, "", bs, record, error)) << error;
    void* stream = nullptr;
    ASSERT_EQ(c->init(&stream, bs, 1), 0);

    std::vector<uint8_t> text(bs);
    // The phrase repeats every 15 bytes and shifts by one every 4096, so it packs well without
    // being one endless repeat: byte 4096 has phrase index 1, 'q', plus 1, which gives 'r'.
    for (size_t i = 0; i < text.size(); i++) text[i] = uint8_t("squashfs block "[i % 15] + i / 4096);
    std::vector<uint8_t> packed(bs), back(bs);
    int err = 0;
    int n = c->compress(stream, packed.data(), text.data(), bs, bs, &err);
    ASSERT_GT(n, 0) << err;
    EXPECT_LT(n, bs / 4);
    EXPECT_EQ(c->uncompress(back.data(), packed.data(), n, bs, &err), bs);
    EXPECT_TRUE(back == text);

    // Data that does not shrink is reported as "store it as it is", never as a longer block.
    std::vector<uint8_t> noise = romforge::test::pseudo_random(size_t(bs), 5);
    int m = c->compress(stream, packed.data(), noise.data(), bs, bs, &err);
    // Zero is the answer for a block that does not fit the room, so it is allowed here while a
    // negative result is an error.
    EXPECT_GE(m, 0);
    EXPECT_LE(m, bs);

    // A cut or scribbled block fails; output never grows past the given room.
    n = c->compress(stream, packed.data(), text.data(), bs, bs, &err);
    // The text was packed again just before because the noise run reused the same buffer. The
    // block is intact, but 32768 bytes of room cannot hold its 65536, and the decoder must fail
    // instead of returning a part.
    EXPECT_EQ(c->uncompress(back.data(), packed.data(), n, bs / 2, &err), -1);
    // The half block gets a vector of its own; passing a shorter length into packed would leave
    // the missing half readable right behind it and hide an overrun.
    std::vector<uint8_t> cut(packed.begin(), packed.begin() + n / 2);
    EXPECT_EQ(c->uncompress(back.data(), cut.data(), int(cut.size()), bs, &err), -1);
    c->free_stream(stream);
}

INSTANTIATE_TEST_SUITE_P(Every, CompressorTest, ::testing::Values("gzip", "lzma", "lzo", "xz", "lz4", "zstd"),
                         [](const auto& info) { return std::string(info.param); });

// gzip blocks written by any zlib encoder are read: whatever follows the end of the stream is
// ignored, and a stream whose Adler-32 check or header is wrong is refused.
TEST(GzipBlocks, ZlibStreamsAreReadAsZlibReadsThem) {
    const compressor* c = lookup_compressor("gzip");
    std::vector<uint8_t> text(20000);
    for (size_t i = 0; i < text.size(); i++) text[i] = uint8_t("any zlib stream "[i % 16] + i / 1000);
    for (int level : {1, 6, 9}) {
        // In and out value: compress2 is given the worst-case room and replaces it with the real
        // stream length.
        uLongf n = compressBound(uLong(text.size()));
        // The filler stays in place behind the shorter stream, so the 8 extra bytes handed to
        // uncompress below are junk after a complete stream.
        std::vector<uint8_t> packed(n + 8, 0xA5);
        ASSERT_EQ(compress2(packed.data(), &n, text.data(), uLong(text.size()), level), Z_OK);
        // More room than the 20000 bytes of text, so the result has to be the decoded length and
        // not the size of the room.
        std::vector<uint8_t> back(32768);
        int err = 0;
        EXPECT_EQ(c->uncompress(back.data(), packed.data(), int(n) + 8, int(back.size()), &err),
                  int(text.size()));
        back.resize(text.size());
        EXPECT_TRUE(back == text);

        std::vector<uint8_t> bad(packed.begin(), packed.begin() + long(n));
        // A zlib stream ends with its checksum, so this damages the check alone and the compressed
        // data before it still decodes.
        bad[n - 1] ^= 1;  // the Adler-32 check
        EXPECT_EQ(c->uncompress(back.data(), bad.data(), int(bad.size()), 32768, &err), -1);
        EXPECT_EQ(err, Z_DATA_ERROR);
        // Start again from the good stream, so the header is the only damage in the next call.
        bad = std::vector<uint8_t>(packed.begin(), packed.begin() + long(n));
        // The first two bytes, read as a big-endian number, must be a multiple of 31. 0x789C is
        // 30876, or 31 * 996; flipping the low bit gives 30877, which is not.
        bad[1] ^= 1;  // the header check
        EXPECT_EQ(c->uncompress(back.data(), bad.data(), int(bad.size()), 32768, &err), -1);
        // One byte too little room for a good stream: the error code must tell this apart from
        // damaged data.
        EXPECT_EQ(c->uncompress(back.data(), packed.data(), int(n), int(text.size()) - 1, &err), -1);
        EXPECT_EQ(err, Z_BUF_ERROR);
    }
}

// A worker keeps one stream for all its blocks: whatever came before (a block that shrank, one
// that did not fit, noise), a block comes out byte for byte as a fresh stream makes it, and a
// decoder that just refused a damaged block reads the next good one.
// A compressor and the option text it is set up with.
struct ReuseCase {
    const char* codec;
    const char* options;
};
// Shown by gtest and in the test names: the codec and its options, never the pointers.
void PrintTo(const ReuseCase& c, std::ostream* os) { *os << c.codec << (*c.options ? " " : "") << c.options; }
// Test names may hold only letters, digits and underscores and must differ within a suite, so the
// options are part of the name: lz4 with "hc" becomes lz4_hc, and "level=4,default" would end in
// level_4_default.
std::string reuse_name(const ::testing::TestParamInfo<ReuseCase>& info) {
    std::string name = info.param.codec;
    if (*info.param.options) name += "_";
    for (const char* p = info.param.options; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

struct ReusedStreamTest : ::testing::TestWithParam<ReuseCase> {
    void TearDown() override { squashfs_state().reset_compressors(); }
};

// The expected bytes come from streams used for a single block; one long-lived stream then has to
// reproduce them after blocks of other kinds.
TEST_P(ReusedStreamTest, WritesWhatAFreshStreamWrites) {
    const compressor* c = lookup_compressor(GetParam().codec);
    const int bs = 16384;
    std::vector<uint8_t> record;
    std::string error;
    ASSERT_TRUE(squashfs_compressor_setup(c, GetParam().options, bs, record, error)) << error;
    std::vector<uint8_t> text(bs), other(bs);
    for (size_t i = 0; i < text.size(); i++) {
        text[i] = uint8_t("a reused stream "[i % 16] + i / 2048);
        other[i] = uint8_t("x0y1z2"[i % 6] ^ (i / 300));
    }
    std::vector<uint8_t> noise = romforge::test::pseudo_random(size_t(bs), 9);
    int err = 0;
    // Opens and frees a stream for every call, so nothing carries over between blocks. A block
    // that fails or does not fit comes back empty, which the assertions below catch.
    auto fresh = [&](const std::vector<uint8_t>& in) {
        void* stream = nullptr;
        EXPECT_EQ(c->init(&stream, bs, 1), 0);
        std::vector<uint8_t> out(bs);
        int n = c->compress(stream, out.data(), in.data(), bs, bs, &err);
        c->free_stream(stream);
        out.resize(size_t(n > 0 ? n : 0));
        return out;
    };
    const std::vector<uint8_t> want_text = fresh(text), want_other = fresh(other);
    ASSERT_FALSE(want_text.empty());
    ASSERT_FALSE(want_other.empty());

    void* stream = nullptr;
    ASSERT_EQ(c->init(&stream, bs, 1), 0);
    std::vector<uint8_t> out(bs), back(bs);
    // The second round starts on a stream that has already seen noise, a misfit and two good
    // blocks, and on a decoder that has refused input.
    for (int round = 0; round < 2; round++) {
        // The result does not matter, only what the noise leaves behind in the stream.
        c->compress(stream, out.data(), noise.data(), bs, bs, &err);
        EXPECT_EQ(c->compress(stream, out.data(), text.data(), bs, 16, &err), 0);  // does not fit
        int n = c->compress(stream, out.data(), other.data(), bs, bs, &err);
        EXPECT_TRUE(std::vector<uint8_t>(out.begin(), out.begin() + n) == want_other);
        n = c->compress(stream, out.data(), text.data(), bs, bs, &err);
        ASSERT_TRUE(std::vector<uint8_t>(out.begin(), out.begin() + n) == want_text);

        std::vector<uint8_t> scribbled(out.begin(), out.begin() + n);
        // XOR with a nonzero value changes every byte it touches; the first third stays good so
        // that decoding can get under way before it meets damage.
        for (size_t i = scribbled.size() / 3; i < scribbled.size(); i += 7) scribbled[i] ^= 0x5A;
        // The result is not checked, because a format without a checksum, such as an LZ4 block,
        // may decode damaged bytes without noticing.
        c->uncompress(back.data(), scribbled.data(), n, bs, &err);
        EXPECT_EQ(c->uncompress(back.data(), out.data(), n, bs / 2, &err), -1);
        EXPECT_EQ(c->uncompress(back.data(), out.data(), n, bs, &err), bs);
        EXPECT_TRUE(back == text);
    }
    c->free_stream(stream);
}

INSTANTIATE_TEST_SUITE_P(Every, ReusedStreamTest,
                         ::testing::Values(ReuseCase{"gzip", ""},
                                           ReuseCase{"gzip", "level=4,default,filtered,rle"},
                                           ReuseCase{"lzma", ""}, ReuseCase{"lzo", ""},
                                           ReuseCase{"lzo", "algorithm=lzo1x_1"}, ReuseCase{"xz", "x86"},
                                           ReuseCase{"lz4", ""}, ReuseCase{"lz4", "hc"},
                                           ReuseCase{"zstd", ""}),
                         reuse_name);

TEST(CompressorSetup, OptionTextsGiveTheStoredRecords) {
    struct Case {
        const char* name;
        const char* extra;
        // Percentages are taken from this size: dictsize=50% of 131072 is 65536, stored low byte
        // first as 0, 0, 1, 0.
        uint32_t block_size;
        std::vector<uint8_t> record;  // empty: no options block
        const char* error;            // null: accepted
    } cases[] = {
        {"gzip", "", 131072, {}, nullptr},
        {"gzip", "level=5,window=12,filtered,rle", 131072, {5, 0, 0, 0, 12, 0, 0x0A, 0}, nullptr},
        {"gzip", "level=10", 131072, {}, "gzip: bad value for 'level'"},
        {"gzip", "speed=1", 131072, {}, "gzip: unknown option 'speed'"},
        {"lzo", "", 131072, {}, nullptr},
        {"lzo", "algorithm=lzo1x_1", 131072, {0, 0, 0, 0, 0, 0, 0, 0}, nullptr},
        {"lzo", "level=3", 131072, {4, 0, 0, 0, 3, 0, 0, 0}, nullptr},
        {"lzo", "algorithm=lzo2", 131072, {}, "lzo: bad value for 'algorithm'"},
        {"lz4", "", 131072, {1, 0, 0, 0, 0, 0, 0, 0}, nullptr},
        {"lz4", "hc", 131072, {1, 0, 0, 0, 1, 0, 0, 0}, nullptr},
        {"zstd", "", 131072, {}, nullptr},
        {"zstd", "level=5", 131072, {5, 0, 0, 0}, nullptr},
        {"zstd", "level=0", 131072, {}, "zstd: bad value for 'level'"},
        {"xz", "dictsize=64K,x86", 131072, {0, 0, 1, 0, 1, 0, 0, 0}, nullptr},
        {"xz", "dictsize=50%", 131072, {0, 0, 1, 0, 0, 0, 0, 0}, nullptr},
        {"xz", "dictsize=40960", 131072, {}, "xz: options do not fit the block size"},
        {"lzma", "", 131072, {}, nullptr},
        {"lzma", "level=9", 131072, {}, nullptr},
        {"unknown", "", 131072, {}, "compressor unknown is not supported"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.extra);
        std::vector<uint8_t> record;
        std::string error;
        // The reason is checked through the error string, so anything printed is caught and
        // dropped.
        testing::internal::CaptureStderr();
        bool ok = squashfs_compressor_setup(lookup_compressor(c.name), c.extra, c.block_size, record, error);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(ok, c.error == nullptr);
        EXPECT_EQ(error, c.error ? c.error : "");
        if (ok) {
            EXPECT_EQ(record, c.record);
        }
        // There is no fixture here, so the reset is done per row; otherwise options from one row
        // could reach the next.
        squashfs_state().reset_compressors();
    }
}

// Most refused rows differ from a valid record in one field: for gzip, level 0, window 16 and
// strategy bit 0x20 each fail, as does a record cut to 4 bytes. Fields can also depend on each
// other: lzo accepts level 0 with algorithm 0 but not with algorithm 4.
TEST(CompressorSetup, StoredRecordsAreCheckedFieldByField) {
    struct Case {
        const char* name;
        std::vector<uint8_t> record;
        bool ok;
    } cases[] = {
        {"gzip", {9, 0, 0, 0, 15, 0, 1, 0}, true},
        {"gzip", {0, 0, 0, 0, 15, 0, 0, 0}, false},
        {"gzip", {9, 0, 0, 0, 16, 0, 0, 0}, false},
        {"gzip", {9, 0, 0, 0, 15, 0, 0x20, 0}, false},
        {"gzip", {9, 0, 0, 0}, false},
        {"lzo", {0, 0, 0, 0, 0, 0, 0, 0}, true},
        {"lzo", {4, 0, 0, 0, 0, 0, 0, 0}, false},
        {"lzo", {5, 0, 0, 0, 0, 0, 0, 0}, false},
        {"lz4", {1, 0, 0, 0, 1, 0, 0, 0}, true},
        {"lz4", {2, 0, 0, 0, 0, 0, 0, 0}, false},
        {"zstd", {22, 0, 0, 0}, true},
        {"zstd", {23, 0, 0, 0}, false},
        {"lzma", {1, 0, 0, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        // The record goes straight to the codec, as if read from an image, without
        // squashfs_compressor_setup.
        int r = lookup_compressor(c.name)->extract_options(131072, c.record.data(), int(c.record.size()));
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, c.ok ? 0 : -1);
        if (!c.ok) {
            // The message is the same whichever field is wrong, and it names the codec.
            EXPECT_EQ(err,
                      std::string(c.name) + ": error reading stored compressor options from filesystem!\n");
        }
        squashfs_state().reset_compressors();
    }
}

}  // namespace
