#!/usr/bin/env bash
# Installs, idempotently and only what is missing, what mrc needs on Debian (12 or later).
#   scripts/setup.sh --demo     the minimal set that builds the library and the demo: a C++
#                               compiler, CMake, pkg-config, yyjson, zlib, and libqrencode where
#                               the system has it (scripts/demo.sh)
#   scripts/setup.sh            the full set that builds and tests everything: also GoogleTest,
#                               Google Benchmark, clang for fuzzing, valgrind, libpng (tests),
#                               libmpv and ffmpeg (the mpv host example and its test), Node.js
#                               with the pinned npm packages, and Chromium for the browser test
#   scripts/setup.sh --bench    the full set and the load-benchmark tools and peers (wrk,
#                               libmicrohttpd, h2o, cpp-httplib, civetweb, slowhttptest)
# Works as root or through sudo. Says what it installs and why it fails when it does.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
want_bench=0
want_demo=0
for a in "$@"; do
  case "$a" in
    --bench) want_bench=1 ;;
    --demo) want_demo=1 ;;
    -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
    *) echo "setup: unknown option '$a'" >&2; exit 2 ;;
  esac
done

LOG_TAG=setup
# shellcheck source=scripts/apt-lib.sh
. "$here/scripts/apt-lib.sh"

# The minimal set: what configuring and building the library and mrc-demo with the tests off
# needs. libqrencode only draws the demo's pairing QR code, so a system without it still builds.
install_missing ca-certificates g++ make cmake pkg-config zlib1g-dev
if ! have_pkg libqrencode-dev; then
  apt_update
  cand=$(apt-cache policy libqrencode-dev 2>/dev/null | awk '/Candidate:/ {print $2}')
  if [ -n "$cand" ] && [ "$cand" != "(none)" ]; then install_missing libqrencode-dev
  else log "libqrencode-dev is not available: the demo prints pairing addresses without a QR code"; fi
fi
install_yyjson "" # the native architecture
if [ "$want_demo" -eq 1 ]; then
  log "done (demo set)"
  exit 0
fi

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
