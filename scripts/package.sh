#!/usr/bin/env bash
# Builds the Debian package tidewatch_<version>_<arch>.deb from a clean build
# directory and copies it to the repository's root:
#   scripts/package.sh [BUILD_DIR]     (default build-package)
# then: sudo apt install ./tidewatch_*.deb
# The compiler and linker flags are Debian's own (dpkg-buildflags, with every
# hardening feature), as a package built by the distribution would have them.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${1:-build-package}
rm -rf "$build_dir"

export DEB_BUILD_MAINT_OPTIONS=hardening=+all
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
LDFLAGS=$(dpkg-buildflags --get LDFLAGS)
export CXXFLAGS LDFLAGS

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DTIDEWATCH_BUILD_TESTS=OFF -DTIDEWATCH_BUILD_BENCHMARKS=OFF -DTIDEWATCH_BUILD_FUZZERS=OFF
cmake --build "$build_dir" -j"$(nproc)"
(cd "$build_dir" && cpack -G DEB)

shopt -s nullglob
packages=("$build_dir"/tidewatch_*.deb)
if ((${#packages[@]} != 1)); then
  echo "package: expected one tidewatch_*.deb in $build_dir, found ${#packages[@]}" >&2
  exit 1
fi
rm -f tidewatch_*.deb
cp "${packages[0]}" .
echo "package: $(basename "${packages[0]}")"
