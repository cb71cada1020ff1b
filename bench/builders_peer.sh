#!/bin/bash
# The builders beside the peer in one run, at 1, 2 and all cores (taskset, and -j for both):
#   - mksqfs (xz and lz4) and gensquashfs of corpora A (a copy of a real tree, default
#     /usr/lib/python3.11), B (30,000 files of 1-4 KiB), C (8 x 40 MiB of mixed data), D (200,000
#     files of 0-60 bytes in a 6-level tree) and S300k (300,000 files of a few bytes): wall time
#     followed by `sync`, and peak memory (maximum resident set size);
#   - mksqfs of a tar of D beside tar2sqfs;
#   - the image sizes of D, and a one-file edit of our image of D (`-i IMAGE add`) beside the
#     peer's full build of D.
# Usage: bench/builders_peer.sh ROMFORGE_BINARY [TREE_A] [CORPORA...]
# CORPORA: any of A B C D S300k (default: all). Medians of 3 (RUNS=1: one run); SOURCE_DATE_EPOCH is fixed so that
# images of one input compare equal. Says the build type of the binary it was given (read from
# the CMake cache beside it, when there is one).
set -euo pipefail
bin=$(realpath "${1:?romforge binary}")
tree_a=${2:-/usr/lib/python3.11}
shift $(($# >= 2 ? 2 : $#))
corpora=${*:-A B C D S300k}
all=$(nproc)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
export SOURCE_DATE_EPOCH=1700000000

cache=$(dirname "$bin")/CMakeCache.txt
[ -f "$cache" ] && echo "romforge build type: $(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$cache")"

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
os.makedirs("C")
for i in range(8):
    with open(f"C/c{i}.bin", "wb") as fh:
        for k in range(40):
            if k % 4 == 0: fh.write(os.urandom(1 << 20))
            elif k % 4 == 1: fh.write(bytes(1 << 20))
            else:
                s = b"".join(b"line %d value %d\n" % (j, random.randint(0, 1 << 16)) for j in range(60000))
                fh.write(s[:1 << 20].ljust(1 << 20, b"."))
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

measure() {  # "seconds peak_MB" of one run followed by sync
    sync
    local s e
    s=$(date +%s.%N)
    /usr/bin/time -f "%M" -o t.out "$@" >/dev/null 2>&1 || echo "failed: $*" >&2
    sync
    e=$(date +%s.%N)
    echo "$(echo "$e - $s" | bc -l) $(($(cat t.out) / 1024))"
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
row() {  # label, ours, peer
    read -r ts tm <<<"$2"
    read -r ps pm <<<"$3"
    printf '%-26s ours %6.2f s %6d MB | peer %6.2f s %6d MB | time %4.2fx  memory bound %d MB\n' \
        "$1" "$ts" "$tm" "$ps" "$pm" "$(echo "$ts / $ps" | bc -l)" $((2 * pm + 16))
}

for c in $corpora; do
    for comp in xz lz4; do
        [ "$c" = C ] || [ "$c" = A ] || [ $comp = xz ] || continue
        for j in 1 2 "$all"; do
            cpus=0-$((j - 1))
            ours=$(median3 taskset -c $cpus "$bin" mksqfs "$c" ours.sqfs -c $comp -j $j)
            peer=$(median3 taskset -c $cpus gensquashfs -q -f -c $comp -j $j -D "$c" peer.sqfs)
            row "mksqfs $c $comp j$j" "$ours" "$peer"
        done
    done
done

case " $corpora " in *" D "*)
    for j in 1 2 "$all"; do
        cpus=0-$((j - 1))
        ours=$(median3 taskset -c $cpus "$bin" mksqfs D.tar ours.sqfs -j $j)
        peer=$(median3 taskset -c $cpus tar2sqfs -q -f -c xz -j $j peer.sqfs <D.tar)
        row "import D.tar xz j$j" "$ours" "$peer"
    done
    "$bin" mksqfs D ours_D.sqfs >/dev/null
    gensquashfs -q -f -c xz -D D peer_D.sqfs
    "$bin" mksqfs D.tar ours_Dtar.sqfs >/dev/null
    tar2sqfs -q -f -c xz peer_Dtar.sqfs <D.tar
    o=$(stat -c %s ours_D.sqfs) p=$(stat -c %s peer_D.sqfs)
    ot=$(stat -c %s ours_Dtar.sqfs) pt=$(stat -c %s peer_Dtar.sqfs)
    printf 'image D: ours %d bytes, peer %d (%+.2f%%); from D.tar: ours %d, tar2sqfs %d (%+.2f%%)\n' \
        "$o" "$p" "$(echo "($o - $p) * 100 / $p" | bc -l)" "$ot" "$pt" "$(echo "($ot - $pt) * 100 / $pt" | bc -l)"
    echo hello >one.txt
    for j in 1 2 "$all"; do
        cpus=0-$((j - 1))
        edit() { cp ours_D.sqfs edit.sqfs && taskset -c "$cpus" "$bin" -i edit.sqfs add SQUASHFS/added.txt one.txt; }
        ours=$(median3 bash -c "$(declare -f edit); cpus=$cpus bin=$bin; edit")
        peer=$(median3 taskset -c $cpus gensquashfs -q -f -c xz -j $j -D D peer.sqfs)
        row "edit D (peer: full) j$j" "$ours" "$peer"
    done
    ;;
esac
