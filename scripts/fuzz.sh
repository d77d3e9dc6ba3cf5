#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz (clang-14, in build/fuzz) and
# runs them on their corpora, several at a time.
#
#   scripts/fuzz.sh [-t SECONDS] [-s SECONDS] [-j JOBS] [-n | -b] [TARGET...]
#
#   -t  seconds each target runs (default 20: the short run of the test
#       command; give 600 or more for a real search)
#   -s  seconds for the targets listed in tests/fuzz/short.txt instead
#       (default: as -t), whose coverage from their seeds stops growing
#       within a few seconds
#   -j  targets running at once (default: the number of cores)
#   -n  no build (run what build/fuzz holds)
#   -b  build only (run nothing)
#   TARGET  names without the fuzz_ prefix (default: every target)
#
# Each target runs through tests/isolate.sh (its own HOME, sandbox and
# temporary folder) in build/fuzz/work/<target>/, reading its seeds from
# tests/fuzz/corpus/<target>/ (and its dictionary from tests/fuzz/dict/,
# see dict_of) and keeping what it finds new in work/<target>/corpus/; a
# crash, leak or time-out is written there as crash-*, leak-* or
# timeout-* and fails the run. At the end one line per
# target tells its CPU seconds, executions and coverage (edges). Exits non-zero
# when any target found something or did not run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

seconds=20
short=
jobs=$(nproc)
build=1
run=1
while getopts "t:s:j:nb" opt; do
  case $opt in
    t) seconds=$OPTARG ;;
    s) short=$OPTARG ;;
    j) jobs=$OPTARG ;;
    n) build=0 ;;
    b) run=0 ;;
    *) echo "usage: $0 [-t SECONDS] [-s SECONDS] [-j JOBS] [-n | -b] [TARGET...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

out=build/fuzz
if [ "$build" = 1 ]; then
  scripts/deps.sh
  CC=clang-14 CXX=clang++-14 cmake -S . -B "$out" -G Ninja -DQV_FUZZ=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" >/dev/null
  cmake --build "$out" -j "$jobs" --target fuzz_all
fi
[ "$run" = 1 ] || exit 0

if [ $# -eq 0 ]; then
  set -- $(cd tests/fuzz && ls fuzz_*.cpp | sed 's/^fuzz_//; s/\.cpp$//')
fi

# Findings stop the target (halt_on_error); leaks are findings too.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# The dictionary of a target (tests/fuzz/dict/<kind>.dict), by format.
dict_of() {
  case $1 in
    oml_*|setting) echo oml ;;
    ext_http|relay_*|update_list) echo http ;;
    login_*) echo login ;;
    cache_index) echo cache ;;
    page_value_*) echo page_value ;;
    *) echo "$1" ;;
  esac
}

# The seconds a target runs: -s for the saturated ones of short.txt.
seconds_of() {
  if [ -n "$short" ] && grep -qx "$1" "$root/tests/fuzz/short.txt" 2>/dev/null; then
    echo "$short"
  else
    echo "$seconds"
  fi
}

run_one() {
  local name=$1 bin=$root/$out/tests/fuzz/fuzz_$1 work=$root/$out/work/$1
  mkdir -p "$work/corpus"
  rm -f "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-*
  local args=(-max_total_time="$(seconds_of "$name")" -timeout=30 -rss_limit_mb=3072 -print_final_stats=1
              -artifact_prefix="$work/")
  local dict=$root/tests/fuzz/dict/$(dict_of "$name").dict
  [ -f "$dict" ] && args+=(-dict="$dict")
  local seeds=()
  [ -d "$root/tests/fuzz/corpus/$name" ] && seeds=("$root/tests/fuzz/corpus/$name")
  local rc=0 TIMEFORMAT='%U %S'
  # The CPU seconds it used (user and system) go to work/<target>/cpu.
  { time {
    (cd "$work" && "$root/tests/isolate.sh" "$bin" "${args[@]}" "$work/corpus" "${seeds[@]}") \
      >"$work/log.txt" 2>&1 || rc=$?
  }; } 2>"$work/cpu"
  echo "$rc" >"$work/rc"
}
export -f run_one dict_of seconds_of
export root out seconds short

for name in "$@"; do
  if [ ! -x "$out/tests/fuzz/fuzz_$name" ]; then
    echo "fuzz: no target fuzz_$name" >&2
    exit 2
  fi
done
echo "fuzz: $# targets, ${seconds}s each${short:+ (${short}s for those of short.txt)}, $jobs at a time"
printf '%s\n' "$@" | xargs -P "$jobs" -I{} bash -c 'run_one {}'

failed=0
passed=0
printf '%-16s %4s %7s %10s %8s %s\n' target rc cpu_s execs edges findings
for name in "$@"; do
  work=$out/work/$name
  rc=$(cat "$work/rc" 2>/dev/null || echo 99)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log.txt" 2>/dev/null | tail -1)
  edges=$(grep -o 'cov: [0-9]*' "$work/log.txt" 2>/dev/null | tail -1 | sed 's/cov: //' || true)
  findings=$(cd "$work" && ls crash-* leak-* timeout-* oom-* 2>/dev/null | tr '\n' ' ' || true)
  cpu=$(awk '{ printf "%d", $1 + $2 }' "$work/cpu" 2>/dev/null || true)
  printf '%-16s %4s %7s %10s %8s %s\n' "$name" "$rc" "${cpu:-0}" "${execs:-0}" "${edges:-0}" \
    "$findings"
  if [ "$rc" != 0 ] || [ -n "$findings" ]; then
    failed=$((failed + 1))
    echo "---- $name: last lines of $work/log.txt" >&2
    tail -40 "$work/log.txt" >&2
  else
    passed=$((passed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
