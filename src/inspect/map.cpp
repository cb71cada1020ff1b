// map: the flash layout as an SVG picture. The flash runs top to bottom as one column; each
// partition is a band at its start address whose height is its total size, split into the used
// bytes, the rest of the main area and the reserved area, with its name, type, size and CRC
// verdict beside it. Gaps between partitions stay empty (outlined), the table's partition is
// marked. When a linear scale would make some band a hairline, every band and gap instead gets
// a height that grows with the logarithm of its size (a note says so), so 2 to 24 partitions
// on flashes of 1 MiB to 4 GiB all stay readable.
//
// The SVG is written through the small writer below: every attribute and text is escaped, and
// only printable ASCII from the image reaches it.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "flash/flash.h"
#include "inspect/inspect.h"
#include "inspect/svg_text.h"

namespace romforge::inspect {

namespace {

std::string esc(const std::string& s) { return svg_escape(s); }

std::string num(double v) { return svg_num(v); }

// A minimal SVG writer: elements with escaped attributes, opened and closed in order.
class svg_writer {
   public:
    void open(const std::string& tag, const std::vector<std::pair<std::string, std::string>>& attrs) {
        start(tag, attrs);
        out_ += ">\n";
        stack_.push_back(tag);
    }
    void empty(const std::string& tag, const std::vector<std::pair<std::string, std::string>>& attrs) {
        start(tag, attrs);
        out_ += "/>\n";
    }
    void text(const std::vector<std::pair<std::string, std::string>>& attrs, const std::string& body) {
        start("text", attrs);
        out_ += ">" + esc(body) + "</text>\n";
    }
    void close() {
        out_ += std::string(2 * (stack_.size() - 1), ' ') + "</" + stack_.back() + ">\n";
        stack_.pop_back();
    }
    std::string finish() {
        while (!stack_.empty()) close();
        return out_;
    }

   private:
    void start(const std::string& tag, const std::vector<std::pair<std::string, std::string>>& attrs) {
        out_ += std::string(2 * stack_.size(), ' ') + "<" + tag;
        for (auto& [k, v] : attrs) out_ += " " + k + "=\"" + esc(v) + "\"";
    }
    std::string out_ = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    std::vector<std::string> stack_;
};

// One row of the column: a partition or a gap, in address order.
struct row {
    uint64_t start = 0, size = 0;
    const partition_view* part = nullptr;  // null for a gap
    double y = 0, h = 0;
};

constexpr double kTop = 70, kColumnX = 150, kColumnW = 260, kLabelX = 430, kWidth = 1000;
constexpr double kLinearHeight = 900;          // column height on a linear scale
constexpr double kMinBand = 14;                // below this a band is a hairline: switch to the log scale
constexpr double kLogBase = 18, kLogStep = 9;  // log scale: base height plus this per doubling

}  // namespace

std::string map_svg(const image_view& v, const std::string& title) {
    std::vector<row> rows;
    uint64_t at = 0;
    for (const partition_view& p : v.partitions) {
        if (p.info.start_addr > at) rows.push_back(row{at, p.info.start_addr - at, nullptr});
        rows.push_back(row{p.info.start_addr, p.info.total_size, &p});
        at = std::max<uint64_t>(at, uint64_t(p.info.start_addr) + p.info.total_size);
    }
    uint64_t flash_end = std::max<uint64_t>(at, v.file_size);
    if (flash_end > at) rows.push_back(row{at, flash_end - at, nullptr});
    if (flash_end == 0) flash_end = 1;

    bool linear = true;
    for (const row& r : rows)
        if (r.part && double(r.size) / double(flash_end) * kLinearHeight < kMinBand) linear = false;
    uint64_t smallest = UINT64_MAX;
    for (const row& r : rows) smallest = std::min<uint64_t>(smallest, std::max<uint64_t>(r.size, 1));
    double y = kTop;
    for (row& r : rows) {
        r.y = y;
        if (linear)
            r.h = double(r.size) / double(flash_end) * kLinearHeight;
        else
            r.h = kLogBase + kLogStep * std::log2(double(std::max<uint64_t>(r.size, 1)) / double(smallest));
        // In the log picture a gap is drawn smaller than a band of its size: it holds nothing.
        if (!linear && !r.part) r.h = std::max(8.0, r.h * 0.5);
        y += r.h;
    }
    double height = y + 60;

    svg_writer w;
    w.open("svg", {{"xmlns", "http://www.w3.org/2000/svg"},
                   {"viewBox", "0 0 " + num(kWidth) + " " + num(height)},
                   {"width", num(kWidth)},
                   {"height", num(height)},
                   {"font-family", "sans-serif"},
                   {"font-size", "12"}});
    w.empty("rect",
            {{"x", "0"}, {"y", "0"}, {"width", num(kWidth)}, {"height", num(height)}, {"fill", "#ffffff"}});
    w.text({{"x", "20"}, {"y", "28"}, {"font-size", "18"}, {"font-weight", "bold"}},
           "Flash layout: " + title);
    std::string sub = human_size(flash_end) + ", " + std::to_string(v.partitions.size()) +
                      " partitions, table v" + std::to_string(v.table_version) + " at " + hex(v.table_offset);
    w.text({{"x", "20"}, {"y", "48"}, {"fill", "#555555"}}, sub);
    w.text({{"x", "20"}, {"y", "62"}, {"fill", "#555555"}, {"class", "scale-note"}},
           linear ? "scale: linear (band height proportional to size)"
                  : "scale: logarithmic, not to scale (a linear scale would make some partitions hairlines)");

    for (const row& r : rows) {
        std::string addr = hex(r.start);
        if (!r.part) {
            w.open("g", {{"class", "gap"},
                         {"data-start", std::to_string(r.start)},
                         {"data-size", std::to_string(r.size)}});
            w.empty("rect", {{"x", num(kColumnX)},
                             {"y", num(r.y)},
                             {"width", num(kColumnW)},
                             {"height", num(r.h)},
                             {"fill", "none"},
                             {"stroke", "#bbbbbb"},
                             {"stroke-dasharray", "4 3"}});
            if (r.h >= 10)
                w.text({{"x", num(kLabelX)}, {"y", num(r.y + r.h / 2 + 4)}, {"fill", "#999999"}},
                       "gap, " + human_size(r.size));
            w.close();
            continue;
        }
        const partition_view& p = *r.part;
        const partition_info& pi = p.info;
        bool is_table = v.is_flash && pi.start_addr <= v.table_offset &&
                        v.table_offset < uint64_t(pi.start_addr) + pi.total_size;
        std::string verdict = pi.used_size > p.avail ? "CRC ?"
                              : p.crc_ok             ? "CRC ok"
                              : pi.crc32_enable      ? "CRC BAD"
                                                     : "CRC off";
        if (p.damaged) verdict += ", damaged";
        w.open("g", {{"class", is_table ? "partition table" : "partition"},
                     {"data-name", partition_name(pi)},
                     {"data-start", std::to_string(pi.start_addr)},
                     {"data-size", std::to_string(pi.total_size)}});
        // Areas inside the band, scaled to the band: used, the rest of the main area, reserved.
        double total = std::max<double>(1.0, double(pi.total_size));
        double used = std::min<double>(double(pi.used_size), double(pi.partition_size));
        double hu = r.h * used / total, hm = r.h * double(pi.partition_size) / total;
        // Areas that exist stay visible however small they are on the scale.
        if (used > 0) hu = std::max(hu, 2.0);
        if (pi.reserved_size > 0) hm = std::min(hm, r.h - 3.0);
        w.empty("rect", {{"class", "band"},
                         {"x", num(kColumnX)},
                         {"y", num(r.y)},
                         {"width", num(kColumnW)},
                         {"height", num(r.h)},
                         {"fill", is_table ? "#fff3c4" : "#e8f0fa"},
                         {"stroke", p.damaged ? "#c0392b" : "#3b5b82"},
                         {"stroke-width", is_table || p.damaged ? "2" : "1"}});
        if (hu > 0)
            w.empty("rect", {{"class", "used"},
                             {"x", num(kColumnX + 1)},
                             {"y", num(r.y)},
                             {"width", num(kColumnW * 0.35)},
                             {"height", num(hu)},
                             {"fill", "#3b7dd8"}});
        if (hm < r.h)
            w.empty("rect", {{"class", "reserved"},
                             {"x", num(kColumnX)},
                             {"y", num(r.y + hm)},
                             {"width", num(kColumnW)},
                             {"height", num(r.h - hm)},
                             {"fill", "#c8c8c8"},
                             {"fill-opacity", "0.8"}});
        w.text({{"x", num(kColumnX - 8)},
                {"y", num(r.y + 11)},
                {"text-anchor", "end"},
                {"fill", "#555555"},
                {"font-family", "monospace"},
                {"font-size", "11"}},
               addr);
        std::string label =
            partition_name(pi) + "  " + fs_type_name(pi.file_system_type) + "  " + human_size(pi.total_size) +
            "  (used " + human_size(pi.used_size) +
            (pi.reserved_size ? ", reserved " + human_size(pi.reserved_size) : std::string()) + ")  " +
            verdict + (is_table ? "  [partition table]" : "");
        w.text({{"x", num(kLabelX)},
                {"y", num(r.y + std::min(r.h / 2, 20.0) + 4)},
                {"fill", p.damaged ? "#c0392b" : "#222222"},
                {"font-weight", is_table ? "bold" : "normal"}},
               label);
        w.close();
    }
    w.text({{"x", num(kColumnX - 8)},
            {"y", num(y + 4)},
            {"text-anchor", "end"},
            {"fill", "#555555"},
            {"font-family", "monospace"},
            {"font-size", "11"}},
           hex(flash_end));
    // The legend.
    double ly = y + 30;
    const char* names[] = {"used", "main area, free", "reserved", "partition table"};
    const char* fills[] = {"#3b7dd8", "#e8f0fa", "#c8c8c8", "#fff3c4"};
    for (int i = 0; i < 4; ++i) {
        double lx = 20 + 180 * i;
        w.empty("rect", {{"x", num(lx)},
                         {"y", num(ly - 10)},
                         {"width", "14"},
                         {"height", "12"},
                         {"fill", fills[i]},
                         {"stroke", "#3b5b82"}});
        w.text({{"x", num(lx + 20)}, {"y", num(ly)}}, names[i]);
    }
    return w.finish();
}

}  // namespace romforge::inspect
