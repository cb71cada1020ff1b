#!/bin/bash
# Builders against wide directories and hostile archives, whole-process time and peak memory:
#   - 10,000 and 100,000 empty files in one directory, as a directory and as a tar archive:
#     mkcramfs, mkminifs (on a 128 MiB device) and mksqfs; the goal is t(100k) <= 3 x 10 x t(10k);
#     on 1 CPU, 2 CPUs and all of them;
#   - mksqfs of 1,000,000 entries in one directory, and of 1,000 directories of 1,000 empty files
#     at 1, 2 and all CPUs (peak memory; the goal is under 400 MB);
#   - archives of at most 1 MB made to hurt: one path of 100,000 components, many deep chains
#     (compressed), 200,000 names in one directory (compressed), long names; every builder must
#     finish within 5 s and 512 MB, or refuse.
# Usage: bench/hostile_limits.sh ROMFORGE_BINARY [WORK_DIR]
# WORK_DIR keeps the generated trees between runs (the million-entry tree takes a while).
set -euo pipefail
bin=$(realpath "${1:?romforge binary}")
work=${2:-$(mktemp -d)}
mkdir -p "$work"
cd "$work"

# One timed run: prints "seconds peak_kib status".
measure() {
    local rc=0
    /usr/bin/time -f "%e %M" -o t.out "$@" >/dev/null 2>err.out || rc=$?
    echo "$(cat t.out | tail -1) $rc"
}

make_flat() {  # make_flat DIR COUNT
    [ -d "$1" ] && [ "$(ls -f "$1" | wc -l)" -ge "$2" ] && return
    mkdir -p "$1"
    python3 - "$1" "$2" <<'PY'
import os, sys
d, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    os.close(os.open(os.path.join(d, 'f%07d' % i), os.O_CREAT | os.O_WRONLY))
PY
}

make_flat flat10k 10000
make_flat flat100k 100000
[ -f flat10k.tar ] || tar cf flat10k.tar -C flat10k .
[ -f flat100k.tar ] || tar cf flat100k.tar -C flat100k .

ncpu=$(nproc)
echo "== one directory: time for 10k and 100k entries, ratio t100k / (10 x t10k), goal <= 3"
for cpus in 0 0-1 "0-$((ncpu - 1))"; do
    for src in flat flat.tar; do
        for tool in mkcramfs mkminifs mksqfs; do
            extra=()
            [ $tool = mkminifs ] && extra=(0x8000000)
            s10=${src/flat/flat10k}
            s100=${src/flat/flat100k}
            read -r t10 m10 r10 < <(measure taskset -c "$cpus" "$bin" $tool "$s10" out.img "${extra[@]}")
            read -r t100 m100 r100 < <(measure taskset -c "$cpus" "$bin" $tool "$s100" out.img "${extra[@]}")
            ratio=$(python3 -c "print('%.2f' % ($t100 / max(10 * $t10, 0.01)))")
            printf "cpus %-6s %-9s %-9s 10k %6.2fs %7d KiB  100k %6.2fs %7d KiB  ratio %s  (status %s/%s)\n" \
                "$cpus" "$tool" "$src" "$t10" "$m10" "$t100" "$m100" "$ratio" "$r10" "$r100"
        done
    done
done

echo "== mksqfs of 1,000,000 entries in one directory (goal: peak under 400 MB)"
make_flat flat1m 1000000
read -r t m r < <(measure "$bin" mksqfs "$(realpath flat1m)" out.img)
printf "mksqfs 1M: %.2fs, peak %d KiB, status %s\n" "$t" "$m" "$r"

echo "== mksqfs of 1,000,000 empty files in 1,000 directories of 1,000 (goal: peak under 400 MB), 1, 2, all CPUs"
if [ ! -d tree1m ] || [ "$(find tree1m -type f | wc -l)" -lt 1000000 ]; then
    python3 - <<'PY'
import os
for d in range(1000):
    os.makedirs('tree1m/d%04d' % d, exist_ok=True)
    for f in range(1000):
        os.close(os.open('tree1m/d%04d/f%04d' % (d, f), os.O_CREAT | os.O_WRONLY))
PY
fi
for cpus in 0 0-1 "0-$((ncpu - 1))"; do
    read -r t m r < <(measure taskset -c "$cpus" "$bin" mksqfs "$(realpath tree1m)" out.img)
    printf "cpus %-6s mksqfs 1000 x 1000: %.2fs, peak %d KiB, status %s\n" "$cpus" "$t" "$m" "$r"
done

echo "== hostile archives of at most 1 MB (goal: each builder under 5 s and 512 MB, or refuses)"
python3 - <<'PY'
import io, tarfile
def add(t, name, data=b''):
    ti = tarfile.TarInfo(name); ti.size = len(data); t.addfile(ti, io.BytesIO(data))
with tarfile.open('deep.tar', 'w', format=tarfile.PAX_FORMAT) as t:
    add(t, '/'.join(['a'] * 100000), b'x')
with tarfile.open('chains.tar.xz', 'w:xz', format=tarfile.PAX_FORMAT) as t:
    for i in range(3000):
        add(t, 'c%d/' % i + '/'.join(['a'] * 2000))
with tarfile.open('wide.tar.xz', 'w:xz', format=tarfile.PAX_FORMAT) as t:
    for i in range(200000):
        add(t, 'w/%07d' % i)
with tarfile.open('longnames.tar.xz', 'w:xz', format=tarfile.PAX_FORMAT) as t:
    for i in range(20000):
        add(t, 'd%03d/' % (i % 100) + ('n%06d' % i) * 36)
PY
for a in deep.tar chains.tar.xz wide.tar.xz longnames.tar.xz; do
    for tool in mkcramfs mkminifs mksqfs; do
        extra=()
        [ $tool = mkminifs ] && extra=(0x8000000)
        read -r t m r < <(measure "$bin" $tool "$a" out.img "${extra[@]}")
        printf "%-17s %7d bytes  %-9s %6.2fs %7d KiB  status %s  %s\n" "$a" "$(stat -c %s "$a")" $tool "$t" "$m" "$r" \
            "$(head -c 90 err.out | head -1)"
    done
done
