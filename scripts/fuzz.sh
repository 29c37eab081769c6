#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UBSan) into build-fuzz/ and runs
# each one for a fixed time over its seed corpus. Any crash, leak, sanitizer report or time-out
# ends the script with a non-zero status; the input that caused it is left in build-fuzz/findings/.
#
#   scripts/fuzz.sh            every target for 20 s
#   scripts/fuzz.sh 600        every target for 10 minutes
#   scripts/fuzz.sh 600 mp4    one target (names: the corpus folders in fuzz/corpus/)
#
# New inputs found while running go to build-fuzz/corpus/<target>/ (kept between runs), never into
# the seed corpus in the source tree. To reproduce a finding: build-fuzz/fuzz/fuzz_<target> FILE.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-20}
shift || true
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
jobs=${JOBS:-$(nproc)}

"$root/scripts/install-deps.sh"
# The libraries under test get coverage instrumentation too, so the fuzzer sees inside them.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
  -DQUILM_FUZZ=ON -DQUILM_SANITIZE=ON -DQUILM_BENCH=OFF -DQUILM_WERROR="${QUILM_WERROR:-OFF}" >/dev/null
cmake --build "$build" -j "$jobs" --target fuzz_all

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for d in "$root"/fuzz/corpus/*/; do targets+=("$(basename "$d")"); done
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The parsers only read: they must not open files, and the caches of the sessions they are fed
# through must not land in the user's home.
export QUILM_CACHES_DIR="$build/fuzz-caches"
mkdir -p "$build/findings" "$QUILM_CACHES_DIR"
failed=()
for t in "${targets[@]}"; do
  bin="$build/fuzz/fuzz_$t"
  [ -x "$bin" ] || { echo "fuzz: no target $t" >&2; failed+=("$t"); continue; }
  work="$build/corpus/$t"
  mkdir -p "$work" "$build/findings/$t"
  echo "== fuzz $t for ${seconds}s"
  # -close_fd_mask=2: the system log of the code under test goes to stderr; libFuzzer keeps its
  # own output and the sanitizer reports on a duplicate of it.
  if ! "$bin" "$work" "$root/fuzz/corpus/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -max_len=65536 -print_final_stats=1 -close_fd_mask=2 \
       -artifact_prefix="$build/findings/$t/" >"$build/findings/$t.log" 2>&1; then
    failed+=("$t")
    tail -n 60 "$build/findings/$t.log" >&2
  else
    grep -E '^stat::(number_of_executed_units|new_units_added)' "$build/findings/$t.log" || true
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: failures in: ${failed[*]} (inputs in $build/findings/)" >&2
  exit 1
fi
echo "fuzz: all targets ran ${seconds}s without a finding"
