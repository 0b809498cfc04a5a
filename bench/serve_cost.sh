#!/usr/bin/env bash
# Server cost per MCP call under load, beside Prometheus answering the same query directly.
# Starts, on loopback: a tiny exporter of voip_active_calls for 20 sensors, a real Prometheus
# scraping it, and the server (release build); then drives them with bench/mcp_load.sh (wrk).
#
#   bash bench/serve_cost.sh [SECONDS]        (default 10 s per phase)
#   SERVER_BIN=path/to/tapwire-mcp bash bench/serve_cost.sh    (another build, to compare)
#
# Needs the release build (cmake --preset release && cmake --build --preset release --target
# tapwire-mcp), prometheus, wrk, jq, curl and python3. Prints each phase's figures and, last, a
# summary table. CPU per call is the stable figure on a shared machine; compare rows of one run.
set -euo pipefail
cd "$(dirname "$0")/.."
SECS="${1:-10}"
WRK=bench/mcp_load.sh
BIN="${SERVER_BIN:-build/release/tapwire-mcp}"
[ -x "$BIN" ] || { echo "build the release server first" >&2; exit 2; }
for t in prometheus wrk jq curl python3; do
  command -v "$t" >/dev/null || { echo "missing $t (apt-get install $t)" >&2; exit 2; }
done
WORK="$(mktemp -d)"
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$WORK"; }
trap cleanup EXIT
freeport() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }

EXP_PORT=$(freeport) PROM_PORT=$(freeport) MCP_PORT=$(freeport)
cat >"$WORK/exporter.py" <<PY
import http.server, random
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        lines = ["# TYPE voip_active_calls gauge"]
        for i in range(20):
            lines.append('voip_active_calls{sensor_ip="10.0.0.%d",operation_id="op%d"} %d' % (i + 1, i % 2, random.randint(0, 400)))
        body = ("\n".join(lines) + "\n").encode()
        self.send_response(200); self.send_header("Content-Type", "text/plain; version=0.0.4")
        self.send_header("Content-Length", str(len(body))); self.end_headers(); self.wfile.write(body)
    def log_message(self, *a): pass
http.server.HTTPServer(("127.0.0.1", $EXP_PORT), H).serve_forever()
PY
python3 "$WORK/exporter.py" & PIDS+=($!)
cat >"$WORK/prometheus.yml" <<YML
global: {scrape_interval: 1s}
scrape_configs:
  - job_name: voip
    static_configs: [{targets: ["127.0.0.1:$EXP_PORT"]}]
YML
prometheus --config.file="$WORK/prometheus.yml" --storage.tsdb.path="$WORK/data" \
  --web.listen-address="127.0.0.1:$PROM_PORT" --log.level=warn >"$WORK/prom.log" 2>&1 & PROM_PID=$!
PIDS+=($PROM_PID)
MCP_ADDR="127.0.0.1:$MCP_PORT" MCP_PROMETHEUS_ADDR="http://127.0.0.1:$PROM_PORT" MCP_JAEGER_ADDR="" \
  "$BIN" 2>"$WORK/server.log" & SRV_PID=$!
PIDS+=($SRV_PID)
Q='sum by (sensor_ip) (voip_active_calls)'
for _ in $(seq 100); do
  n=$(curl -sf "http://127.0.0.1:$PROM_PORT/api/v1/query" --data-urlencode "query=$Q" | jq '.data.result | length' 2>/dev/null || echo 0)
  [ "$n" = 20 ] && break
  sleep 0.3
done
[ "$n" = 20 ] || { echo "Prometheus did not see the 20 sensors" >&2; cat "$WORK/prom.log" >&2; exit 1; }
URL="http://127.0.0.1:$MCP_PORT/mcp"
OUT="$WORK/figures.jsonl"
run() { "$WRK" -q -w 2 -d "$SECS" -o "$OUT" "$@" >/dev/null; }
# One sequential client: the latency the server adds beside a bare round trip to it.
run -c 1 -l "prometheus-direct-c1" -p "$PROM_PID" --prom-query "$Q" "http://127.0.0.1:$PROM_PORT"
run -c 1 -l "query_metrics-c1" -p "$SRV_PID" -P prometheus="$PROM_PID" "$URL" query_metrics "{\"query\":\"$Q\"}"
run -c 1 -l "marketplace-c1" -p "$SRV_PID" --raw "http://127.0.0.1:$MCP_PORT/marketplace.json"
for c in 8 64; do
  run -c "$c" -l "prometheus-direct-c$c" -p "$PROM_PID" --prom-query "$Q" "http://127.0.0.1:$PROM_PORT"
  run -c "$c" -l "query_metrics-c$c" -p "$SRV_PID" -P prometheus="$PROM_PID" "$URL" query_metrics "{\"query\":\"$Q\"}"
  run -c "$c" -l "protocol-ping-c$c" -p "$SRV_PID" "$URL" ping
  run -c "$c" -l "ping-tool-c$c" -p "$SRV_PID" "$URL" ping '{}'
done
echo "server RSS after the 64-connection phases: $(awk '/VmRSS/{print $2" "$3}' /proc/$SRV_PID/status)"
sleep 4  # the heap is given back after two quiet seconds
echo "server RSS 4 s later: $(awk '/VmRSS/{print $2" "$3}' /proc/$SRV_PID/status) (anonymous: $(awk '/^Anonymous/{print $2" "$3}' /proc/$SRV_PID/smaps_rollup))"
echo "server threads: $(awk '/Threads/{print $2}' /proc/$SRV_PID/status)"
printf '%-26s %10s %12s %12s %10s %10s\n' phase calls/s srv_cpu_ms prom_cpu_ms p50_ms p99_ms
jq -r '[.label, (.calls_per_s|floor), (.cpu_ms_per_call.server // "-"), (.cpu_ms_per_call.prometheus // "-"), .latency_ms.p50, .latency_ms.p99] | @tsv' "$OUT" |
  awk -F'\t' '{printf "%-26s %10s %12s %12s %10s %10s\n", $1, $2, $3, $4, $5, $6}'
p50() { jq -r --arg l "$1" 'select(.label == $l) | .latency_ms.p50' "$OUT"; }
awk -v d="$(p50 prometheus-direct-c1)" -v s="$(p50 query_metrics-c1)" -v m="$(p50 marketplace-c1)" 'BEGIN {
  printf "sequential: query_metrics p50 %.3f ms - direct %.3f ms = %.3f ms added; bare round trip %.3f ms; ratio %.2f (goal <= 1.5)\n", s, d, s - d, m, (s - d) / m }'
# Prometheus's CPU per call falls as its call rate rises (its own background work and wake-ups
# are shared by more calls), so compare it at like rates: the one sequential direct client runs
# about as many calls per second as the server does with 8 connections.
jq -rs 'map({(.label): .}) | add as $p
  | "Prometheus CPU per call at like rates: through the server (8 connections, \($p["query_metrics-c8"].calls_per_s|floor)/s) \($p["query_metrics-c8"].cpu_ms_per_call.prometheus) ms, direct (1 connection, \($p["prometheus-direct-c1"].calls_per_s|floor)/s) \($p["prometheus-direct-c1"].cpu_ms_per_call.server) ms; ratio \(($p["query_metrics-c8"].cpu_ms_per_call.prometheus / $p["prometheus-direct-c1"].cpu_ms_per_call.server * 100 | round) / 100) (goal <= 1.05)"' "$OUT"
