#!/bin/bash
# Export of squashfs images beside sqfs2tar (squashfs-tools-ng), at 1, 2 and all cores (taskset;
# our export uses the CPUs it is given), in one run: whole-process wall time and peak memory
# (maximum resident set size), medians of 3, alternating. Both write their archive to a file.
# Corpora B, C, D and their xz images: see corpora_lazy.sh. Ours exports the bare image
# (`-i X.sqfs export SQUASHFS`) and the flash image (`-i X.bin export APP`).
# With BASE=OTHER_ROMFORGE_BINARY, the archives are also made by that binary and compared byte
# for byte with ours (SOURCE_DATE_EPOCH is fixed).
# Usage: [BASE=...] [RUNS=1] bench/export_peer.sh ROMFORGE_BINARY [WORK_DIR] [CORPORA...]
set -euo pipefail
bin=$(realpath "${1:?romforge binary}")
here=$(dirname "$(realpath "$0")")
work=${2:-$(mktemp -d)}
shift $(($# >= 2 ? 2 : $#))
corpora=${*:-B C D}
mkdir -p "$work"
cd "$work"
export SOURCE_DATE_EPOCH=1700000000
all=$(($(nproc) - 1))
echo "romforge: $bin ($(grep -m1 CMAKE_BUILD_TYPE "$(dirname "$bin")/CMakeCache.txt" 2>/dev/null || echo 'build type unknown'))"
source "$here/corpora_lazy.sh" "$bin"

if [ -n "${BASE:-}" ]; then
    for c in $corpora; do
        "$BASE" -i $c.sqfs export SQUASHFS base_$c.tar
        "$bin" -i $c.sqfs export SQUASHFS ours_$c.tar
        cmp base_$c.tar ours_$c.tar && echo "$c: same archive bytes as $BASE"
        rm -f base_$c.tar ours_$c.tar
    done
fi

measure() { /usr/bin/time -f "%e %M" -o t.out "$@" >/dev/null 2>&1 || echo "failed: $*" >&2; cat t.out; }
source "$here/median_alt.sh"
fmt() { local s m; read -r s m <<<"$1"; printf '%7.2f s %7.1f MB' "$s" "$(echo "$m/1024" | bc -l)"; }

for cores in 0 0-1 0-$all; do
    echo "== cores $cores"
    for c in $corpora; do
        mapfile -t r < <(median_alt "taskset -c $cores sh -c 'exec sqfs2tar $c.sqfs >peer_$c.tar'" \
            "taskset -c $cores $bin -i $c.sqfs export SQUASHFS ours_$c.tar" \
            "taskset -c $cores $bin -i $c.bin export APP flash_$c.tar")
        printf '%s export  sqfs2tar %s | ours bare %s | ours flash %s | %.2fx\n' $c "$(fmt "${r[0]}")" \
            "$(fmt "${r[1]}")" "$(fmt "${r[2]}")" \
            "$(echo "$(cut -d' ' -f1 <<<"${r[1]}") / $(cut -d' ' -f1 <<<"${r[0]}")" | bc -l)"
        rm -f peer_$c.tar ours_$c.tar flash_$c.tar
    done
done
