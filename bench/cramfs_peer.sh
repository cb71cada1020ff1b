#!/bin/bash
# mkcramfs beside the zlib limit program (bench/cramfs_limit.c: every file of the tree read and
# deflated in 4 KiB pages with one reused stream, the bytes written as they come) in one run, at
# 1, 2 and all cores (taskset -c 0-N: mkcramfs runs one worker per CPU it may use): wall time followed by `sync`, and
# peak memory (maximum resident set size), with the bound 2 x limit + 16 MB. Corpora: A (a copy
# of a real tree, default /usr/lib/python3.11), B (30,000 files of 1-4 KiB), C16 (8 files of
# 16 MiB - 1 of mixed data: cramfs's largest file), D (200,000 files of 0-60 bytes in a 6-level
# tree), S300k (300,000 files of a few bytes), and D.tar (mkcramfs of a tar of D; the limit
# compresses D itself).
# Usage: bench/cramfs_peer.sh ROMFORGE_BINARY [TREE_A] [CORPORA...]
# CORPORA: any of A B C16 D D.tar S300k (default: all). Medians of 3 (RUNS=1: one run).
# SOURCE_DATE_EPOCH is fixed so that images of one input compare equal. CORPUS_DIR=DIR keeps the
# generated corpora in DIR (made once, reused by later runs) instead of a temporary directory.
# Says the build type of the binary it was given (read from the CMake cache beside it).
set -euo pipefail
bin=$(realpath "${1:?romforge binary}")
tree_a=${2:-/usr/lib/python3.11}
shift $(($# >= 2 ? 2 : $#))
corpora=${*:-A B C16 D D.tar S300k}
all=$(nproc)
src=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
corpus=${CORPUS_DIR:-$work/corpus}
mkdir -p "$corpus"
corpus=$(realpath "$corpus")
export SOURCE_DATE_EPOCH=1700000000

cache=$(dirname "$bin")/CMakeCache.txt
[ -f "$cache" ] && echo "romforge build type: $(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$cache")"
cc -O2 -o "$work/cramfs_limit" "$src/cramfs_limit.c" -lz
limit=$work/cramfs_limit

cd "$corpus"
if [ ! -f .made ]; then
    rm -rf A B C16 D S300k D.tar
    python3 - <<'EOF'
import os, random
random.seed(1)
def write(p, b):
    with open(p, "wb") as f: f.write(b)
os.makedirs("B")
for d in range(30):
    os.makedirs(f"B/d{d:02}")
    for f in range(1000):
        n = random.randint(1024, 4096)
        words = b" ".join(random.choice([b"alpha", b"beta", b"gamma", b"x%d" % random.randint(0, 999)])
                          for _ in range(n // 5))
        write(f"B/d{d:02}/f{f:04}.txt", words[:n])
os.makedirs("C16")
for i in range(8):
    with open(f"C16/c{i}.bin", "wb") as fh:
        for k in range(16):
            if k % 4 == 0: chunk = os.urandom(1 << 20)
            elif k % 4 == 1: chunk = bytes(1 << 20)
            else:
                s = b"".join(b"line %d value %d\n" % (j, random.randint(0, 1 << 16)) for j in range(60000))
                chunk = s[:1 << 20].ljust(1 << 20, b".")
            fh.write(chunk[:-1] if k == 15 else chunk)
count = 0
fan = [3, 4, 4, 4, 5]
def tree(p, level):
    global count
    os.makedirs(p, exist_ok=True)
    if level == len(fan):
        for f in range(209):
            if count >= 200000: return
            n = random.randint(0, 60)
            write(f"{p}/file_{f:03}", os.urandom(n // 2 + 1).hex().encode()[:n])
            count += 1
        return
    for k in range(fan[level]): tree(f"{p}/dir{level}_{k}", level + 1)
tree("D", 0)
for d in range(300):
    os.makedirs(f"S300k/s{d:04}")
    for f in range(1000): write(f"S300k/s{d:04}/e{f:04}", b"%d\n" % (d * 1000 + f))
EOF
    cp -a "$tree_a" A
    tar -cf D.tar -C D .
    touch .made
fi

measure() {  # "seconds peak_KB" of one run followed by sync
    sync
    local s e
    s=$(date +%s.%N)
    /usr/bin/time -f "%M" -o "$work/t.out" "$@" >/dev/null 2>&1 || echo "failed: $*" >&2
    sync
    e=$(date +%s.%N)
    echo "$(echo "$e - $s" | bc -l) $(cat "$work/t.out")"
}
median3() {
    if [ "${RUNS:-3}" = 1 ]; then
        measure "$@"
        return
    fi
    local a b c
    a=$(measure "$@"); b=$(measure "$@"); c=$(measure "$@")
    printf '%s\n%s\n%s\n' "$a" "$b" "$c" | sort -n | sed -n 2p
}
row() {  # label, ours, limit
    read -r ts tk <<<"$2"
    read -r ps pk <<<"$3"
    local bound=$((2 * pk + 16 * 1024))
    printf '%-20s ours %6.2f s %6.1f MB | limit %6.2f s %5.1f MB | time %4.2fx  memory bound %.1f MB%s\n' \
        "$1" "$ts" "$(echo "$tk / 1024" | bc -l)" "$ps" "$(echo "$pk / 1024" | bc -l)" "$(echo "$ts / $ps" | bc -l)" \
        "$(echo "$bound / 1024" | bc -l)" "$([ "$tk" -le "$bound" ] || echo '  OVER')"
}

for c in $corpora; do
    tree=$c
    [ "$c" = D.tar ] && tree=D
    for j in 1 2 "$all"; do
        cpus=0-$((j - 1))
        ours=$(median3 taskset -c $cpus "$bin" mkcramfs "$c" "$work/ours.cramfs")
        lim=$(median3 taskset -c $cpus "$limit" "$tree" "$work/limit.out")
        row "mkcramfs $c j$j" "$ours" "$lim"
    done
done
