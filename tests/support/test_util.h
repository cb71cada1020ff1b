// Helpers shared by the test suites: temporary directories, whole-file I/O, running the
// romforge binary and capturing its output, and corruption helpers for damaged-input tests.
#pragma once

#include <cstdint>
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
    int status = -1;   // exit status, or 128 + signal number when killed by a signal
    std::string out;   // standard output
    std::string err;   // standard error
};

// Runs a program with arguments (no shell), in `cwd` when given, feeding `input` on stdin.
RunResult run(const std::vector<std::string>& argv, const std::string& input = "", const std::string& cwd = "");
// Runs the romforge binary with the given arguments.
RunResult run_romforge(const std::vector<std::string>& args, const std::string& input = "", const std::string& cwd = "");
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

// True when the named program is on PATH.
bool have_program(const std::string& name);

}  // namespace romforge::test
