// The reason of the last failure, kept per thread for romforge_last_error(), and the guard that
// every exported function runs its body in. The guard turns a fatal(status) raised below it (a
// FatalExit), an allocation failure or any other exception into that function's failure value,
// so the library never ends or unwinds into its caller. Only the outermost guard on a thread
// resets and records: exported functions call one another.
#pragma once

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

// Called by the message layer for every error line: the latest one is the default reason of a
// failure that sets none itself.
void error_note_line(const char* text);

namespace detail {
bool guard_enter();  // true for the outermost guard (which then resets the state)
void guard_leave(bool outer, bool failed, const char* func);
void guard_caught(int code, const char* what, int fatal_status);
}  // namespace detail

inline bool failed_value(int r) { return r < 0; }
template <class T>
inline bool failed_value(T* p) {
    return p == nullptr;
}

// Runs body(); returns its result, or `failure` when it threw. `func` names the call in the
// reason when nothing more specific was reported.
template <class R, class F>
R api_guard(const char* func, R failure, F&& body) {
    bool outer = detail::guard_enter();
    R r = failure;
    bool threw = false;
    try {
        r = body();
    } catch (const FatalExit& e) {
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
    detail::guard_leave(outer, threw || failed_value(r), func);
    return r;
}

}  // namespace romforge
