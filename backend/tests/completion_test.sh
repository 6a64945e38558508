#!/usr/bin/env bash
# tidewatch's bash completion: the options that still fit the command line,
# the ports something listens on for --port and --show-port, and the named
# hosts of ~/.ssh/config for --host.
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

expect "--port --show-port --why --json --host --protocol --help --version" tidewatch ""
expect "--port --protocol" tidewatch --p
expect "--json --host" tidewatch --port 80 ""
expect "--json --host" tidewatch --port = 80 ""
expect "--host" tidewatch --port 80 --json ""
expect "" tidewatch --port 80 --json --host db1 ""
expect "--json" tidewatch --host db1 --port 80 ""
expect "--port --why --host --protocol" tidewatch --json ""
expect "--port --json" tidewatch --host = db1 ""
expect "" tidewatch --show-port 80 ""
expect "--json --protocol" tidewatch --why 80 ""
expect "--json" tidewatch --why 80 --protocol tcp ""
expect "--why --json" tidewatch --protocol = udp ""
expect "tcp udp" tidewatch --why 80 --protocol ""
expect "" tidewatch --version ""

# The hosts of a home of the test's own, which the password database gives
# as the user's (getent answers from a function here): named hosts in file
# order through Include, relative and ~/ paths, globs in sorted order, each
# once; no pattern, negation or name an option could hide in.
ssh_home=$(mktemp -d)
# shellcheck disable=SC2317 # called by the completion
getent() { printf 'tester:x:%s:%s::%s:/bin/sh\n' "$(id -u)" "$(id -g)" "$ssh_home"; }
mkdir -p "$ssh_home/.ssh/conf.d" "$ssh_home/other"
cat >"$ssh_home/.ssh/config" <<'CONFIG'
# Host commented
Host db1 web-2.example.com
  HostName 10.0.0.1
Host *.internal !bastion ?x
Include conf.d/*.conf
Host=eq-form
Host = spaced
include ~/other/more
Include conf.d/missing
Host -oProxyCommand=x "quoted" db1
CONFIG
printf 'Host b-second\n' >"$ssh_home/.ssh/conf.d/20.conf"
printf 'Host a-first\n' >"$ssh_home/.ssh/conf.d/10.conf"
printf 'Host from_home\n' >"$ssh_home/other/more"
expect "db1 web-2.example.com a-first b-second eq-form spaced from_home" tidewatch --port 80 --host ""
expect "web-2.example.com" tidewatch --port 80 --host w
expect "a-first" tidewatch --host = a

# What would read for ever, or exponentially long, offers nothing, at once:
# /dev/zero, a FIFO, files that each include the same glob, nesting deeper
# than ssh's 16; a file included twice is read once.
mkfifo "$ssh_home/.ssh/fifo"
mkdir -p "$ssh_home/.ssh/inc"
for i in 1 2 3 4 5 6 7 8 9 10; do printf 'Host c%s\nInclude inc/*\n' "$i" >"$ssh_home/.ssh/inc/$i"; done
for i in $(seq 0 17); do printf 'Include deep%s\n' $((i + 1)) >"$ssh_home/.ssh/deep$i"; done
for config in 'Host a\nInclude /dev/zero' 'Host a\nInclude fifo' 'Host a\nInclude inc/*' \
  'Host a\nInclude deep0'; do
  printf "$config\n" >"$ssh_home/.ssh/config"
  expect "" tidewatch --port 80 --host ""
done
printf 'Host twice\nInclude conf.d/10.conf\nInclude conf.d/10.conf\n' >"$ssh_home/.ssh/config"
expect "twice a-first" tidewatch --port 80 --host ""
unset -f getent
rm -rf "$ssh_home"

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
