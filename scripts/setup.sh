#!/usr/bin/env bash
# Installs what building and testing romforge needs, when it is missing. Idempotent.
# Needs root (apt-get); on a machine that has everything already it changes nothing.
set -euo pipefail

packages=(cmake make g++ pkg-config zlib1g-dev liblzma-dev liblzo2-dev liblz4-dev libzstd-dev
          libdeflate-dev liburing-dev
          libarchive-dev libbz2-dev
          libgtest-dev libgmock-dev
          libbenchmark-dev libedit-dev nlohmann-json3-dev)
# The Python binding and its tests.
packages+=(python3-dev pybind11-dev python3-pybind11 python3-pytest python3-setuptools python3-pip
           python3-venv)
# The CI gates: clang builds with its sanitizers and libFuzzer (llvm symbolises their reports;
# the sanitizers' runtimes, ThreadSanitizer's among them, are only recommended by clang and so
# are named here), and clang-format checks the layout.
packages+=(clang llvm libclang-rt-14-dev clang-format)
# Every program the tests run, from the table of peers beside this script.
while read -r program package _; do
  case "$program" in ''|'#'*) continue ;; esac
  packages+=("$package")
done < "$(dirname "$0")/peers.txt"

missing=()
for p in $(printf '%s\n' "${packages[@]}" | sort -u); do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "romforge setup: these packages are missing: ${missing[*]}" >&2
  echo "romforge setup: run this script as root (it uses apt-get), or install them yourself." >&2
  exit 1
fi
echo "romforge setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
