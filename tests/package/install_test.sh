#!/usr/bin/env bash
# Installs the build into a temporary prefix, then builds the consumer program against it twice,
# through find_package(romforge CONFIG) and through pkg-config, and runs both on the example
# image.   install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build="$(cd "$1" && pwd)"
src="$(cd "$2" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null

# The example image, made the way the quick start makes it.
mkdir -p "$work/ex"
cp "$src/examples/flash.conf" "$src/examples/boot.bin" "$src/examples/kernel.bin" "$work/ex/"
bash "$src/scripts/example.sh" "$build" "$work/ex/gen" >/dev/null
(cd "$work/ex" && "$build/romforge" mkflash flash.conf flash.bin >/dev/null)

check() {
    local out
    out="$("$1" "$work/ex/flash.bin" ROOT/etc ROOT/etc/version)"
    echo "$out"
    grep -q '^partitions 6$' <<<"$out"
    grep -q '^missing: code 2, not found$' <<<"$out"
    [ "$(grep '^read ' <<<"$out")" = "read $(stat -c %s "$src/examples/rootfs/etc/version")" ]
}

cmake -S "$src/tests/package/consumer" -B "$work/cm" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cm" >/dev/null
check "$work/cm/consumer"

libdir="$(dirname "$(find "$prefix" -name romforge.pc)")"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror -o "$work/pc_consumer" "$src/tests/package/consumer/consumer.c" \
    $(PKG_CONFIG_PATH="$libdir" pkg-config --cflags --libs romforge) -Wl,-rpath,"$(dirname "$libdir")"
check "$work/pc_consumer"
echo "package: find_package and pkg-config consumers passed"
