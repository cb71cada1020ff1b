#!/usr/bin/env bash
# Sets up what is missing, builds, and runs every test suite; JOBS=N runs N at a time (default:
# every core).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
ctest --test-dir build --output-on-failure -j "${JOBS:-$(nproc)}" --timeout 900
