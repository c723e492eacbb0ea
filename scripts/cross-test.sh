#!/usr/bin/env bash
# Cross-builds the library, its C and C++ examples and the GoogleTest suites for ARM Linux and
# runs them under qemu-user through CTest (CMAKE_CROSSCOMPILING_EMULATOR).
#   scripts/cross-test.sh aarch64|armhf [extra ctest arguments]
# Installs what is missing first (idempotent, as root or through sudo): the Debian cross
# compiler and qemu-user, and the target's GoogleTest, zlib, libpng and yyjson through multiarch.
# Apt runs under the lock file $MRC_APT_LOCK (default /tmp/mrc-apt.lock) so that parallel runs
# on one machine take turns. Build directory: $MRC_BUILD_DIR or build-<target>/.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

target=${1:-}
case "$target" in
  aarch64) debarch=arm64; triple=aarch64-linux-gnu; qemu='qemu-aarch64'; machine=AArch64 ;;
  armhf) debarch=armhf; triple=arm-linux-gnueabihf; qemu='qemu-arm'; machine=ARM ;;
  -h|--help) sed -n '2,8p' "$0"; exit 0 ;;
  *) echo "usage: scripts/cross-test.sh aarch64|armhf [ctest arguments]" >&2; exit 2 ;;
esac
shift

LOG_TAG="cross-test $target"
# shellcheck source=scripts/apt-lib.sh
. "$here/scripts/apt-lib.sh"

native_pkgs=(g++ "g++-$triple" "binutils-$triple" qemu-user cmake make pkg-config file)
# The target's C library and C++ runtime are installed through multiarch as well: the programs
# run on them (see cmake/debian-cross.cmake).
target_pkgs=("libc6:$debarch" "libstdc++6:$debarch" "libgtest-dev:$debarch" "zlib1g-dev:$debarch"
             "libpng-dev:$debarch")

all_installed() {
  for p in "${native_pkgs[@]}" "${target_pkgs[@]}" "libyyjson-dev:$debarch"; do have_pkg "$p" || return 1; done
  dpkg --print-foreign-architectures | grep -qx "$debarch"
}

install_all() {
  install_missing "${native_pkgs[@]}"
  if ! dpkg --print-foreign-architectures | grep -qx "$debarch"; then
    log "adding the dpkg architecture $debarch"
    "${SUDO[@]}" dpkg --add-architecture "$debarch"
    updated=0 # the new architecture's lists are fetched by the next update
  fi
  install_missing "${target_pkgs[@]}"
  install_yyjson "$debarch"
}

if ! all_installed; then
  lock=${MRC_APT_LOCK:-/tmp/mrc-apt.lock}
  if exec 9>>"$lock" 2>/dev/null; then
    log "waiting for the apt lock $lock"
    flock 9
  fi
  install_all
  exec 9>&-
fi

build=${MRC_BUILD_DIR:-build-$target}
jobs=${MRC_JOBS:-$(nproc)}
log "configuring $build"
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$here/cmake/toolchain-$target.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo | grep -E 'skipped \(|Cross' || true
cmake --build "$build" -j"$jobs"

# The programs CTest is about to run are the target's, not the build machine's.
checked=0
for f in "$build"/libmrc.so.* "$build"/example_* "$build"/test_* "$build"/replay_*; do
  if [ ! -f "$f" ] || [ ! -x "$f" ] || [ -L "$f" ]; then continue; fi
  m=$(readelf -h "$f" | awk -F: '/Machine:/ {gsub(/^[ \t]+/, "", $2); print $2}')
  [ "$m" = "$machine" ] || die "$f is built for '$m', not $machine"
  checked=$((checked + 1))
done
[ "$checked" -gt 0 ] || die "no program found in $build"
log "$checked programs are $machine executables ($(file -b "$build/test_util" | cut -d, -f1-2))"

log "running the tests under $qemu"
status=0
ctest --test-dir "$build" --output-on-failure -j"$jobs" "$@" || status=$?
# Skipped tests with their reasons (CTest itself lists the names only).
log "skipped under emulation:"
awk '/^[0-9]+\/[0-9]+ Test: / {name = $3}
     /^SKIPPED: / {sub(/^SKIPPED: /, ""); print "  " name ": " $0}
     /: Skipped$/ {getline reason; print "  " name ": " reason}' \
  "$build/Testing/Temporary/LastTest.log" 2>/dev/null || true
exit "$status"
