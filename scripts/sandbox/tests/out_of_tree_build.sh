#!/bin/bash
# A build tree with the sources elsewhere: a program of that tree, run in the
# sandbox, still reaches the rest of the tree (its libraries, the programs it
# starts), not only its own directory, and so do the programs it starts as uid 600
# and uid 1000, whatever the modes of the directories above the tree and of the
# tree's own top: below the host's /tmp, below a mode-0700 directory there, below a
# mode-0700 directory elsewhere (as a clone in root's home is), and a tree that is
# itself a mode-0700 directory made by mktemp -d, in /tmp, elsewhere and inside
# another tree (as a build directory in a checkout is; run from the outer tree).
# What the program writes into the tree (below its top: a new entry at the top of
# a closed tree stays in the sandbox) lands in the host's tree; the modes of the
# host's directories stay as they were.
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
# Build directories made by mktemp -d: the tree's own top is mode 0700.
made_tmp=$(mktemp -d /tmp/pexar-mktemp.XXXXXX) || exit 1
made_var=$(mktemp -d /var/tmp/pexar-mktemp.XXXXXX) || exit 1
outer=$(mktemp -d /var/tmp/pexar-outer.XXXXXX) || exit 1
trap 'rm -rf "$open" "$closed_tmp" "$closed_var" "$made_tmp" "$made_var" "$outer"' EXIT
chmod 0755 "$open" "$outer"
: > "$outer/CMakeCache.txt"
made_in=$(mktemp -d "$outer/build.XXXXXX") || exit 1
chmod 0700 "$closed_tmp" "$closed_var"

# The tree at $1: a library, a program that reads it and has it read by uid 600
# and uid 1000 through a second program of the tree, and a file it writes.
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
setpriv --reuid 600 --regid 600 --clear-groups "$tree/daemon/tests/reader" 2>&1 | sed 's/^/uid 600: /'
setpriv --reuid 1000 --regid 1000 --clear-groups "$tree/daemon/tests/reader" 2>&1 | sed 's/^/uid 1000: /'
echo "from \$(pwd)" >> "$tree/sub/written"
SCRIPT
  chmod 0755 "$tree/daemon/tests/prog" "$tree/daemon/tests/reader"
}

fail=0
expected="library content
uid 600: library content
uid 1000: library content"
modes() { stat -c '%n %a' "$closed_tmp" "$closed_var" "$made_tmp" "$made_var" "$outer" "$made_in" /tmp /var/tmp; }
for tree in "$open" "$closed_tmp/tree" "$closed_var/tree" "$made_tmp" "$made_var" "$made_in"; do
  make_tree "$tree"
  modes_before=$(modes)
  # From the build tree's own directory (as CTest runs tests) and from elsewhere;
  # the tree inside another also from that one.
  cwds=("$tree/sub/dir" /)
  [ "$tree" = "$made_in" ] && cwds+=("$outer")
  for cwd in "${cwds[@]}"; do
    out=$(cd "$cwd" && umask 077 && "$runner" "$tree/daemon/tests/prog" 2>&1)
    if [ "$out" != "$expected" ]; then
      echo "FAIL ($tree, run from $cwd): $out"
      fail=1
    fi
  done
  written=$(cat "$tree/sub/written" 2>&1)
  if [ "$written" != "$(printf 'from %s\n' "${cwds[@]}")" ]; then
    echo "FAIL ($tree): the host's tree holds, of what was written in the sandbox: $written"
    fail=1
  fi
  modes_after=$(modes)
  if [ "$modes_after" != "$modes_before" ]; then
    echo "FAIL ($tree): host modes changed from [$modes_before] to [$modes_after]"
    fail=1
  fi
done
# The last three rows show a closed top only while the tree's top is closed.
for d in "$made_tmp" "$made_var" "$made_in"; do
  [ "$(stat -c %a "$d")" = 700 ] || { echo "FAIL: $d is not mode 0700 on the host"; fail=1; }
done
# The sandbox's /tmp is still its own: nothing else of the host's /tmp shows, nor
# anything else of a directory covered to reach a tree below it.
# The command inside says what it found; a runner that fails says nothing of it.
other=$(mktemp /tmp/pexar-host-only.XXXXXX)
: > "$closed_var/beside"
seen=$(cd "$closed_var/tree" && "$runner" sh -c \
  "if test -e '$other' || test -e '$closed_var/beside'; then echo visible; else echo hidden; fi" 2>&1)
rc=$?
if [ "$rc" -ne 0 ] || [ "$seen" != hidden ]; then
  echo "FAIL: the host's $other or $closed_var/beside in the sandbox: runner status $rc, output: $seen"
  fail=1
fi
rm -f "$other"
[ "$fail" -eq 0 ] && echo "ok"
exit "$fail"
