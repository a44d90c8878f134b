#!/bin/sh
# The main job of pexar-scene, shown in a private sandbox (see scripts/sandbox/run):
# builds the project, installs example scenes under /etc/pexar-scene/scene, and
# has pexar-scene-daemon regenerate their policy files and hand them to the
# framework's interpreter (the project's stand-in). Prints the generated policy,
# the interpreter calls the daemon made and the daemon's log lines.
# Then runs examples/demo.sh: the daemon on a private system bus and the example C
# client linked against the installed library.
# Run as root (the sandbox needs private mounts). Nothing on the host changes.
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${BUILD:-build}

echo "== build"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" --target pexar-scene-daemon pexar-sandbox-syslog

SCENES="$ROOT/daemon/tests/fixtures/scenes"
scripts/sandbox/run \
  --status "1" \
  --copy "$SCENES/wyb-defender.json:/etc/pexar-scene/scene/wyb-defender.json" \
  --copy "$SCENES/pexar-global.json:/etc/pexar-scene/scene/pexar-global.json" \
  --write "/etc/pexar-scene/config.json={}" \
  --write "/etc/zorv/policy/wyb-defender.json.policy=" \
  --write "/etc/zorv/policy/pexar-global.json.policy=" \
  -- /bin/sh -eu -c '
daemon="$1"; listener="$2"
"$listener" /run/demo-syslog &
sleep 0.2

echo "== scene files in /etc/pexar-scene/scene"
ls -l /etc/pexar-scene/scene
echo
echo "== framework status: $(cat /sys/kernel/security/zorv/status)"
echo "== pexar-scene-daemon sync all"
"$daemon" sync all
echo "   exit status $?"
for f in /etc/zorv/policy/*.policy; do
  echo
  echo "== generated $f"
  cat "$f"
  echo
done
echo
echo "== pexar-scene-daemon sync path /etc/zorv/policy/pexar-global.json.policy"
"$daemon" sync path /etc/zorv/policy/pexar-global.json.policy
echo "== pexar-scene-daemon sync path /etc/zorv/policy/sm.json.policy (no such policy here)"
"$daemon" sync path /etc/zorv/policy/sm.json.policy
echo
echo "== interpreter and audit calls (stand-in journal)"
cat /run/zorv-standin/journal
echo
echo "== policy the interpreter loaded last (stand-in state)"
cat /run/zorv-standin/state/interpreter.loaded
echo "== daemon log lines"
sleep 0.2
cat /run/demo-syslog
' demo "$ROOT/$BUILD/daemon/pexar-scene-daemon" "$ROOT/$BUILD/pexar-sandbox-syslog"

echo
echo "== the example C client against the daemon on a private bus"
exec examples/demo.sh
