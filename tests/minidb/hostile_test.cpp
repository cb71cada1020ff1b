// The hostile-input corpus of MiniDB (tests/testdata/minidb): every damaged record file is opened
// as the channel-data conversion opens it and every record it keeps is read back. A file is
// either refused or kept up to its damage, as its case says, and it is never written to.
#include <gtest/gtest.h>

#include "minidb/minidb.h"
#include "support/test_util.h"

namespace romforge::test {
namespace {

class HostileMinidb : public testing::TestWithParam<HostileCase> {};

TEST_P(HostileMinidb, IsRefusedOrKeptUpToItsDamage) {
    const HostileCase& c = GetParam();
    const std::vector<uint8_t> bytes = read_bytes(c.file);
    ASSERT_FALSE(bytes.empty()) << c.file;
    // MiniDB opens its file for writing: work on a copy.
    TempDir tmp;
    const std::string path = tmp / "case.db";
    write_bytes(path, bytes);
    std::string said = run_captured([&] {
        idb_ptr db(IDB::New());
        ASSERT_TRUE(db);
        // A refusal prints nothing of its own; the test names it so that a case can expect it.
        if (!db->Open(path.c_str())) {
            std::printf("open refused\n");
            return;
        }
        std::unique_ptr<ICursor> cursor = db->CreateCursor();
        for (; !cursor->Eof(); cursor->Next()) {
            uint32_t size = 0;
            db_buffer data = cursor->GetRaw(&size);
            EXPECT_TRUE(data) << "key " << cursor->Key() << " was kept but cannot be read";
        }
        cursor.reset();
        db->Close();
    });
    EXPECT_NE(said.find(c.expect), std::string::npos) << c.reason << "\nmessages:\n" << said;
    EXPECT_EQ(read_bytes(path), bytes) << c.reason;
}

INSTANTIATE_TEST_SUITE_P(Corpus, HostileMinidb, testing::ValuesIn(hostile_cases("minidb")),
                         [](const testing::TestParamInfo<HostileCase>& i) {
                             return hostile_case_name(i.param);
                         });

}  // namespace
}  // namespace romforge::test
