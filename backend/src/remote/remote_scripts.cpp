/*
 * Holds the three shell scripts as constants, each the shared preamble joined to its own body when
 * compiled. Each prints the start line before its real work and END when it finishes, which is how
 * the reader tells a whole answer from a broken one.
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
  "echo 'TIDEWATCH 1'\n"                                  \
  "dump() {\n"                                            \
  "  for file in stat cmdline cgroup; do\n"               \
  "    if [ -r \"/proc/$1/$file\" ]; then\n"              \
  "      echo \"P $1 $file\"\n"                           \
  "      od -An -v -tx1 \"/proc/$1/$file\" 2>/dev/null\n" \
  "    fi\n"                                              \
  "  done\n"                                              \
  "}\n"

// `sudo -n -l` asks whether lsof is allowed without running it, so a refusal is not mistaken for
// lsof's own status. `$(...)` drops trailing line feeds and printf adds one back, alike for the
// count and the output, so the two agree. `sort -un` dumps each PID once.
const std::string_view kScanScript = TIDEWATCH_SCRIPT_PREAMBLE R"(lsof=
for candidate in /usr/sbin/lsof /usr/bin/lsof /sbin/lsof; do
  if [ -x "$candidate" ]; then lsof=$candidate; break; fi
done
if [ -z "$lsof" ]; then echo NOLSOF; echo END; exit 0; fi
if [ "$1" = sudo ]; then
  if ! sudo -n -l "$lsof" >/dev/null 2>&1; then echo NOSUDO; echo END; exit 0; fi
  out=$(sudo -n "$lsof" -i -P -n)
else
  out=$("$lsof" -i -P -n)
fi
status=$?
bytes=$(printf '%s\n' "$out" | wc -c)
echo "L $status $bytes"
printf '%s\n' "$out"
printf '%s\n' "$out" | awk 'NR > 1 { print $2 }' | sort -un | while read -r pid; do
  case $pid in ''|*[!0-9]*) continue ;; esac
  dump "$pid"
done
echo END
)";

// `${stat##*) }` cuts through the last `) `, so a process name with blanks or brackets shifts no
// field: `42 (a) b) S 7` leaves `S 7`, and 7 is the parent to visit next. Parent 0 ends the walk,
// and the counter bounds it.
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

// PIDs are reused, so the start time decides whether this is still the same process; `any` takes
// the one read first as the reference. A failed SIGKILL is reported only if that process is still
// there.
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
