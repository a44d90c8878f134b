#!/bin/bash
# A build tree below the host's /tmp, with the sources elsewhere: a program of that
# tree, run in the sandbox, still reaches the rest of the tree (its libraries, the
# programs it starts), not only its own directory.
set -u
if [ "$(id -u)" -ne 0 ]; then
  # Under CI a test that cannot run is a failure.
  [ "${CI:-}" = true ] && { echo "needs root: FAIL under CI"; exit 1; }
  echo "needs root; skipping"
  exit 77
fi
runner="$(cd "$(dirname "$0")/.." && pwd)/run"
tree=$(mktemp -d /tmp/pexar-out-of-tree.XXXXXX) || exit 1
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/daemon/tests" "$tree/library" "$tree/sub/dir"
: > "$tree/CMakeCache.txt"
echo "library content" > "$tree/library/libfake.so"
cat > "$tree/daemon/tests/prog" <<SCRIPT
#!/bin/sh
cat "$tree/library/libfake.so"
SCRIPT
chmod +x "$tree/daemon/tests/prog"

fail=0
# From the build tree's own directory (as CTest runs tests) and from elsewhere.
for cwd in "$tree/sub/dir" /; do
  out=$(cd "$cwd" && "$runner" "$tree/daemon/tests/prog" 2>&1)
  if [ "$out" != "library content" ]; then
    echo "FAIL (run from $cwd): $out"
    fail=1
  fi
done
# The sandbox's /tmp is still its own: nothing else of the host's /tmp shows.
other=$(mktemp /tmp/pexar-host-only.XXXXXX)
if "$runner" test -e "$other"; then
  echo "FAIL: the host's $other is visible in the sandbox"
  fail=1
fi
rm -f "$other"
[ "$fail" -eq 0 ] && echo "ok"
exit "$fail"
