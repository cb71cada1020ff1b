/*
 * Gives the test suites a process runner, whole-file access, tools for damaging byte buffers and
 * readers for text tables kept in the source tree. Programs run through one routine that forks,
 * connects three pipes and polls them until both outputs have ended, and its callers differ in the
 * argument list and in whether standard error is merged. Table paths start from a source directory
 * fixed at compile time. Message redirection and output capture swap in a sink or handler and
 * later put the previous one back.
 */
#include "support/test_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "common/fatal.h"
#include "common/util.h"

namespace romforge::test {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/romforge-test-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so it needs a writable, NUL-terminated
    // copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() {
    // With the error_code overload a failed removal is not thrown; an exception leaving a
    // destructor would end the test process.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

namespace {
// Feeds input and drains both outputs in one poll loop. Handling them one after another could
// deadlock: the child blocks on a full output pipe while the parent is still writing or is reading
// the other pipe.
RunResult run_impl(const std::vector<std::string>& argv, const std::string& input, const std::string& cwd,
                   bool merge) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe(in_pipe) || pipe(out_pipe) || pipe(err_pipe)) throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        // When merging, descriptors 1 and 2 share one pipe, which keeps the order of writes. The
        // error pipe then has no writer left, so the parent reads end of file from it and err
        // stays empty.
        dup2(merge ? out_pipe[1] : err_pipe[1], 2);
        // If the child kept its copy of in_pipe[1], its own standard input would never reach end
        // of file.
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only when execvp fails. _exit skips the exit handlers and stdio buffers
        // inherited from the test process, which would otherwise run or print twice.
        _exit(127);
    }
    // The parent drops the child's ends; holding a write end of an output pipe would keep the loop
    // below from ever seeing end of file.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    RunResult r;
    size_t written = 0;
    int in_fd = in_pipe[1];
    if (input.empty()) {
        close(in_fd);
        in_fd = -1;
    } else {
        // A blocking write larger than the pipe's free space would stall here and stop the outputs
        // from being drained.
        fcntl(in_fd, F_SETFL, O_NONBLOCK);
    }
    bool out_open = true, err_open = true;
    char buf[65536];
    while (out_open || err_open || in_fd >= 0) {
        pollfd fds[3];
        int n = 0;
        // Open descriptors are packed to the front of fds, so each one's slot changes between
        // rounds; -1 marks one not polled this time.
        int oi = -1, ei = -1, ii = -1;
        if (out_open) {
            fds[n] = {out_pipe[0], POLLIN, 0};
            oi = n++;
        }
        if (err_open) {
            fds[n] = {err_pipe[0], POLLIN, 0};
            ei = n++;
        }
        if (in_fd >= 0) {
            fds[n] = {in_fd, POLLOUT, 0};
            ii = n++;
        }
        if (poll(fds, nfds_t(n), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // A hangup may come without POLLIN, so it must also lead to a read: remaining data is
        // returned first, then 0 closes the stream.
        if (oi >= 0 && (fds[oi].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t k = read(out_pipe[0], buf, sizeof buf);
            if (k > 0)
                r.out.append(buf, size_t(k));
            else
                out_open = false;
        }
        if (ei >= 0 && (fds[ei].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t k = read(err_pipe[0], buf, sizeof buf);
            if (k > 0)
                r.err.append(buf, size_t(k));
            else
                err_open = false;
        }
        if (ii >= 0 && fds[ii].revents) {
            // An event without POLLOUT means the reader has gone, and the rest of the input is
            // dropped. Otherwise a partial write advances the offset, and closing after the last
            // byte gives the child its end of file.
            ssize_t k = (fds[ii].revents & POLLOUT)
                            ? write(in_fd, input.data() + written, input.size() - written)
                            : -1;
            if (k > 0) written += size_t(k);
            if (k < 0 || written == input.size()) {
                close(in_fd);
                in_fd = -1;
            }
        }
    }
    close(out_pipe[0]);
    close(err_pipe[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    // An exit with 3 gives 3; death by signal 9 gives 137.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}
}  // namespace

RunResult run(const std::vector<std::string>& argv, const std::string& input, const std::string& cwd) {
    return run_impl(argv, input, cwd, false);
}

MessagesToStdout::MessagesToStdout() {
    std::fflush(stdout);
    // The previous sink is returned and its context comes back through the last argument; the
    // destructor needs both, so nested objects must end in reverse order.
    old_sink_ = set_msg_sink([](void*, msg_level, const char* text) { std::fputs(text, stdout); }, nullptr,
                             &old_ctx_);
}

MessagesToStdout::~MessagesToStdout() { set_msg_sink(old_sink_, old_ctx_); }

std::string romforge_bin() { return ROMFORGE_BIN; }
std::string source_dir() { return ROMFORGE_SOURCE_DIR; }

RunResult run_romforge(const std::vector<std::string>& args, const std::string& input,
                       const std::string& cwd) {
    std::vector<std::string> argv{romforge_bin()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, input, cwd);
}

RunResult run_romforge_merged(const std::vector<std::string>& args, const std::string& input,
                              const std::string& cwd) {
    std::vector<std::string> argv{romforge_bin()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_impl(argv, input, cwd, true);
}

std::vector<uint8_t> read_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + path);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::string read_text(const std::string& path) {
    auto b = read_bytes(path);
    return std::string(b.begin(), b.end());
}

void write_bytes(const std::string& path, const std::vector<uint8_t>& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot write " + path);
    f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

void write_text(const std::string& path, const std::string& text) {
    write_bytes(path, std::vector<uint8_t>(text.begin(), text.end()));
}

void make_dirs(const std::string& path) { std::filesystem::create_directories(path); }

bool exists(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

std::vector<uint8_t> pseudo_random(size_t n, uint32_t seed) {
    std::vector<uint8_t> out(n);
    // Xorshift never leaves a zero state, so seed 0 is replaced and yields the same bytes as seed
    // 1. From state 1 the first step gives 0x42021, hence a first byte of 0x21.
    uint32_t x = seed ? seed : 1;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = uint8_t(x);
    }
    return out;
}

void flip_byte(std::vector<uint8_t>& data, size_t offset, uint8_t mask) {
    // An offset past the end leaves the data unchanged.
    if (offset < data.size()) data[offset] ^= mask;
}

void truncate_to(std::vector<uint8_t>& data, size_t size) {
    if (size < data.size()) data.resize(size);
}

void fix_crc(std::vector<uint8_t>& data, size_t field, size_t begin, size_t end, bool big_endian) {
    // Subtracting only after field is known to be within the data avoids unsigned wraparound. With
    // 10 bytes and field 7, 3 bytes remain and the call throws.
    if (field > data.size() || data.size() - field < 4 || begin > end || end > data.size())
        throw std::out_of_range("fix_crc: range outside the data");
    for (size_t i = 0; i < 4; ++i) data[field + i] = 0;
    uint32_t crc = crc32_of(data.data() + begin, end - begin);
    // For a CRC of 0x11223344 the field holds 44 33 22 11, or 11 22 33 44 when big-endian.
    for (size_t i = 0; i < 4; ++i) data[field + (big_endian ? 3 - i : i)] = uint8_t(crc >> (8 * i));
}

namespace {
std::string trimmed(const std::string& s) {
    // The carriage return is stripped only at the end, for lines with CRLF endings.
    size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}
}  // namespace

std::vector<HostileCase> hostile_cases(const std::string& format) {
    std::string dir = source_dir() + "/tests/testdata/" + format;
    std::ifstream in(dir + "/cases.txt");
    if (!in) throw std::runtime_error("missing " + dir + "/cases.txt");
    std::vector<HostileCase> cases;
    std::string line;
    while (std::getline(in, line)) {
        if (trimmed(line).empty() || trimmed(line)[0] == '#') continue;
        // The second search starts after the first three-character separator, and any later
        // separator stays in the reason. In "a.bin | bad magic | x", a is 5 and b is 17, so the
        // middle text is 9 characters from position 8.
        size_t a = line.find(" | "), b = a == std::string::npos ? a : line.find(" | ", a + 3);
        if (b == std::string::npos) throw std::runtime_error("bad line in " + dir + "/cases.txt: " + line);
        cases.push_back({dir + "/" + trimmed(line.substr(0, a)), trimmed(line.substr(a + 3, b - a - 3)),
                         trimmed(line.substr(b + 3))});
    }
    return cases;
}

std::string hostile_case_name(const HostileCase& c) {
    std::string name = c.file.substr(c.file.rfind('/') + 1);
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
}

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.file.substr(c.file.rfind('/') + 1); }

std::string run_captured(const std::function<void()>& load) {
    fatal_handler old = set_fatal_handler(fatal_throw_handler);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    try {
        load();
    } catch (const FatalExit&) {
    }
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    set_fatal_handler(old);
    return out + err;
}

std::set<std::string> peer_programs() {
    std::set<std::string> names;
    std::ifstream in(source_dir() + "/scripts/peers.txt");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string program, package;
        // A line needs at least two words to count; anything after the second is ignored.
        if (!(words >> program >> package) || program[0] == '#') continue;
        names.insert(program);
    }
    return names;
}

bool have_program(const std::string& name) {
    // The table is read once, on the first call, and kept for the rest of the process.
    static const std::set<std::string> listed = peer_programs();
    if (!listed.count(name)) {
        ADD_FAILURE() << "program " << name << " is not in scripts/peers.txt: add it with its package, "
                      << "so that scripts/setup.sh installs it";
        return false;
    }
    const char* path = std::getenv("PATH");
    std::stringstream ss(path ? path : "/usr/bin:/bin");
    std::string dir;
    // Empty PATH entries, which a shell would take as the current directory, are skipped.
    while (std::getline(ss, dir, ':'))
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    return false;
}

}  // namespace romforge::test
