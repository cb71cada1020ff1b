#!/usr/bin/env bash
# Configures and builds romforge into build/ (extra arguments go to the CMake configure step):
# an optimised Release build that keeps its debug information (-g costs no speed).
# ROMFORGE_WERROR=ON in the environment makes every compiler warning an error (CI does this);
# JOBS=N builds with N jobs (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
extra=()
if [ -n "${ROMFORGE_WERROR:-}" ]; then extra+=("-DROMFORGE_WERROR=$ROMFORGE_WERROR"); fi
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O3 -DNDEBUG -g" \
    "-DCMAKE_C_FLAGS_RELEASE=-O3 -DNDEBUG -g" "${extra[@]}" "$@" >/dev/null
cmake --build build -j "${JOBS:-$(nproc)}"
