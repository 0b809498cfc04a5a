#!/usr/bin/env bash
# Installs everything the build, the checks, the tests and the benchmarks need on a bare Debian:
# Debian packages and the npm test tooling (MCP SDK client, conformance suite, Node 22, TOON
# fixtures). Safe to run twice.
#   setup.sh          all of it (scripts/check.sh, CI)
#   setup.sh --demo   only what scripts/demo.sh needs: the compiler, the libraries the server
#                     links, Prometheus and promtool for the demo world, curl. A later full run
#                     adds the rest.
set -euo pipefail
cd "$(dirname "$0")/.."

demo=0
case "${1:-}" in
  "") ;;
  --demo) demo=1 ;;
  *) echo "usage: setup.sh [--demo]" >&2; exit 2 ;;
esac

# The server and the simulator: build and link.
pkgs=(g++ cmake ninja-build pkg-config
      libboost-dev libcurl4-openssl-dev nlohmann-json3-dev libsimdjson-dev
      zlib1g-dev        # compressed store answers, decoded as they arrive
      prometheus-cpp-dev  # the server's own /metrics (its core library only)
      tzdata            # zone names: times are written in the server's local zone
      prometheus curl ca-certificates)  # the demo world's store (promtool backfills it)
if [ "$demo" = 0 ]; then
  pkgs+=(build-essential
         libgtest-dev libgmock-dev libbenchmark-dev
         victoria-metrics
         clang-format git  # the format check, and git ls-files for the files it checks
         clang-19 libclang-rt-19-dev  # the fuzz preset: libFuzzer, and a clang that has std::expected
         nginx                        # the scale-out test: nginx in front of replicas
         dpkg-dev file)               # the Debian package: CPack's dependency list (dpkg-shlibdeps)
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# The machine's Node.js may come from another packager, with npm built in: install Debian's
# only where there is none.
if [ "$demo" = 0 ]; then
  command -v node >/dev/null 2>&1 || missing+=(nodejs)
  command -v npm >/dev/null 2>&1 || missing+=(npm)
fi
if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
# The Debian prometheus package starts its own service on :9090; tests start their own instances.
if command -v systemctl >/dev/null 2>&1; then
  systemctl disable --now prometheus prometheus-node-exporter victoria-metrics >/dev/null 2>&1 || true
fi
# So does nginx (on :80) when it is installed here; one that was there before is left alone.
if [[ " ${missing[*]} " == *" nginx "* ]]; then
  if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
    systemctl disable --now nginx >/dev/null 2>&1 || true
  else
    invoke-rc.d nginx stop >/dev/null 2>&1 || true
  fi
fi

if [ "$demo" = 0 ] && [ -f tests/e2e/package.json ]; then
  if [ ! -d tests/e2e/node_modules ] || [ tests/e2e/package.json -nt tests/e2e/node_modules ]; then
    (cd tests/e2e && npm install --no-audit --no-fund --silent)
    touch tests/e2e/node_modules
  fi
fi
