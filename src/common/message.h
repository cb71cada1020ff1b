// The library's one message sink. Every diagnostic line (progress notes, warnings, errors) that
// the library prints goes through msg(); the sink decides where it goes. The default sink
// prints info lines on standard output and warning and error lines on standard error, exactly
// as the command shows them; a program using the library may install its own sink to collect
// or drop them. Process-wide; install a sink before starting threads (the default sink itself
// is safe to call from any thread: each call is one stdio write).
#pragma once

#include <cstdarg>

namespace romforge {

enum class msg_level : int { info = 0, warning = 1, error = 2 };

// Receives one formatted piece of text, exactly as it would be printed (normally one line with
// its newline). `ctx` is the pointer given with the sink.
using msg_sink = void (*)(void* ctx, msg_level level, const char* text);

// Formats and hands the text to the sink.
void msg(msg_level level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void vmsg(msg_level level, const char* fmt, va_list ap);

#define ROMFORGE_MSG_FN(name, level)                                               \
    __attribute__((format(printf, 1, 2))) inline void name(const char* fmt, ...) { \
        va_list ap;                                                                \
        va_start(ap, fmt);                                                         \
        vmsg(level, fmt, ap);                                                      \
        va_end(ap);                                                                \
    }
ROMFORGE_MSG_FN(msg_info, msg_level::info)
ROMFORGE_MSG_FN(msg_warn, msg_level::warning)
ROMFORGE_MSG_FN(msg_error, msg_level::error)
#undef ROMFORGE_MSG_FN

// Installs a sink (nullptr restores the default); returns the previous sink and its context.
msg_sink set_msg_sink(msg_sink sink, void* ctx, void** old_ctx = nullptr);

// The default sink: info to stdout; warning and error to stderr after flushing stdout, so the
// two streams interleave in order on a terminal.
void default_msg_sink(void* ctx, msg_level level, const char* text);

}  // namespace romforge
