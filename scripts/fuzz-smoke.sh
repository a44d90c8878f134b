#!/bin/sh
# Runs every fuzz target in <build-dir> for <seconds> over its committed corpus.
# A crash fails the run; the crashing input is left in build-dir/fuzz-crashes.
set -eu
BUILD=$1
SECONDS_EACH=$2
SRC="$(cd "$(dirname "$0")/.." && pwd)"
mkdir -p "$BUILD/fuzz-crashes"
found=0
for target in $(find "$BUILD" -type f -name 'fuzz_*' -perm -u+x | sort); do
  name=$(basename "$target")
  found=1
  corpus="$BUILD/fuzz-corpus/$name"
  mkdir -p "$corpus"
  seeds=$(find "$SRC" -type d -path "*/fuzz/corpus/$name" | head -n 1)
  echo "-- $name"
  "$target" -max_total_time="$SECONDS_EACH" -max_len=65536 -timeout=10 \
    -artifact_prefix="$BUILD/fuzz-crashes/$name-" "$corpus" ${seeds:+"$seeds"}
done
[ "$found" = 1 ] || echo "no fuzz targets built"
