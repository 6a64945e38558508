#!/usr/bin/env bash
# Code checks; any finding fails the run.
#   prettier      the page's HTML, JS and CSS, its tests and benchmarks, as .prettierrc.json says
#                 (`npx prettier --write` with the same paths fixes them)
#   eslint        the page's scripts, its tests and benchmarks, as eslint.config.js says
#   shell         the scripts of scripts/, through shellcheck
#   layers        no include from a lower folder of the back end to a higher one
#                 (scripts/check-layers.sh, which also runs on its own)
#   clang-format  every C++ file of backend/ and fuzz/, as .clang-format says
#   clang-tidy    backend/src and backend/tools, as .clang-tidy says, from the
#                 compile commands of its own build directory, build-lint
#   cppcheck      backend/src
# All of them run even when one fails, so one pass shows every finding.
set -uo pipefail
cd "$(dirname "$0")/.." || exit

jobs=${TIDEWATCH_JOBS:-2}
failed=()

echo "== prettier"
npx --no-install prettier --check --log-level warn 'src/**/*.{html,js,css}' 'tests/page/**/*.mjs' \
  'bench/page/**/*.mjs' eslint.config.js || failed+=(prettier)

echo "== eslint"
npx --no-install eslint --max-warnings 0 src tests/page bench/page eslint.config.js || failed+=(eslint)

echo "== shellcheck"
shellcheck scripts/*.sh || failed+=(shellcheck)

echo "== layers"
scripts/check-layers.sh || failed+=(layers)

mapfile -t cxx_files < <(find backend fuzz -type f \( -name '*.cpp' -o -name '*.hpp' \) | sort)
echo "== clang-format (${#cxx_files[@]} files)"
clang-format --dry-run -Werror "${cxx_files[@]}" || failed+=(clang-format)

echo "== clang-tidy"
# Configuring is enough: clang-tidy needs the compile commands, not a build.
# The window application is included so that its files are checked too.
if cmake -S . -B build-lint -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
    -DTIDEWATCH_BUILD_APP=ON -DTIDEWATCH_BUILD_TESTS=ON -DTIDEWATCH_BUILD_BENCHMARKS=OFF \
    -DTIDEWATCH_BUILD_FUZZERS=OFF >/dev/null; then
  # The arguments are patterns matched against the files of the compile commands.
  run-clang-tidy -p build-lint -j "$jobs" -quiet '/backend/src/' '/backend/tools/' 2>&1 |
    grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter|^clang-tidy-[0-9]+ .*-quiet '
  ((PIPESTATUS[0] == 0)) || failed+=(clang-tidy)
else
  failed+=("clang-tidy (cannot configure build-lint)")
fi

echo "== cppcheck"
cppcheck --enable=warning,performance,portability,style --std=c++20 --language=c++ \
  --inline-suppr --error-exitcode=1 --suppress=missingIncludeSystem --quiet -j "$jobs" \
  -I backend/src --template='{file}:{line}: {severity} ({id}): {message}' backend/src ||
  failed+=(cppcheck)

if ((${#failed[@]})); then
  echo "lint: findings from: ${failed[*]}" >&2
  exit 1
fi
echo "lint: clean"
