#!/usr/bin/env bash
# Renders every screen against an in-process sandbox into docs/screenshots/.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build -j"${JOBS:-2}" --target velmar-screenshots
QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}" ./build/bin/velmar-screenshots --out docs/screenshots "$@"
