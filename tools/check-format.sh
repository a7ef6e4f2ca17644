#!/usr/bin/env bash
# Checks that the C++ sources (src/, tests/, bench/) are laid out as
# .clang-format says, with Debian's clang-format; lists every place that is
# not and fails. With --fix, lays them out in place instead.
set -euo pipefail
cd "$(dirname "$0")/.."
format=${CLANG_FORMAT:-clang-format}
command -v "$format" >/dev/null || { echo "$format is missing: run tools/install-deps.sh" >&2; exit 1; }

mapfile -d '' files < <(find src tests bench -type f \( -name '*.cpp' -o -name '*.h' \) -not -path '*/node_modules/*' -print0 | sort -z)
if [ "${1:-}" = --fix ]; then
  "$format" -i --style=file "${files[@]}"
  exit 0
fi
if ! "$format" --dry-run --Werror --style=file "${files[@]}"; then
  echo "C++ layout differs from .clang-format: run tools/check-format.sh --fix" >&2
  exit 1
fi
echo "C++ layout matches .clang-format (${#files[@]} files)."
