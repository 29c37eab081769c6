#!/usr/bin/env bash
# Builds the tests of every part that runs threads with ThreadSanitizer into build-tsan/ and runs
# them: the dispatch pools, sockets, URL sessions, the foundation (caches, logs, notifications)
# and the JavaScript host underneath, the engine and its front, the progressive session with its
# download queue, the HLS session with its workers, the load tests, the player view with its event
# queue, and the DLNA and AirPlay modules with their description fetches and SOAP calls. Any
# data race, lock-order inversion or thread leak report fails the run, and so does a name of the
# set below that is not a test target of the build (renamed or gone).
#
#   scripts/tsan.sh              build and run the set below
#   scripts/tsan.sh -R hls       only the tests of the set that match; other arguments go to ctest
#
# Reports are never suppressed for our own code: scripts/tsan.supp lists only third-party
# libraries, each with the reason.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TSAN_BUILD_DIR:-$root/build-tsan}
jobs=${JOBS:-$(nproc)}

tests=(
  dispatch_test net_test http_test worker_pool_test foundation_test
  host_runtime_test js_collector_test
  proxy_module_unit_test proxy_session_test mp4_session_test hls_session_test
  proxy_front_test progressive_upstream_test hls_fault_test
  reliability_load_test
  player_view_test
  airplay_module_test description_fetch_queue_test dlna_cast_test
)

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILM_TSAN=ON -DQUILM_BENCH=OFF \
  -DQUILM_WERROR="${QUILM_WERROR:-OFF}" >/dev/null
# Every name of the set must be a test of the build: a test renamed or dropped fails the run here
# instead of leaving the set smaller without a word.
registered=$(cd "$build" && ctest -N | sed -n 's/^ *Test *#[0-9]*: *//p')
targets=$(cmake --build "$build" --target help | sed -n 's/^\([A-Za-z0-9_]*\): .*/\1/p')
missing=()
for t in "${tests[@]}"; do
  if ! grep -qx "$t" <<<"$registered" || ! grep -qx "$t" <<<"$targets"; then missing+=("$t"); fi
done
if [ ${#missing[@]} -ne 0 ]; then
  echo "tsan: not a test target of this build: ${missing[*]} (update the set in $0)" >&2
  exit 1
fi

# ctest keeps only the last -R it is given, so a pattern of the caller's narrows the set here.
narrow=
args=()
while [ $# -gt 0 ]; do
  if [ "$1" = "-R" ] && [ $# -ge 2 ]; then narrow=$2; shift 2; else args+=("$1"); shift; fi
done
run=()
for t in "${tests[@]}"; do
  if [ -z "$narrow" ] || grep -Eq -- "$narrow" <<<"$t"; then run+=("$t"); fi
done
if [ ${#run[@]} -eq 0 ]; then
  echo "tsan: no test of the set matches $narrow" >&2
  exit 1
fi
cmake --build "$build" -j "$jobs" --target "${run[@]}"

regex="^($(IFS='|'; echo "${run[*]}"))\$"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:history_size=4:suppressions=$root/scripts/tsan.supp"
# JavaScriptCore, uninstrumented, runs its compilers and its collector on threads of its own that
# hand memory to each other in ways TSan cannot follow (scripts/tsan.supp). Without its JIT and
# with its collector on the JavaScript thread the host's own threads are what is left to check.
export JSC_useJIT=false JSC_useConcurrentGC=false
cd "$build"
# setarch -R: ThreadSanitizer's fixed memory layout does not fit the high address randomisation
# of newer kernels ("unexpected memory mapping"); without randomisation it always does.
setarch "$(uname -m)" -R ctest --output-on-failure --no-tests=error -j "${TEST_JOBS:-2}" -R "$regex" ${args[@]+"${args[@]}"}
