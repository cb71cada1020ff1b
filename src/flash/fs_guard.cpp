// Running a filesystem reader with its failures caught and its output captured (fs_guard.h).
#include "flash/fs_guard.h"

#include <unistd.h>

#include <cstdio>
#include <new>

#include "common/fatal.h"

namespace romforge {

namespace {

// Most captured bytes kept; a hostile image can make a reader print a line per entry.
constexpr long kMaxCapture = 16384;

// Descriptors 1 and 2 point at a temporary file while the object lives.
class capture {
   public:
    capture() {
        std::fflush(stdout);
        std::fflush(stderr);
        tmp_ = std::tmpfile();
        if (!tmp_) return;
        out_ = dup(1);
        err_ = dup(2);
        if (out_ < 0 || err_ < 0) return;
        dup2(fileno(tmp_), 1);
        dup2(fileno(tmp_), 2);
        active_ = true;
    }
    ~capture() { stop(); }
    std::string stop() {
        std::string text;
        if (active_) {
            std::fflush(stdout);
            std::fflush(stderr);
            dup2(out_, 1);
            dup2(err_, 2);
            active_ = false;
            long n = std::ftell(tmp_);
            if (n > kMaxCapture) n = kMaxCapture;
            if (n > 0) {
                text.resize(size_t(n));
                std::rewind(tmp_);
                text.resize(std::fread(text.data(), 1, text.size(), tmp_));
            }
        }
        if (out_ >= 0) close(out_);
        if (err_ >= 0) close(err_);
        out_ = err_ = -1;
        if (tmp_) std::fclose(tmp_);
        tmp_ = nullptr;
        return text;
    }

   private:
    FILE* tmp_ = nullptr;
    int out_ = -1, err_ = -1;
    bool active_ = false;
};

}  // namespace

guarded_result run_guarded(const std::function<void()>& fn) {
    guarded_result r;
    fatal_handler old = set_fatal_handler(fatal_throw_handler);
    capture cap;
    try {
        fn();
        r.ok = true;
    } catch (const FatalExit& e) {
        r.failure = "the reader gave up (status " + std::to_string(e.status) + ")";
    } catch (const std::bad_alloc&) {
        r.failure = "out of memory while reading";
    } catch (const std::exception& e) {
        r.failure = std::string("reader failure: ") + e.what();
    }
    r.output = cap.stop();
    set_fatal_handler(old);
    return r;
}

std::string first_line(const std::string& text, const std::string& fallback) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        size_t a = line.find_first_not_of(" \t\r");
        if (a == std::string::npos) continue;
        size_t b = line.find_last_not_of(" \t\r");
        line = line.substr(a, b - a + 1);
        // Only printable ASCII reaches our report: names inside a hostile image may hold anything.
        for (char& c : line)
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '?';
        if (line.size() > 160) line = line.substr(0, 157) + "...";
        return line;
    }
    return fallback;
}

}  // namespace romforge
