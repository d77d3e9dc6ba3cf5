#!/usr/bin/env bash
# Builds the release engine and runs its main job on this machine
# (scripts/mainjob/job.sh; in network namespaces when it may build them,
# else over loopback): a login server with the accounts alice and bob, and
# two engines that log in as them, find each other through the server,
# exchange Data messages both ways and a 3 MiB stream, call and ping each
# other, alice sends bob a file, calls him with audio and video and
# broadcasts a media file to him; then their pages in a real browser
# (QtWebKit) do it again through the plug-in, which the installer
# (qvupdate) puts into their homes first and removes at the end: log in,
# exchange Data messages and hold the audio and video call. Exits non-zero
# when the job fails.
# QV_JOBS sets the build's parallel jobs (default: all processors).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF \
  -DQV_BUILD_BENCH=OFF
cmake --build build/release -j "${QV_JOBS:-$(nproc)}"
exec scripts/mainjob/job.sh build/release
