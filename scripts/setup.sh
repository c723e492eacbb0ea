#!/usr/bin/env bash
# Installs, idempotently and only what is missing, everything needed to build and test mrc
# on Debian (12 or later): compilers, CMake, GoogleTest, Google Benchmark, clang for fuzzing,
# yyjson, zlib, libpng (tests), libqrencode, libmpv and ffmpeg (the mpv host example and its
# test), Node.js with the pinned npm packages, and Chromium for the browser test.
#   scripts/setup.sh            build + test dependencies
#   scripts/setup.sh --bench    also the load-benchmark tools and peers (wrk, libmicrohttpd, h2o,
#                               cpp-httplib, civetweb, slowhttptest)
# Works as root or through sudo. Says what it installs and why it fails when it does.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
want_bench=0
for a in "$@"; do
  case "$a" in
    --bench) want_bench=1 ;;
    -h|--help) sed -n '2,9p' "$0"; exit 0 ;;
    *) echo "setup: unknown option '$a'" >&2; exit 2 ;;
  esac
done

LOG_TAG=setup
# shellcheck source=scripts/apt-lib.sh
. "$here/scripts/apt-lib.sh"

# Build and test tools. The library compresses its PNG images with zlib; the tests read them back
# with libpng; libqrencode draws the demo's pairing QR code; iproute2's ip lists the addresses
# the demo test expects; libmpv-dev builds the mpv host example, and ffmpeg makes the media its
# test plays.
pkgs=(ca-certificates curl g++ make cmake pkg-config git python3 binutils
      libgtest-dev libgmock-dev googletest libbenchmark-dev zlib1g-dev libpng-dev
      clang libclang-rt-dev valgrind
      libqrencode-dev iproute2 libmpv-dev ffmpeg)
command -v node >/dev/null 2>&1 || pkgs+=(nodejs)
command -v npm >/dev/null 2>&1 || pkgs+=(npm)
install_missing "${pkgs[@]}"

# The browser test uses Debian's Chromium (playwright-core never downloads a browser here).
command -v chromium >/dev/null 2>&1 || install_missing chromium

install_yyjson "" # the native architecture

if [ "$want_bench" -eq 1 ]; then
  install_missing wrk libmicrohttpd-dev libh2o-dev libcpp-httplib-dev libcivetweb-dev slowhttptest procps
fi

# Pinned npm packages (lock file in the repository) for the MCP client and browser tests.
if [ -f "$here/package-lock.json" ]; then
  if [ ! -d "$here/node_modules" ] || [ "$here/package-lock.json" -nt "$here/node_modules/.package-lock.json" ]; then
    log "npm ci (pinned packages)"
    (cd "$here" && npm ci --no-audit --no-fund --loglevel=error) || die "npm ci failed"
  fi
fi
log "done"
