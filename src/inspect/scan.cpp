// The scan of a raw file (see scan.h). One pass over the bytes, split over threads, looks up
// every position's first two bytes in a table built from the recognisers' magics; only where a
// whole magic stands (and the row's cheap check holds) is a candidate kept. Candidates are then
// probed: first the flash tables, then the serial rows (filesystems, archives, run-length
// formats) in offset order on this thread, then the rest in parallel slices; a candidate inside
// a finding whose content is compressed (or that owns such records) is not probed at all. The
// findings are finally nested by their extents, and the stretches between top-level findings
// are told apart by kind in 4 KiB windows.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

#include "common/parallel.h"
#include "inspect/inspect.h"
#include "inspect/scan_recognisers.h"

namespace romforge::inspect {

namespace {

struct candidate {
    uint64_t off;
    uint16_t row;
};

// Bound on the work a hostile input can cause (the magics repeated at every offset).
constexpr size_t kMaxCandidates = 2000000;

// Rows by the first two bytes of their magic (first byte in the low bits).
struct search_table {
    std::array<uint16_t, 65536> bucket{};  // 0: none; else index + 1 into `rows`
    std::vector<std::vector<uint16_t>> rows;
    search_table() {
        const std::vector<recogniser>& r = recognisers();
        auto add = [&](unsigned key, uint16_t row) {
            if (!bucket[key]) {
                rows.emplace_back();
                bucket[key] = uint16_t(rows.size());
            }
            rows[bucket[key] - 1].push_back(row);
        };
        for (size_t i = 0; i < r.size(); ++i) {
            std::string_view m = r[i].magic;
            uint8_t b0 = uint8_t(m[0]);
            if (m.size() >= 2) {
                add(b0 | unsigned(uint8_t(m[1])) << 8, uint16_t(i));
            } else {
                for (unsigned b1 = 1; b1 < 255; ++b1) add(b0 | b1 << 8, uint16_t(i));
            }
        }
    }
};

const search_table& table() {
    static const search_table t;
    return t;
}

struct chunk_out {
    std::vector<candidate> cands;
    std::vector<uint64_t> zip_ends;
};

void search_chunk(const uint8_t* data, size_t size, size_t from, size_t to, chunk_out& out) {
    const search_table& t = table();
    const std::vector<recogniser>& rows = recognisers();
    size_t last = std::min(to, size - 1);  // a key needs two bytes
    for (size_t i = from; i < last; ++i) {
        uint16_t b = t.bucket[data[i] | unsigned(data[i + 1]) << 8];
        if (__builtin_expect(b == 0, 1)) continue;
        for (uint16_t r : t.rows[b - 1]) {
            const recogniser& rec = rows[r];
            if (rec.magic.size() > size - i ||
                std::memcmp(data + i, rec.magic.data(), rec.magic.size()) != 0 || i < rec.magic_at)
                continue;
            uint64_t obj = i - rec.magic_at;
            if (!rec.probe) {
                out.zip_ends.push_back(obj);
                continue;
            }
            if (rec.precheck && !rec.precheck(data + obj, size - size_t(obj))) continue;
            if (out.cands.size() < kMaxCandidates) out.cands.push_back({obj, r});
        }
    }
}

// Intervals [start, end) added in any order, asked whether they cover an offset. Used for
// findings that do not overlap one another (opaque ones).
class cover_set {
   public:
    void add(uint64_t start, uint64_t end) { iv_.push_back({start, end}); }
    void seal() { std::sort(iv_.begin(), iv_.end()); }
    bool covers(uint64_t off) const {
        auto it = std::upper_bound(iv_.begin(), iv_.end(), std::pair<uint64_t, uint64_t>{off, UINT64_MAX});
        return it != iv_.begin() && off < std::prev(it)->second;
    }

   private:
    std::vector<std::pair<uint64_t, uint64_t>> iv_;
};

uint64_t end_of(const finding& f) { return f.offset + std::max<uint64_t>(f.size, 1); }

bool same_family(int a, int b) {
    const std::vector<recogniser>& rows = recognisers();
    return std::strcmp(rows[size_t(a)].family, rows[size_t(b)].family) == 0;
}

// ---- regions ----------------------------------------------------------------------------------

constexpr size_t kWindow = 4096;

struct window_class {
    region_kind kind;
    double entropy;
};

window_class classify(const uint8_t* p, size_t n) {
    uint32_t h[4][256] = {};
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        ++h[0][p[i]];
        ++h[1][p[i + 1]];
        ++h[2][p[i + 2]];
        ++h[3][p[i + 3]];
    }
    for (; i < n; ++i) ++h[0][p[i]];
    uint32_t c[256];
    for (int b = 0; b < 256; ++b) c[b] = h[0][b] + h[1][b] + h[2][b] + h[3][b];
    double e = 0;
    for (int b = 0; b < 256; ++b)
        if (c[b]) {
            double q = double(c[b]) / double(n);
            e -= q * std::log2(q);
        }
    if (c[0xFF] == n) return {region_kind::erased, e};
    if (c[0] == n) return {region_kind::zeros, e};
    size_t text = c[uint8_t('\t')] + c[uint8_t('\n')] + c[uint8_t('\r')];
    for (int b = 0x20; b < 0x7f; ++b) text += c[b];
    if (text * 100 >= n * 95) return {region_kind::text, e};
    // 4 KiB of random bytes measure about 7.95 bits per byte; compressed data comes close.
    if (e >= 7.5) return {region_kind::high_entropy, e};
    return {region_kind::other, e};
}

void add_regions(const uint8_t* data, uint64_t from, uint64_t to, unsigned threads,
                 std::vector<region>& out) {
    if (to <= from) return;
    size_t n = size_t((to - from + kWindow - 1) / kWindow);
    std::vector<window_class> w(n);
    // A short last window is judged together with the bytes before it, over a whole window.
    parallel_for(n, threads, [&](unsigned, size_t k) {
        uint64_t a = from + uint64_t(k) * kWindow, e = std::min<uint64_t>(a + kWindow, to);
        uint64_t s = std::max<uint64_t>(from, e >= kWindow ? e - kWindow : 0);
        w[k] = classify(data + s, size_t(e - s));
    });
    std::vector<region> got;
    for (size_t k = 0; k < n; ++k) {
        uint64_t a = from + uint64_t(k) * kWindow, len = std::min<uint64_t>(kWindow, to - a);
        got.push_back({a, len, w[k].kind, w[k].entropy});
    }
    // Erased and zero-filled stretches end where their fill ends, not at a window's edge: the
    // neighbouring window gives up the fill bytes that touch them.
    for (size_t k = 0; k + 1 < got.size(); ++k) {
        region &a = got[k], &b = got[k + 1];
        bool ua = a.kind == region_kind::erased || a.kind == region_kind::zeros;
        bool ub = b.kind == region_kind::erased || b.kind == region_kind::zeros;
        if (ua == ub) continue;
        if (ua) {
            uint8_t fill = a.kind == region_kind::erased ? 0xFF : 0x00;
            uint64_t m = 0;
            while (m < b.size && data[b.offset + m] == fill) ++m;
            a.size += m;
            b.offset += m;
            b.size -= m;
            if (m && b.size) {
                window_class c = classify(data + b.offset, size_t(b.size));
                b.kind = c.kind;
                b.entropy = c.entropy;
            }
        } else {
            uint8_t fill = b.kind == region_kind::erased ? 0xFF : 0x00;
            uint64_t m = 0;
            while (m < a.size && data[a.offset + a.size - 1 - m] == fill) ++m;
            a.size -= m;
            b.offset -= m;
            b.size += m;
            if (m && a.size) {
                window_class c = classify(data + a.offset, size_t(a.size));
                a.kind = c.kind;
                a.entropy = c.entropy;
            }
        }
    }
    for (const region& g : got) {
        if (g.size == 0) continue;
        if (!out.empty() && out.back().kind == g.kind && out.back().offset + out.back().size == g.offset) {
            region& r = out.back();
            r.entropy = (r.entropy * double(r.size) + g.entropy * double(g.size)) / double(r.size + g.size);
            r.size += g.size;
        } else {
            out.push_back(g);
        }
    }
}

}  // namespace

const char* region_word(region_kind k) {
    switch (k) {
        case region_kind::erased:
            return "erased";
        case region_kind::zeros:
            return "zeros";
        case region_kind::text:
            return "text";
        case region_kind::high_entropy:
            return "high-entropy";
        case region_kind::other:
            break;
    }
    return "other";
}

scan_report scan_dump(const uint8_t* data, size_t size, const scan_options& opt) {
    scan_report rep;
    if (size < 2) {
        if (size) rep.regions.push_back({0, size, region_kind::other, 0});
        return rep;
    }
    unsigned threads = opt.threads ? opt.threads : std::max(1u, std::thread::hardware_concurrency());
    const std::vector<recogniser>& rows = recognisers();

    // The search.
    size_t chunk = std::max<size_t>(size_t(1) << 20, size / (size_t(threads) * 8) + 1);
    size_t chunks = (size + chunk - 1) / chunk;
    std::vector<chunk_out> outs(chunks);
    parallel_for(chunks, threads, [&](unsigned, size_t k) {
        search_chunk(data, size, k * chunk, std::min(size, (k + 1) * chunk), outs[k]);
    });
    std::vector<candidate> cands;
    std::vector<uint64_t> zip_ends;
    for (chunk_out& o : outs) {
        cands.insert(cands.end(), o.cands.begin(), o.cands.end());
        zip_ends.insert(zip_ends.end(), o.zip_ends.begin(), o.zip_ends.end());
    }
    outs.clear();
    if (cands.size() > kMaxCandidates) cands.resize(kMaxCandidates);
    std::stable_sort(cands.begin(), cands.end(),
                     [](const candidate& a, const candidate& b) { return a.off < b.off; });
    std::sort(zip_ends.begin(), zip_ends.end());

    std::vector<finding> found;
    probe_scratch main_scratch;
    auto probe = [&](const candidate& c, probe_scratch& s, finding& f) {
        probe_input in{data, size, c.off, opt.deep, &s, &zip_ends};
        if (!rows[c.row].probe(in, f)) return false;
        f.row = c.row;
        if (f.size == 0 || f.offset >= size) return false;
        f.size = std::min<uint64_t>(f.size, size - f.offset);
        return true;
    };

    // Flash images first: their partitions are then found inside them.
    {
        std::vector<std::pair<uint64_t, uint64_t>> images;
        for (const candidate& c : cands) {
            if (!(rows[c.row].flags & ROW_FIRST)) continue;
            bool inside = false;
            for (const auto& iv : images) inside = inside || (c.off >= iv.first && c.off < iv.second);
            finding f;
            if (inside || !probe(c, main_scratch, f)) continue;
            images.push_back({f.offset, end_of(f)});
            found.push_back(f);
        }
    }
    // The serial rows in offset order. `active` holds the findings still open at the candidate
    // (their start is behind it), to skip what lies inside opaque findings or belongs to a
    // finding of its own family.
    cover_set opaque;
    {
        std::vector<finding> active;
        for (const candidate& c : cands) {
            const recogniser& r = rows[c.row];
            if (!(r.flags & ROW_SERIAL) || (r.flags & ROW_FIRST)) continue;
            active.erase(std::remove_if(active.begin(), active.end(),
                                        [&](const finding& a) { return end_of(a) <= c.off; }),
                         active.end());
            bool skip = false;
            for (const finding& a : active)
                skip = skip || (rows[size_t(a.row)].flags & ROW_OPAQUE) ||
                       ((r.flags & ROW_ABSORBS_OWN) && same_family(a.row, c.row));
            finding f;
            if (skip || !probe(c, main_scratch, f)) continue;
            active.push_back(f);
            if (r.flags & ROW_OPAQUE) opaque.add(f.offset, end_of(f));
            found.push_back(f);
        }
    }
    opaque.seal();
    // The rest in parallel slices of the candidate list, each in offset order.
    {
        std::vector<candidate> rest;
        for (const candidate& c : cands)
            if (!(rows[c.row].flags & ROW_SERIAL) && !opaque.covers(c.off)) rest.push_back(c);
        size_t slices = std::min<size_t>(rest.size(), size_t(threads) * 4);
        std::vector<std::vector<finding>> got(slices);
        std::vector<probe_scratch> scratch(std::min<size_t>(threads, std::max<size_t>(slices, 1)));
        parallel_for(slices, threads, [&](unsigned w, size_t k) {
            size_t a = rest.size() * k / slices, b = rest.size() * (k + 1) / slices;
            uint64_t open_end = 0;  // end of the last opaque finding of this slice
            for (size_t i = a; i < b; ++i) {
                const candidate& c = rest[i];
                if (c.off < open_end) continue;
                finding f;
                if (!probe(c, scratch[w], f)) continue;
                if (rows[c.row].flags & ROW_OPAQUE) open_end = end_of(f);
                got[k].push_back(std::move(f));
            }
        });
        for (auto& g : got)
            for (finding& f : g) found.push_back(std::move(f));
    }

    // Nesting by extent: a parent before its children; what lies inside an opaque finding, or
    // crosses a finding's end, or repeats its extent, is dropped.
    std::sort(found.begin(), found.end(), [](const finding& a, const finding& b) {
        if (a.offset != b.offset) return a.offset < b.offset;
        if (a.size != b.size) return a.size > b.size;
        return a.row < b.row;
    });
    std::vector<int> stack;
    for (finding& f : found) {
        while (!stack.empty() && end_of(rep.findings[size_t(stack.back())]) <= f.offset) stack.pop_back();
        if (!stack.empty()) {
            const finding& p = rep.findings[size_t(stack.back())];
            const recogniser& pr = rows[size_t(p.row)];
            if (end_of(f) > end_of(p) || (pr.flags & ROW_OPAQUE) ||
                (p.offset == f.offset && p.size == f.size) ||
                ((pr.flags & ROW_ABSORBS_OWN) && same_family(p.row, f.row)))
                continue;
            f.parent = stack.back();
            f.depth = int(stack.size());
        }
        stack.push_back(int(rep.findings.size()));
        rep.findings.push_back(std::move(f));
    }

    // The regions between top-level findings.
    uint64_t at = 0;
    for (const finding& f : rep.findings) {
        if (f.parent >= 0) continue;
        add_regions(data, at, f.offset, threads, rep.regions);
        at = std::max(at, f.offset + f.size);
    }
    add_regions(data, at, size, threads, rep.regions);
    return rep;
}

std::vector<finding> scan_buffer(const uint8_t* data, size_t size) {
    std::vector<finding> top;
    for (finding& f : scan_dump(data, size).findings)
        if (f.parent < 0) top.push_back(std::move(f));
    return top;
}

std::string finding_file_name(const finding& f) {
    char b[64];
    std::snprintf(b, sizeof b, "0x%08llx.%s.bin", static_cast<unsigned long long>(f.offset), f.kind.c_str());
    return b;
}

}  // namespace romforge::inspect
