#!/usr/bin/env bash
# Installs what is needed, builds, starts the local sandbox service (or reuses
# the one a previous run left running) and the client against it.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/deps.sh

cmake -S . -B build -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build -j"${JOBS:-2}" --target velmar velmar-sandbox

PORT="${VELMAR_PORT:-18080}"
STATE_DIR="${VELMAR_STATE_DIR:-$PWD/build/demo-state}"
mkdir -p "$STATE_DIR"
chmod 700 "$STATE_DIR"
PID_FILE="$STATE_DIR/sandbox.pid"
USER_FILE="$STATE_DIR/demo-user"

port_open() { (echo > /dev/tcp/127.0.0.1/"$PORT") 2>/dev/null; }

# The demo password is made up once and kept (owner-only) with the demo state.
if [ ! -f "$USER_FILE" ]; then
  (umask 077; printf '%s:%s\n' "${VELMAR_DEMO_USER:-demo}" \
    "$(head -c 12 /dev/urandom | base64 | tr -d '+/=' | head -c 12)" > "$USER_FILE")
fi
DEMO_USER="$(cut -d: -f1 "$USER_FILE")"
DEMO_PASSWORD="$(cut -d: -f2- "$USER_FILE")"

if [ -f "$PID_FILE" ] && kill -0 "$(cat "$PID_FILE")" 2>/dev/null && port_open; then
  echo "Reusing the sandbox already running (pid $(cat "$PID_FILE"))."
else
  # A newer release is published so the update flow can be tried;
  # VELMAR_DEMO_RELEASE=none publishes the running one instead.
  RELEASE="${VELMAR_DEMO_RELEASE:-1.9.20+90}"
  RELEASE_ARGS=()
  if [ "$RELEASE" != "none" ]; then
    RELEASE_ARGS=(--release-version "${RELEASE%%+*}" --release-build "${RELEASE##*+}")
  fi
  setsid nohup ./build/bin/velmar-sandbox --port "$PORT" --user "$DEMO_USER:$DEMO_PASSWORD" --speed 60 \
    --publisher-key-out "$STATE_DIR/publisher.pem" "${RELEASE_ARGS[@]}" > "$STATE_DIR/sandbox.log" 2>&1 &
  echo $! > "$PID_FILE"
  for _ in $(seq 1 100); do port_open && break; sleep 0.1; done
  echo "Sandbox started (pid $(cat "$PID_FILE"), log $STATE_DIR/sandbox.log); it keeps running"
  echo "so that the next ./run.sh finds you signed in. Stop it with: kill $(cat "$PID_FILE")"
fi

echo "Demo user: $DEMO_USER"
echo "Password:  $DEMO_PASSWORD"

CLIENT_ARGS=(--data-dir "$STATE_DIR/client"
             --service-url "http://127.0.0.1:$PORT" --update-url "http://127.0.0.1:$PORT/releases/"
             --publisher-key "$STATE_DIR/publisher.pem")
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "No display found: running the client under Xvfb."
  exec xvfb-run -a ./build/bin/velmar "${CLIENT_ARGS[@]}"
fi
exec ./build/bin/velmar "${CLIENT_ARGS[@]}"
