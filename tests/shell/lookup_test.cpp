// Command lookup: abbreviations resolve by table order, case-sensitively.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>

#include "shell/shell.h"

namespace romforge {
namespace {

struct LookupCase {
    const char* word;
    const char* expected;  // nullptr: no row
};

// Shown in test names instead of the raw bytes of the two pointers.
void PrintTo(const LookupCase& c, std::ostream* os) {
    *os << '"' << c.word << "\" -> " << (c.expected ? c.expected : "(none)");
}

class Lookup : public ::testing::TestWithParam<LookupCase> {};

// Readable test names: the typed word with anything but letters and digits spelled out.
std::string case_name(const ::testing::TestParamInfo<LookupCase>& info) {
    std::string name = std::to_string(info.index) + "_";
    for (const char* p = info.param.word; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? std::string(1, *p) : std::string("_");
    return name;
}

TEST_P(Lookup, ResolvesToRow) {
    const LookupCase& c = GetParam();
    const cmd_node* row = get_cmd_func(c.word);
    if (!c.expected) {
        EXPECT_EQ(row, nullptr) << "word " << c.word << " matched " << (row ? row->cmd : "");
    } else {
        ASSERT_NE(row, nullptr) << "word " << c.word;
        EXPECT_STREQ(row->cmd, c.expected) << "word " << c.word;
    }
}

INSTANTIATE_TEST_SUITE_P(
    AbbreviationList, Lookup,
    ::testing::Values(LookupCase{"d", "dump"}, LookupCase{"du", "dump"}, LookupCase{"dump", "dump"},
                      LookupCase{"dumpp", "dumppar"}, LookupCase{"db", "dbtodef"},
                      LookupCase{"dbc", "dbcopy"}, LookupCase{"db2", "db2def"}, LookupCase{"da", "datareset"},
                      LookupCase{"m", "mkcramfs"}, LookupCase{"mk", "mkcramfs"},
                      LookupCase{"mkm", "mkminifs"}, LookupCase{"mkf", "mkflash"}, LookupCase{"s", "save"},
                      LookupCase{"sa", "save"}, LookupCase{"se", "setlang"}, LookupCase{"sh", "showlang"},
                      LookupCase{"sp", "split"}, LookupCase{"u", "unminifs"}, LookupCase{"un", "unminifs"},
                      LookupCase{"unr", "unrelease"}, LookupCase{"r", "rm"}, LookupCase{"re", "release"},
                      LookupCase{"l", "ls"}, LookupCase{"lo", "localdbtodef"}, LookupCase{"c", "cat"},
                      LookupCase{"ca", "cat"}, LookupCase{"cl", "clear"}, LookupCase{"i", "info"},
                      LookupCase{"t", "tmpdebug"}, LookupCase{"v", "version"}, LookupCase{"p", "partition"},
                      LookupCase{"me", "merge"}),
    case_name);

INSTANTIATE_TEST_SUITE_P(Misses, Lookup,
                         ::testing::Values(LookupCase{"HELP", nullptr},      // case-sensitive
                                           LookupCase{"dumppars", nullptr},  // longer than every command word
                                           LookupCase{"lsx", nullptr}, LookupCase{"x", nullptr},
                                           LookupCase{"", nullptr}, LookupCase{"Dump", nullptr},
                                           LookupCase{"a\\b\\", nullptr},
                                           // only the part after the last backslash counts
                                           LookupCase{"C:\\tools\\mkf", "mkflash"},
                                           LookupCase{"x\\sp", "split"},
                                           // a slash is not stripped by the lookup itself
                                           LookupCase{"bin/ls", nullptr}),
                         case_name);

TEST(Lookup, NullWordIsMissing) { EXPECT_EQ(get_cmd_func(nullptr), nullptr); }

// Every command word finds its own row, so the order never hides a command completely.
TEST(Lookup, EveryFullWordFindsItsRow) {
    int rows = 0;
    for (const cmd_node* row = cmdtable; row->cmd; ++row, ++rows) {
        const cmd_node* found = get_cmd_func(row->cmd);
        ASSERT_NE(found, nullptr) << row->cmd;
        EXPECT_STREQ(found->cmd, row->cmd);
    }
    EXPECT_EQ(rows, cmdtable_rows);
}

}  // namespace
}  // namespace romforge
