#!/bin/sh
# Runs the plain and the sanitizer stages of scripts/test.sh again and again
# while every core is kept busy: one spinning process per core at the tests' own
# priority, and ctest running twice as many tests at once as there are cores. A
# test that passes on an idle machine but fails here depends on how fast the
# machine is. Prints per round which tests failed, then how often each failed.
#
#   scripts/shake.sh [-b DIR] [-a DIR] [-j JOBS] [-R REGEX] [-s STAGE] [ROUNDS]
#
#   ROUNDS     how many times each stage runs (default 3)
#   -b DIR     build directory of the plain stage (default build)
#   -a DIR     build directory of the sanitizer stage (default build-asan)
#   -j JOBS    parallel jobs of the builds, done before the load starts
#              (default: the cores)
#   -R REGEX   only the tests whose name matches (ctest -R)
#   -s STAGE   only one stage: plain or sanitizer
#
# Must run as root, as scripts/test.sh. The build directories are configured as
# scripts/test.sh configures them and reused when present. Each stage's ctest
# output of each round is kept in <build directory>/shake-<round>.log. The exit
# status is 0 only when every test of every round passed.
set -eu
cd "$(dirname "$0")/.."
CORES=$(nproc)
PLAIN=build
ASAN=build-asan
BUILD_JOBS=$CORES
FILTER=
STAGES="plain sanitizer"
while getopts b:a:j:R:s: opt; do
  case $opt in
    b) PLAIN=$OPTARG ;;
    a) ASAN=$OPTARG ;;
    j) BUILD_JOBS=$OPTARG ;;
    R) FILTER=$OPTARG ;;
    s) STAGES=$OPTARG ;;
    *) sed -n '8,16p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
ROUNDS=${1:-3}
case $ROUNDS in
  '' | *[!0-9]* | 0) echo "scripts/shake.sh: ROUNDS must be a positive number, not '$ROUNDS'" >&2; exit 2 ;;
esac
case $STAGES in
  "plain sanitizer" | plain | sanitizer) ;;
  *) echo "scripts/shake.sh: STAGE is plain or sanitizer, not '$STAGES'" >&2; exit 2 ;;
esac

if [ "$(id -u)" -ne 0 ]; then
  echo "scripts/shake.sh must run as root: the sandbox tests start the daemon in private namespaces" >&2
  exit 1
fi

for stage in $STAGES; do
  if [ "$stage" = plain ]; then
    echo "== plain build ($PLAIN)"
    cmake -S . -B "$PLAIN" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
    cmake --build "$PLAIN" -j "$BUILD_JOBS"
  else
    echo "== sanitizer build ($ASAN)"
    cmake -S . -B "$ASAN" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPEXAR_SANITIZE=ON -DPEXAR_BENCH=OFF
    cmake --build "$ASAN" -j "$BUILD_JOBS"
  fi
done

# The load: one busy loop per core, each in a process of its own, ended however
# this script ends (and ending by itself once this script is gone, even killed).
SPINNERS=
stop_spinners() {
  for pid in $SPINNERS; do kill "$pid" 2>/dev/null || :; done
  for pid in $SPINNERS; do wait "$pid" 2>/dev/null || :; done
  SPINNERS=
}
trap 'stop_spinners' EXIT
trap 'stop_spinners; exit 130' INT
trap 'stop_spinners; exit 143' TERM HUP
i=0
while [ "$i" -lt "$CORES" ]; do
  nice -n 0 sh -c 'while kill -0 "$1" 2>/dev/null; do :; done' spinner $$ &
  SPINNERS="$SPINNERS $!"
  i=$((i + 1))
done
echo "== $CORES spinning processes; ctest -j $((2 * CORES)); $ROUNDS round(s)"

FAILURES=$(mktemp)
trap 'stop_spinners; rm -f "$FAILURES"' EXIT

# Runs the tests of build directory $1 (further arguments: the environment) for
# round $ROUND; appends "<stage> <test>" to $FAILURES for each test that failed
# or was skipped, and prints them.
run_stage() {
  dir=$1
  stage=$2
  shift 2
  log="$dir/shake-$ROUND.log"
  rm -f "$dir/shake-results.xml" "$dir/Testing/Temporary/LastTestsFailed.log"
  started=$(date +%s)
  set +e
  env "$@" ctest --test-dir "$dir" --output-on-failure -j $((2 * CORES)) --output-junit shake-results.xml \
    ${FILTER:+-R "$FILTER"} >"$log" 2>&1
  status=$?
  set -e
  took=$(($(date +%s) - started))
  failed=$(sed -n 's/^[0-9]*:\(.*\)$/\1/p' "$dir/Testing/Temporary/LastTestsFailed.log" 2>/dev/null || :)
  skipped=$(grep -B1 '<skipped' "$dir/shake-results.xml" 2>/dev/null |
    sed -n 's/.*<testcase name="\([^"]*\)".*/\1/p' || :)
  summary=$(grep -E '^[0-9]+% tests passed' "$log" || echo "no summary from ctest (status $status)")
  echo "round $ROUND $stage: $summary (${took} s)"
  for t in $failed; do
    echo "    failed:  $t"
    echo "$stage $t" >>"$FAILURES"
  done
  for t in $skipped; do
    echo "    skipped: $t"
    echo "$stage $t (skipped)" >>"$FAILURES"
  done
  if [ "$status" -ne 0 ] && [ -z "$failed" ]; then
    echo "    ctest failed without naming a test: see $log"
    echo "$stage (ctest itself)" >>"$FAILURES"
  fi
}

CLEAN=0
ROUND=1
while [ "$ROUND" -le "$ROUNDS" ]; do
  before=$(wc -l <"$FAILURES")
  for stage in $STAGES; do
    if [ "$stage" = plain ]; then
      run_stage "$PLAIN" plain
    else
      run_stage "$ASAN" sanitizer ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
        UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    fi
  done
  [ "$(wc -l <"$FAILURES")" -eq "$before" ] && CLEAN=$((CLEAN + 1))
  ROUND=$((ROUND + 1))
done
stop_spinners

echo "== $CLEAN of $ROUNDS round(s) of $STAGES passed clean (ctest outputs in <build directory>/shake-N.log)"
if [ -s "$FAILURES" ]; then
  echo "== failures (count, stage, test):"
  sort "$FAILURES" | uniq -c | sort -rn
  exit 1
fi
