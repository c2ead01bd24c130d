#!/usr/bin/env bash
# Installs the Debian packages that building and testing need and that this
# machine lacks. A machine that has them all makes no apt call at all.
#
# Run it (scripts/deps.sh) or source it and call orvane_install_deps.
# As root it calls apt-get directly, otherwise through sudo.

# The one list of the packages the project needs; add new ones here.
ORVANE_APT_PACKAGES=(
  # toolchain
  cmake ninja-build g++ pkg-config git
  # test and benchmark frameworks; nginx, the proxy benchmark's yardstick
  libgtest-dev libgmock-dev libbenchmark-dev nginx-light
  # libraries
  libyaml-cpp-dev nlohmann-json3-dev libsimdjson-dev libssl-dev libsqlite3-dev libboost-dev libcurl4-openssl-dev libsecret-1-dev libglib2.0-dev
  # the demo's window driver and its helpers
  curl jq python3
  # time zones the tests use; strace checks what start-up touches
  tzdata strace
  # a real keyring for the keyring test
  gnome-keyring dbus dbus-daemon
  # the desktop's supervisor asks lsof for the proxy port's listener and
  # stops quillet serve with kill
  lsof procps
  # the desktop's page: Node.js and npm (a Node.js that carries its own npm
  # serves), and Chromium for the page's browser tests and benchmark
  nodejs npm chromium
  # the desktop's window, page and tray, its page table's compression, and
  # what its end-to-end tests drive it with: a virtual display, a session
  # bus and the webview's WebDriver
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libbrotli-dev
  webkit2gtk-driver xvfb xauth
  # the updater's signatures; the release script's compressor
  libsodium-dev brotli
)

# Prints the packages of the list that are not installed, one a line.
orvane_missing_deps() {
  local pkg status
  for pkg in "${ORVANE_APT_PACKAGES[@]}"; do
    # A Node.js package that bundles npm provides the command without the
    # package, and Debian's npm would clash with it.
    [[ "$pkg" == npm ]] && command -v npm >/dev/null 2>&1 && continue
    status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$pkg" 2>/dev/null || true)
    [[ "$status" == ii* ]] || printf '%s\n' "$pkg"
  done
}

orvane_install_deps() {
  local missing
  mapfile -t missing < <(orvane_missing_deps)
  ((${#missing[@]} > 0)) || return 0

  local -a as_root=()
  if ((EUID != 0)); then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "deps: missing packages and neither root nor sudo: ${missing[*]}" >&2
      return 1
    fi
    as_root=(sudo)
  fi
  local -a apt=("${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get
    -y -q -o DPkg::Lock::Timeout=300)

  echo "deps: installing ${missing[*]}" >&2
  # A failed update leaves the old lists, which may still serve.
  "${apt[@]}" update </dev/null >&2 || echo "deps: apt-get update failed; trying the install anyway" >&2
  "${apt[@]}" install --no-install-recommends "${missing[@]}" </dev/null >&2 || return 1

  mapfile -t missing < <(orvane_missing_deps)
  if ((${#missing[@]} > 0)); then
    echo "deps: still missing after the install: ${missing[*]}" >&2
    return 1
  fi
}

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
  set -euo pipefail
  orvane_install_deps
fi
