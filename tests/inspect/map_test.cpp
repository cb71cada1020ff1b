// map: the SVG of the example image and of a 24-partition image parses as XML (python3's
// parser, run as a black box), has a viewBox, one band per partition in address order at the
// right relative position (linear scale) or in order with readable heights (log scale), and
// marks the table's partition.
#include <sstream>

#include "inspect/inspect_fixture.h"

namespace romforge::test {
namespace {

struct Band {
    std::string name, cls;
    uint64_t start = 0, size = 0;
    double y = 0, h = 0;
};

struct Picture {
    std::string viewbox, note;
    std::vector<Band> bands;
    double end_y = 0;  // bottom of the last row
};

// Parses the SVG with python3's XML parser and returns what it found.
Picture parse_svg(const std::string& path) {
    const char* script = R"(
import sys, xml.etree.ElementTree as E
ns = '{http://www.w3.org/2000/svg}'
root = E.parse(sys.argv[1]).getroot()
assert root.tag == ns + 'svg'
print('VIEWBOX', root.get('viewBox'))
end = 0.0
for g in root.iter(ns + 'g'):
    rect = g.find(ns + 'rect')
    y, h = float(rect.get('y')), float(rect.get('height'))
    end = max(end, y + h)
    if 'partition' in g.get('class').split():
        print('BAND', g.get('data-name'), g.get('class').replace(' ', ','), g.get('data-start'), g.get('data-size'), y, h)
for t in root.iter(ns + 'text'):
    if t.get('class') == 'scale-note':
        print('NOTE', t.text)
print('END', end)
)";
    RunResult r = run({"python3", "-c", script, path});
    EXPECT_EQ(r.status, 0) << r.err;
    Picture p;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        std::istringstream l(line);
        std::string tag;
        l >> tag;
        if (tag == "VIEWBOX") std::getline(l, p.viewbox);
        if (tag == "NOTE") std::getline(l, p.note);
        if (tag == "END") l >> p.end_y;
        if (tag == "BAND") {
            Band b;
            l >> b.name >> b.cls >> b.start >> b.size >> b.y >> b.h;
            p.bands.push_back(b);
        }
    }
    return p;
}

class Map : public ExampleImage {};

TEST_F(Map, ExampleImageToScale) {
    RunResult r = run_on(*image, {"map", "img.bin", "map.svg"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    Picture p = parse_svg(d / "map.svg");
    EXPECT_FALSE(p.viewbox.empty());
    EXPECT_NE(p.note.find("linear"), std::string::npos) << p.note;
    ASSERT_EQ(p.bands.size(), table->size());
    double top = p.bands.front().y, span = p.end_y - top;
    for (size_t i = 0; i < p.bands.size(); ++i) {
        const Band& b = p.bands[i];
        const TableEntry& t = (*table)[i];
        SCOPED_TRACE(t.name);
        EXPECT_EQ(b.name, t.name);
        EXPECT_EQ(b.start, t.start);
        EXPECT_EQ(b.size, t.total);
        EXPECT_NEAR((b.y - top) / span, double(t.start) / double(image->size()), 0.002);
        EXPECT_NEAR(b.h / span, double(t.total) / double(image->size()), 0.002);
        EXPECT_EQ(b.cls.find("table") != std::string::npos, t.name == "TABLE") << b.cls;
    }
}

TEST_F(Map, TwentyFourPartitionsOnALogScale) {
    // 24 partitions of 64 KiB to 8 MiB on 64 MiB: linear would make hairlines.
    std::string conf =
        "table_version 2\nflash_size 0x4000000\nblock_size 0x10000\ncrc32 true\nwrite_protect false\n"
        "zlibmode false\n"
        "BOOT tiny.bin true RAW ro 0 1 0 0x20000 0\nTABLE table.bin false RAW ro 0 1 auto 0x10000 0\n";
    for (int i = 0; i < 22; ++i) {
        char line[128];
        std::snprintf(line, sizeof line, "P%02d tiny.bin true RAW ro 0 1 auto 0x%x 0\n", i,
                      0x10000u << (i % 8));
        conf += line;
    }
    write_text(d / "flash.conf", conf);
    write_text(d / "tiny.bin", "x");
    RunResult r = run_romforge({"mkflash", "flash.conf", "f.bin"}, "", d.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // A gap: P11 shrunk by half in the table, P12 stays where it is.
    std::vector<uint8_t> img = read_bytes(d / "f.bin");
    std::vector<TableEntry> t = decode_table(img, kTable, true);
    ASSERT_EQ(t.size(), 24u);
    ASSERT_EQ(t[13].name, "P11");
    put_be32(img, kTable + 5 + 28 * 13 + 8, t[13].total / 2);
    fix_table_crc(img);
    write_bytes(d / "f.bin", img);
    r = run_romforge({"map", "f.bin", "f.svg"}, "", d.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    Picture p = parse_svg(d / "f.svg");
    EXPECT_FALSE(p.viewbox.empty());
    EXPECT_NE(p.note.find("logarithmic"), std::string::npos) << p.note;
    ASSERT_EQ(p.bands.size(), 24u);
    for (size_t i = 1; i < p.bands.size(); ++i) {
        EXPECT_GT(p.bands[i].start, p.bands[i - 1].start);
        EXPECT_GE(p.bands[i].y, p.bands[i - 1].y + p.bands[i - 1].h - 0.01);  // in order, no overlap
        EXPECT_GE(p.bands[i].h, 14.0);
        if (p.bands[i].size > p.bands[i - 1].size) {
            EXPECT_GT(p.bands[i].h, p.bands[i - 1].h);
        }
    }
    // The gap before P12 is drawn as a gap: P12 starts below the end of P11.
    EXPECT_GT(p.bands[14].y, p.bands[13].y + p.bands[13].h + 1);
}

}  // namespace
}  // namespace romforge::test
