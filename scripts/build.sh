#!/usr/bin/env bash
# Installs what is missing, then configures and builds the project into build/ (or $BUILD_DIR).
# Extra arguments go to CMake's configure step (for example -DQUILM_SANITIZE=ON).
# QUILM_WERROR=ON in the environment makes every warning an error (CI sets it).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
build=${BUILD_DIR:-$root/build}
jobs=${JOBS:-$(nproc)}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILM_WERROR="${QUILM_WERROR:-OFF}" "$@" >/dev/null
cmake --build "$build" -j "$jobs"
