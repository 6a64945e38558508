#!/usr/bin/env bash
# The back end's folders form layers, lowest first. A file may include its own
# folder and the folders below it, never one above: that is what lets a lower
# layer be built, tested and ported without the ones that use it. Code for one
# system (linux/, posix/, macos/) or one window toolkit (gtk/) is included
# only from inside its own folder (or by a tool for that toolkit, tools/gtk/,
# or, for posix/, from linux/, as Linux is one of those systems);
# the portable code above reaches it through the interface it implements.
# Prints each include that breaks the order and fails if there is one.
set -uo pipefail
cd "$(dirname "$0")/.." || exit

layers=(base text platform port_scanner port_reasons remote commands page_call assets shell main tools)

rank_of() {
  local i
  for i in "${!layers[@]}"; do
    [[ ${layers[$i]} == "$1" ]] && { echo "$i"; return; }
  done
  echo -1
}

broken=0
while IFS=: read -r file line include; do
  # backend/src/<folder>/... or backend/tools/...
  relative=${file#backend/}
  relative=${relative#src/}
  folder=${relative%%/*}
  target=${include%%/*}
  from=$(rank_of "$folder")
  to=$(rank_of "$target")
  if ((from < 0)); then
    echo "$file:$line: folder $folder has no place in scripts/check-layers.sh"
    broken=1
  elif ((to < 0)); then
    echo "$file:$line: \"$include\" names a folder with no place in scripts/check-layers.sh"
    broken=1
  elif ((to > from)); then
    echo "$file:$line: $folder/ includes \"$include\", from a higher layer"
    broken=1
  fi
  # A tool made for one toolkit lives in a folder of that toolkit's name
  # (tools/gtk/) and may use that toolkit's shell.
  # Linux is a POSIX system: linux/ may build on posix/.
  if [[ $include =~ ^(.*/(linux|posix|macos|gtk))/ ]] && [[ $relative != "${BASH_REMATCH[1]}"/* ]] &&
    [[ $relative != tools/"${BASH_REMATCH[2]}"/* ]] &&
    ! [[ ${BASH_REMATCH[2]} == posix && $relative == */linux/* ]]; then
    echo "$file:$line: \"$include\" is included from outside ${BASH_REMATCH[1]}/"
    broken=1
  fi
done < <(grep -rnoE '^#include "[^"]+"' backend/src backend/tools --include='*.cpp' --include='*.hpp' |
  sed -E 's/#include "([^"]+)"/\1/' | grep -v -E ':[^/]*$')

if ((broken)); then
  echo "layers: an include runs against the order: ${layers[*]}" >&2
  exit 1
fi
echo "layers: clean"
