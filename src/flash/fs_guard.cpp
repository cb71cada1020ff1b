// Running a filesystem reader with its failures caught and its output captured (fs_guard.h).
#include "flash/fs_guard.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "common/fatal.h"
#include "common/message.h"

namespace romforge {

namespace {

// Most captured bytes kept; a hostile image can make a reader print a line per entry.
constexpr size_t kMaxCapture = 16384;

// While the object lives, the lines this thread (and workers doing its work) print are kept
// here instead of being shown.
class capture {
   public:
    capture() { previous_ = set_msg_sink(&capture::keep, this, &previous_ctx_); }
    ~capture() { stop(); }
    capture(const capture&) = delete;
    capture& operator=(const capture&) = delete;
    std::string stop() {
        if (active_) {
            set_msg_sink(previous_, previous_ctx_);
            active_ = false;
        }
        std::lock_guard<std::mutex> lock(m_);
        return std::move(text_);
    }

   private:
    static void keep(void* ctx, msg_level, const char* text) {
        auto* c = static_cast<capture*>(ctx);
        std::lock_guard<std::mutex> lock(c->m_);
        size_t room = kMaxCapture - c->text_.size();
        c->text_.append(text, std::min(std::strlen(text), room));
    }
    msg_sink previous_ = nullptr;
    void* previous_ctx_ = nullptr;
    bool active_ = true;
    std::mutex m_;
    std::string text_;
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
