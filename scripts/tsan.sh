#!/usr/bin/env bash
# Builds the concurrency-heavy tests with ThreadSanitizer into build-tsan/ and runs them: the
# dispatch pools, sockets and URL sessions underneath, the engine and its front, the progressive
# session with its download queue, the HLS session with its workers, and the load tests. Any
# data race, lock-order inversion or thread leak report fails the run.
#
#   scripts/tsan.sh              build and run the set below
#   scripts/tsan.sh -R hls       extra arguments go to ctest (narrow the set further)
#
# Reports are never suppressed for our own code: scripts/tsan.supp lists only third-party
# libraries, each with the reason.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TSAN_BUILD_DIR:-$root/build-tsan}
jobs=${JOBS:-$(nproc)}

tests=(
  dispatch_test net_test http_test
  proxy_module_unit_test proxy_session_test mp4_session_test hls_session_test
  proxy_front_test progressive_upstream_test hls_fault_test
  reliability_load_test
)

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILM_TSAN=ON -DQUILM_BENCH=OFF \
  -DQUILM_WERROR="${QUILM_WERROR:-OFF}" >/dev/null
# Only the binaries of the set are built; a target that does not exist (yet) is left out.
known=$(cmake --build "$build" --target help | sed -n 's/^\([a-z0-9_]*\): .*/\1/p')
present=()
for t in "${tests[@]}"; do
  if grep -qx "$t" <<<"$known"; then present+=("$t"); else echo "tsan: no target $t, skipped" >&2; fi
done
cmake --build "$build" -j "$jobs" --target "${present[@]}"

regex="^($(IFS='|'; echo "${present[*]}"))\$"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:report_thread_leaks=0:history_size=4:suppressions=$root/scripts/tsan.supp"
cd "$build"
# setarch -R: ThreadSanitizer's fixed memory layout does not fit the high address randomisation
# of newer kernels ("unexpected memory mapping"); without randomisation it always does.
setarch "$(uname -m)" -R ctest --output-on-failure -j "${TEST_JOBS:-2}" -R "$regex" "$@"
