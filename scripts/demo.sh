#!/usr/bin/env bash
# Sets up what is missing, builds, then runs the main job on the shipped example: generates the
# example's filesystem images (scripts/example.sh), builds a flash image from
# examples/flash.conf into out/flash.bin and lists it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# The build log is only shown when the build fails.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! bash scripts/build.sh >"$log" 2>&1; then
  cat "$log"
  echo "demo: the build failed" >&2
  exit 1
fi
bash scripts/example.sh build
mkdir -p out
./build/romforge mkflash examples/flash.conf out/flash.bin
printf 'open out/flash.bin\nls\n' | ./build/romforge
