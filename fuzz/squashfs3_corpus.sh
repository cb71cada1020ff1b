#!/bin/sh
# Adds squashfs 3.x (LZMA-variant "shsq") seeds to the corpus of fuzz_squashfs_load: small images
# made by the test-only 3.x image maker of tests/squashfs3 (zlib, LZMA with and without end marker,
# mixed and stored blocks, check data, fragments, export table, every object kind).
# Usage: fuzz/squashfs3_corpus.sh <build-directory-with-tests> <output-directory>
set -eu
build=${1:?build directory (configured with the tests)}
out=${2:?output directory}
mkdir -p "$out"
bin=$(cd "$build" && pwd)/tests/test_squashfs3
[ -x "$bin" ] || { echo "missing $bin: build the tests first" >&2; exit 1; }
cd "$out"
"$bin" --gtest_also_run_disabled_tests --gtest_filter='FuzzSeeds.DISABLED_Write' >/dev/null
ls sq3_*.img
