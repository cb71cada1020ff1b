#!/bin/bash
# Whole-process time and peak memory of the romforge command on flash images holding a squashfs
# partition, beside the image's own size:
#   - open + ls of an image of a large tree (default /usr/lib/gcc, about 240 MB);
#   - open + add one 10 KiB file + save of an image of /usr/lib/python3, on one CPU and on all;
#   - an image holding one 257 MiB sparse file: open + ls, get of the file, export, edit + save;
#   - mkflash, which loads and rebuilds the squashfs partition, of the python3 image and of an
#     image of eight 40 MiB files, beside the bound 2 x image + 64 MB.
# Usage: bench/squashfs_lazy.sh ROMFORGE_BINARY [LARGE_TREE] [EDIT_TREE]
# Medians of 3 runs; peak memory is the maximum resident set size.
set -euo pipefail
bin=$(realpath "${1:?romforge binary}")
large=${2:-/usr/lib/gcc}
edit=${3:-/usr/lib/python3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# One timed run: prints "seconds peak_kib".
measure() { /usr/bin/time -f "%e %M" -o t.out "$@" >/dev/null 2>&1 || true; cat t.out; }
median3() {
    local a b c
    a=$(measure "$@"); b=$(measure "$@"); c=$(measure "$@")
    printf '%s\n%s\n%s\n' "$a" "$b" "$c" | sort -n | sed -n 2p
}

# A flash image whose APP partition is the peer's xz image of `tree`, stored as it is.
make_flash() {
    local tree=$1 out=$2
    gensquashfs -q -f -c xz -D "$tree" "$out.sqfs"
    local size
    size=$(stat -c %s "$out.sqfs")
    local part=$(( (size / 65536 + 2) * 65536 ))
    printf 'table_version 2\nflash_size 0x%x\nTABLE NULL false RAW ro 0 0 0 0x10000 0\nAPP %s true SQUASHFS rw 0 1 0x10000 0x%x 0\n' \
        $((part + 0x10000)) "$out.sqfs" "$part" > "$out.conf"
    "$bin" mkflash "$out.conf" "$out" unchanged_fs >/dev/null
}

report() {  # label, "seconds peak_kib", image bytes[, factor of the bound]
    local s m f=${4:-1.2}
    read -r s m <<<"$2"
    printf '%-44s %7.3f s  peak %7.1f MB  image %7.1f MB  bound(%sx+64) %7.1f MB\n' "$1" "$s" \
        "$(echo "$m/1024" | bc -l)" "$(echo "$3/1048576" | bc -l)" "$f" "$(echo "$3*$f/1048576+64" | bc -l)"
}

cp -a "$large" large_tree
make_flash large_tree large.bin
report "open + ls, $(du -sm large_tree | cut -f1) MB tree" "$(median3 "$bin" -i large.bin ls APP)" \
    "$(stat -c %s large.bin)"

cp -a "$edit" edit_tree
make_flash edit_tree edit.bin
head -c 10240 /dev/urandom > added.bin
report "open + add 10 KiB + save, 1 CPU" \
    "$(median3 taskset -c 0 "$bin" -i edit.bin -o out.bin add APP/added.bin added.bin)" "$(stat -c %s edit.bin)"
report "open + add 10 KiB + save, all CPUs" \
    "$(median3 "$bin" -i edit.bin -o out.bin add APP/added.bin added.bin)" "$(stat -c %s edit.bin)"

mkdir sparse_tree
truncate -s 257M sparse_tree/huge
printf 'marker' | dd of=sparse_tree/huge bs=1 seek=$((200 << 20)) conv=notrunc status=none
make_flash sparse_tree sparse.bin
report "257 MiB sparse file: open + ls" "$(median3 "$bin" -i sparse.bin ls APP)" "$(stat -c %s sparse.bin)"
report "257 MiB sparse file: get" "$(median3 "$bin" -i sparse.bin get APP/huge huge.out)" \
    "$(stat -c %s sparse.bin)"
report "257 MiB sparse file: export to .tar.gz" "$(median3 "$bin" -i sparse.bin export APP huge.tar.gz)" \
    "$(stat -c %s sparse.bin)"
report "257 MiB sparse file: add + save" \
    "$(median3 "$bin" -i sparse.bin -o sparse_out.bin add APP/added.bin added.bin)" "$(stat -c %s sparse.bin)"
report "mkflash (load + rebuild), python3 image" "$(median3 "$bin" mkflash edit.bin.conf rebuilt.bin)" \
    "$(stat -c %s edit.bin)" 2
mkdir eight
for i in 1 2 3 4 5 6 7 8; do
    # 1 MiB pieces of a large binary, in a different order for every file.
    for j in $(seq 1 40); do
        dd if="$(ls large_tree/*/*/cc1 | head -1)" bs=1M skip=$(( (i * 7 + j) % 24 )) count=1 status=none
    done > eight/f$i
done
make_flash eight eight.bin
report "mkflash (load + rebuild), eight 40 MiB files" "$(median3 "$bin" mkflash eight.bin.conf rebuilt8.bin)" \
    "$(stat -c %s eight.bin)" 2
cmp -s huge.out sparse_tree/huge && echo "get of the sparse file: identical" || echo "get of the sparse file: DIFFERS"
