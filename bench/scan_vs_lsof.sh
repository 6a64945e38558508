#!/usr/bin/env bash
# The scans' cost against bare `lsof -i -P -n`, `ss -tunap` and the floor of
# a kernel scan (bench/scan_floor.cpp: the scan's sock_diag dumps beside a
# walk of every /proc/PID/fd, nothing else), while N loopback sockets are open,
# for N = 1,000 and 10,000 (or the sizes given). `tidewatch-invoke
# get_port_info` runs with each scanner, TIDEWATCH_SCANNER=lsof and =kernel;
# a scan's time is taken less the program's start-up (the same program
# answering a trivial command). Each round is one hyperfine run of all the
# commands side by side; its ratios are taken from its medians: the lsof
# scan over lsof, the kernel scan over lsof, and the kernel scan over the
# floor. The line after the rounds gives the median of the rounds' times and
# ratios. hyperfine runs one command's runs before the next command's, so on
# a shared machine whose load drifts many short rounds compare better than a
# few long ones. Before the rounds, each size prints how many records each
# scan gave and what the floor counted, and after them the peak resident
# memory (/usr/bin/time's %M, the largest of the program and the lsof it
# waited for) of `get_port_info` and of `get_port_changes '{"form":
# "columns"}'` with each scanner, the median of M runs.
#
#   bench/scan_vs_lsof.sh [--private] [--connected] [--interleaved] [--rounds R] [--runs K]
#                         [--floor-threads T] [--memory-runs M] [N ...]
#
# R rounds (default 9) of K runs of each command (default 5). --interleaved
# runs each command once in turn, R x K times, and gives the median of each
# turn's times and ratios: the load's drift then weighs on every command
# alike. Each turn takes the commands in an order of its own drawn at random
# (RANDOM_SEED, default 1): lsof runs some 10 ms faster right after another
# lsof than after another program, so a fixed order favours whichever
# command follows lsof, and hyperfine's rounds, all of one command's runs in
# a row, favour lsof. --private (as root, and first) runs it all in a
# network and a process namespace of its own: the rest of the machine's
# processes then weigh on none of the commands, and its sockets only on the
# kernel's walks of its socket tables, which are the machine's (a dump, and
# /proc/net, pass over every namespace's sockets to find this one's).
# --connected holds N/2 loopback connections that carried traffic instead
# of N listeners (hold_sockets N --connected). --floor-threads T walks the
# floor's /proc on T threads (default: as many as the kernel scan's walk
# takes, one a processor up to 4). --memory-runs M (default 3; 0 leaves the
# memory line out). BASELINE=path/to/tidewatch-invoke runs a second build
# (another commit's) in the same rounds with
# TIDEWATCH_SCANNER=$BASELINE_SCANNER (lsof or kernel, default kernel; a
# build older than the variable scans with lsof whatever it says), and adds
# its ratio over lsof and its scan's time against ours with the same
# scanner. BUILD_DIR (default build) is the build whose tidewatch-invoke,
# hold_sockets and scan_floor run. Needs hyperfine, jq, ss (iproute2) and
# /usr/bin/time (time).
set -euo pipefail

usage() {
  echo "scan_vs_lsof.sh: $1" >&2
  echo "usage: bench/scan_vs_lsof.sh [--private] [--connected] [--interleaved] [--rounds R]" \
    "[--runs K] [--floor-threads T] [--memory-runs M] [N ...]" >&2
  exit 2
}

if [[ ${1:-} == --private ]]; then
  shift
  (($(id -u) == 0)) || usage "--private needs root (a network and a process namespace of its own)"
  # shellcheck disable=SC2016 # expanded by the shell inside the namespaces
  exec unshare --net --pid --fork --mount-proc \
    bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
cd "$(dirname "$0")/.."

# A whole number from 1 up (from 0 up with `zero`).
count_or_usage() {
  local pattern='^[1-9][0-9]{0,8}$' least=1
  [[ ${3:-} == zero ]] && pattern='^(0|[1-9][0-9]{0,8})$' least=0
  [[ $2 =~ $pattern ]] || usage "$1: expected a whole number from $least, got '$2'"
}

build=${BUILD_DIR:-build}
baseline=${BASELINE:-}
baseline_scanner=${BASELINE_SCANNER:-kernel}
[[ $baseline_scanner == lsof || $baseline_scanner == kernel ]] ||
  usage "BASELINE_SCANNER is lsof or kernel, not '$baseline_scanner'"
connected=()
interleaved=false
rounds=9
runs=5
# As many threads as the kernel scan's walk takes (socket_owners.cpp).
floor_threads=$(($(nproc) < 4 ? $(nproc) : 4))
memory_runs=3
while (($#)); do
  case $1 in
    --connected) connected=(--connected) ;;
    --interleaved) interleaved=true ;;
    --rounds | --runs | --floor-threads | --memory-runs)
      (($# > 1)) || usage "$1 needs a number"
      if [[ $1 == --memory-runs ]]; then count_or_usage "$1" "$2" zero; else count_or_usage "$1" "$2"; fi
      case $1 in
        --rounds) rounds=$2 ;;
        --runs) runs=$2 ;;
        --floor-threads) floor_threads=$2 ;;
        --memory-runs) memory_runs=$2 ;;
      esac
      shift
      ;;
    --private) usage "--private must come first" ;;
    -*) usage "unknown option $1" ;;
    *) break ;;
  esac
  shift
done
sizes=("$@")
((${#sizes[@]})) || sizes=(1000 10000)
for n in "${sizes[@]}"; do count_or_usage "N" "$n"; done
for tool in hyperfine jq ss lsof /usr/bin/time; do
  command -v "$tool" >/dev/null || usage "needs $tool (scripts/install-deps.sh installs it)"
done
# Quiet unless it fails, and then with the compiler's words.
if ! built=$(cmake --build "$build" --target tidewatch-invoke hold_sockets scan_floor 2>&1); then
  echo "$built" >&2
  echo "scan_vs_lsof.sh: cannot build in $build" >&2
  exit 2
fi
ours=$build/backend/tidewatch-invoke
floor=$build/bench/scan_floor
trivial=(check_process_exists '{"pid": 1}')
results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT

# The commands by index; `env` starts both scans and the start-up alike.
LSOF=0 SS=1 FLOOR=2 START=3 LSOF_SCAN=4 KERNEL_SCAN=5 BASE_SCAN=6 BASE_START=7
commands=(
  "lsof -i -P -n"
  "ss -tunap"
  "$floor --threads $floor_threads"
  "env TIDEWATCH_SCANNER=lsof $ours ${trivial[0]} '${trivial[1]}'"
  "env TIDEWATCH_SCANNER=lsof $ours get_port_info"
  "env TIDEWATCH_SCANNER=kernel $ours get_port_info"
)
if [[ -n $baseline ]]; then
  commands+=("env TIDEWATCH_SCANNER=$baseline_scanner $baseline get_port_info"
    "env TIDEWATCH_SCANNER=$baseline_scanner $baseline ${trivial[0]} '${trivial[1]}'")
  same_scanner=$KERNEL_SCAN
  [[ $baseline_scanner == lsof ]] && same_scanner=$LSOF_SCAN
fi

# The median time of command I of a hyperfine export, in milliseconds.
median() { jq ".results[$2].median * 1000" "$1"; }
middle() { printf '%s\n' "$@" | sort -g | jq -s 'sort | .[length / 2 | floor]'; }
quotient() { jq -n "($1) / ($2)"; }

# One round's or turn's figures, from took[I], the milliseconds of command
# I: into now[], by name, and added to what kept[] keeps for the summary.
declare -A now kept
take_figures() {
  local name lsof_less kernel_less
  now=()
  for name in LSOF SS FLOOR START LSOF_SCAN KERNEL_SCAN; do now[$name]=${took[${!name}]}; done
  lsof_less=$(jq -n "${took[LSOF_SCAN]} - ${took[START]}")
  kernel_less=$(jq -n "${took[KERNEL_SCAN]} - ${took[START]}")
  now[lsof_over_lsof]=$(quotient "$lsof_less" "${took[LSOF]}")
  now[kernel_over_lsof]=$(quotient "$kernel_less" "${took[LSOF]}")
  now[kernel_over_floor]=$(quotient "$kernel_less" "${took[FLOOR]}")
  if [[ -n $baseline ]]; then
    now[BASE_SCAN]=${took[BASE_SCAN]}
    now[BASE_START]=${took[BASE_START]}
    now[baseline_over_lsof]=$(quotient "${took[BASE_SCAN]} - ${took[BASE_START]}" "${took[LSOF]}")
    now[against_baseline]=$(quotient "${took[same_scanner]}" "${took[BASE_SCAN]}")
  fi
  for name in "${!now[@]}"; do kept[$name]+="${now[$name]} "; done
}

# The figures as one line: the round's, or with `summary` the medians of
# the rounds'.
figures_line() {
  local -A at
  local name
  for name in "${!now[@]}"; do
    if [[ $1 == summary ]]; then
      # shellcheck disable=SC2086 # the kept figures are words
      at[$name]=$(middle ${kept[$name]})
    else
      at[$name]=${now[$name]}
    fi
  done
  printf 'lsof %.1f, ss %.1f, floor %.1f, start-up %.1f, lsof scan %.1f, kernel scan %.1f ms;' \
    "${at[LSOF]}" "${at[SS]}" "${at[FLOOR]}" "${at[START]}" "${at[LSOF_SCAN]}" "${at[KERNEL_SCAN]}"
  printf ' less start-up: lsof scan %.3fx lsof, kernel scan %.3fx lsof and %.3fx floor' \
    "${at[lsof_over_lsof]}" "${at[kernel_over_lsof]}" "${at[kernel_over_floor]}"
  if [[ -n $baseline ]]; then
    printf '; baseline %.1f ms less %.1f ms: %.3fx lsof, our %s scan %.3fx baseline' \
      "${at[BASE_SCAN]}" "${at[BASE_START]}" "${at[baseline_over_lsof]}" "$baseline_scanner" \
      "${at[against_baseline]}"
  fi
  echo
}

# Each command once in turn, rounds x runs times, each turn in a shuffled
# order and timed by hyperfine (one run each, started without a shell, as
# the rounds are).
interleave() {
  local -a order=() turn=()
  local i j k swap json=$results/turn.json
  RANDOM=${RANDOM_SEED:-1}
  for ((i = 0; i < rounds * runs; i++)); do
    order=()
    for ((j = 0; j < ${#commands[@]}; j++)); do order+=("$j"); done
    for ((j = ${#order[@]} - 1; j > 0; j--)); do
      k=$((RANDOM % (j + 1)))
      swap=${order[j]} order[j]=${order[k]} order[k]=$swap
    done
    turn=()
    for j in "${order[@]}"; do turn+=("${commands[j]}"); done
    hyperfine --runs 1 --shell=none --style none --export-json "$json" "${turn[@]}" >/dev/null 2>&1
    # took[I]: the milliseconds of command I of `commands`, wherever the turn ran it.
    for ((j = 0; j < ${#order[@]}; j++)); do took[order[j]]=$(median "$json" "$j"); done
    take_figures
  done
  echo "median of $((rounds * runs)) interleaved runs: $(figures_line summary)"
}

# How many records each scan answers with, beside what the floor counts: a
# scan that fails, or finds far fewer sockets than are held, shows here.
records_line() {
  local scanner answer counts=()
  for scanner in lsof kernel; do
    answer=$results/answer.json
    TIDEWATCH_SCANNER=$scanner "$ours" get_port_info >"$answer"
    if [[ $(head -c 8 "$answer") != "resolve " ]]; then
      echo "the $scanner scan failed: $(head -c 300 "$answer")" >&2
      exit 1
    fi
    counts+=("$(tail -c +9 "$answer" | jq length)")
  done
  echo "records: lsof scan ${counts[0]}, kernel scan ${counts[1]}; floor: $("$floor" --threads "$floor_threads")"
}

# The median peak resident memory, in MiB, of `tidewatch-invoke ARGS...`
# with scanner $1.
peak_mib() {
  local scanner=$1 i
  shift
  local -a peaks=()
  for ((i = 0; i < memory_runs; i++)); do
    TIDEWATCH_SCANNER=$scanner /usr/bin/time -f %M -o "$results/peak" "$ours" "$@" >/dev/null
    peaks+=("$(tail -n 1 "$results/peak")")
  done
  printf '%.1f' "$(jq -n "$(middle "${peaks[@]}") / 1024")"
}

memory_line() {
  ((memory_runs > 0)) || return 0
  local columns='{"form":"columns"}'
  printf 'peak resident memory, median of %d: get_port_info lsof %s MiB, kernel %s MiB;' \
    "$memory_runs" "$(peak_mib lsof get_port_info)" "$(peak_mib kernel get_port_info)"
  printf ' get_port_changes %s lsof %s MiB, kernel %s MiB\n' "$columns" \
    "$(peak_mib lsof get_port_changes "$columns")" "$(peak_mib kernel get_port_changes "$columns")"
}

for n in "${sizes[@]}"; do
  coproc HOLDER { "$build/bench/hold_sockets" "$n" "${connected[@]}"; }
  read -r ready <&"${HOLDER[0]}"
  [[ $ready == ready ]] || { echo "hold_sockets failed" >&2; exit 1; }
  echo "== $n sockets ${connected[*]} ($(uptime | sed 's/.*load/load/'))"
  records_line
  kept=()
  took=()
  if $interleaved; then
    interleave
  else
    for ((round = 1; round <= rounds; round++)); do
      json=$results/$n-$round.json
      hyperfine --warmup 1 --runs "$runs" --shell=none --style none \
        --export-json "$json" "${commands[@]}" >/dev/null
      for ((j = 0; j < ${#commands[@]}; j++)); do took[j]=$(median "$json" "$j"); done
      take_figures
      echo "round $round: $(figures_line round)"
    done
    echo "median of $rounds rounds: $(figures_line summary)"
  fi
  memory_line
  echo "load after: $(uptime | sed 's/.*load/load/')"
  # shellcheck disable=SC1083,SC2093 # closes the holder's input: it lets go
  exec {HOLDER[1]}>&-
  wait "$HOLDER_PID" || true
done
