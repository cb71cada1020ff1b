// The compressor table and the xz compressor: dictionary rules and their messages, the stored
// options record, branch-filter chains, the smallest-output trial, and block decoding.
#include <gtest/gtest.h>
#include <lzma.h>

#include <string>
#include <vector>

#include "squashfs/compressor.h"
#include "squashfs/state.h"
#include "squashfs/xz_wrapper.h"
#include "support/test_util.h"

using namespace romforge;

namespace {

// Runs the xz option handling, the compressor and the decoder against the shared settings in
// squashfs_state().xz. xz_options parses command words into those settings, xz_options_post checks
// them against a block size and settles the dictionary, and xz_init then builds from them the
// stream that xz_compress uses until xz_free_stream. That order matters, since later steps take
// their settings from the state and not from arguments. The fixture resets the state around each
// test, so a filter or dictionary set in one cannot change the next. The compressor table is
// checked at the end and needs no settings.
struct XzTest : ::testing::Test {
    void SetUp() override { squashfs_state().xz.reset(); }
    void TearDown() override { squashfs_state().xz.reset(); }
    int options(std::vector<const char*> argv) { return xz_options(argv.data(), int(argv.size())); }
};

// Two rows below expect this text, and it is compared whole, line ends included.
const char* const storable_msgs =
    "xz: -Xdict-size is an unsupported value, dict-size must be storable in xz header\n"
    "as either 2^n or as 2^n+2^(n+1).  Example dict-sizes are 75%, 50%, 37.5%, 25%,\n"
    "or 32K, 16K, 8K etc.\n";

TEST_F(XzTest, DictionaryRules) {
    // Storable means one set bit or two adjacent ones: 49152 is 32768 + 16384 and passes, while
    // 40960 is 32768 + 8192, with a gap between the bits, and fails. Percentages are taken of the
    // block size: 37.5% of 131072 is 49152, but 30% is about 39321, which has neither form.
    struct Case {
        const char* dict;
        int block_size;
        int result;
        std::string err;
    } cases[] = {
        {"49152", 131072, 0, ""},
        {"131072", 131072, 0, ""},
        {"8192", 131072, 0, ""},
        {"40960", 131072, -1, storable_msgs},
        {"4096", 131072, -1, "xz: -Xdict-size should be 8192 bytes or larger\n"},
        {"262144", 131072, -1, "xz: -Xdict-size is larger than block_size\n"},
        {"50%", 131072, 0, ""},
        {"37.5%", 131072, 0, ""},
        {"30%", 131072, -1, storable_msgs},
    };
    for (const Case& c : cases) {
        squashfs_state().xz.reset();
        // Parsing accepts every row, even those refused later, because the limits depend on a
        // block size that is known only in xz_options_post.
        ASSERT_EQ(options({"-Xdict-size", c.dict}), 1) << c.dict;
        testing::internal::CaptureStderr();
        int r = xz_options_post(c.block_size);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, c.result) << c.dict;
        EXPECT_EQ(err, c.err) << c.dict;
    }
    // The loop checks only results and messages; this checks the value a percentage leaves behind,
    // 50% of 131072 being 65536 bytes.
    squashfs_state().xz.reset();
    ASSERT_EQ(options({"-Xdict-size", "50%"}), 1);
    ASSERT_EQ(xz_options_post(131072), 0);
    EXPECT_EQ(squashfs_state().xz.dictionary_size, 65536u);
}

TEST_F(XzTest, DefaultsTakeTheBlockSizeAndStoreNothing) {
    EXPECT_EQ(xz_options_post(131072), 0);
    EXPECT_EQ(squashfs_state().xz.dictionary_size, 131072u);
    int size = -1;
    // A null record means there is nothing to store: the dictionary equals the block size and no
    // filter is selected, so a reader can derive both.
    EXPECT_EQ(xz_dump_options(131072, &size), nullptr);
    // A 4 KiB block size takes a 4 KiB dictionary when nothing was asked for.
    squashfs_state().xz.reset();
    // The 8192-byte minimum that refuses an explicit "4096" does not apply to this default.
    EXPECT_EQ(xz_options_post(4096), 0);
    EXPECT_EQ(squashfs_state().xz.dictionary_size, 4096u);
}

// The results separate three cases: -2 for a known option with a missing or malformed value, with
// a message; -1 for an option xz does not know, silently; and 1 for an option accepted together
// with its value.
TEST_F(XzTest, OptionTextsAndTheirMessages) {
    struct Case {
        std::vector<const char*> argv;
        int result;
        std::string err;
    } cases[] = {
        {{"-Xbcj"}, -2, "xz: -Xbcj missing filter\n"},
        {{"-Xdict-size"}, -2, "xz: -Xdict-size missing dict-size\n"},
        {{"-Xdict-size", "1.5"},
         -2,
         "xz: -Xdict-size can't be fractional unless a percentage of the block size\n"},
        {{"-Xother", "1"}, -1, ""},
        {{"-Xbcj", "9"}, 1, ""},
    };
    for (const Case& c : cases) {
        squashfs_state().xz.reset();
        testing::internal::CaptureStderr();
        int r = xz_options(c.argv.data(), int(c.argv.size()));
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, c.result) << c.argv[0];
        EXPECT_EQ(err, c.err) << c.argv[0];
    }
}

TEST_F(XzTest, BcjMaskSelectsRowsAndChains) {
    ASSERT_EQ(options({"-Xbcj", "9"}), 1);
    EXPECT_TRUE(squashfs_state().xz.selected[0]);  // x86
    EXPECT_TRUE(squashfs_state().xz.selected[3]);  // arm
    // The mask 9 is binary 1001, so it selects rows 0 and 3; the count of 3 is those two filters
    // plus the plain chain.
    EXPECT_EQ(squashfs_state().xz.filter_count, 3);
    ASSERT_EQ(xz_options_post(131072), 0);
    void* s = nullptr;
    ASSERT_EQ(xz_init(&s, 131072, 1), 0);
    EXPECT_EQ(xz_stream_chains(s), 3);
    xz_free_stream(s);
    // The last argument is what differs in kind here: 1 asks for a data stream, 0 for a metadata
    // stream, and the latter ignores the selection still held in the state.
    ASSERT_EQ(xz_init(&s, 8192, 0), 0);  // metadata streams never try filters
    EXPECT_EQ(xz_stream_chains(s), 1);
    xz_free_stream(s);
}

TEST_F(XzTest, StoredOptionsRecord) {
    ASSERT_EQ(options({"-Xdict-size", "65536"}), 1);
    // Settings from separate calls add up, so the dictionary given above is still in place.
    ASSERT_EQ(options({"-Xbcj", "1"}), 1);
    ASSERT_EQ(xz_options_post(131072), 0);
    int size = 0;
    const uint8_t* rec = static_cast<const uint8_t*>(xz_dump_options(131072, &size));
    ASSERT_NE(rec, nullptr);
    ASSERT_EQ(size, 8);
    // Two little-endian 32-bit values: the dictionary, 65536 or 0x00010000, then the filter mask,
    // 1.
    const std::vector<uint8_t> expect = {0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00};
    EXPECT_EQ(std::vector<uint8_t>(rec, rec + 8), expect);

    // Without this reset the checks below would pass on the settings parsed above, even if the
    // record were never read.
    squashfs_state().xz.reset();
    EXPECT_EQ(xz_extract_options(131072, expect.data(), 8), 0);
    EXPECT_EQ(squashfs_state().xz.dictionary_size, 65536u);
    EXPECT_TRUE(squashfs_state().xz.selected[0]);
    const uint8_t bad[8] = {0x00, 0xA0, 0x00, 0x00};  // 40960: not storable
    testing::internal::CaptureStderr();
    EXPECT_EQ(xz_extract_options(131072, bad, 8), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "xz: error reading stored compressor options from filesystem!\n");
}

// x86 code calling one routine over and over: the branch filter turns every relative call into
// the same absolute address, so the x86 chain must win.
std::vector<uint8_t> x86_calls(size_t n) {
    std::vector<uint8_t> code;
    uint32_t target = 0x400000;
    auto rnd = romforge::test::pseudo_random(n, 9);
    // Each pass adds seven bytes: a push, the call opcode, four displacement bytes and a random
    // one. The bound stops before a pass could go beyond n, and the rest is filled with 0x90.
    for (size_t i = 0; code.size() + 8 < n; i++) {
        code.push_back(uint8_t(0x50 + rnd[i] % 8));  // push reg
        code.push_back(0xE8);
        // A call's displacement counts from the end of its instruction, and the opcode is already
        // in the vector, hence the 4. The first is 0x400000 - 6 = 0x3FFFFA and the next 0x3FFFF3,
        // so the raw bytes differ from call to call though the target does not.
        uint32_t rel = target - uint32_t(code.size() + 4);
        for (int k = 0; k < 4; k++) code.push_back(uint8_t(rel >> (8 * k)));
        code.push_back(rnd[i + 1]);
    }
    code.resize(n, 0x90);
    return code;
}

// Runs the whole cycle from clean settings and returns the result of xz_compress. An empty bcj
// leaves only the plain chain. The output is trimmed to the compressed length only when that is
// positive; otherwise it stays one block of zeros. Setup results are not checked here, so callers
// must pass valid options.
int compress_with(const std::vector<const char*>& bcj, const std::vector<uint8_t>& in,
                  std::vector<uint8_t>& out, int block_size) {
    squashfs_state().xz.reset();
    if (!bcj.empty()) xz_options(bcj.data(), int(bcj.size()));
    xz_options_post(block_size);
    void* s = nullptr;
    xz_init(&s, block_size, 1);
    out.assign(size_t(block_size), 0);
    int error = 0;
    int n = xz_compress(s, out.data(), in.data(), int(in.size()), block_size, &error);
    xz_free_stream(s);
    if (n > 0) out.resize(size_t(n));
    return n;
}

TEST_F(XzTest, SmallestChainWinsAndTiesKeepPlainLzma2) {
    const int bs = 65536;
    std::vector<uint8_t> code = x86_calls(bs), plain, trial;
    int n_plain = compress_with({}, code, plain, bs);
    int n_trial = compress_with({"-Xbcj", "1"}, code, trial, bs);
    ASSERT_GT(n_plain, 0);
    ASSERT_GT(n_trial, 0);
    // The plain chain is among those tried, so a strictly smaller result can only come from the
    // filtered one.
    EXPECT_LT(n_trial, n_plain);
    std::vector<uint8_t> back(static_cast<size_t>(bs), 0);
    int error = 0;
    // The decoder is not told which filter was used, since an xz stream names its own filters.
    ASSERT_EQ(xz_uncompress(back.data(), trial.data(), n_trial, bs, &error), bs);
    EXPECT_EQ(back, code);

    // Text has no branch instructions: the filtered chain comes out the same length and the
    // plain chain, tried first, is kept byte for byte.
    std::string text;
    while (text.size() < size_t(bs)) text += "plain text without any call instructions in it; ";
    std::vector<uint8_t> t(text.begin(), text.begin() + bs);
    compress_with({}, t, plain, bs);
    compress_with({"-Xbcj", "1"}, t, trial, bs);
    // Comparing bytes and not just lengths matters, because a filtered stream of equal length
    // would still differ in its headers.
    EXPECT_EQ(trial, plain);
}

TEST_F(XzTest, BlockNoChainShrinksIsReportedAsZero) {
    const int bs = 4096;
    auto noise = romforge::test::pseudo_random(bs, 3);
    std::vector<uint8_t> out;
    // The mask 63 sets bits 0 to 5, so six filters are tried beside the plain chain. Zero is an
    // ordinary result, distinct from a negative error, and tells the caller that the block did not
    // get smaller.
    EXPECT_EQ(compress_with({"-Xbcj", "63"}, noise, out, bs), 0);
}

TEST_F(XzTest, UncompressNeedsTheWholeInputConsumed) {
    std::string text(10000, 'q');
    std::vector<uint8_t> in(text.begin(), text.end()), packed;
    int n = compress_with({}, in, packed, 16384);
    ASSERT_GT(n, 0);
    std::vector<uint8_t> back(16384);
    int error = 0;
    // A block may decode to less than its capacity: the result is the real length, 10000, not
    // 16384.
    EXPECT_EQ(xz_uncompress(back.data(), packed.data(), n, 16384, &error), 10000);
    // The vector was trimmed to n bytes, so these two land directly behind the stream.
    packed.push_back(0);
    packed.push_back(0);
    error = 0;
    // liblzma stops cleanly after the stream; the trailing bytes make it a failure.
    EXPECT_EQ(xz_uncompress(back.data(), packed.data(), n + 2, 16384, &error), -1);
    // Output that does not fit the block fails too.
    EXPECT_EQ(xz_uncompress(back.data(), packed.data(), n, 4096, &error), -1);
}

TEST(CompressorTable, LookupByIdAndName) {
    struct Case {
        int id;
        const char* name;
        int supported;
    } cases[] = {{1, "gzip", 1}, {2, "lzma", 1}, {3, "lzo", 1},     {4, "xz", 1},
                 {5, "lz4", 1},  {6, "zstd", 1}, {0, "unknown", 0}, {7, "unknown", 0}};
    for (const Case& c : cases) {
        // Unknown ids still give a row, the one with id 0, so the result can be read without a
        // null check and supported tells whether it is usable. Unknown names, such as "brotli"
        // below, end at id 0 too.
        const compressor* row = lookup_compressor_id(c.id);
        EXPECT_STREQ(row->name, c.name) << c.id;
        EXPECT_EQ(row->supported, c.supported) << c.id;
    }
    EXPECT_EQ(lookup_compressor("xz")->id, 4);
    EXPECT_EQ(lookup_compressor("zstd")->id, 6);
    EXPECT_EQ(lookup_compressor("brotli")->id, 0);
    EXPECT_EQ(lookup_compressor_id(4)->compress, xz_compress);
}

}  // namespace
