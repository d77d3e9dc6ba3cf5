#!/usr/bin/env bash
# Compiles the whole tree once with clang, without code or objects: every
# library, program, test and benchmark source and every library's header
# check (qv_check_headers, cmake/QVLibrary.cmake), with the build's warnings,
# among them the lock analysis (-Wthread-safety -Werror=thread-safety,
# os/qvOsThreadSafety.h). A lock used against its annotations, or a header
# that includes one of a layer its library does not link, fails the run.
#
#   scripts/clangcheck.sh [-j JOBS] [-s BUILD]
#
#   -j  compilations at once (default: the number of cores)
#   -s  a clang build whose target fuzz_all was just built (the fuzz stage's
#       build/fuzz): a source it compiled with the same include paths,
#       definitions and warnings is not compiled again
#
# The configuration is the fuzz build's (clang-14, its build type and
# flags) with the tests and benchmarks, in build/clang. Each unit is
# compiled once with -fsyntax-only (scripts/clangunits.py lists them); the
# tests' precompiled header is the one thing built. The diagnostics go to
# build/clang/log.txt and, when there are any, to standard error; the last
# line counts the units and tells the time.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
built=
while getopts "j:s:" opt; do
  case $opt in
    j) jobs=$OPTARG ;;
    s) built=$OPTARG ;;
    *) echo "usage: $0 [-j JOBS] [-s BUILD]" >&2; exit 2 ;;
  esac
done

start=$SECONDS
out=build/clang
CC=clang-14 CXX=clang++-14 cmake -S . -B "$out" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" >/dev/null
ninja -C "$out" CMakeFiles/qv_testpch.dir/cmake_pch.hxx.pch >/dev/null

args=("$out/compile_commands.json" "$out/units.txt")
if [ -n "$built" ]; then
  ninja -C "$built" -t commands fuzz_all >"$out/built.txt"
  args+=("$out/built.txt" "$built")
fi
read -r units skipped < <(python3 scripts/clangunits.py "${args[@]}")

# A unit is "<folder><tab><command>"; its diagnostics go to the log, after a
# FAILED line naming its source when it does not compile.
check() {
  local dir=${1%%$'\t'*} cmd=${1#*$'\t'} text
  if ! text=$(cd "$dir" && eval "$cmd" 2>&1); then
    printf 'FAILED %s\n%s\n' "${cmd##* }" "$text"
  elif [ -n "$text" ]; then
    printf '%s\n' "$text"
  fi
}
export -f check
tr '\n' '\0' <"$out/units.txt" | xargs -0 -r -P "$jobs" -I{} bash -c 'check "$1"' _ {} \
  >"$out/log.txt"
[ -s "$out/log.txt" ] && cat "$out/log.txt" >&2
failed=$(grep -c '^FAILED ' "$out/log.txt" || true)
echo "clangcheck: $units units, $failed failed${built:+, $skipped compiled by $built}," \
  "$((SECONDS - start)) s"
[ "$failed" -eq 0 ]
