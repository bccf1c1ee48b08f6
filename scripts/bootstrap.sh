#!/usr/bin/env bash
# Installs what the build and the tests need, when it is missing. Safe to run
# again: it only acts on what is absent or out of date.
#
#   scripts/bootstrap.sh            # Debian packages + npm packages of ui/
#   QX_SKIP_APT=1 scripts/bootstrap.sh
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# Debian 12 packages. Keep this list sorted; one package per line.
packages=(
  7zip
  bc
  build-essential
  ccache
  chromium
  clang-19
  cmake
  curl
  dbus-daemon
  dovecot-imapd
  file
  fonts-dejavu-core
  fonts-droid-fallback
  gnome-keyring
  googletest
  iproute2
  isync
  libarchive-tools
  libbenchmark-dev
  libboost-dev
  libboost-system-dev
  libcairo2-dev
  libcli11-dev
  libclang-rt-19-dev
  libcurl4-openssl-dev
  libdeflate-dev
  libemail-address-perl
  libemail-outlook-message-perl
  libfontconfig-dev
  libfreetype-dev
  libgmock-dev
  libgtest-dev
  libgtk-3-dev
  libhowardhinnant-date-dev
  libicu-dev
  libjemalloc-dev
  libpango1.0-dev
  libpugixml-dev
  libre2-dev
  libsodium-dev
  libsecret-1-dev
  libsecret-tools
  libsqlite3-dev
  libssl-dev
  libtbb-dev
  libwebkit2gtk-4.1-dev
  libxml2-utils
  ninja-build
  nlohmann-json3-dev
  pff-tools
  pkg-config
  pngcheck
  poppler-utils
  pst-utils
  python3
  python3-cryptography
  python3-icalendar
  python3-olefile
  python3-vobject
  qpdf
  sqlite3
  time
  tnef
  tzdata
  unzip
  xauth
  xvfb
  ytnef-tools
  zlib1g-dev
  zip
)

missing_packages() {
  local missing=()
  local status
  # Node.js may come from another source that bundles npm; only ask Debian
  # for it when the commands are absent.
  command -v node >/dev/null 2>&1 || missing+=(nodejs)
  command -v npm >/dev/null 2>&1 || missing+=(npm)
  for pkg in "${packages[@]}"; do
    status="$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)"
    [[ "$status" == "installed" ]] || missing+=("$pkg")
  done
  printf '%s\n' "${missing[@]}"
}

install_debian_packages() {
  if [[ "${QX_SKIP_APT:-0}" == "1" ]]; then return 0; fi
  if ! command -v dpkg-query >/dev/null 2>&1; then
    echo "bootstrap: this is not a Debian system; install the packages listed in scripts/bootstrap.sh by hand." >&2
    return 0
  fi
  mapfile -t missing < <(missing_packages)
  if [[ ${#missing[@]} -eq 0 || -z "${missing[0]}" ]]; then return 0; fi
  echo "bootstrap: installing ${missing[*]}" >&2
  local apt=(apt-get)
  if [[ "$(id -u)" -ne 0 ]]; then
    if command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
      apt=(sudo apt-get)
    else
      echo "bootstrap: these Debian packages are missing and installing them needs root:" >&2
      echo "  sudo apt-get install ${missing[*]}" >&2
      exit 1
    fi
  fi
  # The package lists may be stale on a fresh machine: refresh once, then retry.
  if ! DEBIAN_FRONTEND=noninteractive "${apt[@]}" install -y -q --no-install-recommends "${missing[@]}" >&2; then
    "${apt[@]}" update -q >&2
    DEBIAN_FRONTEND=noninteractive "${apt[@]}" install -y -q --no-install-recommends "${missing[@]}" >&2
  fi
}

install_npm_packages() {
  local ui="$root/ui"
  [[ -f "$ui/package-lock.json" ]] || return 0
  local stamp="$ui/node_modules/.qx-lock-stamp"
  if [[ -f "$stamp" ]] && cmp -s "$stamp" "$ui/package-lock.json"; then return 0; fi
  echo "bootstrap: npm ci in ui/" >&2
  (cd "$ui" && npm ci --no-audit --no-fund --loglevel=error >&2)
  cp "$ui/package-lock.json" "$stamp"
}

install_debian_packages
install_npm_packages
