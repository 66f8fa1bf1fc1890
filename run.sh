#!/usr/bin/env bash
# Installs what is needed, builds, starts the local sandbox service and the
# client against it. The demo user's password is made up per run.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/deps.sh

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"${JOBS:-2}" --target velmar velmar-sandbox

PORT="${VELMAR_PORT:-18080}"
DEMO_USER="${VELMAR_DEMO_USER:-demo}"
DEMO_PASSWORD="${VELMAR_DEMO_PASSWORD:-$(head -c 9 /dev/urandom | base64 | tr -d '+/=' | head -c 12)}"
STATE_DIR="${VELMAR_STATE_DIR:-$PWD/build/demo-state}"
mkdir -p "$STATE_DIR"

./build/bin/velmar-sandbox --port "$PORT" --user "$DEMO_USER:$DEMO_PASSWORD" --speed 20 \
  --publisher-key-out "$STATE_DIR/publisher.pem" &
SANDBOX_PID=$!
trap 'kill $SANDBOX_PID 2>/dev/null || true' EXIT
for _ in $(seq 1 50); do
  (echo > /dev/tcp/127.0.0.1/"$PORT") 2>/dev/null && break
  sleep 0.1
done

echo "Demo user: $DEMO_USER"
echo "Password:  $DEMO_PASSWORD"

CLIENT_ARGS=(--service-url "http://127.0.0.1:$PORT" --update-url "http://127.0.0.1:$PORT/releases/"
             --publisher-key "$STATE_DIR/publisher.pem")
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "No display found: running the client under Xvfb."
  xvfb-run -a ./build/bin/velmar "${CLIENT_ARGS[@]}"
else
  ./build/bin/velmar "${CLIENT_ARGS[@]}"
fi
