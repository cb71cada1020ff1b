// The zlib / LZMA block glue of 3.x images: header bytes, decoding limits, the choice between
// zlib and LZMA.
#include <gtest/gtest.h>
#include <lzma.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "squashfs/sq3_lzma.h"
#include "support/test_util.h"

using namespace romforge;

namespace {

std::vector<uint8_t> repetitive(size_t n) {
    std::string s;
    while (s.size() < n) s += "the quick brown fox jumps over the lazy dog; ";
    return std::vector<uint8_t>(s.begin(), s.begin() + n);
}

// Decodes with a fresh state; returns the length or -1. Captures stderr into `err`.
int decode(const std::vector<uint8_t>& src, std::vector<uint8_t>& dst, size_t cap, std::string* err = nullptr,
           int lzma = 1) {
    struct sqlzma_un un;
    EXPECT_EQ(sqlzma_init(&un, lzma, 0), 0);
    dst.assign(cap, 0);
    if (err) testing::internal::CaptureStderr();
    int r =
        sqlzma_un(&un, sized_buf{src.size(), const_cast<uint8_t*>(src.data())}, sized_buf{cap, dst.data()});
    if (err) *err = testing::internal::GetCapturedStderr();
    sqlzma_fin(&un);
    if (r >= 0) dst.resize(size_t(r));
    return r;
}

// Raw LZMA1 of `in` behind a hand-made header, made with liblzma directly.
std::vector<uint8_t> hand_block(const std::vector<uint8_t>& in, bool eopm, uint32_t stated) {
    lzma_options_lzma o;
    lzma_lzma_preset(&o, 6);
    o.ext_flags = 0;
    lzma_filter f[2] = {{eopm ? LZMA_FILTER_LZMA1 : LZMA_FILTER_LZMA1EXT, &o}, {LZMA_VLI_UNKNOWN, nullptr}};
    std::vector<uint8_t> out(in.size() * 2 + 100);
    size_t pos = 13;
    EXPECT_EQ(lzma_raw_buffer_encode(f, nullptr, in.data(), in.size(), out.data(), &pos, out.size()),
              LZMA_OK);
    out.resize(pos);
    uint8_t hdr[13] = {0x5D,
                       0x00,
                       0x00,
                       0x80,
                       0x00,
                       uint8_t(stated),
                       uint8_t(stated >> 8),
                       uint8_t(stated >> 16),
                       uint8_t(stated >> 24),
                       0,
                       0,
                       0,
                       0};
    std::copy(hdr, hdr + 13, out.begin());
    return out;
}

}  // namespace

TEST(LzmaBlock, HeaderBytesAndRoundTrip) {
    std::vector<uint8_t> in = repetitive(5000);
    std::vector<uint8_t> buf(8192);
    size_t len = 0;
    sqlzma_opts opts;
    opts.dicsize = 65536;
    ASSERT_EQ(LzmaCompress(in.data(), in.size(), buf.data(), buf.size(), opts, &len), 0);
    ASSERT_GT(len, 13u);
    // 0x5D, dictionary 65536 = 00 00 01 00, size 5000 = 0x1388, four zero bytes.
    const uint8_t want[13] = {0x5D, 0x00, 0x00, 0x01, 0x00, 0x88, 0x13, 0x00, 0x00, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 13), std::vector<uint8_t>(want, want + 13));
    buf.resize(len);
    std::vector<uint8_t> out;
    ASSERT_EQ(decode(buf, out, 8192), 5000);
    EXPECT_EQ(out, in);
    // The raw stream carries no end marker: strict liblzma LZMA1EXT decoding with the known size
    // and without the marker flag accepts it.
    lzma_options_lzma o{};
    o.dict_size = 65536;
    o.lc = 3;
    o.pb = 2;
    o.ext_flags = 0;
    o.ext_size_low = 5000;
    o.ext_size_high = 0;
    lzma_filter f[2] = {{LZMA_FILTER_LZMA1EXT, &o}, {LZMA_VLI_UNKNOWN, nullptr}};
    std::vector<uint8_t> strict(5000);
    size_t ip = 13, op = 0;
    EXPECT_EQ(
        lzma_raw_buffer_decode(f, nullptr, buf.data(), &ip, buf.size(), strict.data(), &op, strict.size()),
        LZMA_OK);
    EXPECT_EQ(op, 5000u);
    EXPECT_EQ(ip, buf.size());
}

TEST(LzmaBlock, EncoderFailsWhenOutputDoesNotFit) {
    std::vector<uint8_t> in = test::pseudo_random(4096, 3);
    std::vector<uint8_t> buf(4096);
    size_t len = 0;
    EXPECT_NE(LzmaCompress(in.data(), in.size(), buf.data(), buf.size(), sqlzma_opts{}, &len), 0);
    EXPECT_EQ(LzmaCompress(in.data(), in.size(), buf.data(), 12, sqlzma_opts{}, &len), SQLZMA_EINVAL);
}

TEST(LzmaBlock, DecoderStopsAtStatedSize) {
    std::vector<uint8_t> in = repetitive(3000);
    struct Case {
        const char* what;
        bool eopm;
        size_t trailing;
    } cases[] = {{"no marker", false, 0},
                 {"end marker", true, 0},
                 {"marker then junk", true, 7},
                 {"junk after data", false, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> blk = hand_block(in, c.eopm, 3000);
        blk.insert(blk.end(), c.trailing, 0xA5);
        std::vector<uint8_t> out;
        ASSERT_EQ(decode(blk, out, 8192), 3000);
        EXPECT_EQ(out, in);
    }
    // A stated size below the real one gives just that prefix.
    std::vector<uint8_t> blk = hand_block(in, false, 1000);
    std::vector<uint8_t> out;
    ASSERT_EQ(decode(blk, out, 8192), 1000);
    EXPECT_EQ(out, std::vector<uint8_t>(in.begin(), in.begin() + 1000));
}

TEST(LzmaBlock, DecoderFailures) {
    std::vector<uint8_t> in = repetitive(3000);
    std::string err;
    std::vector<uint8_t> out;
    // Stated size above the destination capacity.
    EXPECT_EQ(decode(hand_block(in, false, 3000), out, 2048, &err), -1);
    EXPECT_EQ(err, "sqlzma_un: LZMA Invalid argument\n");
    // Stated size above what the stream holds (marker reached early).
    EXPECT_EQ(decode(hand_block(in, true, 4000), out, 8192, &err), -1);
    EXPECT_EQ(err, "sqlzma_un: LZMA Invalid argument\n");
    // Truncated stream and a header alone.
    std::vector<uint8_t> cut = hand_block(in, false, 3000);
    cut.resize(cut.size() / 2);
    EXPECT_EQ(decode(cut, out, 8192, &err), -1);
    EXPECT_EQ(decode(std::vector<uint8_t>{0x5D, 0, 0, 1}, out, 8192, &err), -1);
    EXPECT_EQ(err, "sqlzma_un: LZMA Invalid argument\n");
    // A hostile 4 GiB dictionary is not honoured beyond the destination size.
    std::vector<uint8_t> big = hand_block(in, false, 3000);
    big[1] = big[2] = big[3] = big[4] = 0xFF;
    ASSERT_EQ(decode(big, out, 8192), 3000);
    EXPECT_EQ(out, in);
    // Garbage that is not LZMA is taken for zlib and fails with zlib's text.
    EXPECT_EQ(decode(std::vector<uint8_t>{1, 2, 3, 4, 5}, out, 8192, &err), -1);
    EXPECT_EQ(err, "sqlzma_un: ZLIB data error\n");
    // Without the LZMA flag, a 0x5D block is zlib.
    EXPECT_EQ(decode(hand_block(in, false, 3000), out, 8192, &err, 0), -1);
    EXPECT_EQ(err.rfind("sqlzma_un: ZLIB ", 0), 0u);
}

TEST(LzmaBlock, ZlibBlocks) {
    std::vector<uint8_t> in = repetitive(8192);
    uLongf n = compressBound(in.size());
    std::vector<uint8_t> z(n);
    ASSERT_EQ(compress2(z.data(), &n, in.data(), in.size(), 9), Z_OK);
    z.resize(n);
    std::vector<uint8_t> out;
    ASSERT_EQ(decode(z, out, 8192), 8192);
    EXPECT_EQ(out, in);
    EXPECT_NE(z[0], 0x5D);
}

TEST(LzmaBlock, CmKeepsTheShorter) {
    z_stream s{};
    ASSERT_EQ(deflateInit(&s, 9), Z_OK);
    LzmaBlockEncoder enc;
    sqlzma_opts opts;
    opts.dicsize = 65536;
    std::vector<uint8_t> out(65536);
    struct Case {
        const char* what;
        std::vector<uint8_t> in;
        uint32_t try_lzma;
        int want_first;  // 0x5D for LZMA, 0x78 for zlib, -1: not compressed (length >= input)
    } cases[] = {
        {"repetitive text goes LZMA", repetitive(65536), 1, 0x5D},
        {"LZMA off keeps zlib", repetitive(65536), 0, 0x78},
        {"random bytes do not shrink", test::pseudo_random(65536, 9), 1, -1},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        opts.try_lzma = c.try_lzma;
        ASSERT_EQ(deflateReset(&s), Z_OK);
        int r =
            sqlzma_cm(opts, &s, c.in.data(), uint32_t(c.in.size()), out.data(), uint32_t(out.size()), &enc);
        if (c.want_first < 0) {
            EXPECT_TRUE(r != Z_STREAM_END || s.total_out >= c.in.size());
            continue;
        }
        ASSERT_EQ(r, Z_STREAM_END);
        ASSERT_LT(s.total_out, c.in.size());
        EXPECT_EQ(out[0], c.want_first);
        std::vector<uint8_t> blk(out.begin(), out.begin() + s.total_out), back;
        ASSERT_EQ(decode(blk, back, 65536), 65536);
        EXPECT_EQ(back, c.in);
    }
    deflateEnd(&s);
}
