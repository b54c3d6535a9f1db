#!/usr/bin/env bash
# Builds the optimised kz720 in build-release, one build at a time: scripts/start, the tests and the
# soak runs share the folder, and two builds in one folder spoil each other.
# Usage: bash scripts/release-build.sh JOBS
set -euo pipefail
release="$(cd "$(dirname "$0")/.." && pwd)/build-release"
mkdir -p "$release"
exec 9>"$release/.build.lock"
flock 9
cmake -S "$release/.." -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKZ_TESTS=OFF >/dev/null
cmake --build "$release" --target kz720 -j "$1"
