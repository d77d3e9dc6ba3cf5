#!/usr/bin/env bash
# Builds the release engine and runs its main job. The main job (a login
# server with engines logging into it) arrives with the login server; until
# then this builds the release and says so.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF
cmake --build build/release -j "$(nproc)"
echo "run: the release build is ready in build/release; the engine's main job is not built yet."
