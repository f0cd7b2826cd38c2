# shellcheck shell=bash
# Installs the Debian packages that building and testing need, and only the
# ones that are missing. Source this file, then call tx_install_packages.

# Packages every script of the project needs.
TX_PACKAGES=(
  build-essential g++ cmake pkg-config
  libmariadb-dev mariadb-server mariadb-client
  libnetfilter-conntrack-dev
  iptables iproute2
  libgtest-dev googletest libbenchmark-dev
  clang libclang-rt-dev
  valgrind
)

# tx_missing_packages PKG...: prints the ones that are not installed.
tx_missing_packages() {
  local pkg
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}\n' "$pkg" 2>/dev/null |
      grep -q '^install ok installed$'; then
      printf '%s\n' "$pkg"
    fi
  done
}

# tx_install_packages [PKG...]: installs what is missing of PKG... (default:
# TX_PACKAGES) with apt-get. Runs apt-get update once, and only when
# something is missing. Needs root, or sudo.
tx_install_packages() {
  local wanted=("$@")
  [ ${#wanted[@]} -gt 0 ] || wanted=("${TX_PACKAGES[@]}")
  if ! command -v dpkg-query >/dev/null 2>&1; then
    echo "note: not a Debian system; make sure these are installed:" \
      "${wanted[*]}" >&2
    return 0
  fi
  local missing
  mapfile -t missing < <(tx_missing_packages "${wanted[@]}")
  if [ ${#missing[@]} -eq 0 ]; then
    echo "packages: all ${#wanted[@]} present"
    return 0
  fi
  local as_root=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "error: missing packages ${missing[*]}; install them as root" \
        "(apt-get install ${missing[*]})" >&2
      return 1
    fi
    as_root=(sudo)
  fi
  echo "packages: installing ${missing[*]}"
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -q --no-install-recommends "${missing[@]}"
}
