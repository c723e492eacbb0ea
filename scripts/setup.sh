#!/usr/bin/env bash
# Installs, idempotently and only what is missing, everything needed to build and test mrc
# on Debian (12 or later): compilers, CMake, GoogleTest, Google Benchmark, clang for fuzzing,
# yyjson, libqrencode, Node.js with the pinned npm packages, and Chromium for the browser test.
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

log() { echo "setup: $*"; }
die() { echo "setup: ERROR: $*" >&2; exit 1; }

if [ "$(id -u)" -eq 0 ]; then SUDO=(); else
  command -v sudo >/dev/null 2>&1 || die "not root and sudo is missing; run as root"
  SUDO=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive

have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

updated=0
apt_update() {
  if [ "$updated" -eq 0 ]; then
    log "apt-get update"
    "${SUDO[@]}" apt-get update -qq || die "apt-get update failed"
    updated=1
  fi
}

install_missing() {
  local missing=()
  for p in "$@"; do have_pkg "$p" || missing+=("$p"); done
  if [ "${#missing[@]}" -gt 0 ]; then
    apt_update
    log "installing: ${missing[*]}"
    "${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" \
      || die "apt-get install ${missing[*]} failed"
  fi
}

# Build and test tools. zlib is used by the tests only (to inflate generated PNGs); libqrencode
# draws the demo's pairing QR code; iproute2's ip lists the addresses the demo test expects.
pkgs=(ca-certificates curl g++ make cmake pkg-config git python3 binutils
      libgtest-dev libgmock-dev googletest libbenchmark-dev zlib1g-dev
      clang libclang-rt-dev valgrind
      libqrencode-dev iproute2)
command -v node >/dev/null 2>&1 || pkgs+=(nodejs)
command -v npm >/dev/null 2>&1 || pkgs+=(npm)
install_missing "${pkgs[@]}"

# The browser test uses Debian's Chromium (playwright-core never downloads a browser here).
command -v chromium >/dev/null 2>&1 || install_missing chromium

# yyjson: from the distribution where it has it; Debian 12 lacks it, so the Debian 13 packages
# (which need only libc6 >= 2.14) are fetched through a private, temporary sources list. The
# archive address is taken from the system's own apt sources, which stay untouched.
install_yyjson() {
  if have_pkg libyyjson-dev; then return 0; fi
  apt_update
  if apt-cache show libyyjson-dev >/dev/null 2>&1 && \
     [ -n "$(apt-cache policy libyyjson-dev | awk '/Candidate:/ {print $2}' | grep -v none)" ]; then
    install_missing libyyjson-dev
    return 0
  fi
  log "libyyjson-dev is not in this system's suites; fetching the Debian 13 packages"
  local uri
  uri=$(grep -hoE '^URIs:[[:space:]]*\S+' /etc/apt/sources.list.d/*.sources 2>/dev/null \
          | awk '{print $2}' | grep -E '/debian/?$' | head -n 1 || true)
  if [ -z "$uri" ]; then
    uri=$(grep -hE '^deb[[:space:]]' /etc/apt/sources.list 2>/dev/null | awk '{print $2}' \
            | grep -E '/debian/?$' | head -n 1 || true)
  fi
  [ -n "$uri" ] || die "no Debian archive found in the apt sources to fetch libyyjson-dev from"
  local tmp; tmp=$(mktemp -d); chmod 755 "$tmp"
  trap 'rm -rf "$tmp"' RETURN
  mkdir -p "$tmp/lists/partial" "$tmp/archives/partial" "$tmp/parts"
  echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] ${uri%/} trixie main" > "$tmp/sources.list"
  local opts=(-o "Dir::Etc::SourceList=$tmp/sources.list" -o "Dir::Etc::SourceParts=$tmp/parts"
              -o "Dir::State::Lists=$tmp/lists" -o "Dir::Cache::Archives=$tmp/archives"
              -o "APT::Get::List-Cleanup=0")
  "${SUDO[@]}" apt-get "${opts[@]}" update -qq || die "could not read the Debian 13 package list"
  (cd "$tmp" && "${SUDO[@]}" apt-get "${opts[@]}" download libyyjson0 libyyjson-dev) \
    || die "could not download libyyjson0 and libyyjson-dev"
  log "installing $(cd "$tmp" && ls ./*.deb | tr '\n' ' ')"
  "${SUDO[@]}" dpkg -i "$tmp"/libyyjson0_*.deb "$tmp"/libyyjson-dev_*.deb || die "dpkg -i of yyjson failed"
}
install_yyjson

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
