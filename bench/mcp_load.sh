#!/usr/bin/env bash
# Load on an MCP server over Streamable HTTP with wrk (bench/mcp_load.lua), and what each call
# costs the server and any other process, in CPU read from /proc. Prints one JSON line.
#
#   bash bench/mcp_load.sh [options] URL ping                     protocol ping
#   bash bench/mcp_load.sh [options] URL TOOL ARGS_JSON           tools/call TOOL
#   bash bench/mcp_load.sh [options] --prom-query QUERY PROM_URL  POST /api/v1/query to Prometheus
#   bash bench/mcp_load.sh [options] --raw URL                    GET URL
#
#   -c N        connections, each with a session of its own (default 8)
#   -d S        measured seconds (default 10)      -w S  warm-up seconds first, not counted (0)
#   -p PID      the server: its CPU ms per call ("server")
#   -P NAME=PID another process to report CPU per call for; repeatable
#   -l LABEL    label of the JSON line             -o FILE  append the line to FILE too
#   -q          print nothing but the JSON line
#
# Fields: label, calls_per_s, answers, ok, errors (by kind), latency_ms (p50, p90, p99, max; wrk's
# figures), cpu_ms_per_call.NAME, bad_sample. Loopback addresses only; every run is bounded.
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
die() { echo "mcp_load: $*" >&2; exit 2; }

CONNS=8 SECS=10 WARMUP=0 LABEL="" OUT="" QUIET=0 MODE=mcp QUERY="" PROCS=() POS=()
while (($#)); do
  case "$1" in
    -c) CONNS="$2"; shift ;;
    -d) SECS="$2"; shift ;;
    -w) WARMUP="$2"; shift ;;
    -p) PROCS+=("server=$2"); shift ;;
    -P) [[ "$2" =~ ^[A-Za-z0-9_.-]+=[0-9]+$ ]] || die "-P wants NAME=PID"; PROCS+=("$2"); shift ;;
    -l) LABEL="$2"; shift ;;
    -o) OUT="$2"; shift ;;
    -q) QUIET=1 ;;
    --prom-query) MODE=raw QUERY="$2"; shift ;;
    --raw) MODE=raw ;;
    -*) die "unknown option $1" ;;
    *) POS+=("$1") ;;
  esac
  shift
done
for t in wrk curl jq; do command -v "$t" >/dev/null || die "missing $t (apt-get install $t)"; done
[[ "$CONNS" =~ ^[0-9]+$ ]] && ((CONNS >= 1 && CONNS <= 1024)) || die "-c must be 1..1024"
[[ "$SECS" =~ ^[0-9]+$ ]] && ((SECS >= 1 && SECS <= 600)) || die "-d must be 1..600"
[[ "$WARMUP" =~ ^[0-9]+$ ]] && ((WARMUP <= 600)) || die "-w must be 0..600"
URL="${POS[0]:-}"
[[ "$URL" =~ ^http://(127\.[0-9.]+|localhost|\[::1\])(:[0-9]+)?(/.*)?$ ]] ||
  die "want a loopback http URL, got '$URL'"

export LOAD_MODE=$MODE LOAD_METHOD=GET LOAD_BODY="" LOAD_CTYPE="" LOAD_EXPECT=""
export LOAD_SESSIONS="" LOAD_PROTO=2025-11-25 LOAD_RPC="" LOAD_PARAMS=""
if [[ -n "$QUERY" ]]; then
  URL="${URL%/}/api/v1/query"
  LOAD_METHOD=POST LOAD_CTYPE=application/x-www-form-urlencoded LOAD_EXPECT='"status":"success"'
  LOAD_BODY="query=$(jq -rn --arg q "$QUERY" '$q|@uri')"
elif [[ $MODE == mcp ]]; then
  TOOL="${POS[1]:-}"
  [[ -n "$TOOL" ]] || die "name ping or a tool"
  if [[ "$TOOL" == ping && ${#POS[@]} -eq 2 ]]; then
    LOAD_RPC=ping
  else
    LOAD_RPC=tools/call
    ARGS="${POS[2]:-}"
    [[ -n "$ARGS" ]] || ARGS='{}'
    LOAD_PARAMS="$(jq -cn --arg n "$TOOL" --argjson a "$ARGS" '{name: $n, arguments: $a}')"
  fi
fi

TMP="$(mktemp -d)"
SIDS=()
cleanup() {
  for s in "${SIDS[@]}"; do curl -s -o /dev/null --max-time 5 -X DELETE -H "Mcp-Session-Id: $s" "$URL" || true; done
  rm -rf "$TMP"
}
trap cleanup EXIT

# One session per connection, opened as a client does: initialize, then the notification.
post() { curl -sS --max-time 10 -H 'Content-Type: application/json' \
  -H 'Accept: application/json, text/event-stream' "$@" "$URL"; }
if [[ $MODE == mcp ]]; then
  init='{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"mcp_load","version":"1"}}}'
  for ((i = 0; i < CONNS; i++)); do
    sid="$(post -o /dev/null -D - --data-binary "$init" | tr -d '\r' |
      sed -n 's/^[Mm][Cc][Pp]-[Ss][Ee][Ss][Ss][Ii][Oo][Nn]-[Ii][Dd]: *//p')" || die "initialize failed"
    [[ -n "$sid" ]] || die "initialize opened no session"
    SIDS+=("$sid")
    post -o /dev/null -H "Mcp-Session-Id: $sid" \
      --data-binary '{"jsonrpc":"2.0","method":"notifications/initialized"}' || die "notifications/initialized failed"
  done
  LOAD_SESSIONS="${SIDS[*]}"
fi

# utime + stime of a process in clock ticks (fields 14 and 15 of /proc/PID/stat).
ticks() { local s; s="$(cat "/proc/$1/stat")" && s="${s##*) }" && awk '{print $12 + $13}' <<<"$s"; }
wrk_for() { # seconds, summary file
  LOAD_OUT="$2" timeout -k 5 $(($1 + 30)) wrk -t 1 -c "$CONNS" -d "${1}s" --timeout 10s \
    -s "$HERE/mcp_load.lua" "$URL" >"$TMP/wrk.out" 2>&1 || { cat "$TMP/wrk.out" >&2; die "wrk failed"; }
  [[ -s "$2" ]] || { cat "$TMP/wrk.out" >&2; die "wrk wrote no summary"; }
}
((WARMUP > 0)) && wrk_for "$WARMUP" "$TMP/warmup.json"
declare -A T0=()
for p in "${PROCS[@]}"; do T0[$p]="$(ticks "${p#*=}")"; done
wrk_for "$SECS" "$TMP/run.json"
CPU="{}"
for p in "${PROCS[@]}"; do
  t1="$(ticks "${p#*=}")"
  CPU="$(jq -c --arg n "${p%%=*}" --argjson ms "$(( (t1 - T0[$p]) * 1000 / $(getconf CLK_TCK) ))" \
    '. + {($n): $ms}' <<<"$CPU")"
done

ANSWERS="$(jq .answers "$TMP/run.json")"
LINE="$(jq -c --arg lbl "$LABEL" --argjson cpu "$CPU" --argjson answers "$ANSWERS" '
  def r(n): (. * n | round) / n;
  (.errors | add) as $errs
  | {"label": $lbl, calls_per_s: (.ok / .duration_s | r(10)), answers, ok, errors: $errs,
     error_kinds: .errors, latency_ms,
     cpu_ms_per_call: ($cpu | map_values(if $answers > 0 then (. / $answers | r(1000)) else null end)),
     bad_sample: (if $errs > 0 then .bad_sample else null end)}' "$TMP/run.json")"
((QUIET)) || jq -r '"\(.label): \(.calls_per_s) calls/s, p50 \(.latency_ms.p50) ms, p99 \(.latency_ms.p99) ms, errors \(.errors), CPU ms/call \(.cpu_ms_per_call)"' <<<"$LINE"
echo "$LINE"
[[ -z "$OUT" ]] || echo "$LINE" >>"$OUT"
