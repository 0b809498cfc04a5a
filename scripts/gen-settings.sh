#!/usr/bin/env bash
# Writes the settings table of docs/operations.md (between its settings markers) and
# deploy/debian/tapwire-mcp.default from the server's own declarations.
#
#   bash scripts/gen-settings.sh                # rewrite both from build/dev/tapwire-mcp
#   bash scripts/gen-settings.sh --check        # only compare; print the diff and fail when stale
#   bash scripts/gen-settings.sh --bin PATH     # use that server binary
set -euo pipefail
cd "$(dirname "$0")/.."

bin=build/dev/tapwire-mcp
check=""
while [ $# -gt 0 ]; do
  case "$1" in
    --bin) bin="$2"; shift 2 ;;
    --check) check=1; shift ;;
    *) echo "usage: $0 [--check] [--bin PATH]" >&2; exit 2 ;;
  esac
done
if [ ! -x "$bin" ]; then
  ninja -C "$(dirname "$bin")" tapwire-mcp >&2
fi

docs=docs/operations.md
defaults=deploy/debian/tapwire-mcp.default
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

begin='<!-- settings:begin -->'
end='<!-- settings:end -->'
if [ "$(grep -cxF -e "$begin" -e "$end" "$docs")" != 2 ]; then
  echo "$docs must hold the lines $begin and $end once each" >&2
  exit 1
fi
"$bin" --settings-markdown >"$work/table.md"
# Everything outside the markers stays; the lines between them are the generated table.
awk -v begin="$begin" -v end="$end" -v table="$work/table.md" '
  $0 == begin { print; while ((getline line < table) > 0) print line; skip = 1; next }
  $0 == end { skip = 0 }
  !skip { print }' "$docs" >"$work/operations.md"
"$bin" --settings-default-file >"$work/tapwire-mcp.default"

if [ -z "$check" ]; then
  cp "$work/operations.md" "$docs"
  cp "$work/tapwire-mcp.default" "$defaults"
  echo "wrote $docs and $defaults"
  exit 0
fi
stale=""
for pair in "$docs:$work/operations.md" "$defaults:$work/tapwire-mcp.default"; do
  if ! diff -u "${pair%%:*}" "${pair#*:}"; then stale=1; fi
done
if [ -n "$stale" ]; then
  echo "settings docs are out of date with cmd/mcp/settings.cpp; regenerate them with:" >&2
  echo "  bash scripts/gen-settings.sh" >&2
  exit 1
fi
echo "settings docs match the declarations"
