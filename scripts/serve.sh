#!/usr/bin/env bash
# Builds the server (release) and starts it with the settings in the environment.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target tapwire-mcp
exec ./build/release/tapwire-mcp
