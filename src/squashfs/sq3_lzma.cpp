// zlib / LZMA block forms of squashfs 3.x LZMA-variant images. See sq3_lzma.h for the layout.
#include "squashfs/sq3_lzma.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/message.h"

namespace romforge {

namespace {

// Encoder settings of the block form: lc 3, lp 0, pb 2, normal mode, nice length 128, BT4,
// dictionary = the image's block size, no end marker (the header carries the size).
bool lzma_block_options(lzma_options_lzma& opt, uint32_t dicsize) {
    if (lzma_lzma_preset(&opt, 6)) return false;
    opt.dict_size = dicsize < LZMA_DICT_SIZE_MIN ? LZMA_DICT_SIZE_MIN : dicsize;
    opt.lc = 3;
    opt.lp = 0;
    opt.pb = 2;
    opt.mode = LZMA_MODE_NORMAL;
    opt.nice_len = 128;
    opt.mf = LZMA_MF_BT4;
    opt.depth = 0;
    opt.ext_flags = 0;  // LZMA1EXT without LZMA_LZMA1EXT_ALLOW_EOPM: no end-of-payload marker
    return true;
}

// The failure line: "sqlzma_un: " and at most 64 characters of "LZMA ..." / "ZLIB ...".
void report_un(std::string* msgs, const std::string& text) {
    char line[128];
    std::snprintf(line, sizeof line, "%s: %.*s\n", "sqlzma_un", 64, text.c_str());
    if (msgs)
        msgs->append(line);
    else
        msg_error("%s", line);
}

}  // namespace

int LzmaCompress(const uint8_t* data, size_t data_len, uint8_t* buf, size_t len, const sqlzma_opts& opts,
                 size_t* out, LzmaBlockEncoder* enc) {
    if (len < SQLZMA_HEADER_SIZE || data_len > UINT32_MAX) return SQLZMA_EINVAL;
    lzma_options_lzma opt;
    if (!lzma_block_options(opt, opts.dicsize)) return SQLZMA_EINVAL;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};

    LzmaBlockEncoder local;
    lzma_stream* strm = enc ? enc->stream() : local.stream();
    if (lzma_raw_encoder(strm, filters) != LZMA_OK) return SQLZMA_EINVAL;

    buf[0] = SQLZMA_PROPS;
    put_le32(buf + 1, opt.dict_size);
    put_le32(buf + 5, uint32_t(data_len));
    put_le32(buf + 9, 0);

    strm->next_in = data;
    strm->avail_in = data_len;
    strm->next_out = buf + SQLZMA_HEADER_SIZE;
    strm->avail_out = len - SQLZMA_HEADER_SIZE;
    lzma_ret ret;
    do {
        ret = lzma_code(strm, LZMA_FINISH);
    } while (ret == LZMA_OK && strm->avail_out != 0);
    if (ret != LZMA_STREAM_END) return ret == LZMA_OK ? int(LZMA_BUF_ERROR) : int(ret);
    *out = SQLZMA_HEADER_SIZE + (len - SQLZMA_HEADER_SIZE - strm->avail_out);
    return 0;
}

int sqlzma_cm(const sqlzma_opts& opts, z_stream* stream, const uint8_t* next_in, uint32_t avail_in,
              uint8_t* next_out, uint32_t avail_out, LzmaBlockEncoder* enc) {
    stream->next_in = const_cast<Bytef*>(next_in);
    stream->avail_in = avail_in;
    stream->next_out = next_out;
    stream->avail_out = avail_out;
    int res = deflate(stream, Z_FINISH);
    if (res != Z_OK && res != Z_STREAM_END) {
        msg_error("%s: ZLIB err %s\n", "sqlzma_cm", zError(res));
        return res;
    }
    size_t zlen = stream->total_out;
    if (zlen > avail_in || !opts.try_lzma) return res;

    // Keep the zlib bytes aside; LZMA overwrites next_out and wins only when not longer.
    std::vector<uint8_t> saved(next_out, next_out + zlen);
    size_t llen = 0;
    int lres = LzmaCompress(next_in, avail_in, next_out, avail_out, opts, &llen, enc);
    if (lres == 0 && llen <= zlen) {
        stream->total_out = uLong(llen);
    } else {
        std::memcpy(next_out, saved.data(), zlen);
    }
    return Z_STREAM_END;
}

int sqlzma_init(struct sqlzma_un* un, int do_lzma, unsigned nbuf) {
    if (nbuf != 0) return SQLZMA_EINVAL;
    un->un_lzma = do_lzma;
    if (!un->ready) {
        std::memset(&un->strm, 0, sizeof un->strm);
        if (inflateInit(&un->strm) != Z_OK) return -1;
        un->ready = true;
    }
    return 0;
}

void sqlzma_fin(struct sqlzma_un* un) {
    if (un->ready) inflateEnd(&un->strm);
    un->ready = false;
    lzma_end(&un->lz);
    un->lz = LZMA_STREAM_INIT;
}

int sqlzma_un(struct sqlzma_un* un, const sized_buf& src, const sized_buf& dst, std::string* msgs) {
    if (un->un_lzma && src.sz > 0 && src.buf[0] == SQLZMA_PROPS) {
        if (src.sz < SQLZMA_HEADER_SIZE) {
            report_un(msgs, std::string("LZMA ") + std::strerror(EINVAL));
            return -1;
        }
        uint32_t dict = get_le32(src.buf + 1);
        uint32_t usize = get_le32(src.buf + 5);  // the high 32 bits are not used
        if (usize > dst.sz) {
            report_un(msgs, std::string("LZMA ") + std::strerror(EINVAL));
            return -1;
        }
        // No match can reach further back than the output produced, so a dictionary as large
        // as the destination decodes every valid block; a hostile header cannot make us
        // allocate more than that.
        size_t cap = dst.sz < LZMA_DICT_SIZE_MIN ? LZMA_DICT_SIZE_MIN : dst.sz;
        lzma_options_lzma opt{};
        opt.dict_size = dict < LZMA_DICT_SIZE_MIN ? LZMA_DICT_SIZE_MIN : (dict > cap ? uint32_t(cap) : dict);
        opt.lc = 3;
        opt.lp = 0;
        opt.pb = 2;
        // LZMA1 with an unknown size: the marker is accepted, and decoding simply stops when
        // the stated size is reached, whatever follows.
        lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
        bool ok = lzma_raw_decoder(&un->lz, filters) == LZMA_OK;
        if (ok && usize > 0) {
            un->lz.next_in = src.buf + SQLZMA_HEADER_SIZE;
            un->lz.avail_in = src.sz - SQLZMA_HEADER_SIZE;
            un->lz.next_out = dst.buf;
            un->lz.avail_out = usize;
            lzma_ret ret = LZMA_OK;
            while (un->lz.avail_out != 0) {
                size_t before_in = un->lz.avail_in, before_out = un->lz.avail_out;
                ret = lzma_code(&un->lz, LZMA_RUN);
                if (ret != LZMA_OK) break;
                if (un->lz.avail_in == before_in && un->lz.avail_out == before_out) break;  // starved
            }
            ok = un->lz.avail_out == 0;
        }
        if (!ok) {
            report_un(msgs, std::string("LZMA ") + std::strerror(EINVAL));
            return -1;
        }
        return int(usize);
    }

    if (!un->ready) {
        report_un(msgs, std::string("ZLIB ") + zError(Z_STREAM_ERROR));
        return -1;
    }
    int res = inflateReset(&un->strm);
    if (res == Z_OK) {
        un->strm.next_in = src.buf;
        un->strm.avail_in = uInt(src.sz);
        un->strm.next_out = dst.buf;
        un->strm.avail_out = uInt(dst.sz);
        res = inflate(&un->strm, Z_FINISH);
    }
    if (res != Z_STREAM_END && res != Z_OK) {
        report_un(msgs, std::string("ZLIB ") + zError(res));
        return -1;
    }
    return int(un->strm.total_out);
}

}  // namespace romforge
