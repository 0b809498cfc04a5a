#!/usr/bin/env bash
# Starts the demo world and the server on loopback ports and keeps them running until stopped
# (Ctrl-C, SIGTERM): the simulator (metrics and a Jaeger query API of a simulated tapwire
# deployment), Prometheus with the day before backfilled and the simulator scraped, and
# tapwire-mcp. scripts/demo.sh builds and runs it with the default ports; the demo tour test
# runs it on free ports. Prints "demo: ready" once the server accepts connections.
#
# Settings (environment):
#   DEMO_DIR               state directory (default .demo in the repository)
#   DEMO_BUILD             directory holding tapwire-mcp and simulator (default build/release;
#                          scripts/demo.sh passes build/demo)
#   DEMO_MCP_PORT          8090     the server (MCP_ADDR=127.0.0.1:PORT)
#   DEMO_PROMETHEUS_PORT   9090     Prometheus
#   DEMO_JAEGER_PORT       16686    the simulator's Jaeger query API
#   DEMO_METRICS_PORT      9464     the simulator's /metrics
#   DEMO_JAEGER_WRITE      head-then-body  how the simulator writes trace answers (simulator
#                                   --jaeger-write: whole, trickle, chunked, ...)
#   DEMO_PROXY_PORT        unset    when set, nginx on this port fronts both stores (paths
#                                   /prometheus/ and /jaeger/), refusing with 401 any request
#                                   without "Authorization: Bearer DEMO_STORE_TOKEN"; the server
#                                   goes through it, sending the token (MCP_*_HEADERS)
#   DEMO_STORE_TOKEN       random   the token the proxy asks for
#   DEMO_SEED              1        the simulated world's seed
#   DEMO_SCRAPE_INTERVAL   15s      how often Prometheus scrapes the simulator
#   DEMO_HISTORY_STEP      60       seconds between the backfilled samples
#   DEMO_FRESH_MINUTES     60       reuse Prometheus data last written at most this long ago
#   DEMO_STARTED           now      Unix time the demo began, for the time-to-ready figure
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
dir="${DEMO_DIR:-$repo/.demo}"
build="${DEMO_BUILD:-$repo/build/release}"
mcp_port="${DEMO_MCP_PORT:-8090}"
prom_port="${DEMO_PROMETHEUS_PORT:-9090}"
jaeger_port="${DEMO_JAEGER_PORT:-16686}"
metrics_port="${DEMO_METRICS_PORT:-9464}"
seed="${DEMO_SEED:-1}"
jaeger_write="${DEMO_JAEGER_WRITE:-head-then-body}"
proxy_port="${DEMO_PROXY_PORT:-}"
store_token="${DEMO_STORE_TOKEN:-$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')}"
scrape="${DEMO_SCRAPE_INTERVAL:-15s}"
history_step="${DEMO_HISTORY_STEP:-60}"
fresh_minutes="${DEMO_FRESH_MINUTES:-60}"
started="${DEMO_STARTED:-$(date +%s)}"

say() { echo "demo: $*"; }
fail() {
  echo "demo: $*" >&2
  exit 1
}

for bin in "$build/tapwire-mcp" "$build/simulator"; do
  [ -x "$bin" ] || fail "$bin is missing: build it first (bash scripts/demo.sh does)"
done
tools=(prometheus promtool curl setsid)
[ -z "$proxy_port" ] || tools+=(nginx)
for tool in "${tools[@]}"; do
  command -v "$tool" >/dev/null || fail "$tool is missing: run scripts/setup.sh"
done
[[ "$store_token" =~ ^[A-Za-z0-9._~+/-]+=*$ ]] || fail "DEMO_STORE_TOKEN must be a bearer token"

# A port that accepts a connection is taken: say which and stop before starting anything.
entries=("server:$mcp_port" "Prometheus:$prom_port" "trace store:$jaeger_port"
         "simulator metrics:$metrics_port")
[ -z "$proxy_port" ] || entries+=("store proxy:$proxy_port")
for entry in "${entries[@]}"; do
  port="${entry##*:}"
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    fail "port $port (${entry%%:*}) is already in use on 127.0.0.1; stop what listens there" \
         "or choose another port (DEMO_*_PORT)"
  fi
done

mkdir -p "$dir"
# The services run in sessions of their own, so that Ctrl-C reaches only this script, which
# stops them in order: a service that exited by itself on the interrupt would make bash let
# the interrupt pass (it assumes the child handled it).
pids=()
stop() {
  trap - INT TERM EXIT
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[$i]}" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  [ "${#pids[@]}" -eq 0 ] || say "stopped"
}
trap 'stop; exit 130' INT
trap 'stop; exit 143' TERM
trap stop EXIT

# Waits up to $2 seconds for the command in the remaining arguments to succeed.
wait_for() {
  local what="$1" seconds="$2"
  shift 2
  local deadline=$((SECONDS + seconds))
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$deadline" ] || fail "$what did not come up within ${seconds}s"
    for pid in "${pids[@]}"; do
      kill -0 "$pid" 2>/dev/null || fail "$what: a process ended early; see the logs in $dir"
    done
    sleep 0.2
  done
}

# The world is the same as last time when its seed and anchor are kept; Prometheus data is
# reused when it was written to recently, else the history is made again.
data="$dir/prometheus"
now=$(date +%s)
reuse=0
if [ -f "$dir/anchor" ] && [ -d "$data/wal" ] && [ "$(cat "$dir/seed" 2>/dev/null)" = "$seed" ]; then
  newest=$(find "$data/wal" -type f -printf '%T@\n' 2>/dev/null | sort -n | tail -1)
  newest="${newest%.*}"
  if [ -n "$newest" ] && [ $((now - newest)) -le $((fresh_minutes * 60)) ]; then
    reuse=1
  fi
fi
if [ "$reuse" = 1 ]; then
  anchor=$(cat "$dir/anchor")
  say "reusing the world started at $(date -d "@$anchor" '+%F %T') and its Prometheus data"
else
  anchor=$now
  rm -rf "$data" "$dir/anchor"
  say "writing the last 24 hours of metrics"
  "$build/simulator" history --seed "$seed" --anchor "$anchor" --step "$history_step" \
    --out "$dir/history.om"
  t0=$SECONDS
  promtool tsdb create-blocks-from openmetrics --max-block-duration=25h \
    "$dir/history.om" "$data" >"$dir/promtool.log" 2>&1 ||
    fail "promtool could not load the history: see $dir/promtool.log"
  rm -f "$dir/history.om"
  say "backfilled into Prometheus data in $((SECONDS - t0))s"
  echo "$anchor" >"$dir/anchor"
  echo "$seed" >"$dir/seed"
fi

setsid "$build/simulator" serve --seed "$seed" --anchor "$anchor" --address 127.0.0.1 \
  --metrics-port "$metrics_port" --jaeger-port "$jaeger_port" --jaeger-write "$jaeger_write" \
  >"$dir/simulator.log" 2>&1 &
pids+=($!)
wait_for "the simulator" 60 curl -sf "http://127.0.0.1:$metrics_port/metrics" -o /dev/null

cat >"$dir/prometheus.yml" <<EOF
global:
  scrape_interval: $scrape
  evaluation_interval: $scrape
scrape_configs:
  - job_name: tapwire
    static_configs:
      - targets: ["127.0.0.1:$metrics_port"]
    # The history was written without job and instance: live samples drop them too, so each
    # series goes on as one rather than standing twice while the history is in range.
    metric_relabel_configs:
      - action: labeldrop
        regex: job|instance
  # The MCP server's own metrics (deploy/grafana/tapwire-mcp.json charts them).
  - job_name: tapwire-mcp
    static_configs:
      - targets: ["127.0.0.1:$mcp_port"]
EOF
setsid prometheus --config.file="$dir/prometheus.yml" --storage.tsdb.path="$data" \
  --storage.tsdb.retention.time=3d --web.listen-address="127.0.0.1:$prom_port" \
  --log.level=warn >"$dir/prometheus.log" 2>&1 &
pids+=($!)
wait_for "Prometheus" 60 curl -sf "http://127.0.0.1:$prom_port/-/ready"
# The inventory is read live: wait for the first scrape.
wait_for "the first scrape" 60 bash -c \
  "curl -sf 'http://127.0.0.1:$prom_port/api/v1/query?query=tapwire_info' | grep -q sensor_ip"

server_env=(-u MCP_LOG_LEVEL -u MCP_LOG_FORMAT -u MCP_JAEGER_MAX_SCAN -u MCP_PROMETHEUS_ADDR
            -u MCP_JAEGER_ADDR -u MCP_PROMETHEUS_HEADERS -u MCP_PROMETHEUS_HEADERS_FILE
            -u MCP_JAEGER_HEADERS -u MCP_JAEGER_HEADERS_FILE MCP_ADDR="127.0.0.1:$mcp_port")
if [ -n "$proxy_port" ]; then
  # Stores behind an authenticating reverse proxy, as many deployments have them: answers
  # are passed on as they come (no buffering), over kept connections.
  proxy="$dir/proxy"
  mkdir -p "$proxy"
  # Started as root, nginx's workers run as nobody and must reach their temporary files.
  [ "$(id -u)" != 0 ] || chmod 755 "$dir" "$proxy"
  cat >"$proxy/nginx.conf" <<EOF
worker_processes 1;
pid $proxy/nginx.pid;
error_log $proxy/error.log warn;
events { worker_connections 256; }
http {
  client_body_temp_path $proxy/client_body;
  proxy_temp_path $proxy/proxy_temp;
  fastcgi_temp_path $proxy/fastcgi;
  uwsgi_temp_path $proxy/uwsgi;
  scgi_temp_path $proxy/scgi;
  access_log $proxy/access.log;
  upstream prometheus { server 127.0.0.1:$prom_port; keepalive 8; }
  upstream traces { server 127.0.0.1:$jaeger_port; keepalive 8; }
  map \$http_authorization \$store_token_ok {
    default 0;
    "Bearer $store_token" 1;
  }
  server {
    listen 127.0.0.1:$proxy_port;
    proxy_http_version 1.1;
    proxy_set_header Connection "";
    proxy_buffering off;
    location /prometheus/ {
      if (\$store_token_ok = 0) { return 401; }
      proxy_pass http://prometheus/;
    }
    location /jaeger/ {
      if (\$store_token_ok = 0) { return 401; }
      proxy_pass http://traces/;
    }
  }
}
EOF
  setsid nginx -p "$proxy" -c "$proxy/nginx.conf" -e "$proxy/error.log" -g 'daemon off;' \
    >"$dir/nginx.log" 2>&1 &
  pids+=($!)
  wait_for "the store proxy" 30 curl -sf -H "Authorization: Bearer $store_token" \
    "http://127.0.0.1:$proxy_port/prometheus/-/ready"
  headers="{\"Authorization\":\"Bearer $store_token\"}"
  server_env+=(MCP_PROMETHEUS_ADDR="http://127.0.0.1:$proxy_port/prometheus"
               MCP_JAEGER_ADDR="http://127.0.0.1:$proxy_port/jaeger"
               MCP_PROMETHEUS_HEADERS="$headers" MCP_JAEGER_HEADERS="$headers")
else
  # The server's defaults name 127.0.0.1:9090 and :16686; other ports are passed on.
  [ "$prom_port" = 9090 ] || server_env+=(MCP_PROMETHEUS_ADDR="http://127.0.0.1:$prom_port")
  [ "$jaeger_port" = 16686 ] || server_env+=(MCP_JAEGER_ADDR="http://127.0.0.1:$jaeger_port")
fi
setsid env "${server_env[@]}" "$build/tapwire-mcp" >"$dir/tapwire-mcp.log" 2>&1 &
pids+=($!)
wait_for "tapwire-mcp" 30 bash -c "exec 3<>/dev/tcp/127.0.0.1/$mcp_port"

say "ready in $(($(date +%s) - started))s"
cat <<EOF

  MCP server     http://127.0.0.1:$mcp_port/mcp
  Prometheus     http://127.0.0.1:$prom_port   (4 sensors, 2 tenants, the last 24 hours)
  Trace store    http://127.0.0.1:$jaeger_port  (Jaeger query API)
EOF
[ -z "$proxy_port" ] || cat <<EOF
  Store proxy    http://127.0.0.1:$proxy_port/prometheus/ and /jaeger/ (Bearer token required)
EOF
cat <<EOF
  Logs           $dir/*.log

Connect Claude Code:
  claude mcp add --transport http tapwire http://127.0.0.1:$mcp_port/mcp
Or the MCP Inspector:
  npx @modelcontextprotocol/inspector
  (transport "Streamable HTTP", URL http://127.0.0.1:$mcp_port/mcp, connection "Via Proxy")

Questions to ask:
  - Which tapwire sensors are reporting, and for which tenants?
  - Which sensor has the worst call quality in the last 2 hours, and why? Show me a bad call.
  - Were there fraud alerts or failure storms in the last 2 hours?

Ctrl-C stops everything.
EOF
wait -n "${pids[@]}" || true
fail "a process of the demo ended; see the logs in $dir"
