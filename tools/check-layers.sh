#!/usr/bin/env bash
# Checks that the native includes follow the layering in README.md: common/
# includes only common/; a concern (every other folder of src/ but bridge/
# and shell/) includes common/ and other concerns, never the dispatcher
# (bridge/) or the shell (shell/); bridge/ never includes shell/; and only
# shell/ includes GTK, GDK or WebKit. Lists every include that breaks a rule
# and fails.
#
#   tools/check-layers.sh [FOLDER]   check FOLDER (default src)
#   tools/check-layers.sh --self-test
#                                    plants one breach of each rule in a copy
#                                    of src and checks that each is caught
set -uo pipefail
cd "$(dirname "$0")/.."

toolkit='^(gtk|gdk|gdk-pixbuf|webkit|webkit2|jsc|JavaScriptCore)/'

check() {
  local root=$1 breaches=0 file folder line target kind
  local folders
  folders=$(find "$root" -mindepth 1 -maxdepth 1 -type d -printf '%f\n')
  while IFS= read -r file; do
    folder=${file#"$root"/}
    folder=${folder%%/*}
    while IFS= read -r line; do
      local number=${line%%:*} text=${line#*:}
      if [[ $text =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([^\"]+)\" ]]; then
        kind=project
      elif [[ $text =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\<([^\>]+)\> ]]; then
        kind=system
      else
        continue
      fi
      target=${BASH_REMATCH[1]}
      local why=
      if [ "$kind" = system ]; then
        [[ $target =~ $toolkit && $folder != shell ]] && why="only shell/ uses GTK and WebKit"
      elif [[ $target == */* ]]; then
        local to=${target%%/*}
        if ! grep -qxF "$to" <<<"$folders"; then
          why="no folder $to/ in $root"
        else
          case $folder in
            common) [ "$to" = common ] || why="common/ includes only common/" ;;
            shell) ;;
            bridge) [ "$to" = shell ] && why="the dispatcher never includes the shell" ;;
            *) [[ $to == bridge || $to == shell ]] && why="a concern never includes the dispatcher or the shell" ;;
          esac
        fi
      fi
      if [ -n "$why" ]; then
        echo "$file:$number: #include ${target}: $why"
        breaches=$((breaches + 1))
      fi
    done < <(grep -n '^[[:space:]]*#[[:space:]]*include' "$file")
  done < <(find "$root" -type f \( -name '*.cpp' -o -name '*.h' \) | sort)
  [ "$breaches" -eq 0 ]
}

if [ "${1:-}" = --self-test ]; then
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  plants=(
    'server/api.cpp|#include "bridge/bridge.h"'
    'socket/socket.cpp|#include "shell/shell.h"'
    'common/chat.cpp|#include "server/server.h"'
    'bridge/bridge.cpp|#include "shell/shell.h"'
    'accounts/sessions.cpp|#include <gtk/gtk.h>'
    'bridge/setup.cpp|#include <webkit2/webkit2.h>'
  )
  failed=0
  cp -r src "$scratch/clean"
  check "$scratch/clean" >/dev/null || { echo "self-test: the sources themselves break the layering"; failed=1; }
  for plant in "${plants[@]}"; do
    rm -rf "$scratch/src"
    cp -r src "$scratch/src"
    file=${plant%%|*}
    printf '%s\n' "${plant#*|}" >>"$scratch/src/$file"
    if check "$scratch/src" >/dev/null; then
      echo "self-test: not caught: ${plant#*|} in $file"
      failed=1
    fi
  done
  [ "$failed" -eq 0 ] && echo "The layering check catches each planted breach (${#plants[@]})."
  exit "$failed"
fi

root=${1:-src}
if check "$root"; then
  echo "Native includes follow the layering ($root)."
else
  echo "Native includes break the layering described in README.md (Layering)." >&2
  exit 1
fi
