#!/bin/sh
# The example client end to end, in a private sandbox (scripts/sandbox/run):
# builds the project, installs libpexar_scene into a prefix under the build
# directory, builds examples/module_toggle.c against it with pkg-config, then
# inside the sandbox starts a private system bus and pexar-scene-daemon with the
# stand-in platform libraries, runs the example (switches exectl on and off and
# reads the framework status) and shows the scene file, the regenerated policy
# file, the platform calls the daemon made and the log lines.
# Run as root (the sandbox needs private mounts). Nothing on the host changes.
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${BUILD:-build}
PREFIX="$ROOT/$BUILD/example-prefix"

echo "== build"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" --target pexar_scene pexar-scene-daemon pexar-sandbox-syslog

echo "== install libpexar_scene into $PREFIX and build the example with pkg-config"
rm -rf "$PREFIX" "$BUILD/example"
cmake --install "$BUILD" --prefix "$PREFIX" --component libpexar_scene >/dev/null
PKG_CONFIG_PATH=$(dirname "$(find "$PREFIX" -name pexar-scene.pc | head -n 1)")
export PKG_CONFIG_PATH
echo "   pkg-config --cflags --libs pexar-scene: $(pkg-config --cflags --libs pexar-scene)"
cmake -S examples -B "$BUILD/example" -G Ninja >/dev/null
cmake --build "$BUILD/example" >/dev/null
EXAMPLE="$ROOT/$BUILD/example/pexar-scene-example"

DATA="$ROOT/library/tests/integration/data"
exec scripts/sandbox/run \
  --status "2" \
  --copy "$DATA/wyb-defender.json:/etc/pexar-scene/scene/wyb-defender.json" \
  --copy "$DATA/pexar-global.json:/etc/pexar-scene/scene/pexar-global.json" \
  --copy "$DATA/policy_caller.json:/etc/pexar-scene/policy_caller.json" \
  --write "/etc/pexar-scene/config.json={}" \
  --write "/run/zorv-standin/state/tdv_permissions=* * 1" \
  -- /bin/sh -eu -c '
daemon="$1"; listener="$2"; example="$3"; bus_template="$4"; bus_policy="$5"

"$listener" /run/demo-syslog &

# A private system bus, set up like the real one, with the service policy as installed.
mkdir -p /run/pexar-bus
sed -e "s|@LISTEN@|<listen>unix:path=/run/pexar-bus/system_bus_socket</listen>|" -e "s|@POLICY_FILE@|$bus_policy|" \
  "$bus_template" > /run/pexar-bus/system.conf
dbus-daemon --config-file=/run/pexar-bus/system.conf --nofork --nopidfile --nosyslog 2>/run/pexar-bus/dbus.log &
bus_pid=$!
DBUS_SYSTEM_BUS_ADDRESS=unix:path=/run/pexar-bus/system_bus_socket
export DBUS_SYSTEM_BUS_ADDRESS
# Waits until name $1 has an owner on the bus: for minutes (a loaded machine may
# be slow to start either), each question answered within one; gives up at once
# when process $2, which is to take the name, has ended, and shows its output $3.
await_owner() {
  deadline=$(($(date +%s) + 300))
  until dbus-send --system --print-reply --reply-timeout=60000 --dest=org.freedesktop.DBus \
      /org/freedesktop/DBus org.freedesktop.DBus.GetNameOwner "string:$1" >/dev/null 2>&1; do
    if ! kill -0 "$2" 2>/dev/null || [ "$(date +%s)" -ge "$deadline" ]; then
      echo "$1 has no owner on the bus:"; cat "$3"; exit 1
    fi
    sleep 0.1
  done
}
await_owner org.freedesktop.DBus "$bus_pid" /run/pexar-bus/dbus.log

env -u LD_PRELOAD -u LD_LIBRARY_PATH -u LD_AUDIT "$daemon" > /run/daemon.out 2>&1 &
await_owner com.vardo.PexarScene $! /run/daemon.out
echo "== pexar-scene-daemon serves com.vardo.PexarScene on the private system bus"
echo "== framework status file: $(cat /sys/kernel/security/zorv/status)"
echo
echo "== $example 0   (module 0: exectl)"
status=0
"$example" 0 || status=$?
echo "   exit status $status"
echo
echo "== scene file /etc/pexar-scene/scene/wyb-defender.json (exectl)"
sed -n "/\"exectl\": {/,/\"modules\"/p" /etc/pexar-scene/scene/wyb-defender.json
echo
for f in /etc/zorv/policy/*.policy; do
  [ -e "$f" ] || continue
  echo "== regenerated $f"
  cat "$f"
  echo
done
echo
echo "== platform calls the daemon made (stand-in journal)"
cat /run/zorv-standin/journal 2>/dev/null || true
echo
echo "== log lines"
sleep 0.2
cat /run/demo-syslog
exit $status
' demo "$ROOT/$BUILD/daemon/pexar-scene-daemon" "$ROOT/$BUILD/pexar-sandbox-syslog" "$EXAMPLE" \
  "$ROOT/daemon/tests/bus/harness/system-bus.conf.in" "$ROOT/daemon/packaging/com.vardo.PexarScene.conf"
