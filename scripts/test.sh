#!/usr/bin/env bash
# Builds the engine with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs every test, then builds a ThreadSanitizer variant and runs the tests
# labelled "threads" in it, then builds the fuzz targets (clang) and runs
# each for 20 seconds on its corpus. Installs what it needs first.
# QV_JOBS sets the parallel jobs of the builds and tests (default: all
# processors).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
jobs=${QV_JOBS:-$(nproc)}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

cmake -S . -B build/asan -G Ninja -DQV_SANITIZE=address -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g"
cmake --build build/asan -j "$jobs"
(cd build/asan && ctest --output-on-failure -j "$jobs" --no-tests=error --timeout 300)

cmake -S . -B build/tsan -G Ninja -DQV_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g"
cmake --build build/tsan -j "$jobs"
(cd build/tsan && ctest --output-on-failure -j "$jobs" --no-tests=error --timeout 300 -L threads)

# Every fuzz target for a short run on its corpus, as many at once as there
# are cores, so a regression in a parser shows here (scripts/fuzz.sh).
scripts/fuzz.sh -t 20 -j "$jobs"
