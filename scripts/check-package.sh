#!/usr/bin/env bash
# Checks a built Debian package the way a user's system will meet it:
#   scripts/check-package.sh tidewatch_<version>_<arch>.deb
#   lintian                      no errors (warnings are printed)
#   desktop-file-validate        the installed desktop entry
#   appstreamcli validate        the installed metainfo, without the network
#   bash completion              installed where bash-completion looks for it,
#                                and bash reads it without a syntax error
#   the installed binary         unpacked into a scratch root, it starts and
#                                answers --version with the package's version
# Every check runs even when one fails, so one pass shows every finding.
set -uo pipefail

if (($# != 1)) || [[ ! -f $1 ]]; then
  echo "usage: scripts/check-package.sh PACKAGE.deb" >&2
  exit 2
fi
package=$1
failed=()

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
if ! dpkg-deb -x "$package" "$root"; then
  echo "check-package: cannot unpack $package" >&2
  exit 1
fi

echo "== lintian"
# Lintian warns that it runs as root; CI has no other user to run it as.
lintian --fail-on error --info "$package" 2> >(grep -v '^running with root privileges is not recommended!$' >&2) ||
  failed+=(lintian)

echo "== desktop-file-validate"
mapfile -t desktop_entries < <(find "$root/usr/share/applications" -name '*.desktop' 2>/dev/null)
if ((${#desktop_entries[@]} == 0)); then
  echo "no desktop entry under /usr/share/applications" >&2
  failed+=(desktop-file-validate)
else
  desktop-file-validate "${desktop_entries[@]}" || failed+=(desktop-file-validate)
fi

echo "== appstreamcli validate"
mapfile -t metainfo < <(find "$root/usr/share/metainfo" -name '*.metainfo.xml' 2>/dev/null)
if ((${#metainfo[@]} == 0)); then
  echo "no metainfo file under /usr/share/metainfo" >&2
  failed+=(appstreamcli)
else
  appstreamcli validate --no-net "${metainfo[@]}" || failed+=(appstreamcli)
fi

echo "== bash completion"
completion=$root/usr/share/bash-completion/completions/tidewatch
if [[ ! -f $completion ]]; then
  echo "no bash completion at /usr/share/bash-completion/completions/tidewatch" >&2
  failed+=("bash completion")
elif ! bash -n "$completion"; then
  failed+=("bash completion")
else
  echo "usr/share/bash-completion/completions/tidewatch"
fi

echo "== the installed binary"
# No display: an option that fell through to opening a window fails at once
# instead of showing one.
expected="tidewatch $(dpkg-deb -f "$package" Version)"
answer=$(env -u DISPLAY -u WAYLAND_DISPLAY timeout 30 "$root/usr/bin/tidewatch" --version)
status=$?
if ((status == 0)) && [[ $answer == "$expected" ]]; then
  echo "$answer"
else
  echo "usr/bin/tidewatch --version answered '$answer' with status $status, expected '$expected'" >&2
  failed+=("tidewatch --version")
fi

if ((${#failed[@]})); then
  echo "check-package: findings from: ${failed[*]}" >&2
  exit 1
fi
echo "check-package: clean"
