// Tool arguments against every tool's input record, as a call takes them up to the store: the
// schema check, then decoding. Failures carry their documented prefixes; arguments that decode
// encode back to a value that passes the schema, whose text written straight from the record
// is the generic writer's, and which decodes to the same record again.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/common.hpp"
#include "internal/mcp/tools/call_flow.hpp"
#include "internal/mcp/tools/metric_discovery.hpp"
#include "internal/mcp/tools/metric_query.hpp"
#include "internal/mcp/tools/trace_search.hpp"
#include "internal/mcp/tools/trace_tags.hpp"
#include "internal/mcp/tools/trace_tree.hpp"
#include "internal/mcp/tools/voip_kpis.hpp"
#include "lib/jsonschema/validate.hpp"
#include "lib/record/record.hpp"
#include "lib/record/text.hpp"

namespace {

using json = nlohmann::json;

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

std::string written(const json& v) {
  std::string out;
  record::appendJSON(out, v);
  return out;
}

template <record::Record T>
void arguments(const json& args) {
  static const nlohmann::ordered_json schema = record::schemaFor<T>();
  const std::string_view name = record::recordName<T>();
  if (auto valid = jsonschema::validate(schema, args); !valid) {
    fuzz::check(startsWith(valid.error().text, "validating "), name, valid.error().text);
    return;
  }
  auto in = record::decode<T>(args);
  if (!in) {
    // Only a number out of its member's range gets past the schema.
    fuzz::check(startsWith(in.error().text, "json: cannot unmarshal number "), name,
                in.error().text);
    return;
  }
  auto value = record::encode(*in);
  fuzz::check(value.has_value(), name, "decoded arguments encode");
  auto valid = jsonschema::validate(schema, *value);
  fuzz::check(valid.has_value(), name, valid ? "" : valid.error().text);
  auto text = record::encodeText(*in);
  fuzz::check(text.has_value() && *text == written(*value), name,
              "the record's text is the generic writer's");
  auto again = record::decode<T>(*value);
  fuzz::check(again.has_value(), name, "encoded arguments decode");
  auto textAgain = record::encodeText(*again);
  fuzz::check(textAgain.has_value() && *textAgain == *text, name,
              "decoding the encoding gives the same record");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace tools = tapwire::tools;
  auto args = fuzz::parseJSON(fuzz::text(data, size));
  if (!args) return 0;
  arguments<tools::QueryMetricsInput>(*args);
  arguments<tools::QueryMetricsRangeInput>(*args);
  arguments<tools::ListMetricNamesInput>(*args);
  arguments<tools::ListLabelValuesInput>(*args);
  arguments<tools::FindSeriesInput>(*args);
  arguments<tools::GetMetricMetadataInput>(*args);
  arguments<tools::SearchTracesInput>(*args);
  arguments<tools::GetTraceInput>(*args);
  arguments<tools::ListTraceTagsInput>(*args);
  arguments<tools::ListTraceTagValuesInput>(*args);
  arguments<tools::VoipKpisInput>(*args);
  arguments<tools::GetCallFlowInput>(*args);
  return 0;
}
