# shellcheck shell=bash
# Apt helpers shared by scripts/setup.sh and scripts/cross-test.sh (sourced, not run). They
# install only what is missing, as root or through sudo. The caller sets LOG_TAG.

log() { echo "${LOG_TAG:-setup}: $*"; }
die() { echo "${LOG_TAG:-setup}: ERROR: $*" >&2; exit 1; }

if [ "$(id -u)" -eq 0 ]; then SUDO=(); else
  command -v sudo >/dev/null 2>&1 || die "not root and sudo is missing; run as root"
  SUDO=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive

have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

# Once per run. Lists of a foreign architecture (added by cross-test.sh) that cannot be fetched,
# from a mirror without it for one, must not stop the native setup: the update is then redone
# for the native architecture alone.
updated=0
apt_update() {
  [ "$updated" -eq 0 ] || return 0
  log "apt-get update"
  if ! "${SUDO[@]}" apt-get update -qq; then
    [ -n "$(dpkg --print-foreign-architectures)" ] || die "apt-get update failed"
    log "apt-get update failed; updating the lists of $(dpkg --print-architecture) only"
    "${SUDO[@]}" apt-get -o APT::Architectures="$(dpkg --print-architecture)" update -qq \
      || die "apt-get update failed"
  fi
  updated=1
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

# install_yyjson [ARCH]: libyyjson-dev (of ARCH, a dpkg architecture, or the native one) from
# the distribution where it has it. Debian 12 lacks it, so the Debian 13 packages (which need
# no newer libc6 than 2.17) are fetched through a private, temporary sources list. The archive address
# is taken from the system's own apt sources, which stay untouched.
install_yyjson() {
  local sfx="" arch_opt=()
  if [ -n "${1:-}" ]; then sfx=":$1"; arch_opt=(-o "APT::Architectures=$(dpkg --print-architecture),$1"); fi
  if have_pkg "libyyjson-dev$sfx"; then return 0; fi
  apt_update
  local cand
  cand=$(apt-cache policy "libyyjson-dev$sfx" 2>/dev/null | awk '/Candidate:/ {print $2}')
  if [ -n "$cand" ] && [ "$cand" != "(none)" ]; then
    install_missing "libyyjson-dev$sfx"
    return 0
  fi
  log "libyyjson-dev$sfx is not in this system's suites; fetching the Debian 13 packages"
  local uri
  uri=$(grep -hoE '^URIs:[[:space:]]*\S+' /etc/apt/sources.list.d/*.sources 2>/dev/null \
          | awk '{print $2}' | grep -E '/debian/?$' | head -n 1 || true)
  if [ -z "$uri" ]; then
    uri=$(grep -hE '^deb[[:space:]]' /etc/apt/sources.list 2>/dev/null | awk '{print $2}' \
            | grep -E '/debian/?$' | head -n 1 || true)
  fi
  [ -n "$uri" ] || die "no Debian archive found in the apt sources to fetch libyyjson-dev from"
  local tmp; tmp=$(mktemp -d); chmod 755 "$tmp"
  # The trap clears itself: a RETURN trap outlives the function and would fire again, with
  # $tmp unset, at the next return of any function.
  trap 'rm -rf "$tmp"; trap - RETURN' RETURN
  mkdir -p "$tmp/lists/partial" "$tmp/archives/partial" "$tmp/parts"
  echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] ${uri%/} trixie main" > "$tmp/sources.list"
  local opts=(-o "Dir::Etc::SourceList=$tmp/sources.list" -o "Dir::Etc::SourceParts=$tmp/parts"
              -o "Dir::State::Lists=$tmp/lists" -o "Dir::Cache::Archives=$tmp/archives"
              -o "APT::Get::List-Cleanup=0" "${arch_opt[@]}")
  "${SUDO[@]}" apt-get "${opts[@]}" update -qq || die "could not read the Debian 13 package list"
  (cd "$tmp" && "${SUDO[@]}" apt-get "${opts[@]}" download "libyyjson0$sfx" "libyyjson-dev$sfx") \
    || die "could not download libyyjson0$sfx and libyyjson-dev$sfx"
  log "installing $(cd "$tmp" && ls ./*.deb | tr '\n' ' ')"
  "${SUDO[@]}" dpkg -i "$tmp"/libyyjson0_*.deb "$tmp"/libyyjson-dev_*.deb || die "dpkg -i of yyjson failed"
}
