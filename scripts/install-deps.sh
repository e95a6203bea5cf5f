#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing brenlow need.
# Idempotent: it asks apt for nothing when every package is already present.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ make pkg-config
  libyaml-dev libicu-dev libexpected-dev libboost1.81-dev libssl-dev libctemplate-dev
  libcurl4-openssl-dev zlib1g-dev
  # run time: the PCI ID database that names a node's display adapter (join)
  pci.ids
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev bash curl
  # the completion scripts are loaded in the shells they are for
  zsh fish
  # packaging tests: unit check, manual page rendering, the .deb's dependencies,
  # the audit trail's rotation
  systemd groff-base man-db dpkg-dev logrotate
  # production-mode tests: a real ACME server in a private network namespace,
  # and a TLS scanner to judge the server it certifies
  pebble iproute2 util-linux openssl python3 testssl.sh
  # metrics tests: a real Prometheus server scrapes /metrics, and its promtool
  # checks the exposition text
  prometheus
  # browser tests (tests/browser): headless Chromium driven from Node.js
  chromium nodejs
  # fuzz targets (fuzz/): clang with libFuzzer and the sanitizer runtimes, and
  # llvm-symbolizer for readable crash reports
  clang-14 libclang-rt-14-dev llvm-14
)
# NodeSource's nodejs package carries npm itself and conflicts with Debian's.
if ! command -v npm >/dev/null 2>&1; then
  packages+=(npm)
fi
# Load benchmarks (make bench) also need a load generator and a reference server.
if [ "${1:-}" = "--bench" ]; then
  packages+=(wrk nginx-light)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# The browser tests' npm packages, exactly as locked: installed only when
# missing, or when the lock file changed since they were installed.
browser_packages() {
  local dir
  dir="$(cd "$(dirname "$0")/.." && pwd)/tests/browser"
  if [ ! -d "$dir/node_modules" ] ||
     [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
    echo "install-deps: installing the npm packages of tests/browser" >&2
    npm ci --prefix "$dir" --no-audit --no-fund --loglevel=error >&2
  fi
}

if [ "${#missing[@]}" -eq 0 ]; then
  browser_packages
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    SUDO=sudo
  else
    echo "install-deps: missing packages (${missing[*]}); run as root to install them" >&2
    exit 1
  fi
else
  SUDO=
fi

echo "install-deps: installing ${missing[*]}" >&2
apt_opts=(-o DPkg::Lock::Timeout=600 -y -q)
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get "${apt_opts[@]}" update
$SUDO apt-get "${apt_opts[@]}" install --no-install-recommends "${missing[@]}"
browser_packages
