#!/usr/bin/env bash
# Tests the Debian package as a user meets it, as root on a fresh Debian (no init needed):
# installs it with apt (which pulls its dependencies), starts the installed server with the
# package's settings on a loopback port and sees it answer, checks the installed systemd unit
# with systemd-analyze verify (installing systemd when it is missing), then purges it.
#
#   bash scripts/package-test.sh /path/to/tapwire-mcp_<version>_amd64.deb
#
# In a throw-away Debian root, from the host (the .deb reaches the root through /shared):
#   mkdir -p /tmp/pt/shared && cp build/release/tapwire-mcp_*.deb /tmp/pt/shared/
#   git clone -q --branch BRANCH . /tmp/pt/repo
#   ../shared/tools/fresh-machine.sh --ref BRANCH /tmp/pt/repo -- \
#       'bash scripts/package-test.sh /shared/tapwire-mcp_*_amd64.deb'
set -euo pipefail

deb="${1:?usage: $0 DEB}"
[ -f "$deb" ] || { echo "no such package: $deb" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "run as root: it installs a package" >&2; exit 1; }
deb="$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")"
export DEBIAN_FRONTEND=noninteractive

step() { echo "--- $*"; }
fail() { echo "package test: FAILED: $*" >&2; exit 1; }

step "install $(basename "$deb")"
apt-get update -qq
# apt reads the file itself; a copy where its sandbox user may read it avoids its warning.
cp "$deb" /tmp/ && chmod 644 "/tmp/$(basename "$deb")"
apt-get install -y -qq "/tmp/$(basename "$deb")" >/dev/null
dpkg -s tapwire-mcp | grep -E '^(Status|Version|Depends):'
[ -x /usr/bin/tapwire-mcp ] || fail "/usr/bin/tapwire-mcp missing"
dpkg-query -W -f='${Conffiles}\n' tapwire-mcp | grep -q /etc/default/tapwire-mcp ||
  fail "/etc/default/tapwire-mcp is not a conffile"
# Enabled for the next boot, as Debian's services are.
wants=/etc/systemd/system/multi-user.target.wants/tapwire-mcp.service
[ -L "$wants" ] || fail "the service was not enabled ($wants missing)"
command -v curl >/dev/null 2>&1 || apt-get install -y -qq --no-install-recommends curl >/dev/null

step "start the installed server with /etc/default/tapwire-mcp"
grep -qx 'MCP_ADDR=127.0.0.1:8090' /etc/default/tapwire-mcp || fail "default MCP_ADDR is not loopback"
# A free port rather than 8090: the root may share the host's network.
port=""
for _ in $(seq 50); do
  p=$((20000 + RANDOM % 40000))
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then port=$p; break; fi
done
[ -n "$port" ] || fail "no free port"
log="$(mktemp)"
(
  set -a
  . /etc/default/tapwire-mcp   # as the unit's EnvironmentFile= would
  set +a
  MCP_ADDR="127.0.0.1:$port" exec /usr/bin/tapwire-mcp
) 2>"$log" &
pid=$!
trap 'kill "$pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || { cat "$log" >&2; fail "the server exited"; }
  sleep 0.1
done
cat "$log"
health="$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/healthz" || true)"
[ "$health" = 200 ] || fail "GET /healthz answered $health"
echo "GET /healthz: 200"
kill "$pid"
wait "$pid" 2>/dev/null || true
trap - EXIT

step "systemd-analyze verify the installed unit"
if ! command -v systemd-analyze >/dev/null 2>&1; then
  apt-get install -y -qq --no-install-recommends systemd >/dev/null
fi
systemd-analyze verify /usr/lib/systemd/system/tapwire-mcp.service || fail "systemd-analyze verify"
echo "unit verified; exposure: $(systemd-analyze security --offline=yes \
  /usr/lib/systemd/system/tapwire-mcp.service 2>/dev/null | grep -o 'Overall exposure level.*' || true)"

step "purge"
apt-get purge -y -qq tapwire-mcp >/dev/null
[ ! -e /usr/bin/tapwire-mcp ] && [ ! -e /etc/default/tapwire-mcp ] && [ ! -L "$wants" ] ||
  fail "purge left files"
echo "package test: passed"
