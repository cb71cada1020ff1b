// The library's message sinks. Every diagnostic line (progress notes, warnings, errors) that the
// library prints goes through msg(); a sink decides where it goes.
//
// Two levels. The process-wide sink receives the lines of every thread that has no sink of its
// own: by default it prints info lines on standard output and warning and error lines on
// standard error, exactly as the command shows them; a program using the library may install
// its own (romforge_set_message_handler) to collect or drop them. A thread may install a sink of
// its own (set_msg_sink), which then receives that thread's lines instead: a load that watches
// what its readers print, a test that collects one call's transcript. Worker threads started for
// a thread's work carry its sink along (thread_context.h), so their lines go where the thread's
// would.
//
// Thread-safety: either sink may be set from any thread at any time. The process-wide sink is
// called from several threads at once when several use the library, so it must be safe for
// that; the default is (each call is one stdio write). A thread's own sink is only called from
// that thread and the workers doing its work.
#pragma once

#include <cstdarg>

namespace romforge {

enum class msg_level : int { info = 0, warning = 1, error = 2 };

// Receives one formatted piece of text, exactly as it would be printed (normally one line with
// its newline). `ctx` is the pointer given with the sink.
using msg_sink = void (*)(void* ctx, msg_level level, const char* text);
// The same with the level as a plain int, the form of the C API's handler.
using msg_int_sink = void (*)(void* ctx, int level, const char* text);

// Formats and hands the text to the calling thread's sink.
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

// Installs a sink for the calling thread (nullptr: the thread's lines go to the process-wide
// sink again). Returns the thread's previous sink and its context, or process_msg_sink when it
// had none, so that installing the returned pair restores exactly what was there.
msg_sink set_msg_sink(msg_sink sink, void* ctx, void** old_ctx = nullptr);
// The calling thread's own sink and its context, or nullptr when it has none.
msg_sink thread_msg_sink(void** ctx);

// Installs the process-wide sink (nullptr restores the default), in either form.
void set_process_msg_sink(msg_sink sink, void* ctx);
void set_process_msg_sink(msg_int_sink sink, void* ctx);

// Hands text to the process-wide sink in force: what a thread's own sink forwards to when it
// passes lines on (it is what set_msg_sink returns for a thread without a sink of its own).
void process_msg_sink(void* ctx, msg_level level, const char* text);

// The default sink: info to stdout; warning and error to stderr after flushing stdout, so the
// two streams interleave in order on a terminal.
void default_msg_sink(void* ctx, msg_level level, const char* text);

}  // namespace romforge
