#!/usr/bin/env bash
# Installs everything Tidewatch needs to build, run and test on Debian 12.
# Safe to run again: it only asks apt and npm for what is missing.
set -euo pipefail

cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config
  nlohmann-json3-dev libasio-dev libbrotli-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  lsof
  # Compiles an unchanged file once across the five builds of the tests.
  ccache
  # The SSH test's own sshd on a free port of 127.0.0.1, and the client.
  openssh-client openssh-server
  # The SSH test's scan through sudo -n, with a rule for its own test user.
  sudo
  xvfb xauth
  # dbus-run-session: the one-window test's session bus of its own; python3
  # holds a listener for the bash completion's test.
  dbus-daemon python3
  chromium nodejs npm
  hyperfine shellcheck
  clang clang-format clang-tidy cppcheck libclang-rt-14-dev
  librsvg2-bin imagemagick icnsutils
  # The page's emoji and Chinese text; the package recommends the same two.
  fonts-noto-color-emoji fonts-noto-cjk
  # Building and checking the Debian package (cpack finds the binaries to
  # hand dpkg-shlibdeps with file); iproute2 for the screenshot.
  dpkg-dev file lintian desktop-file-utils appstream iproute2
  # The kernel scan's test of a stalled FUSE mount (bindfs over fuse3), and
  # jq, which the scan benchmarks compare the two scans' records with.
  bindfs fuse3 jq
  # /usr/bin/time: the scan benchmark's peak resident memory of each scan.
  time
  # nft: why_port reads the DNAT rules from nft's JSON, and its test makes
  # one in a private network namespace.
  nftables
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

# node and npm may come from outside Debian on developer machines; only ask apt
# for them when no working copy is on PATH.
filtered=()
for package in "${missing[@]}"; do
  case "$package" in
    nodejs) command -v node >/dev/null || filtered+=("$package") ;;
    npm) command -v npm >/dev/null || filtered+=("$package") ;;
    *) filtered+=("$package") ;;
  esac
done

if ((${#filtered[@]})); then
  as_root=()
  if [[ $(id -u) -ne 0 ]]; then as_root=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${as_root[@]}" apt-get update -qq
  # openssh-server's package starts the system's sshd; the tests start their
  # own, and nothing here should start a service. policy-rc.d's 101 says no.
  policy=/usr/sbin/policy-rc.d
  made_policy=0
  if [[ ! -e $policy ]]; then
    printf '#!/bin/sh\nexit 101\n' | "${as_root[@]}" tee "$policy" >/dev/null
    "${as_root[@]}" chmod 755 "$policy"
    made_policy=1
  fi
  "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${filtered[@]}"
  if ((made_policy)); then "${as_root[@]}" rm -f "$policy"; fi
fi

if [[ ! -d node_modules/playwright-core ]]; then
  npm ci --no-audit --no-fund --silent
fi
