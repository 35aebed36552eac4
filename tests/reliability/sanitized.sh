#!/usr/bin/env bash
# The sanitized builds, driven from ctest in the main build:
#   BUILD_ROOT/sanitized  the driver's C++ tests with AddressSanitizer, LeakSanitizer
#                         and UBSan, built by the main build's compiler;
#   BUILD_ROOT/fuzz       the libFuzzer target, built by clang.
# Usage: sanitized.sh SOURCE_DIR BUILD_ROOT CXX CLANGXX build|test|fuzz-build|fuzz [SECONDS]
set -euo pipefail
src=$1 root=$2 cxx=$3 clangxx=$4 what=$5
here=$(cd "$(dirname "$0")" && pwd)
jobs=$(( $(nproc) > 8 ? 8 : $(nproc) ))

# Leaks fail the run; MKL's own one-off allocations are suppressed by name in lsan.supp.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export LSAN_OPTIONS=suppressions=$here/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

configure() { # DIR COMPILER CMAKE_ARGS...
  local dir=$1 compiler=$2
  shift 2
  mkdir -p "$dir"
  cmake -S "$src" -B "$dir" -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" \
    >"$dir/configure.log" 2>&1 || { cat "$dir/configure.log"; exit 1; }
}

case $what in
build)
  configure "$root/sanitized" "$cxx" -DPARDISO_SANITIZE=ON
  cmake --build "$root/sanitized" -j"$jobs" --target sanitized_checks
  ;;
test)
  status=0
  for sub in tests/driver tests/calls tests/reliability; do
    if [ -f "$root/sanitized/$sub/CTestTestfile.cmake" ]; then
      echo "== $sub"
      ctest --test-dir "$root/sanitized/$sub" --output-on-failure -j"$jobs" || status=1
    fi
  done
  exit $status
  ;;
fuzz-build)
  configure "$root/fuzz" "$clangxx"
  cmake --build "$root/fuzz" -j"$jobs" --target fuzz_driver
  ;;
fuzz)
  seconds=${6:-30}
  corpus=$root/fuzz/corpus
  mkdir -p "$corpus"
  # One MKL thread: many tiny solves per second matter more here than parallelism.
  # stdout closed: the driver prints one line per failed phase, most inputs fail.
  # No leak check per input: MKL 2020.4 keeps a few hundred bytes to a few KB
  # after any failed analysis, which no release frees; our own leaks are
  # checked by the driver tests under LeakSanitizer.
  ASAN_OPTIONS=detect_leaks=0 MKL_NUM_THREADS=1 "$root/fuzz/tests/fuzz/fuzz_driver" -max_total_time="$seconds" -timeout=30 -detect_leaks=0 \
    -rss_limit_mb=4096 -close_fd_mask=1 -print_final_stats=1 "$corpus" 2>&1 \
    | grep -vE '^#[0-9]+\s+(NEW|REDUCE|pulse)'
  exit "${PIPESTATUS[0]}"
  ;;
*)
  echo "usage: $0 SOURCE_DIR BUILD_ROOT CXX CLANGXX build|test|fuzz-build|fuzz [SECONDS]" >&2
  exit 2
  ;;
esac
