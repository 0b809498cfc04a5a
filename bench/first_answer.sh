#!/usr/bin/env bash
# Time to the first tool answer: runs `bash scripts/demo.sh` as a newcomer would, calls
# list_label_values through MCP over HTTP as soon as the server takes connections, prints the
# seconds from the start to the first answer that carries data, then stops the demo. Every line
# of the demo's output is printed with the seconds at which it came, so the time spent
# installing, building and starting the world shows. Run it on a bare machine to measure the
# first run:
#   ../shared/tools/fresh-machine.sh . -- 'bash bench/first_answer.sh'
#   bash bench/first_answer.sh [SECONDS]   # give up after SECONDS (default 1200)
# Needs curl; uses the demo's default ports.
set -euo pipefail
cd "$(dirname "$0")/.."
limit="${1:-1200}"
url="http://127.0.0.1:${DEMO_MCP_PORT:-8090}/mcp"
start=$EPOCHREALTIME
since() { awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%6.1f", b - a }'; }
stamp() { while IFS= read -r line; do printf '%s  %s\n' "$(since)" "$line"; done; }

bash scripts/demo.sh > >(stamp) 2>&1 &
demo=$!
stop() {
  kill -TERM "$demo" 2>/dev/null || true
  wait "$demo" 2>/dev/null || true
}
trap stop EXIT

tmp=$(mktemp -d)
hdr=(-H 'Content-Type: application/json' -H 'Accept: application/json, text/event-stream')
init='{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",'
init+='"capabilities":{},"clientInfo":{"name":"first-answer","version":"1"}}}'
call='{"jsonrpc":"2.0","id":2,"method":"tools/call",'
call+='"params":{"name":"list_label_values","arguments":{"label_name":"sensor_ip"}}}'
while :; do
  kill -0 "$demo" 2>/dev/null || { echo "first-answer: the demo ended first" >&2; exit 1; }
  if [ "$(since | cut -d. -f1)" -ge "$limit" ]; then
    echo "first-answer: no answer within ${limit}s" >&2
    exit 1
  fi
  if curl -sf --max-time 5 -D "$tmp/h" -o /dev/null "${hdr[@]}" --data-binary "$init" "$url"; then
    sid=$(tr -d '\r' <"$tmp/h" | sed -n 's/^[Mm]cp-[Ss]ession-[Ii]d: *//p' | tail -n 1)
    session=()
    [ -z "$sid" ] || session=(-H "Mcp-Session-Id: $sid")
    curl -sf --max-time 5 -o /dev/null "${hdr[@]}" "${session[@]}" \
      --data-binary '{"jsonrpc":"2.0","method":"notifications/initialized"}' "$url" || true
    if curl -sf --max-time 30 -o "$tmp/b" "${hdr[@]}" "${session[@]}" --data-binary "$call" \
      "$url" && grep -q '"result"' "$tmp/b" && ! grep -q '"isError": *true' "$tmp/b" &&
      grep -q '10\.10\.0\.11' "$tmp/b"; then
      echo "first-answer: $(since | tr -d ' ') s to the first tool answer ($(date -u '+%F %H:%M UTC');" \
        "load $(cut -d' ' -f1-3 /proc/loadavg))"
      head -c 300 "$tmp/b"
      echo
      exit 0
    fi
  fi
  sleep 0.5
done
