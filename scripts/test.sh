#!/usr/bin/env bash
# Builds everything and runs every test (unit and end-to-end) with CTest.
# Extra arguments go to ctest (for example -L unit, or -R proxy).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
BUILD_DIR=$build "$root/scripts/build.sh"
cd "$build"
ctest --output-on-failure -j "${TEST_JOBS:-2}" "$@"
