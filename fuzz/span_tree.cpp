// The span tree of get_trace from any list of spans (few IDs, so repeats, loops and missing
// parents are common; texts of any bytes) nested down to a level bound of 1 to 8 or the
// tool's: the tree stays within its node and depth bounds, and the result text written
// directly is valid JSON equal to the generic writer's text of the same tree.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz/common.hpp"
#include "internal/mcp/tools/trace_tree.hpp"
#include "internal/mcp/tools/trace_tree_testing.hpp"

namespace {

using tapwire::jaegerclient::Instant;
using tapwire::jaegerclient::RawSpan;
using tapwire::jaegerclient::Tag;
using namespace tapwire::tools;
using json = nlohmann::json;

// Times as the store's reader makes them: microseconds, clamped clear of the instant's ends.
constexpr std::int64_t kMaxMicros = std::numeric_limits<std::int64_t>::max() / 1000;
constexpr std::int64_t kMinMicros = std::numeric_limits<std::int64_t>::min() / 1000 + 1;

std::string spanID(FuzzedDataProvider& in) {
  // Eight IDs and the empty one, so that spans share IDs and name each other as parents.
  const auto n = in.ConsumeIntegralInRange<int>(0, 8);
  return n == 0 ? std::string() : std::string(1, static_cast<char>('a' + n - 1));
}

std::vector<Tag> tags(FuzzedDataProvider& in) {
  std::vector<Tag> out(in.ConsumeIntegralInRange<std::size_t>(0, 3));
  for (Tag& t : out) {
    t.Key = in.ConsumeBool()
                ? std::string(1, static_cast<char>('k' + in.ConsumeIntegralInRange(0, 2)))
                : in.ConsumeRandomLengthString(8);
    t.Value = in.ConsumeRandomLengthString(16);
  }
  return out;
}

Instant instant(FuzzedDataProvider& in) {
  return Instant(std::chrono::microseconds(in.ConsumeIntegralInRange(kMinMicros, kMaxMicros)));
}

std::vector<RawSpan> spans(FuzzedDataProvider& in) {
  std::vector<RawSpan> out;
  while (in.remaining_bytes() > 0 && out.size() < 256) {
    RawSpan& s = out.emplace_back();
    s.TraceID = in.ConsumeBool() ? "t1" : in.ConsumeRandomLengthString(8);
    s.SpanID = spanID(in);
    s.ParentSpanID = spanID(in);
    s.OperationName = in.ConsumeRandomLengthString(12);
    s.Tapwire = in.ConsumeBool() ? "tapwire" : in.ConsumeRandomLengthString(8);
    s.StartTime = instant(in);
    s.Duration = std::chrono::microseconds(
        in.ConsumeIntegralInRange(std::numeric_limits<std::int64_t>::min() / 1000, kMaxMicros));
    s.Tags = tags(in);
    s.Logs.resize(in.ConsumeIntegralInRange<std::size_t>(0, 2));
    for (auto& log : s.Logs) {
      log.Timestamp = instant(in);
      log.Fields = tags(in);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const auto pick = in.ConsumeIntegralInRange<std::size_t>(0, 8);
  const std::size_t maxLevels = pick == 0 ? kMaxSpanLevels : pick;
  const std::vector<RawSpan> list = spans(in);

  const GetTraceResult tree = buildSpanTree(list, maxLevels);
  fuzz::check(countNodes(tree.Spans) <= kMaxNodesPerSpan * list.size(),
              "no span appears more than kMaxNodesPerSpan times");

  const std::string text = getTraceText(list, maxLevels);
  // {"spans":[ and a root are three levels, each level below two more, the flat spans one
  // level below the bound, and a log's fields three more.
  fuzz::check(jsonrpc::nestingDepth(text) <= 2 * maxLevels + 6,
              "the text nests no deeper than its level bound", text);
  const json parsed = json::parse(text, nullptr, false);
  fuzz::check(!parsed.is_discarded(), "the result text is JSON", text);
  fuzz::check(parsed.is_object() && parsed.contains("spans"), "the result holds the spans", text);

  const std::string want = recordsText(tree);
  fuzz::check(text == want, "the text written directly is the generic writer's",
              text + "\n" + want);
  return 0;
}
