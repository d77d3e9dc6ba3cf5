#!/bin/sh
# Runs one test with its own HOME, XDG folders, runtime folder and TMPDIR, so
# that tests running in parallel never share settings, sandbox, log or lock
# files, and removes them all when the test ends; the caller's DISPLAY is
# removed. The test's exit code is the script's (77 tells ctest that the
# test skipped itself).
root=$(mktemp -d "${TMPDIR:-/tmp}/qvtest.XXXXXX") || exit 1
cleanup() { rm -rf "$root"; }
trap cleanup EXIT
trap 'exit 143' INT TERM
for d in home config data cache state runtime tmp; do mkdir -p "$root/$d" || exit 1; done
chmod 700 "$root/runtime"
# No test touches a display it did not start: window tests start their own
# Xvfb, everything else runs the window layer headless.
unset DISPLAY
HOME="$root/home" XDG_CONFIG_HOME="$root/config" XDG_DATA_HOME="$root/data" \
XDG_CACHE_HOME="$root/cache" XDG_STATE_HOME="$root/state" \
XDG_RUNTIME_DIR="$root/runtime" TMPDIR="$root/tmp" QV_TEST_ROOT="$root" \
  "$@"
exit $?
