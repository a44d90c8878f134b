#!/bin/sh
# Builds pexar-scene and runs every test: the plain build, the same tests under
# AddressSanitizer + UndefinedBehaviorSanitizer, and a short fuzzing run.
# Must run as root: the integration tests start the daemon in a private sandbox.
set -eu
cd "$(dirname "$0")/.."
JOBS=$(nproc)
FUZZ_SECONDS=${FUZZ_SECONDS:-20}

echo "== plain build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$JOBS"
ctest --test-dir build --output-on-failure -j "$JOBS"

echo "== sanitizer build (ASan + UBSan)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPEXAR_SANITIZE=ON -DPEXAR_BENCH=OFF
cmake --build build-asan -j "$JOBS"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$JOBS"

echo "== fuzz smoke run (${FUZZ_SECONDS}s per target)"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DPEXAR_SANITIZE=ON -DPEXAR_FUZZ=ON -DPEXAR_BENCH=OFF
cmake --build build-fuzz -j "$JOBS" --target fuzzers
scripts/fuzz-smoke.sh build-fuzz "$FUZZ_SECONDS"
echo "== all tests passed"
