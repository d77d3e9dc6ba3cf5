#!/usr/bin/env bash
# Runs the main job (scripts/mainjob/job.sh) and then looks for any process
# it left behind: one whose command line or environment names the job's
# work folder (qvmainjob.* under this test's TMPDIR). Such a process is
# reported, stopped by its id, and fails the test; the job's own result
# is the test's result otherwise.
#
#   tests/tools/mainjob_leftovers.sh BUILD_DIR
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tmp=${TMPDIR:-/tmp}
"$here/../../scripts/mainjob/job.sh" "$@"
result=$?

# The processes whose command line or environment mention the work folder
# (read with builtins, so this script's own commands never match).
leftovers=()
for dir in /proc/[0-9]*; do
    pid=${dir#/proc/}
    [[ $pid == "$$" ]] && continue
    text=""
    for file in cmdline environ; do
        [[ -r $dir/$file ]] && text+=$(tr '\0' ' ' 2>/dev/null <"$dir/$file")
    done
    [[ $text == *"$tmp/qvmainjob."* ]] && leftovers+=("$pid")
done
if ((${#leftovers[@]})); then
    for pid in "${leftovers[@]}"; do
        echo "FAIL: the job left process $pid running: $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"
        kill -TERM "$pid" 2>/dev/null
    done
    sleep 1
    for pid in "${leftovers[@]}"; do
        kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null
    done
    exit 1
fi
exit "$result"
