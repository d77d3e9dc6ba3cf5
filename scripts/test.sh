#!/usr/bin/env bash
# Checks the format, then builds and runs every test, in four stages:
#   asan   AddressSanitizer and UndefinedBehaviorSanitizer build, every test
#   tsan   ThreadSanitizer build of the tests labelled "threads", and those tests
#   fuzz   the fuzz targets (clang), each for 20 seconds on its corpus (5 for
#          those whose coverage stops growing sooner)
#   clang  the whole tree (tools, tests and benchmarks too) compiled once by
#          clang without code, so the lock analysis (-Werror=thread-safety)
#          and every library's header check see it; what the fuzz stage's
#          build just compiled the same way is not compiled again
#          (scripts/clangcheck.sh)
# Installs what it needs first.
#
#   scripts/test.sh [STAGE...]     default: asan tsan fuzz clang
#
# QV_JOBS sets the build's parallelism (default: the number of cores). The
# tests run with two ctest slots per job: a computing test takes two, a
# test that mostly waits on real time (labels lab and long) one, so that
# waiting tests overlap (cmake/QVTesting.cmake). Each stage prints its time.
# Every run starts with the format check (scripts/format.sh), a few seconds.
set -euo pipefail
cd "$(dirname "$0")/.."

stages=("$@")
[ ${#stages[@]} -eq 0 ] && stages=(asan tsan fuzz clang)
for s in "${stages[@]}"; do
  case $s in
    asan | tsan | fuzz | clang) ;;
    *) echo "usage: $0 [asan] [tsan] [fuzz] [clang]" >&2; exit 2 ;;
  esac
done

scripts/deps.sh
if ! scripts/format.sh; then
  echo "test: files above are off the style of .clang-format; scripts/format.sh --fix formats them" >&2
  exit 1
fi
jobs=${QV_JOBS:-$(nproc)}
slots=$((2 * jobs))
# intercept_tls_get_addr=0 also reaches the engine loaded into a program not
# built here (the browser shell): tests/support/qvAsanOptions.cpp says why.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1:intercept_tls_get_addr=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

# The sanitizer builds keep -O1 and take line tables only (-g1): the
# sanitizers' stack traces need no more, and full debug information costs
# about a third of the compile time. Their libraries compile in batches of
# sources (QV_UNITY, cmake/QVUnity.cmake); the fuzz and clang stages still
# compile every file alone.
configure() { # <dir> <sanitizer>
  cmake -S . -B "$1" -G Ninja -DQV_SANITIZE="$2" -DQV_BUILD_BENCH=OFF -DQV_UNITY=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" >/dev/null
}

run_ctest() { # <dir> [ctest options...]
  local dir=$1
  shift
  (cd "$dir" && ctest --output-on-failure -j "$slots" --no-tests=error --timeout 300 "$@")
}

# Most ASan cases wait on real time and leave part of the cores idle, so
# while they run the builds of the later stages of this run (tsan, fuzz)
# go on beside them at the lowest priority: they take only what the cases
# leave. Each later stage first waits for that build to end, then builds
# itself as usual: what the early build finished is not compiled again,
# and a compile error shows there (the early build's own output is in
# build/prebuild.log).
prebuild_pid=
prebuild_start() {
  local todo= s
  for s in "${stages[@]}"; do
    case $s in
      tsan) todo+="build_tsan; " ;;
      fuzz) todo+="scripts/fuzz.sh -b -j $jobs; " ;;
    esac
  done
  [ -n "$todo" ] || return 0
  export -f configure build_tsan
  export jobs
  # Its own process group, so that an early end of this script stops it.
  setsid nice -n 19 bash -c "$todo" >build/prebuild.log 2>&1 </dev/null &
  prebuild_pid=$!
}
prebuild_wait() {
  [ -n "$prebuild_pid" ] || return 0
  wait "$prebuild_pid" || true
  prebuild_pid=
}
prebuild_stop() {
  [ -n "$prebuild_pid" ] || return 0
  kill -- "-$prebuild_pid" 2>/dev/null || true
  wait "$prebuild_pid" 2>/dev/null || true
}
trap prebuild_stop EXIT

build_tsan() {
  configure build/tsan thread
  cmake --build build/tsan -j "$jobs" --target qv_tests
}

stage_asan() {
  configure build/asan address
  cmake --build build/asan -j "$jobs"
  prebuild_start
  run_ctest build/asan
}

stage_tsan() {
  prebuild_wait
  build_tsan
  run_ctest build/tsan -L threads
}

# Every fuzz target for a short run on its corpus, as many at once as there
# are jobs (QV_JOBS), so a regression in a parser shows here (scripts/fuzz.sh); the
# targets whose coverage stops growing within a few seconds of their seeds
# (tests/fuzz/short.txt) for 5 seconds.
fuzz_built=0
stage_fuzz() {
  prebuild_wait
  scripts/fuzz.sh -t 20 -s 5 -j "$jobs"
  fuzz_built=1
}

# What the fuzz stage of this run compiled is not compiled again; alone,
# the stage compiles everything itself.
stage_clang() {
  local reuse=()
  [ "$fuzz_built" = 1 ] && reuse=(-s build/fuzz)
  scripts/clangcheck.sh -j "$jobs" "${reuse[@]}"
}

report=()
for s in "${stages[@]}"; do
  start=$SECONDS
  "stage_$s"
  report+=("$s $((SECONDS - start)) s")
done
printf 'test: stage %s\n' "${report[@]}"
