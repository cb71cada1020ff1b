// Helpers shared by the test suites: temporary directories, whole-file I/O, running the
// romforge binary and capturing its output, and corruption helpers for damaged-input tests.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "common/message.h"

namespace romforge::test {

// A fresh directory under the system temporary directory, removed with everything in it when
// the object goes away.
class TempDir {
   public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

   private:
    std::string path_;
};

struct RunResult {
    int status = -1;  // exit status, or 128 + signal number when killed by a signal
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs a program with arguments (no shell), in `cwd` when given, feeding `input` on stdin.
RunResult run(const std::vector<std::string>& argv, const std::string& input = "",
              const std::string& cwd = "");
// Runs the romforge binary with the given arguments.
RunResult run_romforge(const std::vector<std::string>& args, const std::string& input = "",
                       const std::string& cwd = "");
// The same with standard error joined to standard output (in `out`, in the order written), for
// checking a session's whole transcript.
RunResult run_romforge_merged(const std::vector<std::string>& args, const std::string& input = "",
                              const std::string& cwd = "");

// While alive, every library message (any level) goes to standard output, so that a capture of
// standard output holds a call's whole transcript in the order it was printed.
class MessagesToStdout {
   public:
    MessagesToStdout();
    ~MessagesToStdout();
    MessagesToStdout(const MessagesToStdout&) = delete;
    MessagesToStdout& operator=(const MessagesToStdout&) = delete;

   private:
    msg_sink old_sink_ = nullptr;
    void* old_ctx_ = nullptr;
};

// Path of the romforge binary and of the source tree.
std::string romforge_bin();
std::string source_dir();

std::vector<uint8_t> read_bytes(const std::string& path);
std::string read_text(const std::string& path);
void write_bytes(const std::string& path, const std::vector<uint8_t>& data);
void write_text(const std::string& path, const std::string& text);
void make_dirs(const std::string& path);  // mkdir -p
bool exists(const std::string& path);

// Deterministic pseudo-random bytes (xorshift) for test content.
std::vector<uint8_t> pseudo_random(size_t n, uint32_t seed = 1);

// Corruption helpers.
void flip_byte(std::vector<uint8_t>& data, size_t offset, uint8_t mask = 0xFF);
void truncate_to(std::vector<uint8_t>& data, size_t size);
// Stores the CRC-32 of data[begin, end) in the 4-byte field at `field` (little-endian unless
// `big_endian`), the field counting as zero while it is computed when it lies inside the range.
// After a deliberate corruption this makes the checksum right again, so the decoder gets past
// its check to the damaged structure behind it.
void fix_crc(std::vector<uint8_t>& data, size_t field, size_t begin, size_t end, bool big_endian = false);

// The hostile-input corpus: small damaged files under tests/testdata/<format>/, listed in that
// folder's cases.txt, one line per file:
//     <file> | <text the failure's message must contain> | <why the file is hostile>
// Blank lines and lines starting with '#' are skipped. Each decoder's suite runs its table and
// expects a clean failure with that message (and, in sanitizer builds, no report).
struct HostileCase {
    std::string file;    // path of the file
    std::string expect;  // part of the failure message
    std::string reason;  // one line: what is wrong with it
};
std::vector<HostileCase> hostile_cases(const std::string& format);
// gtest shows a parameter through PrintTo; the file name keeps test names readable.
void PrintTo(const HostileCase& c, std::ostream* os);
// Runs `load` with the throwing fatal handler in force and standard output and error captured;
// a FatalExit is where the load ended. Returns both outputs, standard error last.
std::string run_captured(const std::function<void()>& load);
// Test names for a table of HostileCase: the file name, letters and digits kept, the rest '_'.
std::string hostile_case_name(const HostileCase& c);

// The programs of scripts/peers.txt, the table setup.sh installs from.
std::set<std::string> peer_programs();
// True when the named program is on PATH. A program the table does not list fails the test:
// setup.sh would not install it on a fresh machine.
bool have_program(const std::string& name);

}  // namespace romforge::test
