#!/usr/bin/env bash
# Builds Tidewatch and runs every test: the C++ unit, integration and
# end-to-end tests (the window ones start their own Xvfb), the page tests in
# Chromium (and the page's unit tests, tests/page/unit, without a browser)
# and the Debian package. Installs what is missing first.
# TIDEWATCH_JOBS sets how many jobs build and test at once (default 2), as
# for the other scripts.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=${TIDEWATCH_JOBS:-2}
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTIDEWATCH_WERROR=ON
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

node --test --test-concurrency="$jobs" tests/page/

# The Debian package, built once from a clean directory, and its checks.
scripts/package.sh
scripts/check-package.sh tidewatch_*.deb

# Hardening: the C++ tests again under the sanitizers, a bounded fuzz run of
# each fuzz target, and the code checks.
scripts/check-sanitizers.sh
scripts/fuzz.sh 60
scripts/lint.sh
