#!/bin/sh
# Installs everything pexar-scene needs to build, test and run on a fresh Debian 12 machine.
set -eu
if [ "$(id -u)" -ne 0 ]; then
  exec sudo "$0" "$@"
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends \
  build-essential cmake ninja-build pkg-config git \
  clang libclang-rt-14-dev \
  libgtest-dev libgmock-dev libbenchmark-dev \
  nlohmann-json3-dev libcli11-dev libicu-dev libelf-dev liblzma-dev libsystemd-dev \
  dbus-daemon dbus-broker xz-utils util-linux kmod valgrind python3
