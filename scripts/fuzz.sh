#!/usr/bin/env bash
# Builds the libFuzzer targets (tests/fuzz/*.cpp) with clang in build-fuzz and
# runs each one over its seed corpus and then on fresh inputs for SECONDS
# (default 300). Optional further arguments pick targets by name.
#   scripts/fuzz.sh 600                 every target, ten minutes each
#   scripts/fuzz.sh 60 fold_reply       one target
# New interesting inputs land in build-fuzz/corpus/NAME (copy the useful ones
# into tests/fuzz/corpus/NAME); crashes in build-fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."

SECS="${1:-300}"
shift || true
JOBS="${JOBS:-2}"

if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz: clang++ is not installed (scripts/deps.sh installs it); skipped"
  exit 0
fi

cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DVELMAR_FUZZ=ON -DVELMAR_BUILD_TESTS=OFF >/dev/null
cmake --build build-fuzz -j"$JOBS"

export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export LSAN_OPTIONS="suppressions=$PWD/tests/sanitizer/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$PWD/tests/sanitizer/ubsan.supp"

mkdir -p build-fuzz/artifacts
status=0
for src in tests/fuzz/*.cpp; do
  name="$(basename "$src" .cpp)"
  if [ $# -gt 0 ] && [[ " $* " != *" $name "* ]]; then
    continue
  fi
  seeds="tests/fuzz/corpus/$name"
  work="build-fuzz/corpus/$name"
  mkdir -p "$work" "$seeds"
  echo "== fuzz_$name: seed corpus, then $SECS s of fresh inputs"
  if ! "build-fuzz/bin/fuzz_$name" -max_total_time="$SECS" -print_final_stats=1 \
       -artifact_prefix="build-fuzz/artifacts/$name-" "$work" "$seeds"; then
    echo "fuzz_$name FAILED (input in build-fuzz/artifacts/)"
    status=1
  fi
done
exit $status
