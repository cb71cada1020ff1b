// The recognisers of the containers a box's flash holds besides its own formats: compressed
// streams, archives, boot images and device trees, executables, ext2/3/4, JFFS2 and UBI. Each
// probe validates by structure: a header checksum where the format has one, field sanity, and
// for streams a trial decode (a stream counts when it decodes to its end with its checks, or
// gives at least 64 KiB before anything goes wrong; random bytes do neither).
#include "inspect/scan_recognisers.h"

#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "common/bytes.h"
#include "common/util.h"
#include "inspect/inspect.h"

namespace romforge::inspect {

// Used for the counts in the summaries: 1 gives "1 member", while 0 and 2 give "0 members" and "2
// members".
std::string count_word(uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Copies at most `max` bytes and stops at the first NUL. Bytes outside printable ASCII become '?',
// so raw flash bytes cannot put control characters into a summary. The caller must make sure that
// `max` bytes, or a NUL before them, lie inside the input.
std::string field_text(const uint8_t* p, size_t max) {
    std::string s;
    for (size_t i = 0; i < max && p[i]; ++i) s += (p[i] >= 0x20 && p[i] < 0x7f) ? char(p[i]) : '?';
    return s;
}

// Matches the whole word, case included. `k` is written only on a match, so a caller must not read
// it after false unless it set it beforehand.
bool stream_kind_of(const std::string& kind, stream_kind& k) {
    static const std::pair<const char*, stream_kind> words[] = {
        {"gzip", stream_kind::gzip}, {"zlib", stream_kind::zlib},   {"xz", stream_kind::xz},
        {"lzma", stream_kind::lzma}, {"bzip2", stream_kind::bzip2}, {"zstd", stream_kind::zstd},
        {"lz4", stream_kind::lz4}};
    for (const auto& w : words)
        if (kind == w.first) {
            k = w.second;
            return true;
        }
    return false;
}

namespace {

// What a trial decode must give before anything goes wrong, and how far a stream's length is
// measured by decoding (beyond, its end is not searched for).
constexpr uint64_t kTrialOut = 64 * 1024;
// 1 GiB of output. It bounds the time one candidate can cost when a small stream expands
// enormously.
constexpr uint64_t kMeasureOut = uint64_t(1) << 30;

// Linux's crc32_le(seed, ...) has no pre- and post-inversion; zlib's crc32 has both.
uint32_t crc32_raw(uint32_t seed, const uint8_t* p, size_t n) { return ~crc32_of(p, n, ~seed); }

// CRC-32C (Castagnoli), reflected, as ext4 keeps its superblock checksum: seed ~0, no final
// inversion.
uint32_t crc32c_raw(uint32_t crc, const uint8_t* p, size_t n) {
    // The table is built once, on the first call, and then shared by later calls.
    static const auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            // One bit of the reflected division: the low bit decides whether the polynomial is
            // folded in after the shift. Eight rounds give the remainder of a single byte value.
            for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    // Takes one byte per step: the low byte of the register, xored with the input, picks the table
    // entry, and the other 24 bits move down.
    for (size_t i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

// ---- streams ----------------------------------------------------------------------------------

// Decodes the stream at the candidate to measure it; a finding when it holds (see above).
bool measured_stream(stream_kind k, const char* word, const std::string& detail, const probe_input& in,
                     finding& f) {
    const uint8_t* p = in.data + in.off;
    size_t avail = in.size - size_t(in.off);
    stream_result r = in.scratch->decoder.decode(k, p, avail, kMeasureOut, in.deep, nullptr);
    // A short stream passes only by ending properly. One that fails or is stopped passes if it
    // gave at least 64 KiB: 70,000 bytes and then an error is a finding, 60,000 bytes and then an
    // error is not.
    if (!r.ended && r.out < kTrialOut) return false;
    f.offset = in.off;
    // The size is the input the decoder consumed, not all that was available, so whatever follows
    // the stream in flash stays outside the finding. Without a proper end it is only how far
    // decoding got, and `size_exact` says so.
    f.size = r.in;
    f.size_exact = r.ended;
    f.kind = word;
    f.expand = scan_expand::stream;
    f.summary = std::string(word) + detail + ", " + human_size(r.in) + " decompressing to " +
                (r.ended ? "" : "at least ") + human_size(r.out);
    // Keeps two cases apart for the reader: decoding was stopped on purpose, or it failed after
    // enough output to count, in which case the decoder's error is quoted.
    if (!r.ended) f.summary += r.stopped ? " (end not searched)" : " (" + r.error + " after that)";
    return true;
}

bool gzip_pre(const uint8_t* p, size_t avail) {
    // 18 bytes are the fixed 10-byte header and the 8-byte trailer. The three top flag bits are
    // reserved and must be clear, and the extra-flags and system bytes are held to known values.
    // This weeds out most chance matches of the three magic bytes before any decoding.
    return avail >= 18 && (p[3] & 0xE0) == 0 && (p[8] == 0 || p[8] == 2 || p[8] == 4) &&
           (p[9] <= 13 || p[9] == 255);
}

bool gzip_probe(const probe_input& in, finding& f) {
    const uint8_t* p = in.data + in.off;
    // `pos` starts behind the fixed 10-byte header. The walk over the optional fields finds the
    // stored name and rejects broken headers early; the decode itself starts at the magic again.
    size_t avail = in.size - size_t(in.off), pos = 10;
    uint8_t flg = p[3];
    std::string name;
    if (flg & 4) {
        if (avail < pos + 2) return false;
        // The extra field is a 16-bit length and that many bytes. With a length of 6, `pos` goes
        // from 10 to 18. The result may lie past the input, which the checks below catch before
        // anything is read there.
        pos += 2 + get_le16(p + pos);
    }
    // The name (flag 8) comes before the comment (flag 16) in the header, so the order of this
    // list matters.
    for (int field : {8, 16}) {
        if (!(flg & field)) continue;
        if (pos >= avail) return false;
        // Each text must end within 4096 bytes. The limit keeps a false candidate from searching
        // the rest of the flash for a NUL.
        const void* z = std::memchr(p + pos, 0, std::min<size_t>(avail - pos, 4096));
        if (!z) return false;
        // The NUL has been found by now, so `field_text` cannot run past the input even when fewer
        // than 64 bytes are left.
        if (field == 8) name = field_text(p + pos, 64);
        pos = size_t(static_cast<const uint8_t*>(z) - p) + 1;
    }
    if (pos >= avail) return false;
    return measured_stream(stream_kind::gzip, "gzip", name.empty() ? "" : " \"" + name + "\"", in, f);
}

// A zlib header: deflate with a window of at most 32 KiB, no preset dictionary, check bits.
bool zlib_pre(const uint8_t* p, size_t avail) {
    // The two header bytes, read as one big-endian number, must divide by 31. For 78 9C that is
    // 30876 = 31 * 996. This is a weak test, so the trial decode in `measured_stream` carries the
    // decision.
    return avail >= 8 && (p[0] & 0x0F) == 8 && (p[0] >> 4) <= 7 && !(p[1] & 0x20) &&
           (p[0] * 256 + p[1]) % 31 == 0;
}

bool zlib_probe(const probe_input& in, finding& f) {
    return measured_stream(stream_kind::zlib, "zlib", "", in, f);
}

// xz stream header: magic, stream flags (a known check type), CRC-32 of the flags.
bool xz_pre(const uint8_t* p, size_t avail) {
    // 32 bytes are the smallest xz stream: a 12-byte header, an 8-byte empty index and a 12-byte
    // footer. The CRC covers just the two flag bytes at 6 and 7.
    return avail >= 32 && p[6] == 0 && (p[7] == 0 || p[7] == 1 || p[7] == 4 || p[7] == 10) &&
           crc32_of(p + 6, 2) == get_le32(p + 8);
}

bool xz_probe(const probe_input& in, finding& f) {
    // `xz_pre` has let only the check types 0, 1, 4 and 10 through, so the last branch can stand
    // for 10 without testing it.
    const char* check = in.data[in.off + 7] == 0   ? "no check"
                        : in.data[in.off + 7] == 1 ? "CRC32"
                        : in.data[in.off + 7] == 4 ? "CRC64"
                                                   : "SHA-256";
    return measured_stream(stream_kind::xz, "xz", std::string(", ") + check, in, f);
}

// lzma alone: properties byte 0x5D (lc 3, lp 0, pb 2, what every tool writes), a dictionary of
// 2^n or 3 * 2^(n-1) bytes from 64 KiB to 1 GiB, an unknown (all ones) or plausible size, and
// the range coder's first byte, always 0.
bool lzma_pre(const uint8_t* p, size_t avail) {
    // The header is 13 bytes long: properties, a 4-byte dictionary size and an 8-byte output size.
    // Byte 13 is therefore the first byte of the range coder.
    if (avail < 32 || p[13] != 0) return false;
    uint32_t dict = get_le32(p + 1);
    bool dict_ok = false;
    // For n = 17 the accepted sizes are 131072 (128 KiB) and 3 * 65536 = 196608 (192 KiB). The
    // format has no checksum in its header, so this short list of sizes does much of the
    // filtering.
    for (int n = 16; n <= 30 && !dict_ok; ++n) dict_ok = dict == (1u << n) || dict == (3u << (n - 1));
    uint64_t size = get_le64(p + 5);
    // A stated size must stay below 2^38 bytes (256 GiB). All ones means that the size is not
    // given.
    return dict_ok && (size == UINT64_MAX || size < (uint64_t(1) << 38));
}

bool lzma_probe(const probe_input& in, finding& f) {
    return measured_stream(stream_kind::lzma, "lzma",
                           ", dictionary " + human_size(get_le32(in.data + in.off + 1)), in, f);
}

// bzip2: "BZh", the block size digit, then a block's or the end's 48-bit magic.
bool bzip2_pre(const uint8_t* p, size_t avail) {
    static const uint8_t block[6] = {0x31, 0x41, 0x59, 0x26, 0x53, 0x59},
                         end[6] = {0x17, 0x72, 0x45, 0x38, 0x50, 0x90};
    // 14 bytes are the 4-byte header, the 6-byte magic and a 4-byte CRC, which is all that an
    // empty bzip2 stream holds.
    return avail >= 14 && p[3] >= '1' && p[3] <= '9' &&
           (std::memcmp(p + 4, block, 6) == 0 || std::memcmp(p + 4, end, 6) == 0);
}

bool bzip2_probe(const probe_input& in, finding& f) {
    return measured_stream(stream_kind::bzip2, "bzip2",
                           std::string(", ") + char(in.data[in.off + 3]) + "00k blocks", in, f);
}

// zstd and lz4 frames tell their length through their block headers; a trial decode of the
// first 64 KiB (the whole frame with --deep) judges the content.
bool framed_stream(stream_kind k, const char* word, uint64_t len, uint64_t declared, const probe_input& in,
                   finding& f) {
    // A length of 0 is how the callers report that no valid frame was found.
    if (len == 0) return false;
    const uint8_t* p = in.data + in.off;
    stream_result r =
        in.scratch->decoder.decode(k, p, size_t(len), in.deep ? kMeasureOut : kTrialOut, in.deep, nullptr);
    // A frame that ends is accepted. One that was stopped is accepted without --deep once it has
    // given 64 KiB, and with --deep whenever the 1 GiB limit stopped it. A decode that neither
    // ended nor was stopped rejects the candidate, however much came out before, which is stricter
    // than `measured_stream`.
    if (!r.ended && !(r.stopped && r.out >= kTrialOut && !in.deep)) {
        if (!(in.deep && r.stopped)) return false;
    }
    // The declared size can be compared only after a complete decode, since a stopped one has
    // produced just a part. A `declared` of 0 stands for "not known" and skips the test.
    if (declared && r.ended && r.out != declared) return false;
    f.offset = in.off;
    // The length comes from the frame's block headers, so unlike in `measured_stream` it covers
    // the whole frame even when the trial decode stopped early.
    f.size = len;
    f.kind = word;
    f.expand = scan_expand::stream;
    f.summary = std::string(word) + " frame, " + human_size(len);
    // The declared size is preferred because it is known even after a stopped decode. With neither
    // a declared size nor a finished decode, the summary gives no output size.
    if (declared)
        f.summary += " decompressing to " + human_size(declared);
    else if (r.ended)
        f.summary += " decompressing to " + human_size(r.out);
    return true;
}

bool zstd_pre(const uint8_t* p, size_t avail) {
    // Frame header descriptor: the reserved bit clear; a window descriptor, when present, of a
    // window no decoder of a box would take beyond 128 MiB.
    if (avail < 9 || (p[4] & 0x08)) return false;
    // With the single-segment bit set there is no window descriptor, and p[5] already belongs to
    // the next field, so it must not be judged as a window.
    bool single = p[4] & 0x20;
    // The upper five bits are an exponent over 1 KiB: 17 gives 2^(10 + 17) bytes, which is 128
    // MiB.
    return single || (p[5] >> 3) <= 17;
}

bool zstd_probe(const probe_input& in, finding& f) {
    const uint8_t* p = in.data + in.off;
    size_t avail = in.size - size_t(in.off);
    uint64_t len = zstd_frame_length(p, avail);
    // The library is asked only when a frame length was found. Its "unknown" and "error" values
    // are huge numbers, so they are turned into 0 on the next line; otherwise `framed_stream`
    // would take them for a declared size and reject the frame.
    unsigned long long cs = len ? ZSTD_getFrameContentSize(p, size_t(len)) : 0;
    uint64_t declared = (cs == ZSTD_CONTENTSIZE_UNKNOWN || cs == ZSTD_CONTENTSIZE_ERROR) ? 0 : cs;
    return framed_stream(stream_kind::zstd, "zstd", len, declared, in, f);
}

bool lz4_probe(const probe_input& in, finding& f) {
    uint64_t declared = 0;
    // lz4 has no cheap check before this one, so the walk through the frame is the first test
    // after the magic. A length of 0 makes `framed_stream` refuse the candidate.
    uint64_t len = lz4_frame_length(in.data + in.off, in.size - size_t(in.off), &declared);
    return framed_stream(stream_kind::lz4, "lz4", len, declared, in, f);
}

// ---- tar --------------------------------------------------------------------------------------

// A numeric header field: octal digits (leading spaces, ended by a space or NUL), or GNU's
// base-256 form (high bit of the first byte set). False when it is neither.
bool tar_number(const uint8_t* p, size_t n, uint64_t& v) {
    // `v` is reset first and may hold a partial value when the result is false, so callers use it
    // only after true.
    v = 0;
    if (p[0] & 0x80) {
        for (size_t i = 1; i < n; ++i) {
            // Stops before the shift by 8 could carry the value past 63 bits. Leading zero bytes
            // are harmless, so a 12-byte field passes as long as its value is small enough.
            if (v >> 55) return false;
            v = (v << 8) | p[i];
        }
        return true;
    }
    size_t i = 0;
    while (i < n && p[i] == ' ') ++i;
    bool digits = false;
    for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i) {
        // The same guard for octal: below 2^60, one more digit keeps the value under 2^63.
        if (v >> 60) return false;
        v = v * 8 + (p[i] - '0');
        digits = true;
    }
    // At least one digit is required, so a blank field fails. "0000644" followed by a space gives
    // 6 * 64 + 4 * 8 + 4 = 420.
    return digits && (i == n || p[i] == ' ' || p[i] == 0);
}

bool tar_header_ok(const uint8_t* h) {
    // Only the five letters that POSIX and GNU headers share are compared; `tar_probe` tells the
    // two apart by the bytes behind them.
    if (std::memcmp(h + 257, "ustar", 5) != 0) return false;
    uint64_t stored;
    if (!tar_number(h + 148, 8, stored)) return false;
    uint64_t sum = 0;
    // The checksum is taken over the whole 512-byte header with its own field, bytes 148 to 155,
    // counted as eight spaces. Adding the stored digits instead would make every valid header
    // fail.
    for (int i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : h[i];
    return sum == stored;
}

bool tar_pre(const uint8_t* p, size_t avail) { return avail >= 512 && tar_header_ok(p); }

bool all_zero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

bool tar_probe(const probe_input& in, finding& f) {
    const uint8_t* p = in.data + in.off;
    uint64_t avail = in.size - in.off, pos = 0, members = 0;
    bool ended = false;
    // `pos` is always a multiple of 512 and marks the end of what has been accepted so far. The
    // cap on members bounds the walk.
    while (pos + 512 <= avail && members < 10000000) {
        if (all_zero(p + pos, 512)) {
            // An archive normally ends with two zero blocks. A single one is taken as the end too,
            // and then only 512 bytes are added. Further zero padding is not counted in the size.
            pos += (pos + 1024 <= avail && all_zero(p + pos + 512, 512)) ? 1024 : 512;
            ended = true;
            break;
        }
        uint64_t size;
        // A block that is neither zero nor a valid header ends the walk without an end mark. The
        // members before it are kept, and the finding is marked as not exact.
        if (!tar_header_ok(p + pos) || !tar_number(p + pos + 124, 12, size)) break;
        char t = char(p[pos + 156]);
        // Headers of pax and GNU extensions describe the member that follows.
        if (t != 'x' && t != 'g' && t != 'L' && t != 'K') ++members;
        // Links, devices, directories and fifos carry no data whatever their size field says.
        if (t == '1' || t == '2' || t == '3' || t == '4' || t == '5' || t == '6') size = 0;
        // Data is padded to whole 512-byte blocks: a 700-byte file takes 1024 bytes, so the next
        // header is 512 + 1024 = 1536 bytes further on.
        uint64_t next = pos + 512 + ((size + 511) / 512) * 512;
        // `next` is tested against the input before it is used, and the second test catches a sum
        // that wrapped around.
        if (next > avail || next < pos) break;
        pos = next;
    }
    // Extension headers alone do not make an archive, since they describe a member that never
    // came.
    if (members == 0) return false;
    // GNU writes two spaces and a NUL after "ustar". The literal has seven characters, and the
    // eighth byte compared is its terminating NUL.
    bool gnu = std::memcmp(p + 257, "ustar  ", 8) == 0;
    f.offset = in.off;
    f.size = pos;
    f.size_exact = ended;
    f.kind = "tar";
    f.expand = scan_expand::archive;
    f.summary = std::string("tar (") + (gnu ? "GNU" : "POSIX ustar") + "), " +
                count_word(members, "member", "members") + ", " + human_size(pos) +
                (ended ? "" : ", no end-of-archive blocks");
    return true;
}

// ---- cpio -------------------------------------------------------------------------------------

bool hex_field(const uint8_t* p, size_t n, uint64_t& v) {
    // Callers pass 8 digits, so the value fits 32 bits and needs no overflow check.
    v = 0;
    for (size_t i = 0; i < n; ++i) {
        int d = p[i] >= '0' && p[i] <= '9'   ? p[i] - '0'
                : p[i] >= 'a' && p[i] <= 'f' ? p[i] - 'a' + 10
                : p[i] >= 'A' && p[i] <= 'F' ? p[i] - 'A' + 10
                                             : -1;
        if (d < 0) return false;
        v = v * 16 + unsigned(d);
    }
    return true;
}

bool oct_field(const uint8_t* p, size_t n, uint64_t& v) {
    // The longest field that callers pass has 11 digits, or 33 bits, which is why the result is 64
    // bits wide.
    v = 0;
    for (size_t i = 0; i < n; ++i) {
        if (p[i] < '0' || p[i] > '7') return false;
        v = v * 8 + (p[i] - '0');
    }
    return true;
}

// One cpio entry at `h` (`avail` bytes): its name and the offset of the next entry; false when
// the header does not hold.
bool cpio_entry(const uint8_t* h, uint64_t avail, bool odc, std::string& name, uint64_t& next) {
    uint64_t namesize, filesize, hdr;
    if (odc) {
        hdr = 76;
        if (avail < hdr || std::memcmp(h, "070707", 6) != 0) return false;
        uint64_t v;
        // Seven 6-digit fields fill bytes 6 to 47. The steps at 48 and 54 fall on the 11-digit
        // field that follows and on the first digit of the name size, which must be octal as well,
        // so they reject nothing valid.
        for (int at = 6; at < 59; at += 6)
            if (!oct_field(h + at, 6, v)) return false;
        if (!oct_field(h + 48, 11, v) || !oct_field(h + 59, 6, namesize) || !oct_field(h + 65, 11, filesize))
            return false;
    } else {
        hdr = 110;
        if (avail < hdr || std::memcmp(h, "07070", 5) != 0 || (h[5] != '1' && h[5] != '2')) return false;
        uint64_t v;
        for (int at = 6; at < 110; at += 8)
            if (!hex_field(h + at, 8, v)) return false;
        // The loop above has already checked all 13 fields as hex, these two among them, so the
        // results need no test here.
        hex_field(h + 54, 8, filesize);
        hex_field(h + 94, 8, namesize);
    }
    // The name size counts its closing NUL, so 0 is invalid and the last byte must be zero. The
    // bounds test comes before the read of that byte.
    if (namesize == 0 || namesize > 4096 || hdr + namesize > avail || h[hdr + namesize - 1] != 0)
        return false;
    name.assign(reinterpret_cast<const char*>(h + hdr), size_t(namesize - 1));
    uint64_t data = hdr + namesize;
    // The newc form pads both the name and the data to 4 bytes, while odc pads neither. For the
    // trailer, 110 + 11 = 121 is rounded up to 124.
    if (!odc) data = (data + 3) & ~uint64_t(3);
    uint64_t end = data + filesize;
    if (!odc) end = (end + 3) & ~uint64_t(3);
    if (end > avail && !(end - filesize <= avail && name == "TRAILER!!!")) return false;
    next = end;
    return true;
}

bool cpio_pre(const uint8_t* p, size_t avail) {
    std::string name;
    uint64_t next;
    // The sixth byte of the magic selects the layout: '7' is odc with octal fields, '1' and '2'
    // are newc with hex fields. `cpio_probe` decides the same way, and an archive keeps one layout
    // throughout.
    return cpio_entry(p, avail, p[5] == '7', name, next);
}

bool cpio_probe(const probe_input& in, finding& f) {
    const uint8_t* p = in.data + in.off;
    uint64_t avail = in.size - in.off, pos = 0, entries = 0;
    bool odc = p[5] == '7', ended = false;
    std::string name;
    for (uint64_t next; entries < 10000000 && cpio_entry(p + pos, avail - pos, odc, name, next);
         pos += next) {
        if (name == "TRAILER!!!") {
            // `cpio_entry` can report a trailer whose end lies past the input, so the step is
            // clamped. The break skips the loop's own advance, which is why `pos` is moved here.
            pos += std::min(next, avail - pos);
            ended = true;
            break;
        }
        ++entries;
    }
    // A trailer on its own is accepted as an empty archive. Without a trailer at least one entry
    // is needed.
    if (!ended && entries == 0) return false;
    f.offset = in.off;
    f.size = pos;
    f.size_exact = ended;
    f.kind = odc ? "cpio-odc" : "cpio-newc";
    f.expand = scan_expand::archive;
    f.summary = std::string("cpio (") +
                (odc           ? "odc"
                 : p[5] == '2' ? "newc with checksums"
                               : "newc") +
                "), " + count_word(entries, "entry", "entries") + ", " + human_size(pos) +
                (ended ? "" : ", no trailer");
    return true;
}

// ---- zip --------------------------------------------------------------------------------------

bool zip_pre(const uint8_t* p, size_t avail) {
    // The smallest room an archive can need: a 30-byte local header and the 22-byte end record.
    if (avail < 30 + 22) return false;
    uint16_t method = get_le16(p + 8);
    // Bounds on the version needed and the name length, with a list of known compression methods,
    // reject most stray magics before the search for an end record.
    return get_le16(p + 4) <= 63 &&
           (method == 0 || method == 8 || method == 9 || method == 12 || method == 14 || method == 93 ||
            method == 95 || method == 98 || method == 99) &&
           get_le16(p + 26) <= 1024;
}

// The archive ends with the end-of-central-directory record whose directory lies right before
// it and whose first entry points back at this local header; the search found every such
// record's position, so the candidates after this one are few to try.
bool zip_probe(const probe_input& in, finding& f) {
    if (!in.zip_ends) return false;
    const auto& ends = *in.zip_ends;
    // The binary search relies on the positions being in ascending order. The first record that
    // can belong to this archive lies at least one local header, 30 bytes, behind its start.
    auto it = std::lower_bound(ends.begin(), ends.end(), in.off + 30);
    for (int tries = 0; it != ends.end() && tries < 64; ++it, ++tries) {
        uint64_t e = *it;
        if (e + 22 > in.size) break;
        const uint8_t* r = in.data + e;
        uint16_t entries = get_le16(r + 10), comment = get_le16(r + 20);
        uint32_t cd_size = get_le32(r + 12), cd_off = get_le32(r + 16);
        // Both disk numbers must be 0 and both entry counts equal, so archives split over several
        // volumes are passed over.
        if (get_le16(r + 4) != 0 || get_le16(r + 6) != 0 || get_le16(r + 8) != entries) continue;
        // Offsets in the record count from the start of the archive. With the archive at 1000, the
        // record at 5000 and a directory of 200 bytes, the directory offset must be 3800. The
        // equality also proves that the directory lies inside the input, so it can be read below.
        if (uint64_t(cd_off) + cd_size != e - in.off || e + 22 + comment > in.size) continue;
        const uint8_t* c = in.data + in.off + cd_off;
        // The first directory entry must refer to offset 0, this very header. That keeps a later
        // member's local header inside the same archive from being reported as an archive of its
        // own.
        if (entries == 0 || cd_size < 46 || get_le32(c) != 0x02014b50 || get_le32(c + 42) != 0) continue;
        f.offset = in.off;
        f.size = e + 22 + comment - in.off;
        f.kind = "zip";
        f.expand = scan_expand::archive;
        f.summary = "zip, " + count_word(entries, "entry", "entries") + ", " + human_size(f.size);
        return true;
    }
    return false;
}

// ---- ELF --------------------------------------------------------------------------------------

bool elf_pre(const uint8_t* p, size_t avail) {
    // Class, byte order and version from the identification bytes. 52 bytes is the 32-bit header;
    // `elf_probe` asks for 64 once it knows the class.
    return avail >= 52 && (p[4] == 1 || p[4] == 2) && (p[5] == 1 || p[5] == 2) && p[6] == 1;
}

const char* elf_machine(unsigned m) {
    switch (m) {
        case 2:
            return "SPARC";
        case 3:
            return "x86";
        case 8:
            return "MIPS";
        case 20:
            return "PowerPC";
        case 21:
            return "PowerPC64";
        case 40:
            return "ARM";
        case 42:
            return "SuperH";
        case 62:
            return "x86-64";
        case 183:
            return "AArch64";
        case 243:
            return "RISC-V";
        default:
            return nullptr;
    }
}

bool elf_probe(const probe_input& in, finding& f) {
    const uint8_t* p = in.data + in.off;
    uint64_t avail = in.size - in.off;
    bool is64 = p[4] == 2, be = p[5] == 2;
    auto u16 = [&](uint64_t at) { return be ? get_be16(p + at) : get_le16(p + at); };
    auto u32 = [&](uint64_t at) { return be ? get_be32(p + at) : get_le32(p + at); };
    // Reads a field that is 8 bytes wide in 64-bit files and 4 in 32-bit ones, in the file's byte
    // order.
    auto word = [&](uint64_t at) -> uint64_t {
        return is64 ? (be ? get_be64(p + at) : get_le64(p + at)) : u32(at);
    };
    uint64_t ehsize_want = is64 ? 64 : 52;
    if (avail < ehsize_want) return false;
    uint16_t type = u16(16), machine = u16(18);
    // Restricting the type to 1..4 also keeps the later index into `types` within its table.
    if (type < 1 || type > 4 || u32(20) != 1) return false;
    uint64_t phoff = word(is64 ? 32 : 28), shoff = word(is64 ? 40 : 32);
    // The run of six 16-bit fields has the same order in both classes and only starts at a
    // different place, 52 or 40, because the addresses before it differ in width.
    unsigned b = is64 ? 52 : 40;
    uint16_t ehsize = u16(b), phentsize = u16(b + 2), phnum = u16(b + 4), shentsize = u16(b + 6),
             shnum = u16(b + 8), shstrndx = u16(b + 10);
    if (ehsize != ehsize_want || (phnum == 0 && shnum == 0)) return false;
    if (phnum && phentsize != (is64 ? 56 : 32)) return false;
    // The index of the section name table must name an existing section whenever there are
    // sections.
    if (shnum && (shentsize != (is64 ? 64 : 40) || shstrndx >= shnum)) return false;
    // The offset is compared with `avail` first, so the subtraction cannot wrap. Comparing the
    // table size with what remains avoids a sum that a huge offset could overflow.
    if (phnum && (phoff < ehsize || phoff > avail || uint64_t(phnum) * phentsize > avail - phoff))
        return false;
    if (shnum && (shoff < ehsize || shoff > avail || uint64_t(shnum) * shentsize > avail - shoff))
        return false;
    // ELF stores no total length. It is found as the furthest end among the header, both tables,
    // the segments' file data and the sections' data.
    uint64_t end = ehsize;
    if (phnum) end = std::max(end, phoff + uint64_t(phnum) * phentsize);
    if (shnum) end = std::max(end, shoff + uint64_t(shnum) * shentsize);
    for (unsigned i = 0; i < phnum; ++i) {
        uint64_t h = phoff + uint64_t(i) * phentsize;
        uint64_t off = is64 ? word(h + 8) : u32(h + 4), filesz = is64 ? word(h + 32) : u32(h + 16);
        // The 2^40 limits keep `off + filesz` far from overflowing and reject random data.
        if (off > (uint64_t(1) << 40) || filesz > (uint64_t(1) << 40)) return false;
        if (filesz) end = std::max(end, off + filesz);
    }
    for (unsigned i = 0; i < shnum; ++i) {
        uint64_t h = shoff + uint64_t(i) * shentsize;
        uint32_t stype = u32(h + 4);
        uint64_t off = is64 ? word(h + 24) : u32(h + 16), sz = is64 ? word(h + 32) : u32(h + 20);
        if (off > (uint64_t(1) << 40) || sz > (uint64_t(1) << 40)) return false;
        if (stype != 8 && stype != 0) end = std::max(end, off + sz);  // NOBITS and NULL take no bytes
    }
    f.offset = in.off;
    f.size = std::min(end, avail);
    // The tables must lie inside the input, but segments and sections may reach past it. Such a
    // file is still reported, with the size cut to what is there and marked as not exact.
    f.size_exact = end <= avail;
    f.kind = "elf";
    static const char* const types[] = {"", "relocatable", "executable", "shared object", "core file"};
    const char* m = elf_machine(machine);
    f.summary = std::string("ELF ") + (is64 ? "64" : "32") + "-bit " + (be ? "MSB " : "LSB ") + types[type] +
                ", " + (m ? m : "machine " + std::to_string(machine)) + ", " +
                count_word(phnum, "segment", "segments") + ", " + count_word(shnum, "section", "sections") +
                ", " + human_size(end) + (end > avail ? ", cut short in this file" : "");
    return true;
}

// ---- ext2/3/4 ---------------------------------------------------------------------------------

bool ext_pre(const uint8_t* p, size_t avail) {
    if (avail < 2048) return false;
    const uint8_t* s = p + 1024;
    // The shift is clamped so that a garbage value cannot shift by 32 or more; the real test, `log
    // <= 6`, follows in the return.
    uint32_t log = get_le32(s + 24), bs = 1024u << std::min<uint32_t>(log, 6);
    uint16_t state = get_le16(s + 58), errors = get_le16(s + 60);
    // With 1 KiB blocks the superblock at 1024 fills block 1, so the first data block is 1. With
    // larger blocks it sits inside block 0 and the value is 0.
    return log <= 6 && get_le32(s + 20) == (bs == 1024 ? 1u : 0u) && state >= 1 && state <= 7 &&
           errors >= 1 && errors <= 3 && get_le32(s + 76) <= 1 && get_le32(s + 72) <= 4;
}

bool ext_probe(const probe_input& in, finding& f) {
    const uint8_t* p = in.data + in.off;
    const uint8_t* s = p + 1024;
    uint64_t avail = in.size - in.off;
    // `ext_pre` has limited the shift to 6, so the block size is between 1 KiB and 64 KiB. This
    // probe must not run without that check.
    uint32_t bs = 1024u << get_le32(s + 24);
    uint32_t compat = get_le32(s + 92), incompat = get_le32(s + 96), ro_compat = get_le32(s + 100);
    uint64_t blocks = get_le32(s + 4), inodes = get_le32(s + 0);
    // The upper half of the block count is valid only with this feature bit; otherwise that word
    // is ignored.
    if (incompat & 0x80) blocks |= uint64_t(get_le32(s + 0x150)) << 32;
    uint64_t first = get_le32(s + 20), bpg = get_le32(s + 32), ipg = get_le32(s + 40);
    // The bitmap of a group is one block, so a group can hold at most 8 * bs blocks or inodes.
    // Rejecting zero here also protects the division below.
    if (blocks <= first || bpg == 0 || bpg > 8ull * bs || ipg == 0 || ipg > 8ull * bs) return false;
    // Rounds up, because the last group may be short. With 10241 blocks, first block 1 and 8192
    // per group: (10240 + 8191) / 8192 = 2.
    uint64_t groups = (blocks - first + bpg - 1) / bpg;
    // The inode count must be exactly the groups times the inodes per group, and no more blocks or
    // inodes may be free than exist. Random data hardly meets this, which matters since the magic
    // is only two bytes.
    if (inodes != ipg * groups || get_le32(s + 12) > blocks || get_le32(s + 16) > inodes) return false;
    if (get_le32(s + 76) == 1) {
        // Only revision 1 stores an inode size. It must be a power of two from 128 up to the block
        // size.
        uint16_t isz = get_le16(s + 88);
        if (isz < 128 || isz > bs || (isz & (isz - 1))) return false;
    }
    // metadata_csum: the superblock carries a CRC-32C of itself.
    if ((ro_compat & 0x400) && crc32c_raw(~0u, s, 0x3FC) != get_le32(s + 0x3FC)) return false;
    // Any one of the three incompat bits makes it ext4, whatever the compat bits say. Only without
    // them does compat bit 4 separate ext3 from ext2.
    const char* kind = (incompat & (0x40 | 0x80 | 0x200)) ? "ext4" : (compat & 4) ? "ext3" : "ext2";
    uint64_t size = blocks * bs;
    f.offset = in.off;
    f.size = std::min(size, avail);
    f.size_exact = size <= avail;
    f.kind = kind;
    std::string label = field_text(s + 120, 16);
    f.summary = std::string(kind) + ", " + count_word(blocks, "block", "blocks") + " of " + human_size(bs) +
                ", " + count_word(inodes, "inode", "inodes") +
                (label.empty() ? "" : ", label \"" + label + "\"") + ", " + human_size(size) +
                (size > avail ? ", cut short in this file" : "");
    return true;
}

// ---- U-Boot legacy image ----------------------------------------------------------------------

bool uboot_pre(const uint8_t* p, size_t avail) {
    // The bound on p[31] is also what keeps `uboot_probe` inside its `comps` table of seven names.
    if (avail < 64 || p[31] > 6) return false;
    uint8_t h[64];
    std::memcpy(h, p, 64);
    // The header CRC is computed with its own field zeroed, so this is done on a copy and the
    // input stays untouched.
    std::memset(h + 4, 0, 4);
    return crc32_of(h, 64) == get_be32(p + 4);
}

std::string uboot_word(unsigned v, std::initializer_list<std::pair<unsigned, const char*>> names,
                       const char* what) {
    for (const auto& n : names)
        if (n.first == v) return n.second;
    // A value not in the list is shown by number, such as "arch 12", so an unfamiliar header is
    // still reported.
    return std::string(what) + " " + std::to_string(v);
}

bool uboot_probe(const probe_input& in, finding& f) {
    const uint8_t* p = in.data + in.off;
    // The 32-bit size is widened to 64 bits, so adding the 64-byte header cannot overflow.
    uint64_t avail = in.size - in.off, size = get_be32(p + 12);
    std::string os = uboot_word(p[28], {{5, "Linux"}, {17, "U-Boot"}, {14, "VxWorks"}, {15, "QNX"}}, "os");
    std::string arch = uboot_word(p[29],
                                  {{2, "ARM"},
                                   {3, "x86"},
                                   {5, "MIPS"},
                                   {6, "MIPS64"},
                                   {7, "PowerPC"},
                                   {9, "SuperH"},
                                   {22, "AArch64"},
                                   {24, "x86-64"},
                                   {26, "RISC-V"}},
                                  "arch");
    std::string type = uboot_word(p[30],
                                  {{1, "standalone program"},
                                   {2, "kernel"},
                                   {3, "ramdisk"},
                                   {4, "multi-file image"},
                                   {5, "firmware"},
                                   {6, "script"},
                                   {7, "filesystem"},
                                   {8, "device tree"},
                                   {14, "kernel (no load)"}},
                                  "type");
    static const char* const comps[] = {"uncompressed", "gzip", "bzip2", "lzma", "lzo", "lz4", "zstd"};
    char addr[80];
    std::snprintf(addr, sizeof addr, ", load 0x%08x, entry 0x%08x", get_be32(p + 16), get_be32(p + 20));
    f.offset = in.off;
    f.size = std::min(64 + size, avail);
    f.size_exact = 64 + size <= avail;
    f.kind = "uboot";
    f.expand = scan_expand::payload;
    f.payload_offset = 64;
    // Derived from the clipped size, so the payload handed on never reaches past the input.
    f.payload_size = f.size - 64;
    f.summary = "U-Boot image \"" + field_text(p + 32, 32) + "\", " + arch + " " + os + " " + type + ", " +
                comps[p[31]] + addr + ", " + human_size(size) + " of data";
    // The data CRC needs all of the data, so a truncated image is only reported as such. For a
    // complete one it is computed just with --deep, because it reads the whole payload. A mismatch
    // is noted in the summary but does not drop the finding, as the header CRC has already
    // matched.
    if (!f.size_exact)
        f.summary += ", cut short in this file";
    else if (in.deep)
        f.summary +=
            crc32_of(p + 64, size_t(size)) == get_be32(p + 24) ? ", data CRC ok" : ", data CRC MISMATCH";
    return true;
}

// ---- flattened device tree / FIT ----------------------------------------------------------------

bool fdt_pre(const uint8_t* p, size_t avail) {
    if (avail < 40) return false;
    uint32_t total = get_be32(p + 4), ver = get_be32(p + 20), last = get_be32(p + 24);
    // With `total` held within the input, the probe can check its offsets against `total` alone.
    return total >= 40 && total <= avail && ver >= 16 && ver <= 17 && last <= ver && last >= 16;
}

bool fdt_probe(const probe_input& in, finding& f) {
    const uint8_t* p = in.data + in.off;
    uint32_t total = get_be32(p + 4), off_struct = get_be32(p + 8), off_strings = get_be32(p + 12),
             off_rsv = get_be32(p + 16), ver = get_be32(p + 20), size_strings = get_be32(p + 32);
    // A version 16 header has no size for the structure block, so the block is taken to run to the
    // end of the tree. The subtraction wraps if the offset is past `total`, but the next check
    // rejects that offset before the result is used.
    uint32_t size_struct = ver >= 17 ? get_be32(p + 36) : total - off_struct;
    if (off_rsv < 40 || off_rsv % 8 || off_struct % 4 || off_struct >= total ||
        size_struct > total - off_struct || off_strings > total || size_strings > total - off_strings)
        return false;
    // Walk the structure block: nodes and properties, properly nested, ending at the end token.
    uint64_t pos = off_struct, end = uint64_t(off_struct) + size_struct;
    int depth = 0;
    uint64_t nodes = 0;
    bool done = false, fit = false;
    std::string path1, model, compatible, description;
    std::vector<std::string> image_types;
    uint64_t images = 0, configs = 0;
    // Shows at most 64 bytes and stops at a NUL, so a list of strings such as "compatible" yields
    // only its first.
    auto text = [&](uint64_t at, uint64_t n) {
        return field_text(p + at, size_t(std::min<uint64_t>(n, 64)));
    };
    while (!done && pos + 4 <= end) {
        uint32_t tok = get_be32(p + pos);
        pos += 4;
        if (tok == 1) {  // begin node
            const void* z = std::memchr(p + pos, 0, size_t(end - pos));
            if (!z) return false;
            uint64_t len = uint64_t(static_cast<const uint8_t*>(z) - (p + pos));
            std::string name(reinterpret_cast<const char*>(p + pos), size_t(len));
            // The root has an empty name and there is just one. A named node at depth 0, or a
            // second node there, rejects the tree.
            if (depth == 0 && (nodes > 0 || !name.empty())) return false;
            ++depth;
            ++nodes;
            // `depth` already counts the node just opened: the root is 1, its children are 2.
            // `path1` thus holds the child of the root that the walk is in, and deeper nodes are
            // judged by it.
            if (depth == 2) {
                path1 = name;
                if (name == "images") fit = true;
            }
            if (depth == 3 && path1 == "images") ++images;
            if (depth == 3 && path1 == "configurations") ++configs;
            // Skips the name and its NUL and rounds up to 4 bytes: "chosen" takes 7 bytes, so the
            // next token is 8 further on. If that is past `end`, the loop condition stops the
            // walk.
            pos = (pos + len + 1 + 3) & ~uint64_t(3);
            if (depth > 64 || nodes > 1000000) return false;
        } else if (tok == 2) {  // end node
            if (--depth < 0) return false;
        } else if (tok == 3) {  // property
            if (pos + 8 > end) return false;
            uint32_t len = get_be32(p + pos), nameoff = get_be32(p + pos + 4);
            pos += 8;
            // A property must fit in the block, have its name inside the strings block and belong
            // to an open node.
            if (len > end - pos || nameoff >= size_strings || depth == 0) return false;
            const uint8_t* nm = p + off_strings + nameoff;
            // The name must end inside the strings block, because the string built next reads up
            // to its NUL.
            if (!std::memchr(nm, 0, size_strings - nameoff)) return false;
            std::string pname(reinterpret_cast<const char*>(nm));
            // Depth 1 limits these three to the root's own properties, so a "compatible" in some
            // child node does not replace the root's.
            if (depth == 1 && pname == "model") model = text(pos, len);
            if (depth == 1 && pname == "compatible") compatible = text(pos, len);
            if (depth == 1 && pname == "description") description = text(pos, len);
            if (depth == 3 && path1 == "images" && pname == "type") image_types.push_back(text(pos, len));
            pos = (pos + len + 3) & ~uint64_t(3);
        } else if (tok == 4) {  // nop
        } else if (tok == 9) {  // end
            // The end token counts only when every node has been closed and at least one was seen.
            done = depth == 0 && nodes > 0;
            if (!done) return false;
        } else {
            return false;
        }
    }
    // Reached without `done` when the structure block runs out before an end token, for example in
    // a damaged tree.
    if (!done) return false;
    f.offset = in.off;
    f.size = total;
    // Both kinds share one container format. A child of the root called "images" is what makes it
    // a FIT image here.
    if (fit) {
        std::string types;
        for (const std::string& t : image_types) types += (types.empty() ? "" : ", ") + t;
        f.kind = "fit";
        f.summary = "FIT image" + (description.empty() ? "" : " \"" + description + "\"") + ", " +
                    count_word(images, "image", "images") + (types.empty() ? "" : " (" + types + ")") + ", " +
                    count_word(configs, "configuration", "configurations") + ", " + human_size(total);
    } else {
        f.kind = "dtb";
        f.summary = "device tree" + (model.empty() ? "" : ", model \"" + model + "\"") +
                    (compatible.empty() ? "" : ", compatible \"" + compatible + "\"") + ", " +
                    count_word(nodes, "node", "nodes") + ", " + human_size(total);
    }
    return true;
}

// ---- JFFS2 ------------------------------------------------------------------------------------

// A node header: magic 0x1985, a known node type, a length, and the CRC of the first 8 bytes.
bool jffs2_node(const uint8_t* p, uint64_t avail, bool be, uint32_t& type, uint32_t& len) {
    if (avail < 12) return false;
    auto u16 = [&](int at) { return be ? get_be16(p + at) : get_le16(p + at); };
    auto u32 = [&](int at) { return be ? get_be32(p + at) : get_le32(p + at); };
    if (u16(0) != 0x1985) return false;
    type = u16(2);
    len = u32(4);
    static const uint16_t known[] = {0xE001, 0xE002, 0x2003, 0x2004, 0x2006, 0xE008, 0xE009};
    if (std::find(std::begin(known), std::end(known), type) == std::end(known)) return false;
    // The CRC sits at byte 8 and covers the magic, type and length before it. The header alone is
    // proved by this, not the node's data. The length must at least cover these 12 bytes and is
    // capped at 16 MiB.
    return len >= 12 && len <= (1u << 24) && crc32_raw(0, p, 8) == u32(8);
}

bool jffs2_pre(const uint8_t* p, size_t avail) {
    uint32_t t, n;
    // The magic 0x1985 is stored as 19 85 in big-endian images and as 85 19 in little-endian ones,
    // so the first byte gives the byte order.
    return jffs2_node(p, avail, p[0] == 0x19, t, n);
}

bool jffs2_probe(const probe_input& in, finding& f) {
    const uint8_t* p = in.data + in.off;
    uint64_t avail = in.size - in.off, pos = 0, last = 0;
    bool be = p[0] == 0x19;
    uint64_t nodes = 0, inodes = 0, dirents = 0, markers = 0;
    bool cut = false;
    while (pos + 12 <= avail && nodes < 10000000) {
        uint32_t t, n;
        if (jffs2_node(p + pos, avail - pos, be, t, n)) {
            ++nodes;
            inodes += t == 0xE002;
            dirents += t == 0xE001;
            markers += t == 0x2003;
            // The header is valid but its data goes past the input, so the finding extends to the
            // end and is marked as cut.
            if (n > avail - pos) {
                cut = true;
                last = avail;
                break;
            }
            // Nodes start on 4-byte boundaries: a node of 69 bytes is followed by the next one 72
            // bytes on.
            pos += (uint64_t(n) + 3) & ~uint64_t(3);
            last = pos;
            continue;
        }
        // Erased space at the end of an erase block: the next node may follow it.
        uint64_t q = pos;
        while (q + 4 <= avail && q - pos < (1u << 20) && get_le32(p + q) == 0xFFFFFFFF) q += 4;
        // Neither a node nor erased space: other data starts here, so the walk ends.
        if (q == pos) break;
        // `last` stays where it is, so erased space counts towards the size only if another node
        // follows it. One pass skips about 1 MiB at most, and a longer run continues in the next
        // round.
        pos = q;
    }
    if (nodes == 0) return false;
    f.offset = in.off;
    f.size = last;
    f.size_exact = !cut;
    f.kind = "jffs2";
    f.summary = std::string("JFFS2 nodes, ") + (be ? "big" : "little") + "-endian, " +
                count_word(nodes, "node", "nodes") + " (" + count_word(inodes, "inode", "inodes") + ", " +
                count_word(dirents, "dirent", "dirents") + ", " +
                count_word(markers, "clean marker", "clean markers") + "), " + human_size(last) +
                " (not read by this system)";
    return true;
}

// ---- UBI --------------------------------------------------------------------------------------

// An erase-count header: "UBI#", version 1, and the CRC (seed ~0, no final inversion) of its
// first 60 bytes.
bool ubi_ec(const uint8_t* p, uint64_t avail) {
    return avail >= 64 && std::memcmp(p, "UBI#", 4) == 0 && p[4] == 1 &&
           crc32_raw(~0u, p, 60) == get_be32(p + 60);
}

bool ubi_pre(const uint8_t* p, size_t avail) { return ubi_ec(p, avail); }

bool ubi_probe(const probe_input& in, finding& f) {
    const uint8_t* p = in.data + in.off;
    uint64_t avail = in.size - in.off;
    // `seq` identifies the image. Later headers must carry the same value, so that another UBI
    // image lying behind this one is not counted in.
    uint32_t seq = get_be32(p + 24), vid = get_be32(p + 16), data = get_be32(p + 20);
    uint64_t ec_min = get_be64(p + 8), ec_max = ec_min;
    // The erase block size is the distance to the next header of the same image.
    uint64_t peb = 0;
    // Tries the powers of two from 4 KiB to 2 MiB and keeps the smallest distance at which a valid
    // header of the same image is found.
    for (uint64_t size = 4096; size <= (uint64_t(1) << 21) && !peb; size *= 2)
        if (size < avail && ubi_ec(p + size, avail - size) && get_be32(p + size + 24) == seq) peb = size;
    // The first block is already proved by `ubi_pre`. The count then goes on for as long as each
    // further block starts with a valid header of the same image, and the first one that does not
    // ends it.
    uint64_t blocks = 1;
    if (peb)
        for (; blocks < 10000000 && blocks * peb < avail && ubi_ec(p + blocks * peb, avail - blocks * peb) &&
               get_be32(p + blocks * peb + 24) == seq;
             ++blocks) {
            uint64_t ec = get_be64(p + blocks * peb + 8);
            ec_min = std::min(ec_min, ec);
            ec_max = std::max(ec_max, ec);
        }
    f.offset = in.off;
    // With no second header the block size cannot be known, so only the 64-byte header itself is
    // claimed and the size is not exact. A last block that is cut off is clipped to the input.
    f.size = peb ? std::min(blocks * peb, avail) : 64;
    f.size_exact = peb != 0 && blocks * peb <= avail;
    f.kind = "ubi";
    char seqs[16];
    std::snprintf(seqs, sizeof seqs, "0x%08x", seq);
    f.summary = "UBI erase-count headers, " + count_word(blocks, "block", "blocks") +
                (peb ? " of " + human_size(peb) : std::string(" (erase block size unknown)")) +
                ", image sequence " + seqs + ", erase counts " + std::to_string(ec_min) + ".." +
                std::to_string(ec_max) + ", VID header at " + std::to_string(vid) + ", data at " +
                std::to_string(data) + " (not read by this system)";
    return true;
}

std::vector<recogniser> make_rows() {
    using namespace std::string_view_literals;
    // The rows for the box's own formats go in first, and those of this table are appended after
    // them.
    std::vector<recogniser> rows;
    add_box_recognisers(rows);
    const uint8_t S = ROW_SERIAL, O = ROW_OPAQUE, A = ROW_ABSORBS_OWN;
    // `at` is where the magic sits inside the container, not where the container starts. The
    // checks are written for a pointer to the start: `tar_pre` looks for "ustar" at 257 itself.
    // The magics use the sv suffix because some contain NUL bytes, at which a plain C string would
    // end.
    auto row = [&](const char* fam, std::string_view magic, uint32_t at, uint8_t flags, scan_expand ex,
                   bool (*pre)(const uint8_t*, size_t), bool (*probe)(const probe_input&, finding&)) {
        rows.push_back({fam, magic, at, flags, ex, pre, probe, nullptr});
    };
    row("uboot", "\x27\x05\x19\x56"sv, 0, 0, scan_expand::payload, uboot_pre, uboot_probe);
    row("fdt", "\xd0\x0d\xfe\xed"sv, 0, 0, scan_expand::none, fdt_pre, fdt_probe);
    // The literal is split because "\x7fE" would be read as one longer hex escape, E being a hex
    // digit.
    row("elf",
        "\x7f"
        "ELF"sv,
        0, 0, scan_expand::none, elf_pre, elf_probe);
    // 1080 is the superblock's offset 1024 plus 56, the place of the magic in it, stored
    // little-endian.
    row("ext", "\x53\xef"sv, 1080, 0, scan_expand::none, ext_pre, ext_probe);
    row("tar", "ustar"sv, 257, S | A, scan_expand::archive, tar_pre, tar_probe);
    // The three cpio magics share one pair of functions, which tell the variants apart by the
    // sixth byte.
    row("cpio", "070701"sv, 0, S | A, scan_expand::archive, cpio_pre, cpio_probe);
    row("cpio", "070702"sv, 0, S | A, scan_expand::archive, cpio_pre, cpio_probe);
    row("cpio", "070707"sv, 0, S | A, scan_expand::archive, cpio_pre, cpio_probe);
    row("zip", "PK\x03\x04"sv, 0, S | A, scan_expand::archive, zip_pre, zip_probe);
    // One row for each byte order of the same 16-bit magic.
    row("jffs2", "\x85\x19"sv, 0, S | O | A, scan_expand::none, jffs2_pre, jffs2_probe);
    row("jffs2", "\x19\x85"sv, 0, S | O | A, scan_expand::none, jffs2_pre, jffs2_probe);
    row("ubi", "UBI#"sv, 0, S | O | A, scan_expand::none, ubi_pre, ubi_probe);
    row("gzip", "\x1f\x8b\x08"sv, 0, O, scan_expand::stream, gzip_pre, gzip_probe);
    // Split for the same reason as the ELF magic: the 7 would otherwise be taken into the hex
    // escape.
    row("xz",
        "\xfd"
        "7zXZ\x00"sv,
        0, O, scan_expand::stream, xz_pre, xz_probe);
    row("lzma", "\x5d\x00\x00"sv, 0, O, scan_expand::stream, lzma_pre, lzma_probe);
    row("zstd", "\x28\xb5\x2f\xfd"sv, 0, O, scan_expand::stream, zstd_pre, zstd_probe);
    row("bzip2", "BZh"sv, 0, O, scan_expand::stream, bzip2_pre, bzip2_probe);
    // There is no pre-check here, so whoever walks the rows must allow for a null `pre`. The
    // "zip-end" row below has a null `probe` as well.
    row("lz4", "\x04\x22\x4d\x18"sv, 0, O, scan_expand::stream, nullptr, lz4_probe);
    // These are the four usual headers for a 32 KiB window, one per compression level hint.
    // `zlib_pre` would also accept smaller windows, but these rows do not offer them.
    for (std::string_view m : {"\x78\x01"sv, "\x78\x5e"sv, "\x78\x9c"sv, "\x78\xda"sv})
        row("zlib", m, 0, O, scan_expand::stream, zlib_pre, zlib_probe);
    // Not a recogniser: the search notes where zip archives end, for zip_probe.
    row("zip-end", "PK\x05\x06"sv, 0, 0, scan_expand::none, nullptr, nullptr);
    return rows;
}

}  // namespace

const std::vector<recogniser>& recognisers() {
    // Built on the first call and kept until the program ends, so callers may hold on to the
    // reference and to pointers into the rows.
    static const std::vector<recogniser> rows = make_rows();
    return rows;
}

}  // namespace romforge::inspect
