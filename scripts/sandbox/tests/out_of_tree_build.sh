#!/bin/bash
# A build tree with the sources elsewhere: a program of that tree, run in the
# sandbox, still reaches the rest of the tree (its libraries, the programs it
# starts), not only its own directory, and so do the programs it starts as another
# user, whatever the modes of the directories above the tree: below the host's
# /tmp, below a mode-0700 directory there, below a mode-0700 directory elsewhere
# (as a clone in root's home is). What the program writes into the tree lands in
# the host's tree; the modes of the host's directories stay as they were.
set -u
if [ "$(id -u)" -ne 0 ]; then
  # Under CI a test that cannot run is a failure.
  [ "${CI:-}" = true ] && { echo "needs root: FAIL under CI"; exit 1; }
  echo "needs root; skipping"
  exit 77
fi
runner="$(cd "$(dirname "$0")/.." && pwd)/run"
umask 022  # the trees' own files readable by all; the runner runs under a strict umask
open=$(mktemp -d /tmp/pexar-out-of-tree.XXXXXX) || exit 1
closed_tmp=$(mktemp -d /tmp/pexar-closed.XXXXXX) || exit 1
closed_var=$(mktemp -d /var/tmp/pexar-closed.XXXXXX) || exit 1
trap 'rm -rf "$open" "$closed_tmp" "$closed_var"' EXIT
chmod 0755 "$open"
chmod 0700 "$closed_tmp" "$closed_var"

# The tree at $1: a library, a program that reads it and has it read by uid 1000
# through a second program of the tree, and a file it writes.
make_tree() {
  local tree="$1"
  mkdir -p -m 0755 "$tree" && mkdir -p "$tree/daemon/tests" "$tree/library" "$tree/sub/dir"
  : > "$tree/CMakeCache.txt"
  echo "library content" > "$tree/library/libfake.so"
  cat > "$tree/daemon/tests/reader" <<SCRIPT
#!/bin/sh
cat "$tree/library/libfake.so"
SCRIPT
  cat > "$tree/daemon/tests/prog" <<SCRIPT
#!/bin/sh
cat "$tree/library/libfake.so"
setpriv --reuid 1000 --regid 1000 --clear-groups "$tree/daemon/tests/reader" 2>&1 | sed 's/^/uid 1000: /'
echo "from \$(pwd)" >> "$tree/written"
SCRIPT
  chmod 0755 "$tree/daemon/tests/prog" "$tree/daemon/tests/reader"
}

fail=0
expected="library content
uid 1000: library content"
for tree in "$open" "$closed_tmp/tree" "$closed_var/tree"; do
  make_tree "$tree"
  modes_before=$(stat -c '%n %a' "$closed_tmp" "$closed_var" /tmp /var/tmp)
  # From the build tree's own directory (as CTest runs tests) and from elsewhere.
  for cwd in "$tree/sub/dir" /; do
    out=$(cd "$cwd" && umask 077 && "$runner" "$tree/daemon/tests/prog" 2>&1)
    if [ "$out" != "$expected" ]; then
      echo "FAIL ($tree, run from $cwd): $out"
      fail=1
    fi
  done
  written=$(cat "$tree/written" 2>&1)
  if [ "$written" != "from $tree/sub/dir
from /" ]; then
    echo "FAIL ($tree): the host's tree holds, of what was written in the sandbox: $written"
    fail=1
  fi
  modes_after=$(stat -c '%n %a' "$closed_tmp" "$closed_var" /tmp /var/tmp)
  if [ "$modes_after" != "$modes_before" ]; then
    echo "FAIL ($tree): host modes changed from [$modes_before] to [$modes_after]"
    fail=1
  fi
done
# The sandbox's /tmp is still its own: nothing else of the host's /tmp shows, nor
# anything else of a directory covered to reach a tree below it.
other=$(mktemp /tmp/pexar-host-only.XXXXXX)
: > "$closed_var/beside"
if (cd "$closed_var/tree" && "$runner" sh -c "test -e '$other' || test -e '$closed_var/beside'"); then
  echo "FAIL: the host's $other or $closed_var/beside is visible in the sandbox"
  fail=1
fi
rm -f "$other"
[ "$fail" -eq 0 ] && echo "ok"
exit "$fail"
