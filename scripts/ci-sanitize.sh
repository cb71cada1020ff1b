#!/usr/bin/env bash
# CI stage: builds with clang, warnings as errors, under AddressSanitizer and
# UndefinedBehaviorSanitizer (with libFuzzer's instrumentation, so the fuzz stage reuses the
# same build), then runs the test suites built in it. Any sanitizer report fails its test.
#
#   scripts/ci-sanitize.sh [build directory]        (default: build-sanitize)
#   ROMFORGE_SANITIZE_SUITES="common cramfs ..."    the suites (folders of tests/) to build and run;
#                                                   "all" for every one. The default leaves out cli
#                                                   and interop, the end-to-end suites that the
#                                                   README stage runs, so the stage fits a 2-core
#                                                   CI machine; the decoder suites all run.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build-sanitize}"
jobs="$(nproc)"

suites=()
if [ "${ROMFORGE_SANITIZE_SUITES:-}" = all ]; then
    for d in tests/*/; do
        n="$(basename "$d")"
        compgen -G "tests/$n/*.cpp" >/dev/null && [ "$n" != support ] && suites+=("$n")
    done
elif [ -n "${ROMFORGE_SANITIZE_SUITES:-}" ]; then
    read -r -a suites <<<"$ROMFORGE_SANITIZE_SUITES"
else
    for d in tests/*/; do
        n="$(basename "$d")"
        case "$n" in support|cli|interop) continue ;; esac
        compgen -G "tests/$n/*.cpp" >/dev/null && suites+=("$n")
    done
fi

# The Python binding and the installed-package test stay in the README stage: a sanitized
# library loads into no uninstrumented interpreter and links into no consumer built without the
# sanitizer runtime.
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DROMFORGE_WERROR=ON -DROMFORGE_FUZZ=ON -DROMFORGE_PYTHON=OFF >/dev/null
# Only the suites built register their tests with ctest (they are discovered from the binaries);
# each suite left out stands as one <suite>_NOT_BUILT placeholder, skipped below.
cmake --build "$build" -j "$jobs" --target romforge_cli "${suites[@]/#/test_}"
echo "sanitize: suites ${suites[*]}"

export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 900 -E '^package[.]install$|_NOT_BUILT$'
