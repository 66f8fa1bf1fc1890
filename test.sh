#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: once in a normal build
# and once under AddressSanitizer + UndefinedBehaviorSanitizer; then the fuzz
# targets briefly.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/deps.sh

export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
JOBS="${JOBS:-2}"

cmake -S . -B build -DCMAKE_BUILD_TYPE=Debug -DVELMAR_BUILD_BENCH=ON >/dev/null
cmake --build build -j"$JOBS"
(cd build && ctest --output-on-failure -j"$JOBS")

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVELMAR_SANITIZE=ON >/dev/null
cmake --build build-asan -j"$JOBS"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$PWD/tests/sanitizer/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$PWD/tests/sanitizer/ubsan.supp"
(cd build-asan && ctest --output-on-failure -j"$JOBS")

# Every fuzz target over its seed corpus plus 20 s of fresh inputs (clang only).
./scripts/fuzz.sh 20
