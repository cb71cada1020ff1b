// Text for the SVG pictures of map and scan: attribute and element text escaped for XML (bytes
// outside printable ASCII become '?', since names inside images may hold anything) and numbers
// with two decimals.
#pragma once

#include <cstdio>
#include <string>

namespace romforge::inspect {

inline std::string svg_escape(const std::string& s) {
    std::string r;
    for (char c : s) {
        switch (c) {
            case '&':
                r += "&amp;";
                break;
            case '<':
                r += "&lt;";
                break;
            case '>':
                r += "&gt;";
                break;
            case '"':
                r += "&quot;";
                break;
            case '\'':
                r += "&apos;";
                break;
            default:
                r += (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) ? '?' : c;
        }
    }
    return r;
}

inline std::string svg_num(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.2f", v);
    return b;
}

}  // namespace romforge::inspect
