#!/usr/bin/env bash
# Builds the fuzz preset (clang, libFuzzer, ASan/UBSan) and runs every fuzz target for SECONDS
# each (default 60), starting from its seed corpus in fuzz/corpus/<target>. The corpus is
# copied first, so what a run learns stays out of the repository. Exits non-zero when a target
# crashes (or breaks a property, times out or runs out of memory), naming the input that did
# it; the inputs are kept in build/fuzz/crashes and the logs in build/fuzz/logs.
#
#   bash scripts/fuzz.sh [SECONDS]
#   build/fuzz/fuzz/fuzz_<target> build/fuzz/crashes/<file>   # replays one input
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: bash scripts/fuzz.sh [SECONDS]   (seconds per target, default 60)" >&2
  exit 2
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"

# Target, longest input, then options of its own. The HTTP front's server frees memory on its
# own threads after a run ends, which libFuzzer's per-run leak check would take for leaks (and
# scan the whole heap for, every run): that target counts its descriptors instead.
targets=(
  "http_front 4096 -detect_leaks=0 -dict=fuzz/http_front.dict"
  "http_answer 4096"
  "mcp_messages 4096"
  "tool_arguments 2048"
  "time_expr 64"
  "prom_answer 8192"
  "jaeger_answer 8192"
  "toon 4096"
  "span_tree 1024"
)

export UBSAN_OPTIONS="print_stacktrace=1:${UBSAN_OPTIONS:-}"
for symbolizer in /usr/lib/llvm-19/bin/llvm-symbolizer "$(command -v llvm-symbolizer || true)"; do
  if [ -n "$symbolizer" ] && [ -x "$symbolizer" ]; then
    export ASAN_SYMBOLIZER_PATH="$symbolizer"
    break
  fi
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p build/fuzz/crashes build/fuzz/logs
failed=()
for entry in "${targets[@]}"; do
  read -r name maxlen extra <<<"$entry"
  corpus="$work/$name"
  mkdir -p "$corpus"
  cp fuzz/corpus/"$name"/* "$corpus"/
  log="build/fuzz/logs/$name.log"
  # shellcheck disable=SC2086  # extra holds separate options
  if build/fuzz/fuzz/fuzz_"$name" -max_total_time="$seconds" -max_len="$maxlen" -timeout=30 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="build/fuzz/crashes/$name-" \
      $extra "$corpus" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
    echo "fuzz_$name: ok, $runs runs in ${seconds}s ($rate/s)"
  else
    failed+=("$name")
    echo "fuzz_$name: FAILED (log: $log)"
    grep -E 'property broken|ERROR: |runtime error|SUMMARY' "$log" | head -n 5 | sed 's/^/  /' || true
    grep -E 'Test unit written to' "$log" | sed 's/.*Test unit written to /  input: /' || true
  fi
done

if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzzing failed: ${failed[*]}" >&2
  exit 1
fi
