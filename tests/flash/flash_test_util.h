// Helpers of the flash core tests: stdout capture around in-process calls, a fresh process
// state per test, and configuration-file fixtures.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "common/fatal.h"
#include "common/last_error.h"
#include "flash/flash.h"
#include "support/test_util.h"

namespace romforge::test {

// Runs fn with stdout captured; returns what it printed, its messages of every level included.
inline std::string capture_stdout(const std::function<void()>& fn) {
    std::fflush(stdout);
    MessagesToStdout transcript;
    testing::internal::CaptureStdout();
    try {
        fn();
    } catch (...) {
        std::fflush(stdout);
        testing::internal::GetCapturedStdout();
        throw;
    }
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// Makes fatal() throw on the test's thread.
class FlashTest : public testing::Test {
   protected:
    void SetUp() override { prev_ = set_fatal_handler(fatal_throw_handler); }
    void TearDown() override { set_fatal_handler(prev_); }

    // Writes a configuration into the temp dir and loads it, capturing stdout into `out`.
    flash* load_conf_text(const std::string& text, std::string* out = nullptr) {
        write_text(dir / "flash.conf", text);
        flash* f = nullptr;
        std::string o = capture_stdout([&] { f = flash_load_conf((dir / "flash.conf").c_str()); });
        if (out) *out = o;
        return f;
    }

    // The exit status the command ends with on a configuration that must end it, and the
    // output; a library caller gets a failed load instead (-1 when the load did not fail so).
    int fatal_status(const std::string& text, std::string& out) {
        write_text(dir / "flash.conf", text);
        flash* f = nullptr;
        out = capture_stdout([&] { f = flash_load_conf((dir / "flash.conf").c_str()); });
        if (f) {
            flash_free(f);
            return -1;
        }
        return error_fatal_status();
    }

    TempDir dir;
    fatal_handler prev_ = nullptr;
};

// The tests' name for the library's owning flash pointer.
using FlashPtr = flash_ptr;

}  // namespace romforge::test
