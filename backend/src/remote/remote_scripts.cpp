/*
 * Shell scripts that look at and end processes on a host and report in records, all built on one
 * preamble that fixes the search path and locale, prints the start marker and defines dump(). The
 * first runs lsof and describes the processes it lists, the second follows a process up through
 * its parents, and the third ends a process after checking its start time. Values reach them as
 * positional arguments, not by being pasted into the text. Their planned exits print END first, so
 * an answer without it was cut short.
 */
#include "remote/remote_scripts.hpp"

namespace tidewatch {

// The preamble every script shares: the system's own directories, byte-wise
// text, the framing's first line, and the dump of one process's /proc files
// through od, whose hex lines no process name or argument can forge.
#define TIDEWATCH_SCRIPT_PREAMBLE                         \
  "PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"                  \
  "LC_ALL=C\n"                                            \
  "export PATH LC_ALL\n"                                  \
  "echo 'TIDEWATCH 2'\n"                                  \
  "dump() {\n"                                            \
  "  for file in stat cmdline cgroup; do\n"               \
  "    if [ -r \"/proc/$1/$file\" ]; then\n"              \
  "      echo \"P $1 $file\"\n"                           \
  "      od -An -v -tx1 \"/proc/$1/$file\" 2>/dev/null\n" \
  "    fi\n"                                              \
  "  done\n"                                              \
  "}\n"

// Takes the mode ("sudo" or anything else), the time limit in seconds and the cap in bytes. lsof's
// lines wait in a file until its outcome is known, so a timeout, seen as status 124 or as the
// "late" file, sends T and none of them. The watcher is ended and waited for before the first
// record after lsof, or a "." could land among the records. A missing status is reported as 255. S
// and P records cover only the pids in lsof's second column, without its heading line.
const std::string_view kScanScript = TIDEWATCH_SCRIPT_PREAMBLE R"SCRIPT(mode=$1
limit=$2
cap=$3
lsof=
for candidate in /usr/sbin/lsof /usr/bin/lsof /sbin/lsof; do
  if [ -x "$candidate" ]; then lsof=$candidate; break; fi
done
if [ -z "$lsof" ]; then echo NOLSOF; echo END; exit 0; fi
run=
if [ "$mode" = sudo ]; then
  if ! sudo -n -l "$lsof" >/dev/null 2>&1; then echo NOSUDO; echo END; exit 0; fi
  run='sudo -n'
fi
tmp=$(mktemp -d 2>/dev/null) || { echo NOTEMP; echo END; exit 0; }
trap 'rm -rf "$tmp"' EXIT
trap 'exit 1' HUP INT PIPE TERM
# Each process's start time (field 22 of stat, the 20th after the name)
# before lsof looks, to tell a pid that a new process took meanwhile.
for stat in /proc/[0-9]*/stat; do
  read -r line 2>/dev/null <"$stat" || continue
  pid=${stat#/proc/}
  set -f
  set -- ${line##*) }
  set +f
  [ $# -ge 20 ] && echo "${pid%/stat} ${20}"
done >"$tmp/before"
set -f
# Nothing else tells this shell that the session has ended: without a
# terminal, sshd only closes the pipes, and a shared connection's master
# closes the session only once a write to its client fails. So a "." line
# on standard output every second (the only writer meanwhile) fails once
# it has, and ends lsof; so does the time limit, where the host has no
# timeout(1).
watch() {
  trap '' PIPE
  trap 'kill "$sleeper" 2>/dev/null; exit 0' TERM
  waited=0
  while [ "$waited" -le "$limit" ]; do
    sleep 1 &
    sleeper=$!
    wait "$sleeper"
    echo . || break
    waited=$((waited + 1))
  done
  [ "$waited" -gt "$limit" ] && : >"$tmp/late"
  lsof_pid=$(cat "$tmp/lsof" 2>/dev/null)
  [ -n "$lsof_pid" ] || exit 0
  kill -s TERM "$lsof_pid" 2>/dev/null
  sleep 2
  kill -s KILL "$lsof_pid" 2>/dev/null
}
watch &
watcher=$!
limited=
command -v timeout >/dev/null 2>&1 && limited="timeout -k 2 $limit"
# lsof's lines, each after one space, cut at the cap and at 64 KiB a line
# (lsof's are short; so awk holds little), into a file: never held here.
# Its status, the pids it names and the bytes it wrote go to files too.
{
  $limited $run "$lsof" -i -P -n 2>/dev/null &
  echo $! >"$tmp/lsof"
  wait $!
  echo $? >"$tmp/status"
} | head -c "$cap" | fold -b -w 65536 | awk -v dir="$tmp" '
  { print " " $0 > (dir "/lines"); bytes += length($0) + 1 }
  NR > 1 && $2 ~ /^[0-9]+$/ && !seen[$2]++ { print $2 > (dir "/pids") }
  END { print bytes + 0 > (dir "/bytes") }'
# Cut at the cap, lsof may write on unread: it is ended too.
[ -e "$tmp/status" ] || kill -s TERM "$(cat "$tmp/lsof")" 2>/dev/null
kill "$watcher" 2>/dev/null
wait "$watcher"
status=$(cat "$tmp/status" 2>/dev/null)
if [ -e "$tmp/late" ] || [ "$status" = 124 ]; then echo "T $limit"; echo END; exit 0; fi
[ -e "$tmp/lines" ] && cat "$tmp/lines"
echo "L ${status:-255} $(cat "$tmp/bytes")"
: >>"$tmp/pids"
awk 'NR == FNR { listed[$1] = 1; next } $1 in listed { print "S " $1 " " $2 }' \
  "$tmp/pids" "$tmp/before"
while read -r pid; do dump "$pid"; done <"$tmp/pids"
echo END
)SCRIPT";

// Dumps the process in $1 and then its ancestors. A process name may hold blanks and parentheses,
// so stat is cut after its last ") ": "42 (a) b) S 7" leaves "S 7", and $2 is the parent, 7. The
// walk ends after pid 1, at a parent of 0 or when stat cannot be read. The limit of 4096 steps
// bounds it if pids change hands meanwhile and form a loop.
const std::string_view kProcessScript = TIDEWATCH_SCRIPT_PREAMBLE R"(pid=$1
count=0
set -f
while [ -r "/proc/$pid/stat" ] && [ "$count" -lt 4096 ]; do
  dump "$pid"
  [ "$pid" = 1 ] && break
  stat=$(cat "/proc/$pid/stat" 2>/dev/null) || break
  set -- ${stat##*) }
  case $2 in ''|0|*[!0-9]*) break ;; esac
  pid=$2
  count=$((count + 1))
done
echo END
)";

// Takes the pid, the expected start time or "any", and "sudo" or not. With "any", the start time
// found now becomes the expected one, so a newcomer that takes the pid during the one-second wait
// does not get the KILL. Cutting off the pid and the name moves field 22 to the 20th place, and
// ${20} needs its braces, as $20 would mean $2 followed by a 0. A failed TERM is reported at once;
// a failed KILL only if the same process is still there, since otherwise it has ended anyway.
const std::string_view kKillScript = TIDEWATCH_SCRIPT_PREAMBLE R"(pid=$1
start=$2
run=
[ "$3" = sudo ] && run='sudo -n'
set -f
finish() { echo "K $1"; echo END; exit 0; }
# The start time (field 22 of stat, the 20th after the name), or a failure
# when the process has gone or is a zombie waiting to be reaped.
start_of() {
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  set -- ${stat##*) }
  [ "$1" = Z ] && return 1
  [ "$1" = X ] && return 1
  echo "${20}"
}
# kill's own words, on one line; sudo's refusal is a record of its own.
refused() {
  case $1 in
    *'password is required'*) echo NOSUDO; echo END; exit 0 ;;
  esac
  printf 'K FAILED %s\n' "$1" | head -n 1
  echo END
  exit 0
}
if [ "$pid" = 1 ] || [ "$pid" = "$$" ] || [ "$pid" = "$PPID" ]; then finish REFUSED; fi
now=$(start_of "$pid") || finish GONE
[ "$start" = any ] && start=$now
[ "$now" = "$start" ] || finish STALE
error=$($run kill -s TERM "$pid" 2>&1) || refused "$error"
sleep 1
now=$(start_of "$pid") || finish DONE
[ "$now" = "$start" ] || finish DONE
if ! error=$($run kill -s KILL "$pid" 2>&1); then
  if now=$(start_of "$pid") && [ "$now" = "$start" ]; then refused "$error"; fi
fi
finish DONE
)";

#undef TIDEWATCH_SCRIPT_PREAMBLE

}  // namespace tidewatch
