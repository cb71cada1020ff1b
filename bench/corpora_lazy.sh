#!/bin/bash
# Makes, in the current directory, the corpora of the read-side benchmarks (open_lazy.sh,
# export_peer.sh) when they are missing, deterministic: B = 30,000 files of 1-4 KB, C = 8 x 40 MiB
# of mixed text and random data, D = 200,000 files of 0-60 bytes in a 6-level tree; their
# squashfs xz images made by the peer (gensquashfs), B.sqfs, C.sqfs, D.sqfs, and each wrapped in a
# flash image (B.bin, ...: partition APP, CRC on) made by the romforge binary given.
# Usage: source bench/corpora_lazy.sh ROMFORGE_BINARY
corpora_bin=${1:?romforge binary}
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
    [ -f $c.bin ] || "$corpora_bin" mkflash $c.conf $c.bin unchanged_fs >/dev/null
done
