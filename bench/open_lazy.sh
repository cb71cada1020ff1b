#!/bin/bash
# Open + `ls -l` of squashfs images beside rdsquashfs -d (squashfs-tools-ng), and check and
# inspect of the same images (unless OPEN_ONLY is set), at 1, 2 and all cores (taskset), in one
# run. Whole-process wall time and peak memory (maximum resident set size), medians of RUNS
# (default 3), alternating. Export beside sqfs2tar: export_peer.sh.
# Corpora and images: corpora_lazy.sh (the peer's xz images of B, C and D, opened as standalone
# images and wrapped in a flash image with its CRC on).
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

# Wall time to the microsecond (time(1) gives hundredths, too coarse for an open of a few
# milliseconds) and peak memory from time(1), of one run.
measure() {
    local t0=$EPOCHREALTIME
    /usr/bin/time -f "%M" -o t.out "$@" >/dev/null 2>&1 || true
    local t1=$EPOCHREALTIME
    echo "$(echo "$t1 - $t0" | bc -l) $(cat t.out)"
}
source "$here/median_alt.sh"
fmt() { local s m; read -r s m <<<"$1"; printf '%7.4f s %8.1f MB' "$s" "$(echo "$m/1024" | bc -l)"; }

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
    [ -n "${OPEN_ONLY:-}" ] && continue
    for c in B C D; do
        mapfile -t r < <(median_alt "taskset -c $cores $bin check $c.bin" "taskset -c $cores $bin inspect $c.bin --json")
        printf '%s check %s | inspect %s\n' $c "$(fmt "${r[0]}")" "$(fmt "${r[1]}")"
    done
done
