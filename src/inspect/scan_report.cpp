// The scan's reports: the listing, the JSON document (docs/scan-json.md) and the SVG picture of
// the dump. Only printable ASCII from the input reaches them (the summaries are built so), and
// the SVG writer escapes every attribute and text.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>

#include "common/message.h"
#include "inspect/inspect.h"
#include "inspect/svg_text.h"

namespace romforge::inspect {

namespace {

using json = nlohmann::ordered_json;

std::string region_summary(const region& r) {
    char e[64];
    std::snprintf(e, sizeof e, "%.2f bits/byte", r.entropy);
    switch (r.kind) {
        case region_kind::erased:
            return "erased flash (all 0xFF)";
        case region_kind::zeros:
            return "zero-filled";
        case region_kind::text:
            return std::string("text (") + e + ")";
        case region_kind::high_entropy:
            return std::string("high entropy (") + e + "): compressed or encrypted, not recognised";
        case region_kind::other:
            break;
    }
    return std::string("unrecognised data (") + e + ")";
}

const char* expand_word(scan_expand e) {
    switch (e) {
        case scan_expand::stream:
            return "stream";
        case scan_expand::archive:
            return "archive";
        case scan_expand::filesystem:
            return "filesystem";
        case scan_expand::flash:
            return "flash";
        case scan_expand::merge:
            return "merge";
        case scan_expand::payload:
            return "payload";
        case scan_expand::none:
            break;
    }
    return "none";
}

// Listing order: findings and regions by offset, a finding's children right after it.
template <class F, class R>
void in_order(const scan_report& r, F on_finding, R on_region) {
    std::vector<std::vector<size_t>> kids(r.findings.size());
    std::vector<size_t> top;
    for (size_t i = 0; i < r.findings.size(); ++i)
        (r.findings[i].parent < 0 ? top : kids[size_t(r.findings[i].parent)]).push_back(i);
    std::function<void(size_t)> walk = [&](size_t i) {
        on_finding(r.findings[i]);
        for (size_t k : kids[i]) walk(k);
    };
    size_t ri = 0;
    for (size_t t : top) {
        while (ri < r.regions.size() && r.regions[ri].offset < r.findings[t].offset)
            on_region(r.regions[ri++]);
        walk(t);
    }
    while (ri < r.regions.size()) on_region(r.regions[ri++]);
}

}  // namespace

void scan_print(const scan_report& r, const std::string& label, uint64_t size) {
    msg_info("%-12s %-13s %12s  %s\n", "OFFSET", "KIND", "SIZE", "SUMMARY");
    size_t top = 0, nested = 0;
    in_order(
        r,
        [&](const finding& f) {
            (f.parent < 0 ? top : nested)++;
            std::string kind = std::string(size_t(2 * f.depth), ' ') + f.kind;
            msg_info("0x%010llx %-13s %12s  %s\n", static_cast<unsigned long long>(f.offset), kind.c_str(),
                     human_size(f.size).c_str(), f.summary.c_str());
        },
        [&](const region& g) {
            std::string kind = std::string("(") + region_word(g.kind) + ")";
            msg_info("0x%010llx %-13s %12s  %s\n", static_cast<unsigned long long>(g.offset), kind.c_str(),
                     human_size(g.size).c_str(), region_summary(g).c_str());
        });
    msg_info("%zu found in %s (%s)", top, label.c_str(), human_size(size).c_str());
    if (nested) msg_info(", %zu more inside them", nested);
    msg_info("\n");
}

std::string scan_json(const scan_report& r, const std::string& label, uint64_t size, bool deep,
                      const extract_summary* ex) {
    std::vector<json> nodes(r.findings.size());
    for (size_t i = 0; i < r.findings.size(); ++i) {
        const finding& f = r.findings[i];
        json j;
        j["offset"] = f.offset;
        j["size"] = f.size;
        j["size_exact"] = f.size_exact;
        j["type"] = f.kind;
        j["description"] = f.summary;
        j["extract"] = expand_word(f.expand);
        if (f.expand == scan_expand::payload) {
            j["payload_offset"] = f.offset + f.payload_offset;
            j["payload_size"] = f.payload_size;
        }
        j["children"] = json::array();
        nodes[i] = std::move(j);
    }
    // Children are complete before their parent takes them: parents come first in the list.
    json top = json::array();
    for (size_t i = r.findings.size(); i-- > 0;) {
        int p = r.findings[i].parent;
        if (p >= 0)
            nodes[size_t(p)]["children"].insert(nodes[size_t(p)]["children"].begin(), std::move(nodes[i]));
    }
    for (size_t i = 0; i < r.findings.size(); ++i)
        if (r.findings[i].parent < 0) top.push_back(std::move(nodes[i]));
    json regions = json::array();
    for (const region& g : r.regions) {
        json j;
        j["offset"] = g.offset;
        j["size"] = g.size;
        j["kind"] = region_word(g.kind);
        j["entropy"] = std::round(g.entropy * 1000) / 1000;
        regions.push_back(std::move(j));
    }
    json doc;
    doc["format"] = "romforge-scan";
    doc["version"] = scan_json_version;
    doc["file"] = label;
    doc["size"] = size;
    doc["deep"] = deep;
    doc["findings"] = std::move(top);
    doc["regions"] = std::move(regions);
    if (ex) {
        json e;
        e["directory"] = ex->dir;
        e["max_depth"] = ex->max_depth;
        e["budget"] = ex->budget;
        e["bytes"] = ex->bytes;
        e["complete"] = !ex->failed && ex->skipped.empty();
        json w = json::array(), s = json::array();
        for (const extract_item& i : ex->written)
            w.push_back({{"path", i.path}, {"type", i.kind}, {"what", i.what}, {"bytes", i.bytes}});
        for (const extract_skip& i : ex->skipped)
            s.push_back({{"path", i.path}, {"type", i.kind}, {"reason", i.reason}});
        e["written"] = std::move(w);
        e["skipped"] = std::move(s);
        doc["extraction"] = std::move(e);
    }
    return doc.dump(2, ' ', true, nlohmann::json::error_handler_t::replace);
}

// ---- SVG --------------------------------------------------------------------------------------

namespace {

std::string esc(const std::string& s) { return svg_escape(s); }

std::string num(double v) { return svg_num(v); }

using attrs = std::vector<std::pair<std::string, std::string>>;

std::string tag(const std::string& name, const attrs& a, bool close = true) {
    std::string s = "<" + name;
    for (const auto& [k, v] : a) s += " " + k + "=\"" + esc(v) + "\"";
    return s + (close ? "/>\n" : ">");
}

const char* region_fill(region_kind k) {
    switch (k) {
        case region_kind::erased:
            return "#f4f6f9";
        case region_kind::zeros:
            return "#d5d9df";
        case region_kind::text:
            return "#fde9a8";
        case region_kind::high_entropy:
            return "#b9a7e8";
        case region_kind::other:
            break;
    }
    return "#e6e6e6";
}

const char* finding_fill(scan_expand e) {
    switch (e) {
        case scan_expand::stream:
            return "#8ec5f5";
        case scan_expand::archive:
            return "#8fdcb4";
        case scan_expand::filesystem:
            return "#f6c27a";
        case scan_expand::flash:
            return "#f4a3a3";
        case scan_expand::merge:
            return "#f0b8e0";
        case scan_expand::payload:
            return "#f8b48a";
        case scan_expand::none:
            break;
    }
    return "#c9d6e8";
}

constexpr double kTop = 70, kX = 40, kW = 320, kLabelX = 380, kWidth = 1100;
constexpr double kHeight = 900, kMinBand = 16, kMinChild = 12, kIndent = 14;

}  // namespace

std::string scan_svg(const scan_report& r, const std::string& label, uint64_t size) {
    // The column: top-level findings and regions in offset order, each band at least kMinBand
    // high, the rest shared by size.
    struct band {
        uint64_t off, size;
        int finding;  // index, or -1 for a region
        const region* reg;
        double y = 0, h = 0;
    };
    std::vector<band> bands;
    in_order(
        r,
        [&](const finding& f) {
            if (f.parent < 0) bands.push_back({f.offset, f.size, int(&f - r.findings.data()), nullptr});
        },
        [&](const region& g) {
            bands.push_back({g.offset, g.size, -1, &g});
        });
    double total = double(std::max<uint64_t>(size, 1));
    double y = kTop;
    for (band& b : bands) {
        b.y = y;
        b.h = std::max(kMinBand, kHeight * double(b.size) / total);
        y += b.h;
    }
    double height = y + 90;
    std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    s += tag("svg",
             {{"xmlns", "http://www.w3.org/2000/svg"},
              {"viewBox", "0 0 " + num(kWidth) + " " + num(height)},
              {"width", num(kWidth)},
              {"height", num(height)},
              {"font-family", "sans-serif"},
              {"font-size", "12"}},
             false) +
         "\n";
    s += tag("rect",
             {{"x", "0"}, {"y", "0"}, {"width", num(kWidth)}, {"height", num(height)}, {"fill", "#ffffff"}});
    s += tag("text", {{"x", "20"}, {"y", "28"}, {"font-size", "18"}, {"font-weight", "bold"}}, false) +
         esc("Scan: " + label) + "</text>\n";
    size_t top = 0;
    for (const finding& f : r.findings) top += f.parent < 0;
    s += tag("text", {{"x", "20"}, {"y", "48"}, {"fill", "#555555"}}, false) +
         esc(human_size(size) + ", " + std::to_string(top) + " found, " +
             std::to_string(r.findings.size() - top) + " inside them; band heights grow with size") +
         "</text>\n";

    // Children of a finding, drawn inside its box at their place, indented by depth.
    std::vector<std::vector<size_t>> kids(r.findings.size());
    for (size_t i = 0; i < r.findings.size(); ++i)
        if (r.findings[i].parent >= 0) kids[size_t(r.findings[i].parent)].push_back(i);
    std::function<void(size_t, double, double, double, double)> draw = [&](size_t i, double x, double w,
                                                                           double by, double bh) {
        const finding& f = r.findings[i];
        std::string title = hex(f.offset) + " " + f.kind + ", " + human_size(f.size) + ": " + f.summary;
        s += tag("g",
                 {{"class", f.parent < 0 ? "finding" : "finding nested"},
                  {"data-type", f.kind},
                  {"data-offset", std::to_string(f.offset)},
                  {"data-size", std::to_string(f.size)}},
                 false) +
             "\n";
        s += "<title>" + esc(title) + "</title>\n";
        s += tag("rect", {{"x", num(x)},
                          {"y", num(by)},
                          {"width", num(w)},
                          {"height", num(bh)},
                          {"fill", finding_fill(f.expand)},
                          {"stroke", "#2f4660"}});
        if (bh >= 11)
            s += tag("text", {{"x", num(x + 4)}, {"y", num(by + std::min(bh / 2 + 4, 13.0))}}, false) +
                 esc(f.kind + " " + human_size(f.size)) + "</text>\n";
        // Children: placed by offset inside the parent, kept in order and inside the box.
        double cy = by + std::min(15.0, bh * 0.3);
        for (size_t k : kids[i]) {
            const finding& c = r.findings[k];
            double want = by + bh * double(c.offset - f.offset) / double(std::max<uint64_t>(f.size, 1));
            double ch = std::max(kMinChild, bh * double(c.size) / double(std::max<uint64_t>(f.size, 1)));
            double py = std::max(want, cy);
            if (py + ch > by + bh) ch = std::max(2.0, by + bh - py);
            if (py >= by + bh) break;
            draw(k, x + kIndent, w - kIndent - 4, py, ch);
            cy = py + ch;
        }
        s += "</g>\n";
    };
    for (const band& b : bands) {
        if (b.finding >= 0) {
            const finding& f = r.findings[size_t(b.finding)];
            draw(size_t(b.finding), kX, kW, b.y, b.h);
            s += tag("text", {{"x", num(kLabelX)}, {"y", num(b.y + std::min(b.h / 2 + 4, 13.0))}}, false) +
                 esc(hex(f.offset) + "  " + f.kind + "  " + human_size(f.size) + "  " +
                     f.summary.substr(0, 110)) +
                 "</text>\n";
        } else {
            const region& g = *b.reg;
            s += tag("g",
                     {{"class", std::string("region ") + region_word(g.kind)},
                      {"data-offset", std::to_string(g.offset)},
                      {"data-size", std::to_string(g.size)}},
                     false) +
                 "\n";
            s += "<title>" + esc(hex(g.offset) + " " + region_summary(g) + ", " + human_size(g.size)) +
                 "</title>\n";
            s += tag("rect", {{"x", num(kX)},
                              {"y", num(b.y)},
                              {"width", num(kW)},
                              {"height", num(b.h)},
                              {"fill", region_fill(g.kind)},
                              {"stroke", "#9aa3ad"},
                              {"stroke-dasharray", "4 3"}});
            s +=
                tag("text",
                    {{"x", num(kLabelX)}, {"y", num(b.y + std::min(b.h / 2 + 4, 13.0))}, {"fill", "#777777"}},
                    false) +
                esc(hex(g.offset) + "  (" + region_word(g.kind) + ")  " + human_size(g.size)) + "</text>\n";
            s += "</g>\n";
        }
    }
    // Legend.
    double ly = y + 30, lx = 20;
    auto legend = [&](const char* fill, const std::string& what) {
        s += tag("rect", {{"x", num(lx)},
                          {"y", num(ly - 10)},
                          {"width", "12"},
                          {"height", "12"},
                          {"fill", fill},
                          {"stroke", "#555555"}});
        s += tag("text", {{"x", num(lx + 16)}, {"y", num(ly)}}, false) + esc(what) + "</text>\n";
        lx += 22 + 7.0 * double(what.size());
    };
    for (auto e : {scan_expand::stream, scan_expand::archive, scan_expand::filesystem, scan_expand::flash,
                   scan_expand::payload, scan_expand::none})
        legend(finding_fill(e), e == scan_expand::none ? "other container" : expand_word(e));
    ly += 20;
    lx = 20;
    for (auto k : {region_kind::erased, region_kind::zeros, region_kind::text, region_kind::high_entropy,
                   region_kind::other})
        legend(region_fill(k), region_word(k));
    s += "</svg>\n";
    return s;
}

}  // namespace romforge::inspect
