#include "common/last_error.h"

#include <cstring>

namespace romforge {

namespace {

struct error_state {
    int depth = 0;
    int code = ERR_OK;
    std::string text;
    std::string last_line;  // latest error line printed during the current outer call
    int fatal_status = -1;
};

thread_local error_state t_err;

}  // namespace

void error_set(int code, const std::string& text) {
    if (t_err.code != ERR_OK) return;
    t_err.code = code == ERR_OK ? ERR_FAILED : code;
    t_err.text = text;
}

const char* error_text() { return t_err.text.c_str(); }
int error_code() { return t_err.code; }
int error_fatal_status() { return t_err.fatal_status; }

void error_note_line(const char* text) {
    std::string line = text ? text : "";
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (!line.empty()) t_err.last_line = line;
}

namespace detail {

bool guard_enter() {
    if (t_err.depth++ > 0) return false;
    t_err.code = ERR_OK;
    t_err.text.clear();
    t_err.last_line.clear();
    t_err.fatal_status = -1;
    return true;
}

void guard_caught(int code, const char* what, int fatal_status) {
    if (fatal_status >= 0 && t_err.fatal_status < 0) t_err.fatal_status = fatal_status;
    if (t_err.code != ERR_OK) return;
    std::string text = what ? what : "";
    if (text.empty()) text = t_err.last_line;
    if (text.empty() && fatal_status >= 0) text = "failed (status " + std::to_string(fatal_status) + ")";
    t_err.code = code;
    t_err.text = text;
}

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
        t_err.text = t_err.last_line;
    }
    if (t_err.text.empty()) t_err.text = std::string(func) + " failed";
}

}  // namespace detail

}  // namespace romforge
