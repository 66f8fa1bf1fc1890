#!/usr/bin/env bash
# Compiles every client source for Windows (syntax only) with the mingw-w64
# cross compiler, against the Qt headers and the moc outputs of the normal
# build, so Windows-only code (Q_OS_WIN paths) cannot rot unseen.
# Usage: scripts/windows-check.sh [BUILD_DIR]   (default: build)
# Prints each compiler error with its file and line; exits non-zero on any.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build}"
CXX="${WINDOWS_CXX:-x86_64-w64-mingw32-g++-posix}"
command -v "$CXX" >/dev/null || CXX=x86_64-w64-mingw32-g++
if ! command -v "$CXX" >/dev/null; then
  echo "windows-check: $CXX not found (apt-get install g++-mingw-w64-x86-64)" >&2
  exit 2
fi
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  echo "windows-check: configure $BUILD first (cmake -S . -B $BUILD)" >&2
  exit 2
fi

# The moc outputs the sources include ("foo.moc", "moc_foo.cpp").
cmake --build "$BUILD" --target velmar_core_autogen velmar_gui_autogen velmar_autogen >/dev/null

QT_INC="$(qmake6 -query QT_INSTALL_HEADERS 2>/dev/null || echo /usr/include/x86_64-linux-gnu/qt6)"
QCORO_INC=/usr/include/qcoro6
# Only OpenSSL from the host's include tree: the rest of it is Linux's C library.
SHIM="$(mktemp -d)"
trap 'rm -rf "$SHIM"' EXIT
mkdir -p "$SHIM/arch"
ln -s /usr/include/openssl "$SHIM/openssl"
ln -s "/usr/include/$(gcc -print-multiarch)/openssl" "$SHIM/arch/openssl"

FLAGS=(-std=c++20 -fsyntax-only -Wall -Wextra -Wno-unused-parameter
  -DQT_NO_KEYWORDS -DUNICODE -D_UNICODE -DWIN32_LEAN_AND_MEAN
  '-DVELMAR_SERVICE_URL="https://service.invalid"' '-DVELMAR_UPDATE_URL="https://releases.invalid/"'
  '-DVELMAR_VERSION="0.0.0"' -DVELMAR_BUILD_NUMBER=1 '-DVELMAR_PUBLISHER_KEY=""' '-DVELMAR_PUBLISHER_NAME="Velmar"'
  -Isrc -I"$BUILD/velmar_core_autogen/include" -I"$BUILD/velmar_gui_autogen/include" -I"$BUILD/velmar_autogen/include"
  -isystem "$QT_INC")
for m in QtCore QtGui QtNetwork QtWebSockets QtWidgets QtSvg; do FLAGS+=(-isystem "$QT_INC/$m"); done
FLAGS+=(-isystem "$QCORO_INC" -isystem "$QCORO_INC/QCoro" -isystem "$QCORO_INC/qcoro" -isystem "$SHIM" -isystem "$SHIM/arch")

export CXX
export FLAGS_LINE="$(printf '%q ' "${FLAGS[@]}")"
mapfile -t SOURCES < <(find src -name '*.cpp' | sort)
status=0
printf '%s\n' "${SOURCES[@]}" | xargs -P "${JOBS:-2}" -I{} bash -c 'eval "flags=($FLAGS_LINE)"; "$CXX" "${flags[@]}" "{}" 2>&1 | grep -E "error" ; exit "${PIPESTATUS[0]}"' || status=1
if [ "$status" -ne 0 ]; then
  echo "windows-check: FAILED (errors above, file:line)" >&2
  exit 1
fi
echo "windows-check: ${#SOURCES[@]} sources compile for Windows"
