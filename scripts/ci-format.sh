#!/usr/bin/env bash
# CI stage: every C++ file under version control is formatted as .clang-format says.
#
#   scripts/ci-format.sh            lists the files that differ and fails when there are any
#   scripts/ci-format.sh --fix      rewrites them in place instead
# CLANG_FORMAT names the program (default clang-format); the format is checked with the
# version the setup script installs, since other versions lay some lines out differently.
set -euo pipefail
cd "$(dirname "$0")/.."
tool="${CLANG_FORMAT:-clang-format}"
command -v "$tool" >/dev/null || { echo "format: $tool is missing; run scripts/setup.sh" >&2; exit 1; }

mapfile -t files < <(git ls-files '*.cpp' '*.h' '*.c' '*.hpp')
if [ "${1:-}" = "--fix" ]; then
    "$tool" -i "${files[@]}"
    echo "format: formatted ${#files[@]} files with $("$tool" --version)"
    exit 0
fi
bad=()
for f in "${files[@]}"; do
    "$tool" --dry-run --Werror "$f" >/dev/null 2>&1 || bad+=("$f")
done
if [ ${#bad[@]} -ne 0 ]; then
    printf 'format: not formatted: %s\n' "${bad[@]}" >&2
    echo "format: ${#bad[@]} of ${#files[@]} files differ; scripts/ci-format.sh --fix rewrites them" >&2
    exit 1
fi
echo "format: all ${#files[@]} files formatted"
