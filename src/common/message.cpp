#include "common/message.h"

#include <cstdio>
#include <string>

#include "common/last_error.h"
#include "common/progress.h"

namespace romforge {

namespace {
msg_sink g_sink = default_msg_sink;
void* g_ctx = nullptr;
}  // namespace

void default_msg_sink(void*, msg_level level, const char* text) {
    // Through the progress display, which erases its line first when one is shown.
    if (level == msg_level::info) {
        progress_print(stdout, text);
        return;
    }
    std::fflush(stdout);
    progress_print(stderr, text);
}

void vmsg(msg_level level, const char* fmt, va_list ap) {
    char small[512];
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0) return;
    if (size_t(n) < sizeof small) {
        error_note_line(level == msg_level::error, small);
        g_sink(g_ctx, level, small);
        return;
    }
    std::string big(size_t(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), fmt, ap);
    big.resize(size_t(n));
    error_note_line(level == msg_level::error, big.c_str());
    g_sink(g_ctx, level, big.c_str());
}

void msg(msg_level level, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vmsg(level, fmt, ap);
    va_end(ap);
}

msg_sink set_msg_sink(msg_sink sink, void* ctx, void** old_ctx) {
    msg_sink old = g_sink;
    if (old_ctx) *old_ctx = g_ctx;
    g_sink = sink ? sink : default_msg_sink;
    g_ctx = sink ? ctx : nullptr;
    return old;
}

}  // namespace romforge
