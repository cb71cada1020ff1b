#!/bin/sh
# Makes the seed corpus of fuzz_squashfs_load: small squashfs images made by the peer
# gensquashfs (squashfs-tools-ng) with a few block sizes and options.
# Usage: fuzz/squashfs_corpus.sh <output-directory>
set -eu
out=${1:?output directory}
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/in"
printf 'hello\n' > "$work/in/hello"
head -c 5000 /dev/zero | tr '\0' 'a' > "$work/in/aaaa"
head -c 4100 /dev/urandom > "$work/in/rand"
: > "$work/in/empty"
cat > "$work/pack" <<PACK
dir /d 0755 1 2
dir /d/e 0700 0 0
file /d/hello 0644 3 4 hello
file /aaaa 0600 0 0 aaaa
file /rand 0644 0 0 rand
file /empty 0644 0 0 empty
link /d/e/again 0644 3 4 /d/hello
slink /s 0777 0 0 d/hello
nod /c 0600 0 0 c 5 1
pipe /p 0644 0 0
PACK
n=0
for opts in "-b 4096" "-b 8192 -X x86" "-b 4096 -e" "-b 16384 -X dictsize=8192" "-b 4096 -T"; do
    n=$((n + 1))
    # shellcheck disable=SC2086
    gensquashfs -q -f -F "$work/pack" -D "$work/in" -c xz $opts "$out/seed$n.sqfs"
done
