#!/usr/bin/env bash
# CI stage: builds everything with clang, warnings as errors, under AddressSanitizer and
# UndefinedBehaviorSanitizer (with libFuzzer's instrumentation, so the fuzz stage reuses the
# same build), then runs every test suite in that build. Any sanitizer report fails its test.
#
#   scripts/ci-sanitize.sh [build directory]        (default: build-sanitize)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build-sanitize}"
jobs="$(nproc)"

# The Python binding and the installed-package test stay in the README stage: a sanitized
# library loads into no uninstrumented interpreter and links into no consumer built without the
# sanitizer runtime.
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DROMFORGE_WERROR=ON -DROMFORGE_FUZZ=ON -DROMFORGE_PYTHON=OFF >/dev/null
cmake --build "$build" -j "$jobs"

export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 900 -E '^package[.]install$'
