#!/usr/bin/env bash
# Installs everything the build, the checks, the tests and the benchmarks need on a bare Debian:
# Debian packages and the npm test tooling (MCP SDK client, conformance suite, Node 22, TOON
# fixtures). Safe to run twice.
set -euo pipefail
cd "$(dirname "$0")/.."

pkgs=(build-essential cmake ninja-build pkg-config
      libboost-dev libcurl4-openssl-dev nlohmann-json3-dev libsimdjson-dev
      zlib1g-dev        # compressed store answers, decoded as they arrive
      prometheus-cpp-dev  # the server's own /metrics (its core library only)
      libgtest-dev libgmock-dev libbenchmark-dev
      prometheus victoria-metrics curl ca-certificates
      clang-format git  # the format check, and git ls-files for the files it checks
      tzdata            # zone names: times are written in the server's local zone
      clang-19 libclang-rt-19-dev  # the fuzz preset: libFuzzer, and a clang that has std::expected
      nginx                        # the scale-out test: nginx in front of replicas
      dpkg-dev file)               # the Debian package: CPack's dependency list (dpkg-shlibdeps)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# The machine's Node.js may come from another packager, with npm built in: install Debian's
# only where there is none.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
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

if [ -f tests/e2e/package.json ]; then
  if [ ! -d tests/e2e/node_modules ] || [ tests/e2e/package.json -nt tests/e2e/node_modules ]; then
    (cd tests/e2e && npm install --no-audit --no-fund --silent)
    touch tests/e2e/node_modules
  fi
fi
