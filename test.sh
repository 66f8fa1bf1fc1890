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

# Windows-only code must at least compile for Windows.
./scripts/windows-check.sh build

# The .deb installs a client that runs from the unpacked tree.
cmake --build build -j"$JOBS" --target package
DEB="$(ls -t build/velmar_*.deb | head -1)"
ROOT="$(mktemp -d)"
dpkg-deb -x "$DEB" "$ROOT"
for f in usr/bin/velmar usr/share/applications/velmar.desktop usr/share/metainfo/com.velmar.Velmar.metainfo.xml \
         usr/share/icons/hicolor/48x48/apps/velmar.png usr/share/icons/hicolor/256x256/apps/velmar.png; do
  [ -e "$ROOT/$f" ] || { echo "package lacks $f" >&2; exit 1; }
done
dpkg-deb -f "$DEB" Depends | grep -q "libqt6widgets6" || { echo "package does not depend on Qt Widgets" >&2; exit 1; }
VERSION_LINE="$("$ROOT/usr/bin/velmar" --version)"
EXPECTED="Velmar $(sed -n 's/^project(velmar VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt) (build $(sed -n 's/^set(VELMAR_BUILD_NUMBER \([0-9]*\).*/\1/p' CMakeLists.txt))"
[ "$VERSION_LINE" = "$EXPECTED" ] || { echo "velmar --version: '$VERSION_LINE', expected '$EXPECTED'" >&2; exit 1; }
rm -rf "$ROOT"

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVELMAR_SANITIZE=ON >/dev/null
cmake --build build-asan -j"$JOBS"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$PWD/tests/sanitizer/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$PWD/tests/sanitizer/ubsan.supp"
(cd build-asan && ctest --output-on-failure -j"$JOBS")

# Every fuzz target over its seed corpus plus 20 s of fresh inputs (clang only).
./scripts/fuzz.sh 20
