#!/usr/bin/env bash
# Checks that every C and C++ file in the tree follows .clang-format, or, with
# --fix, formats them in place. The test command runs the check first, so a
# change off the style fails there.
#
#   scripts/format.sh [--fix]
set -euo pipefail
cd "$(dirname "$0")/.."

mode=(--dry-run --Werror)
[ "${1:-}" = --fix ] && mode=(-i)
git ls-files -z '*.cpp' '*.h' '*.c' '*.cc' |
  xargs -0 -r -P "$(nproc)" -n 40 clang-format "${mode[@]}"
