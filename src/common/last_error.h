// The reason of the last failure, kept per thread for romforge_last_error(), and the guard that
// every exported function runs its body in. The guard turns a fatal(status) raised below it (a
// FatalExit), an allocation failure or any other exception into that function's failure value,
// so the library never ends or unwinds into its caller. Only the outermost guard on a thread
// resets, catches and records: exported functions call one another.
#pragma once

#include <cstdint>
#include <new>
#include <string>

#include "common/fatal.h"

namespace romforge {

// Codes of romforge_error_code (romforge.h); kept here as plain ints so common stays below the
// public header.
constexpr int ERR_OK = 0;
constexpr int ERR_ARGUMENT = 1;
constexpr int ERR_NOT_FOUND = 2;
constexpr int ERR_IO = 3;
constexpr int ERR_FORMAT = 4;
constexpr int ERR_NO_MEMORY = 5;
constexpr int ERR_UNSUPPORTED = 6;
constexpr int ERR_FAILED = 7;

// Sets the failure of the current call (the first one set wins within one outer call).
void error_set(int code, const std::string& text);
const char* error_text();
int error_code();
// The exit status of the fatal() that ended the last failed call, or -1.
int error_fatal_status();

// Called by the message layer for every line printed during a call: the latest error line is
// the default reason of a failure that sets none itself; without one, the last lines printed
// (which name what failed, e.g. "... please check the config of X") are.
void error_note_line(bool is_error, const char* text);

// The romforge command sets this: a fatal() below an exported call then passes the guards and
// reaches the command, which ends (or, in a session, abandons the command) with its status
// exactly where it always did. Library callers leave it off and get failure values.
void set_fatal_passes_guards(bool on);

namespace detail {
bool fatal_passes_guards();
bool guard_enter();  // true for the outermost guard (which then resets the state)
void guard_leave(bool outer, bool failed, const char* func);
void guard_nested_leave();
void guard_caught(int code, const char* what, int fatal_status);
}  // namespace detail

inline bool failed_value(int r) { return r < 0; }
inline bool failed_value(int64_t r) { return r < 0; }  // sizes, as ssize_t results are
template <class T>
inline bool failed_value(T* p) {
    return p == nullptr;
}

// Runs body(); returns its result, or `failure` when it threw. `func` names the call in the
// reason when nothing more specific was reported.
template <class R, class F>
R api_guard(const char* func, R failure, F&& body) {
    if (!detail::guard_enter()) {
        // Nested in another exported call: that outermost guard catches and records, so a
        // failure that ends the whole operation is not turned into a value half-way down.
        struct leave {
            ~leave() { detail::guard_nested_leave(); }
        } scope;
        return body();
    }
    R r = failure;
    bool threw = false;
    try {
        r = body();
    } catch (const FatalExit& e) {
        if (detail::fatal_passes_guards()) {
            detail::guard_nested_leave();
            throw;
        }
        threw = true;
        detail::guard_caught(ERR_FAILED, nullptr, e.status);
    } catch (const std::bad_alloc&) {
        threw = true;
        detail::guard_caught(ERR_NO_MEMORY, "out of memory", -1);
    } catch (const std::exception& e) {
        threw = true;
        detail::guard_caught(ERR_FAILED, e.what(), -1);
    } catch (...) {
        threw = true;
        detail::guard_caught(ERR_FAILED, "unexpected failure", -1);
    }
    if (threw) r = failure;
    detail::guard_leave(true, threw || failed_value(r), func);
    return r;
}

}  // namespace romforge
