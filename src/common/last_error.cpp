#include "common/last_error.h"

#include <atomic>
#include <cstring>

namespace romforge {

namespace {

struct error_state {
    int depth = 0;
    int code = ERR_OK;
    std::string text;
    std::string last_line;    // latest error line printed during the current outer call
    std::string line_before;  // the error line before it
    std::string recent[2];    // the last two non-empty lines of any level, oldest first
    int fatal_status = -1;
};

thread_local error_state t_err;
std::atomic<bool> g_fatal_passes_guards{false};

}  // namespace

void error_set(int code, const std::string& text) {
    if (t_err.code != ERR_OK) return;
    t_err.code = code == ERR_OK ? ERR_FAILED : code;
    t_err.text = text;
}

const char* error_text() { return t_err.text.c_str(); }
int error_code() { return t_err.code; }
int error_fatal_status() { return t_err.fatal_status; }

void error_note_line(bool is_error, const char* text) {
    if (t_err.depth == 0) return;  // printed outside any call: nobody's reason
    std::string line = text ? text : "";
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
        line.pop_back();
    if (line.empty()) return;
    if (is_error) {
        t_err.line_before = std::move(t_err.last_line);
        t_err.last_line = line;
    }
    t_err.recent[0] = std::move(t_err.recent[1]);
    t_err.recent[1] = line;
}

namespace {
// The reason of a failure that set none: its error line, else what was printed last.
std::string printed_reason() {
    // A closing line like "please check the config of X" names the file; the line before it
    // says what is wrong with it.
    if (!t_err.last_line.empty())
        return t_err.line_before.empty() ? t_err.last_line : t_err.line_before + "; " + t_err.last_line;
    if (t_err.recent[0].empty()) return t_err.recent[1];
    return t_err.recent[0] + "; " + t_err.recent[1];
}
}  // namespace

void set_fatal_passes_guards(bool on) { g_fatal_passes_guards.store(on); }

namespace detail {

bool fatal_passes_guards() { return g_fatal_passes_guards.load(); }

bool guard_enter() {
    if (t_err.depth++ > 0) return false;
    t_err.code = ERR_OK;
    t_err.text.clear();
    t_err.last_line.clear();
    t_err.line_before.clear();
    t_err.recent[0].clear();
    t_err.recent[1].clear();
    t_err.fatal_status = -1;
    return true;
}

void guard_caught(int code, const char* what, int fatal_status) {
    if (fatal_status >= 0 && t_err.fatal_status < 0) t_err.fatal_status = fatal_status;
    if (t_err.code != ERR_OK) return;
    std::string text = what ? what : "";
    if (text.empty()) text = printed_reason();
    if (text.empty() && fatal_status >= 0) text = "failed (status " + std::to_string(fatal_status) + ")";
    t_err.code = code;
    t_err.text = text;
}

void guard_nested_leave() { --t_err.depth; }

void guard_leave(bool outer, bool failed, const char* func) {
    --t_err.depth;
    if (!outer) return;
    if (!failed) {
        t_err.code = ERR_OK;
        t_err.text.clear();
        return;
    }
    if (t_err.code == ERR_OK) {
        t_err.code = ERR_FAILED;
        t_err.text = printed_reason();
    }
    if (t_err.text.empty()) t_err.text = std::string(func) + " failed";
}

}  // namespace detail

}  // namespace romforge
