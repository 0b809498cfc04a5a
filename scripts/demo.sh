#!/usr/bin/env bash
# The first command: installs what is missing, builds the server and the simulator (release,
# without the tests, in build/demo), then starts a local demo world (a simulated tapwire
# deployment, Prometheus, a trace store) and the server on 127.0.0.1:8090. Ctrl-C stops
# everything it started. A second run reuses the build and, when still fresh, the Prometheus
# data in .demo/. Only what the demo needs is installed: scripts/check.sh installs the rest.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$(date +%s)
bash scripts/setup.sh --demo
cmake --preset demo >/dev/null
cmake --build --preset demo
DEMO_STARTED=$started DEMO_BUILD="$PWD/build/demo" exec bash scripts/demo-world.sh
