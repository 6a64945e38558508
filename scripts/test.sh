#!/usr/bin/env bash
# Builds Tidewatch and runs every test: the C++ unit, integration and
# end-to-end tests (the window ones start their own Xvfb), the page tests in
# Chromium and the Debian package. Installs what is missing first.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTIDEWATCH_WERROR=ON
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

node --test --test-concurrency=2 tests/page/

# The Debian package, built once from a clean directory, and its checks.
scripts/package.sh
scripts/check-package.sh tidewatch_*.deb

# Hardening: the C++ tests again under the sanitizers, a bounded fuzz run of
# each fuzz target, and the code checks.
scripts/check-sanitizers.sh
scripts/fuzz.sh 60
scripts/lint.sh
