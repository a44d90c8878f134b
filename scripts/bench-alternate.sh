#!/bin/bash
# Runs the cost rows of the caller checks alternated, in one run, between this
# checkout's daemon and the daemons of other commits, and prints each side's
# figures and their spread.
#
# Usage (as root; it runs the benchmarks in scripts/sandbox/run):
#   scripts/bench-alternate.sh [--rounds N] [--build DIR] [--cpus LIST] [--flood-rows LIST] COMMIT...
#
#   COMMIT        another side (one or more): built (Release) in a worktree of its own,
#                 DIR/alternate/<its short hash>/src, in .../build beside it:
#                 the daemon and caller_checks_bench only (the checks are
#                 compiled into that benchmark)
#   --rounds N    rounds (default 3); each round runs every side, this side
#                 first in odd rounds and last in even ones (the others between,
#                 in the order given, reversed in even rounds)
#   --build DIR   this checkout's build directory (default: build), configured
#                 as Release when it does not exist yet; it must be a Release
#                 or RelWithDebInfo build
#   --cpus LIST   runs the benchmarks on these processors only (taskset -c)
#   --flood-rows LIST
#                 the rows flood_memory_bench runs (its --rows: a comma-separated
#                 list of replies, no-reply, unread, unread-large, signals;
#                 default: its own, replies,no-reply)
#
# Each side of a round is one run of this checkout's pexar_scene_edit_bench
# --cost starting that side's daemon (--daemon), one run of this checkout's
# flood_memory_bench starting it (the daemon's memory and root's calls under one
# user's floods, on dbus-daemon and dbus-broker), and one run of
# that side's caller_checks_bench. The logs of every run stay in DIR/alternate/runs/<time>.
# The benchmarks print their figures beside their floors; nothing here judges
# them.
set -eu

die() {
  echo "bench-alternate: $*" >&2
  exit 1
}

rounds=3 build="" cpus="" flood_rows="" commits=()
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) [ $# -ge 2 ] || die "--rounds needs N"; rounds="$2"; shift 2 ;;
    --build) [ $# -ge 2 ] || die "--build needs DIR"; build="$2"; shift 2 ;;
    --cpus) [ $# -ge 2 ] || die "--cpus needs a list"; cpus="$2"; shift 2 ;;
    --flood-rows) [ $# -ge 2 ] || die "--flood-rows needs a list"; flood_rows="$2"; shift 2 ;;
    -*) die "unknown option $1" ;;
    *) commits+=("$1"); shift ;;
  esac
done
[ ${#commits[@]} -gt 0 ] || die "usage: scripts/bench-alternate.sh [--rounds N] [--build DIR] [--cpus LIST] [--flood-rows LIST] COMMIT..."
[[ -z "$flood_rows" || "$flood_rows" =~ ^[a-z,-]+$ ]] || die "--flood-rows wants a comma-separated list of rows"
[[ "$rounds" =~ ^[1-9][0-9]*$ ]] || die "--rounds wants a positive number"
[ "$(id -u)" -eq 0 ] || die "run me as root (the benchmarks run in scripts/sandbox/run)"

top=$(cd "$(dirname "$0")/.." && pwd -P)
build=$(realpath -m "${build:-$top/build}")

# Configures a Release build in $2 of the source tree $1, or checks that the
# build there is one.
release_build() {
  if [ ! -f "$2/CMakeCache.txt" ]; then
    cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null || die "cannot configure $2"
  fi
  local type
  type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$2/CMakeCache.txt")
  case "$type" in
    Release|RelWithDebInfo) ;;
    *) die "$2 is a build of type '${type:-none}', not Release: give another with --build" ;;
  esac
}

this=$(git -C "$top" rev-parse --short HEAD)
[ -z "$(git -C "$top" status --porcelain --untracked-files=no)" ] || this="$this+changes"

echo "== building this side ($this) in $build"
release_build "$top" "$build"
cmake --build "$build" -j3 --target pexar_scene_edit_bench caller_checks_bench flood_memory_bench >/dev/null \
  || die "cannot build this side (cmake --build $build --target pexar_scene_edit_bench caller_checks_bench flood_memory_bench)"

daemon_of=([0]="$build/daemon/pexar-scene-daemon")
checks_of=([0]="$build/daemon/bench/caller_checks_bench")
name_of=([0]="this ($this)")
side=0
for commit in "${commits[@]}"; do
  hash=$(git -C "$top" rev-parse --verify --quiet "$commit^{commit}") || die "no commit $commit"
  other=${hash:0:7}
  tree="$build/alternate/$other"
  echo "== building $other in $tree"
  if [ ! -d "$tree/src" ]; then
    mkdir -p "$tree"
    git -C "$top" worktree add --detach "$tree/src" "$hash" >/dev/null || die "cannot add a worktree at $tree/src"
  fi
  [ "$(git -C "$tree/src" rev-parse HEAD)" = "$hash" ] || die "$tree/src is not at $hash"
  release_build "$tree/src" "$tree/build"
  targets=(pexar-scene-daemon)
  grep -qs "caller_checks_bench" "$tree/src/daemon/bench/CMakeLists.txt" && targets+=(caller_checks_bench)
  cmake --build "$tree/build" -j3 --target "${targets[@]}" >/dev/null \
    || die "cannot build $other (cmake --build $tree/build --target ${targets[*]})"
  side=$((side + 1))
  daemon_of[$side]="$tree/build/daemon/pexar-scene-daemon"
  checks_of[$side]="$tree/build/daemon/bench/caller_checks_bench"
  name_of[$side]="$other"
done
sides=$((side + 1))

for f in "${daemon_of[@]}"; do [ -x "$f" ] || die "no daemon at $f"; done

runs="$build/alternate/runs/$(date +%Y%m%d-%H%M%S)"
mkdir -p "$runs"
figures="$runs/figures.tsv"  # side, round, name, value
: > "$figures"
pin=()
[ -z "$cpus" ] || pin=(taskset -c "$cpus")
flood_options=()
[ -z "$flood_rows" ] || flood_options=(--rows "$flood_rows")

# The figures of the edit and flood benchmarks' logs and of a caller checks benchmark's
# table (its medians per call, in us), as lines of $figures.
edit_figures() {  # side round log
  awk -v side="$1" -v round="$2" '$1 == "figure" { print side "\t" round "\t" $2 "\t" $3 }' "$3" >> "$figures"
}
checks_figures() {  # side round log
  awk -v side="$1" -v round="$2" '
    /^per call \(medians\)/ { table = 1; next }
    table && match($0, / +[0-9.]+ us +[0-9.]+x +[0-9.]+ us +[0-9.]+x( +[0-9]+)?$/) {
      name = substr($0, 1, RSTART - 1)
      split(substr($0, RSTART), f, " ")
      print side "\t" round "\t" "checks-us: " name "\t" f[1]
    }' "$3" >> "$figures"
}

run_side() {  # side round
  local side=$1 round=$2 log
  log="$runs/round$round-side$side"
  echo "-- round $round: ${name_of[$side]} (load average $(cut -d' ' -f1-3 /proc/loadavg))"
  "${pin[@]}" "$top/scripts/sandbox/run" "$build/library/bench/pexar_scene_edit_bench" --cost \
    --daemon "${daemon_of[$side]}" > "$log-edit.log" 2>&1 || die "the edit benchmark failed: $log-edit.log"
  grep -qxF "daemon: ${daemon_of[$side]}" "$log-edit.log" || die "the edit benchmark ran another daemon: $log-edit.log"
  edit_figures "$side" "$round" "$log-edit.log"
  grep '^figure ' "$log-edit.log" | sed 's/^/   /'
  "${pin[@]}" "$top/scripts/sandbox/run" "$build/daemon/bench/flood_memory_bench" \
    --daemon "${daemon_of[$side]}" "${flood_options[@]}" > "$log-flood.log" 2>&1 || die "the flood benchmark failed: $log-flood.log"
  grep -qxF "daemon: ${daemon_of[$side]}" "$log-flood.log" || die "the flood benchmark ran another daemon: $log-flood.log"
  edit_figures "$side" "$round" "$log-flood.log"
  grep '^flood-' "$log-flood.log" | sed 's/^/   /'
  if [ -x "${checks_of[$side]}" ]; then
    "${pin[@]}" "$top/scripts/sandbox/run" "${checks_of[$side]}" > "$log-checks.log" 2>&1 \
      || die "caller_checks_bench failed: $log-checks.log"
    checks_figures "$side" "$round" "$log-checks.log"
    sed -n '/^per call (medians)/,$p' "$log-checks.log" | sed 's/^/   /'
  fi
}

echo "== $rounds rounds, logs in $runs${cpus:+, on processors $cpus}"
for ((r = 1; r <= rounds; r++)); do
  order=()
  for ((i = 0; i < sides; i++)); do
    if ((r % 2 == 1)); then order+=("$i"); else order+=("$((sides - 1 - i))"); fi
  done
  for side in "${order[@]}"; do run_side "$side" "$r"; done
done
echo "== load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"

echo
echo "== each figure by round, its median and its spread (most - least) on each side"
for ((i = 0; i < sides; i++)); do echo "   side $i: ${name_of[$i]}, daemon ${daemon_of[$i]}"; done
awk -F'\t' -v sides="$sides" '
  function median(list,   n, v, i, j, t) {
    n = split(list, v, " ")
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (v[j] + 0 < v[i] + 0) { t = v[i]; v[i] = v[j]; v[j] = t }
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
  }
  function spread(list,   n, v, i, lo, hi) {
    n = split(list, v, " ")
    lo = hi = v[1]
    for (i = 2; i <= n; i++) { if (v[i] + 0 < lo + 0) lo = v[i]; if (v[i] + 0 > hi + 0) hi = v[i] }
    return hi - lo
  }
  {
    if (!($3 in seen)) { seen[$3] = 1; names[++count] = $3 }
    values[$3, $1] = values[$3, $1] (values[$3, $1] == "" ? "" : " ") sprintf("%.2f", $4)
  }
  END {
    for (i = 1; i <= count; i++) {
      n = names[i]
      printf "%s\n", n
      for (s = 0; s < sides; s++) {
        if (values[n, s] == "") { printf "   side %d: none\n", s; continue }
        printf "   side %d: %-40s median %9.2f  spread %8.2f\n", s, values[n, s], median(values[n, s]), spread(values[n, s])
      }
      for (s = 1; s < sides; s++) {
        if (values[n, 0] == "" || values[n, s] == "") continue
        m0 = median(values[n, 0]); m1 = median(values[n, s])
        printf "   side 0 - side %d: %+.2f (%+.1f%%)\n", s, m0 - m1, m1 != 0 ? 100 * (m0 - m1) / m1 : 0
      }
    }
  }' "$figures"
