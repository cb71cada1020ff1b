#!/usr/bin/env bash
# CI stage: builds with clang under ThreadSanitizer, warnings as errors, and runs the suites that
# drive the library from several threads or start worker threads of its own: the threads suite
# (several images on several threads at once) and the library suites below the command. Any
# race report fails its test.
#
#   scripts/ci-tsan.sh [build directory]            (default: build-tsan)
#   ROMFORGE_TSAN_SUITES="threads flash ..."        the suites (folders of tests/) to build and run;
#                                                   the default, "threads common flash", keeps the
#                                                   stage near two minutes on two cores (the build
#                                                   of the library is most of it). The suites of
#                                                   the pipelines (cramfs squashfs squashfs3 minifs
#                                                   archive) pass too, in about twice the time.
#   JOBS=N                                          build and test N at a time (default: every core)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build-tsan}"
jobs="${JOBS:-$(nproc)}"
read -r -a suites <<<"${ROMFORGE_TSAN_SUITES:-threads common flash}"

CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DROMFORGE_WERROR=ON -DROMFORGE_TSAN=ON -DROMFORGE_PYTHON=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target romforge_cli "${suites[@]/#/test_}"
echo "tsan: suites ${suites[*]}"

# A report ends the process with a failure status, so the test that raced fails.
export TSAN_OPTIONS="halt_on_error=1:exitcode=66:second_deadlock_stack=1"
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 900 -E '^package[.]install$|_NOT_BUILT$'
