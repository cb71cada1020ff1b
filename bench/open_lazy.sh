#!/bin/bash
# Open + `ls -l` of squashfs images beside rdsquashfs -d (squashfs-tools-ng), and check, inspect
# and export of the same images, at 1, 2 and all cores (taskset), in one run. Whole-process
# wall time and peak memory (maximum resident set size), medians of 3, alternating.
# Corpora (made here, deterministic): B = 30,000 files of 1-4 KB, C = 8 x 40 MiB of mixed text
# and random data, D = 200,000 files of 0-60 bytes in a 6-level tree. Images are the peer's xz
# images (gensquashfs), opened as standalone images and wrapped in a flash.conf (CRC on).
# Usage: bench/open_lazy.sh ROMFORGE_BINARY [WORK_DIR]   (the binary's build type is printed;
# build Release, or RelWithDebInfo, for figures).
set -euo pipefail
bin=$(realpath "${1:?romforge binary}")
here=$(dirname "$(realpath "$0")")
work=${2:-$(mktemp -d)}
mkdir -p "$work"
cd "$work"
all=$(( $(nproc) - 1 ))
echo "romforge: $bin ($(grep -m1 CMAKE_BUILD_TYPE "$(dirname "$bin")/CMakeCache.txt" 2>/dev/null || echo 'build type unknown'))"

source "$here/corpora_lazy.sh" "$bin"

measure() { /usr/bin/time -f "%e %M" -o t.out "$@" >/dev/null 2>&1 || true; cat t.out; }
# Medians of 3 of several commands, run alternately: prints one "seconds peak_kib" line each.
median_alt() {
    local n=$# i k
    local -a runs
    for k in 1 2 3; do
        i=0
        for cmd in "$@"; do runs[$((i * 3 + k - 1))]=$(eval "measure $cmd"); i=$((i + 1)); done
    done
    for ((i = 0; i < n; i++)); do
        printf '%s\n%s\n%s\n' "${runs[$((i * 3))]}" "${runs[$((i * 3 + 1))]}" "${runs[$((i * 3 + 2))]}" | sort -n | sed -n 2p
    done
}
fmt() { local s m; read -r s m <<<"$1"; printf '%7.3f s %8.1f MB' "$s" "$(echo "$m/1024" | bc -l)"; }

for cores in 0 0-1 0-$all; do
    echo "== cores $cores"
    for c in B C D; do
        inodes=$(find $c | wc -l)
        mapfile -t r < <(median_alt "taskset -c $cores rdsquashfs -d $c.sqfs" \
            "taskset -c $cores $bin -i $c.sqfs ls -l SQUASHFS" "taskset -c $cores $bin -i $c.bin ls -l APP")
        printf '%s open+ls -l  rdsquashfs -d %s | standalone %s | flash %s | goal %.1f MB, %.3f s\n' $c \
            "$(fmt "${r[0]}")" "$(fmt "${r[1]}")" "$(fmt "${r[2]}")" "$(echo "32 + $inodes * 200 / 1048576" | bc -l)" \
            "$(echo "$(cut -d' ' -f1 <<<"${r[0]}") * 1.5" | bc -l)"
    done
    for c in B C D; do
        mapfile -t r < <(median_alt "taskset -c $cores $bin check $c.bin" "taskset -c $cores $bin inspect $c.bin --json" \
            "taskset -c $cores $bin -i $c.bin export APP $c.tar" "taskset -c $cores sqfs2tar $c.sqfs")
        printf '%s check %s | inspect %s | export %s | sqfs2tar %s\n' $c "$(fmt "${r[0]}")" "$(fmt "${r[1]}")" \
            "$(fmt "${r[2]}")" "$(fmt "${r[3]}")"
    done
done
