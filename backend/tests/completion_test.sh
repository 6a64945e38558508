#!/usr/bin/env bash
# tidewatch's bash completion: the options that still fit the command line,
# and the ports something listens on for --port and --show-port.
#   completion_test.sh PATH-TO-COMPLETION-FILE
set -uo pipefail
# shellcheck source=/dev/null
source "$1"

failed=0
expect() {
  local want=$1
  shift
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _tidewatch
  if [[ "${COMPREPLY[*]}" != "$want" ]]; then
    echo "completing '$*': got '${COMPREPLY[*]}', expected '$want'" >&2
    failed=1
  fi
}

expect "--port --show-port --json --help --version" tidewatch ""
expect "--port" tidewatch --p
expect "--json" tidewatch --port 80 ""
expect "--json" tidewatch --port = 80 ""
expect "" tidewatch --port 80 --json ""
expect "--port" tidewatch --json ""
expect "" tidewatch --show-port 80 ""
expect "" tidewatch --version ""

# A listener of our own: its port is offered after --port, --port= and --show-port.
port_file=$(mktemp)
python3 -c '
import socket, sys, time
s = socket.socket(socket.AF_INET6); s.bind(("::1", 0)); s.listen()
open(sys.argv[1], "w").write(str(s.getsockname()[1]))
time.sleep(60)' "$port_file" &
listener=$!
trap 'kill $listener 2>/dev/null; rm -f "$port_file"' EXIT
for _ in $(seq 100); do [[ -s $port_file ]] && break; sleep 0.1; done
port=$(<"$port_file")
for line in "tidewatch --port ${port:0:1}" "tidewatch --port = ${port:0:1}" "tidewatch --show-port ${port:0:1}"; do
  read -ra words <<<"$line"
  COMP_WORDS=("${words[@]}")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _tidewatch
  if [[ " ${COMPREPLY[*]} " != *" $port "* ]]; then
    echo "completing '$line': '${COMPREPLY[*]}' lacks the listening port $port" >&2
    failed=1
  fi
  for offered in "${COMPREPLY[@]}"; do
    [[ $offered == "${port:0:1}"* ]] || { echo "completing '$line': offered '$offered'" >&2; failed=1; }
  done
done
exit $failed
