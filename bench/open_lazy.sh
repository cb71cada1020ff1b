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
work=${2:-$(mktemp -d)}
mkdir -p "$work"
cd "$work"
all=$(( $(nproc) - 1 ))
echo "romforge: $bin ($(grep -m1 CMAKE_BUILD_TYPE "$(dirname "$bin")/CMakeCache.txt" 2>/dev/null || echo 'build type unknown'))"

if [ ! -d B ] || [ ! -d C ] || [ ! -d D ]; then
python3 - <<'PY'
import os, random
rnd = random.Random(30)
words = [bytes(rnd.choice(b'abcdefghijklmnopqrstuvwxyz') for _ in range(rnd.randint(2, 9))) for _ in range(4000)]
def text(n):
    out = bytearray()
    while len(out) < n:
        out += rnd.choice(words) + b' '
    return bytes(out[:n])
for i in range(30000):
    d = 'B/d%03d' % (i // 300)
    os.makedirs(d, exist_ok=True)
    n = rnd.randint(1024, 4096)
    open('%s/f%05d' % (d, i), 'wb').write(text(n // 2) + rnd.randbytes(n - n // 2))
os.makedirs('C', exist_ok=True)
for i in range(8):
    with open('C/c%d' % i, 'wb') as f:
        for j in range(40):
            f.write(rnd.randbytes(1 << 20) if (i + j) % 2 else text(1 << 20))
leaves = []
def mk(path, depth):
    if depth == 6:
        leaves.append(path); return
    for k in range(5):
        mk('%s/l%d_%d' % (path, depth, k), depth + 1)
mk('D', 1)
for p in leaves: os.makedirs(p, exist_ok=True)
for i in range(200000):
    open('%s/file%06d' % (leaves[i % len(leaves)], i), 'wb').write(text(rnd.randint(0, 60)))
PY
fi
for c in B C D; do
    [ -f $c.sqfs ] || gensquashfs -q -f -c xz -D $c $c.sqfs
    size=$(stat -c %s $c.sqfs)
    part=$(( (size / 65536 + 2) * 65536 ))
    printf 'table_version 2\nflash_size 0x%x\nTABLE NULL false RAW ro 0 0 0 0x10000 0\nAPP %s true SQUASHFS rw 0 1 0x10000 0x%x 0\n' \
        $((part + 0x10000)) "$c.sqfs" "$part" > $c.conf
    [ -f $c.bin ] || "$bin" mkflash $c.conf $c.bin unchanged_fs >/dev/null
done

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
