#!/usr/bin/env bash
# Builds the generated content of the example image (examples/flash.conf) from the trees in
# examples/:
#   rootfs.cramfs   ROOT, made by `romforge mkcramfs` from examples/rootfs
#   appfs.squashfs  APP, a squashfs 4.0 (xz) image made by the peer gensquashfs from examples/appfs
#   data.minifs     DATA, made by `romforge mkminifs` from a tree holding home/stb/sat.db, tp.db
#                   and prog.db, written with MiniDB by the example's make_example_dbs
#
#   scripts/example.sh [build dir] [output dir]
#
# The build directory (default build/) holds romforge and examples/make_example_dbs; the output
# directory (default examples/gen/, which flash.conf refers to) gets fresh copies of the files
# above.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
out="${2:-$root/examples/gen}"

romforge="$build/romforge"
make_dbs="$build/examples/make_example_dbs"
for tool in "$romforge" "$make_dbs"; do
    if [ ! -x "$tool" ]; then
        echo "example.sh: $tool is missing; build first (cmake --build $build)" >&2
        exit 1
    fi
done
if ! command -v gensquashfs >/dev/null; then
    echo "example.sh: gensquashfs (squashfs-tools-ng) is missing; run scripts/setup.sh" >&2
    exit 1
fi

# Only what this script makes is replaced; anything else in the output directory stays.
mkdir -p "$out"
out="$(cd "$out" && pwd)"
rm -rf "$out/data" "$out/rootfs.cramfs" "$out/appfs.squashfs" "$out/data.minifs"
mkdir -p "$out/data/home/stb"

"$romforge" mkcramfs "$root/examples/rootfs" "$out/rootfs.cramfs" >/dev/null
gensquashfs -c xz -D "$root/examples/appfs" "$out/appfs.squashfs" >/dev/null
"$make_dbs" "$out/data/home/stb" >/dev/null
# mkminifs takes the tree's own directory as the image's root.
(cd "$out" && "$romforge" mkminifs data data.minifs)

for f in rootfs.cramfs appfs.squashfs data.minifs; do
    if [ ! -s "$out/$f" ]; then
        echo "example.sh: $out/$f was not made" >&2
        exit 1
    fi
done
