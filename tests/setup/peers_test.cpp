// The set-up is the truth: every program a test runs is in scripts/peers.txt, the table that
// scripts/setup.sh installs from, so a fresh machine set up by the README's command has it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/test_util.h"

namespace romforge::test {
namespace {

namespace fs = std::filesystem;

// Programs named where a test starts one: run({"prog", ...}), have_program("prog"),
// require_peer("prog") in C++, subprocess.run(["prog", ...]) in Python.
std::set<std::string> programs_in(const std::string& text) {
    static const std::regex call(
        R"((?:run\(\{|have_program\(|require_peer\(|subprocess\.run\(\[)\s*"([A-Za-z0-9_.+-]+)\")");
    std::set<std::string> found;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), call); it != std::sregex_iterator(); ++it)
        found.insert((*it)[1]);
    return found;
}

TEST(Setup, EveryProgramTheTestsRunIsInstalledBySetup) {
    const std::set<std::string> listed = peer_programs();
    ASSERT_FALSE(listed.empty()) << "scripts/peers.txt is missing or empty";
    size_t files = 0;
    for (const std::string top : {"/tests", "/python/tests"}) {
        for (const auto& e : fs::recursive_directory_iterator(source_dir() + top)) {
            const std::string ext = e.path().extension();
            if (!e.is_regular_file() || (ext != ".cpp" && ext != ".h" && ext != ".py")) continue;
            if (e.path().filename() == "peers_test.cpp") continue;
            std::ifstream in(e.path());
            std::stringstream text;
            text << in.rdbuf();
            ++files;
            for (const std::string& p : programs_in(text.str()))
                EXPECT_TRUE(listed.count(p))
                    << e.path() << " runs " << p << ", which scripts/peers.txt does not list";
        }
    }
    EXPECT_GT(files, 10u);
}

TEST(Setup, TheScannerSeesEveryWayOfStartingAProgram) {
    EXPECT_EQ(programs_in(R"(run({"7zz", "l"}); have_program("tar"); require_peer("getfattr");)"
                          R"( subprocess.run(["xz", "-d"]))"),
              (std::set<std::string>{"7zz", "tar", "getfattr", "xz"}));
}

}  // namespace
}  // namespace romforge::test
