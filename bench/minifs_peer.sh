#!/bin/bash
# mkminifs beside its limit program, and open + `ls -l` of minifs images beside rdsquashfs -d of
# the same trees' squashfs images, in one run, at 1, 2 and all cores (taskset; mkminifs and
# the limit use one thread, so the core counts show only the machine's noise).
#   - build: `mkminifs TREE IMAGE 0x4000000` beside bench_minifs_limit (zlib level 9 over each
#     file's 8 KiB blocks with one reused stream, written out as it goes): wall time of the
#     command followed by `sync`, and peak memory (maximum resident set size). Goal: memory at
#     most 2x the limit's + 16 MB. The image of a directory and of a tar of it, and of two runs,
#     compare equal (SOURCE_DATE_EPOCH fixed).
#   - open: `romforge -i IMAGE ls -l P` (a flash image with the minifs image in partition P) and
#     `romforge -i IMAGE.img ls -l MINIFS` (standalone) beside `rdsquashfs -d` of gensquashfs's
#     xz image of the tree. Goal: at most 32 MB + 200 bytes per inode, at most 1.5x the time.
# Corpora (made here, deterministic), cut to what one minifs device holds (1024 blocks of 64 KiB,
# names of at most 32 bytes, files of at most 8 MiB): A = a copy of TREE_A (default
# /usr/lib/python3.11) without what minifs cannot hold, B = 16,000 files of 1-4 KiB (half text,
# half random), C = 7 x 8 MiB of mixed text and random data, D = 60,000 files of 0-60 bytes in a
# 6-level tree. Medians of 3, alternating (RUNS=1: one run).
# Usage: bench/minifs_peer.sh ROMFORGE_BINARY LIMIT_BINARY [TREE_A] [CORPORA...]
#   LIMIT_BINARY: bench_minifs_limit from a build with -DROMFORGE_BENCH=ON.
set -euo pipefail
bin=$(realpath "${1:?romforge binary}")
limit=$(realpath "${2:?bench_minifs_limit binary}")
tree_a=${3:-/usr/lib/python3.11}
shift $(($# >= 3 ? 3 : $#))
corpora=${*:-A B C D}
all=$(($(nproc) - 1))
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
export SOURCE_DATE_EPOCH=1700000000
cache=$(dirname "$bin")/CMakeCache.txt
[ -f "$cache" ] && echo "romforge build type: $(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$cache")"

python3 - "$tree_a" $corpora <<'PY'
import os, random, shutil, sys
rnd = random.Random(30)
words = [bytes(rnd.choice(b'abcdefghijklmnopqrstuvwxyz') for _ in range(rnd.randint(2, 9))) for _ in range(4000)]
def text(n):
    out = bytearray()
    while len(out) < n:
        out += rnd.choice(words) + b' '
    return bytes(out[:n])
src_a, which = sys.argv[1], sys.argv[2:]
if 'A' in which:
    for root, dirs, files in os.walk(src_a):
        dirs[:] = sorted(d for d in dirs if len(d) <= 32 and not os.path.islink(os.path.join(root, d)))
        out = os.path.join('A', os.path.relpath(root, src_a))
        os.makedirs(out, exist_ok=True)
        for f in sorted(files):
            p = os.path.join(root, f)
            if len(f) <= 32 and not os.path.islink(p) and os.path.isfile(p) and os.path.getsize(p) <= 8 << 20:
                shutil.copyfile(p, os.path.join(out, f))
if 'B' in which:
    for i in range(16000):
        d = 'B/d%03d' % (i // 300)
        os.makedirs(d, exist_ok=True)
        m = rnd.randint(1024, 4096)
        open('%s/f%05d' % (d, i), 'wb').write(text(m // 2) + rnd.randbytes(m - m // 2))
if 'C' in which:
    os.makedirs('C', exist_ok=True)
    for i in range(7):
        with open('C/c%d' % i, 'wb') as f:
            for j in range(8):
                f.write(rnd.randbytes(1 << 20) if (i + j) % 2 else text(1 << 20))
if 'D' in which:
    leaves = []
    def mk(path, depth):
        if depth == 6:
            leaves.append(path); return
        for k in range(5):
            mk('%s/l%d_%d' % (path, depth, k), depth + 1)
    mk('D', 1)
    for p in leaves: os.makedirs(p, exist_ok=True)
    for i in range(60000):
        open('%s/file%06d' % (leaves[i % len(leaves)], i), 'wb').write(text(rnd.randint(0, 60)))
PY

measure() { /usr/bin/time -f "%e %M" -o t.out "$@" >/dev/null 2>&1 || true; cat t.out; }
source "$(dirname "$(realpath "$0")")/median_alt.sh"
fmt() { local s m; read -r s m <<<"$1"; printf '%6.2f s %7.1f MB' "$s" "$(echo "$m/1024" | bc -l)"; }
mb() { local s m; read -r s m <<<"$1"; echo "$m/1024" | bc -l; }
secs() { local s m; read -r s m <<<"$1"; echo "$s"; }

echo "== images"
for c in $corpora; do
    "$bin" mkminifs $c $c.img 0x4000000 >/dev/null 2>&1
    "$bin" mkminifs $c $c.again 0x4000000 >/dev/null 2>&1
    tar --sort=name -cf $c.tar -C $c .
    "$bin" mkminifs $c.tar $c.fromtar 0x4000000 >/dev/null 2>&1
    same=$(cmp -s $c.img $c.again && echo same || echo DIFFERENT)
    tar_same=$(cmp -s $c.img $c.fromtar && echo same || echo DIFFERENT)
    size=$(stat -c %s $c.img)
    part=$(((size / 65536 + 2) * 65536))
    printf 'table_version 2\nflash_size 0x%x\ncrc32 true\nTABLE NULL false RAW ro 0 0 0 0x10000 0\nP %s true MINIFS rw 0 1 0x10000 0x%x 0\n' \
        $((part + 0x10000)) $c.img $part >$c.conf
    "$bin" mkflash $c.conf $c.bin unchanged_fs >/dev/null
    gensquashfs -q -f -c xz -D $c $c.sqfs
    printf '%s: %s bytes, %d inodes; two builds %s, directory and tar %s\n' $c $size "$(find $c | wc -l)" $same $tar_same
done

for cores in 0 0-1 0-$all; do
    echo "== cores $cores"
    for c in $corpora; do
        mapfile -t r < <(median_alt "taskset -c $cores sh -c '$limit $c $c.lim && sync'" \
            "taskset -c $cores sh -c '$bin mkminifs $c $c.out 0x4000000 && sync'")
        goal=$(echo "2 * $(mb "${r[0]}") + 16" | bc -l)
        printf '%s build   limit %s | mkminifs %s | goal %.1f MB: %s\n' $c "$(fmt "${r[0]}")" "$(fmt "${r[1]}")" \
            "$goal" "$(echo "$(mb "${r[1]}") <= $goal" | bc -l | sed 's/1/met/;s/0/MISSED/')"
    done
    for c in $corpora; do
        inodes=$(find $c | wc -l)
        mapfile -t r < <(median_alt "taskset -c $cores rdsquashfs -d $c.sqfs" \
            "taskset -c $cores $bin -i $c.bin ls -l P" "taskset -c $cores $bin -i $c.img ls -l MINIFS")
        goal=$(echo "32 + $inodes * 200 / 1048576" | bc -l)
        tgoal=$(echo "1.5 * $(secs "${r[0]}")" | bc -l)
        printf '%s open+ls rdsquashfs -d %s | flash %s | standalone %s | goal %.1f MB, %.2f s\n' $c "$(fmt "${r[0]}")" \
            "$(fmt "${r[1]}")" "$(fmt "${r[2]}")" "$goal" "$tgoal"
    done
done
