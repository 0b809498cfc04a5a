/*
 * Registers two argument-free prompts on an MCP server, each answering with a fixed guide. One
 * covers metric selectors and VoIP calculations; the other covers span filters, phone-number
 * searches and paging. RegisterPrompts pairs each prompt's name and listing description with a
 * handler built by constantGuide, which closes over a short result description and the guide body.
 * Every call of a handler gives the same single user message holding the whole guide text,
 * whatever arguments arrive. Nothing in this file checks the tool, argument or metric names that
 * the guides cite.
 */
#include "internal/mcp/prompts.hpp"

#include <string_view>

namespace tapwire::mcp {
namespace {

// Selectors are written in the metric store's names (dots as underscores), the form the
// metric tools take.
constexpr std::string_view kQueryGuide = R"(# How to query metrics

Use `query_metrics` for instant values and `query_metrics_range` for time series.

## Syntax

Metric selectors filter by label values. Every tapwire metric carries the labels sensor_ip, sensor_id and operation_id.

operation_id is the operation (tenant). When several operations share the data store, scope every query with an operation_id matcher, or the tenants' data mix. An empty or absent operation_id is the global, single-operation deployment.

Discover the operations with `list_label_values` (label_name="operation_id"), or read infra://tapwires, where each entry lists its operation_id.

  voip_calls_total                                              # all calls, all sensors, all operations
  voip_calls_total{operation_id="acme"}                         # calls of one operation (tenant)
  voip_calls_total{operation_id="acme", sensor_ip="10.0.0.1"}   # one operation, one sensor
  voip_calls_total{caller_domain="sip.example.com"}             # calls from one domain
  {__name__=~"voip_calls_.*"}                                   # all call counters

## Common VoIP calculations

Counters and histogram sums and counts only grow: divide their increase over the window asked, not their values, which cover the whole uptime.

ASR (Answer Seizure Ratio) over the last hour:
  sum(increase(voip_calls_answered[1h])) / sum(increase(voip_calls_total[1h]))
Average MOS per sensor over the last hour, all streams:
  sum by (sensor_ip) (increase(voip_call_mos_sum[1h])) / sum by (sensor_ip) (increase(voip_call_mos_count[1h]))
Calls active right now:
  voip_calls_active
Packet drop rate by stage:
  rate(tapwire_packets_dropped[5m])
Fraud threshold for a sensor:
  tapwire_fraud_rcc_threshold{sensor_ip="10.0.0.1"}

## Discovery

- `list_metric_names` shows all available metrics.
- `list_label_values` with label_name="sensor_ip" discovers the active sensors.
- `find_series` with a selector (match) shows the label sets of its series.
- `get_metric_metadata` gives a metric's type and description.
)";

// Sent whole as the how_to_filter message. Its examples name search arguments and result fields
// such as number, match_mode, end, next_end, has_more and covered. Editing a name here changes
// only what the reader is told, not what any tool accepts.
constexpr std::string_view kFilterGuide = R"(# How to filter spans

Use `search_traces` to find traces and `get_trace` to retrieve all spans of one trace.

## Syntax

Filter by tapwire (the service name), operation, operation_id and tags (key=value pairs). Tag values must be strings; an empty string matches any span that has the tag.

"operation" is the span operation name (e.g. voip.call, voip.register). "operation_id" is the operation (tenant), a separate dimension: pass it when several operations share the data store so that tenants do not mix, and omit it for a global or single-operation deployment.

  tapwire="tapwire-sip", operation="voip.call"
  operation_id="acme", operation="voip.call"   # one tenant's calls
  tapwire="tapwire-sip", tags={"voip.call.state": "failed"}
  tapwire="tapwire-sip", tags={"voip.caller.number": "100", "sensor.ip": "10.0.0.1"}
  tapwire="tapwire-sip", tags={"voip.fraud.rule": "auth_flood"}

## Searching by phone number

Tag matches are exact. A number that may carry a tech prefix (dialed as 9011115551234 when only 1115551234 is known) is searched with the "number" argument and a "match_mode" instead of a tag filter:

  number="1115551234", match_mode="suffix"   # caller or callee ends with it; suffix is the default
  number="555", match_mode="contains"        # substring of the caller or the callee
  number="1115551234", match_mode="exact"    # the full number, caller or callee

When the exact number and its side are known, a tag filter such as tags={"voip.caller.number": "100"} is cheaper, because the trace store applies it.

## Paginating large results

A search caps how many traces it scans. When a result has has_more=true, older traces remain: repeat the search with end set to the returned next_end, walking backwards in time until has_more is false. Combined with number and match_mode, this scans a busy time span until the call is found. A filtered or sorted search that stopped before the start of its window says so in covered (from, to, traces_read) and note: an empty or short page then means "none in the part read", not "none". An empty search carries a hint: the tapwire, operation, operation_id or tag value that does not exist, with near matches, or, when all exist, what to widen or drop.

## Common VoIP searches

Failed calls in the last hour:
  operation="voip.call", tags={"voip.call.state": "failed"}, start="now-1h"
Calls from a specific number:
  operation="voip.call", tags={"voip.caller.number": "100"}
Low MOS streams (check rtp.mos_avg in the result):
  operation="voip.rtp.stream", tags={"rtp.side": "a"}
Auth flood alerts:
  operation="voip.fraud.alert", tags={"voip.fraud.rule": "auth_flood"}
Registration failures:
  operation="voip.register", tags={"voip.register.auth_failed": "true"}

## Discovery

- `list_trace_tags` shows the available tapwire services and their operations.
- `list_trace_tag_values` with a tag_name finds distinct values (e.g. caller numbers, sensor IPs).
)";

// The guides take no arguments; any the client sends are ignored.
mcpserver::PromptHandler constantGuide(std::string_view description, std::string_view text) {
  // Captures both views by value, so they must outlive the handler. That holds for the
  // namespace-scope constants and string literals passed below, since they have static storage.
  // Each call copies both into fresh strings, so every result owns its text.
  return [description, text](
             const mcpserver::CallContext&,
             const std::map<std::string, std::string>&) -> base::Result<mcpserver::PromptResult> {
    // Every call gives the same result: one user message carrying the entire guide, with nothing
    // taken from the arguments or the context.
    return mcpserver::PromptResult{
        .description = std::string(description),
        .messages = {{.role = "user", .text = std::string(text)}},
    };
  };
}

}  // namespace

// Makes two separate addPrompt calls, each with its own handler from constantGuide. The two
// prompts differ only in name, descriptions and guide text.
void RegisterPrompts(mcpserver::Server& server) {
  // The description passed here is the listing text, while the one given to constantGuide travels
  // in each result, so the two can differ. The longer one says what the guide covers; the short
  // one titles the answer.
  server.addPrompt({.name = "how_to_query",
                    .description = "Guide for querying metrics: selector syntax and common VoIP "
                                   "calculations (ASR, MOS, active calls)."},
                   constantGuide("Metric query guide", kQueryGuide));
  // Follows the same pattern for spans. The handler ignores its arguments, so how_to_filter works
  // when called with none.
  server.addPrompt({.name = "how_to_filter",
                    .description = "Guide for filtering spans: tapwire services, operations and "
                                   "tag key=value syntax with VoIP examples."},
                   constantGuide("Span filter guide", kFilterGuide));
}

}  // namespace tapwire::mcp
