#!/usr/bin/env bash
# The one command that builds and tests everything, for developers and CI alike:
# set-up, format, layering, then build and test plain and with sanitizers.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

git ls-files '*.hpp' '*.cpp' | xargs clang-format --dry-run --Werror
if grep -rnE '#include "(internal|cmd)/' lib/; then  # not "! grep": set -e ignores it
  echo "lib/ must not include application code" >&2
  exit 1
fi
if grep -rn --exclude='*_test.cpp' '#include "testutil/' demo/; then
  echo "demo/ must not include test code (its own tests aside)" >&2
  exit 1
fi
if grep -rn '#include "internal/mcp/' internal/platform/; then
  echo "internal/platform must not include internal/mcp/" >&2
  exit 1
fi
if grep -rnE '#include "lib/(mcpserver|httpserver)/' lib/jsonrpc/; then
  echo "lib/jsonrpc is JSON-RPC framing alone: no MCP, no HTTP" >&2
  exit 1
fi

cmake --workflow --preset dev
# The Debian package, packed from the dev build just made (the release build would add
# minutes): its files, control fields and systemd unit.
bash scripts/package.sh --build-dir build/dev --check >/dev/null
cmake --workflow --preset asan
bash scripts/fuzz.sh 20
