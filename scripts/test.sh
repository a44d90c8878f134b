#!/bin/sh
# Builds pexar-scene and runs every test: the plain build, the same tests under
# AddressSanitizer + UndefinedBehaviorSanitizer, and a short fuzzing run.
# Must run as root: the integration tests start the daemon in a private sandbox.
# A test that did not run (skipped) fails the run: "all tests passed" is printed
# only when every test ran and passed.
set -eu
cd "$(dirname "$0")/.."
JOBS=$(nproc)
FUZZ_SECONDS=${FUZZ_SECONDS:-20}

if [ "$(id -u)" -ne 0 ]; then
  echo "scripts/test.sh must run as root: the sandbox tests start the daemon in private namespaces" >&2
  exit 1
fi

# Runs the tests of build directory $1 (further arguments go to ctest); fails
# when one failed or was skipped.
run_tests() {
  dir=$1
  shift
  rm -f "$dir/test-results.xml"
  "$@" ctest --test-dir "$dir" --output-on-failure -j "$JOBS" --output-junit test-results.xml
  skipped=$(grep -B1 '<skipped' "$dir/test-results.xml" | sed -n 's/.*<testcase name="\([^"]*\)".*/\1/p')
  if [ -n "$skipped" ]; then
    echo "== tests skipped in $dir (a skipped test fails the run):" >&2
    echo "$skipped" >&2
    exit 1
  fi
}

echo "== plain build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$JOBS"
run_tests build

echo "== sanitizer build (ASan + UBSan)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPEXAR_SANITIZE=ON -DPEXAR_BENCH=OFF
cmake --build build-asan -j "$JOBS"
run_tests build-asan env ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

echo "== fuzz smoke run (${FUZZ_SECONDS}s per target)"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DPEXAR_SANITIZE=ON -DPEXAR_FUZZ=ON -DPEXAR_BENCH=OFF
cmake --build build-fuzz -j "$JOBS" --target fuzzers
scripts/fuzz-smoke.sh build-fuzz "$FUZZ_SECONDS"
echo "== all tests passed"
