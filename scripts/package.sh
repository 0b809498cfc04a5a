#!/usr/bin/env bash
# Builds the Debian package tapwire-mcp_<version>_amd64.deb and prints its path (last line).
#
#   bash scripts/package.sh                    # release preset: builds tapwire-mcp, then packs
#   bash scripts/package.sh --build-dir DIR    # packs an existing build (CI: build/dev)
#   bash scripts/package.sh --check [...]      # then checks the package: its files, its
#                                              # control fields and its systemd unit
#
# The full test (install into a fresh Debian root, start, verify the unit) is
# scripts/package-test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

build=""
check=""
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build="$2"; shift 2 ;;
    --check) check=1; shift ;;
    *) echo "usage: $0 [--build-dir DIR] [--check]" >&2; exit 2 ;;
  esac
done

if [ -z "$build" ]; then
  bash scripts/setup.sh >&2
  build=build/release
  launcher=()
  if command -v ccache >/dev/null 2>&1; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
  cmake --preset release "${launcher[@]}" >&2
  # Only the server: the release build's tests and benchmarks are not packed.
  cmake --build --preset release --target tapwire-mcp >&2
fi
if [ ! -x "$build/tapwire-mcp" ]; then
  echo "$build/tapwire-mcp is not built" >&2
  exit 1
fi

# CPack packs what the install rules name, from the build as it stands.
rm -f "$build"/tapwire-mcp_*.deb
(cd "$build" && cpack -G DEB) >&2
deb="$(ls "$build"/tapwire-mcp_*_amd64.deb)"
deb="$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")"

if [ -n "$check" ]; then
  fail() { echo "package check: $*" >&2; exit 1; }
  contents="$(dpkg-deb -c "$deb")"
  for f in ./usr/bin/tapwire-mcp ./usr/lib/systemd/system/tapwire-mcp.service \
           ./etc/default/tapwire-mcp ./usr/share/doc/tapwire-mcp/nginx/tapwire-mcp.conf \
           ./usr/share/doc/tapwire-mcp/README.md ./usr/share/doc/tapwire-mcp/operations.md; do
    grep -q " $f\$" <<<"$contents" || fail "$f missing"
  done
  [ "$(dpkg-deb -f "$deb" Package)" = tapwire-mcp ] || fail "wrong Package"
  [ "$(dpkg-deb -f "$deb" Architecture)" = amd64 ] || fail "wrong Architecture"
  for dep in libc6 libstdc++6 libcurl4 libsimdjson; do
    dpkg-deb -f "$deb" Depends | grep -q "$dep" || fail "Depends lacks $dep"
  done
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  dpkg-deb --ctrl-tarfile "$deb" | tar -x -C "$work" ./conffiles
  grep -qx /etc/default/tapwire-mcp "$work/conffiles" || fail "/etc/default/tapwire-mcp is no conffile"
  if command -v systemd-analyze >/dev/null 2>&1; then
    # verify wants the unit's program to exist: point it at the packed one.
    dpkg-deb -x "$deb" "$work/root"
    sed "s|^ExecStart=/usr/bin/tapwire-mcp|ExecStart=$work/root/usr/bin/tapwire-mcp|" \
      "$work/root/usr/lib/systemd/system/tapwire-mcp.service" >"$work/tapwire-mcp.service"
    systemd-analyze verify "$work/tapwire-mcp.service" || fail "systemd-analyze verify failed"
  else
    echo "package check: systemd-analyze not installed, unit not verified" >&2
  fi
  echo "package check: $(basename "$deb") $(stat -c %s "$deb") bytes, files, control and unit fine" >&2
fi
echo "$deb"
