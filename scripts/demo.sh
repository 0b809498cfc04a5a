#!/usr/bin/env bash
# The first command: installs what is missing, builds the server and the simulator (release),
# then starts a local demo world (a simulated tapwire deployment, Prometheus, a trace store)
# and the server on 127.0.0.1:8090. Ctrl-C stops everything it started. A second run reuses
# the build and, when still fresh, the Prometheus data in .demo/.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$(date +%s)
bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target tapwire-mcp simulator
DEMO_STARTED=$started exec bash scripts/demo-world.sh
