#!/usr/bin/env bash
# CI stage: a short smoke run of every fuzz target, seeded from its checked-in corpus
# fuzz/corpus/<target>/ (a target without one fails the stage). New inputs go to a scratch
# directory, so the checked-in corpus never changes; a crash leaves its input there and its
# log is shown.
#
#   scripts/ci-fuzz.sh [build directory]            (default: build-sanitize, as ci-sanitize.sh)
#   ROMFORGE_FUZZ_SECONDS=<n>                        seconds per target (default 5)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build-sanitize}"
seconds="${ROMFORGE_FUZZ_SECONDS:-5}"

targets=()
for src in fuzz/*.cpp; do targets+=("$(basename "$src" .cpp)"); done

CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DROMFORGE_WERROR=ON -DROMFORGE_FUZZ=ON -DROMFORGE_PYTHON=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/#/fuzz_}"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
failed=()
for t in "${targets[@]}"; do
    seeds="fuzz/corpus/$t"
    if [ ! -d "$seeds" ] || [ -z "$(ls -A "$seeds")" ]; then
        echo "fuzz $t: no seed corpus in $seeds" >&2
        failed+=("$t")
        continue
    fi
    mkdir -p "$scratch/$t/new"
    log="$scratch/$t/log"
    if "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
            -artifact_prefix="$scratch/$t/" "$scratch/$t/new" "$seeds" >"$log" 2>&1; then
        echo "fuzz $t: ok, $(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | grep -o '[0-9]*$' || echo '?') runs" \
             "from $(ls "$seeds" | wc -l) seeds"
    else
        echo "fuzz $t: FAILED; the end of its log:" >&2
        tail -n 60 "$log" >&2
        failed+=("$t")
    fi
done
if [ ${#failed[@]} -ne 0 ]; then
    echo "fuzz: failing targets: ${failed[*]}" >&2
    exit 1
fi
