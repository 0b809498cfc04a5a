// Decoding cost of large query answers: the on-demand decoder the client uses against a DOM
// decoder that builds the same records, for a big vector and a big matrix.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include "internal/platform/promclient/wire.hpp"

namespace tapwire::promclient {
namespace {

// Builds one series' label object. The instance label cycles through 97 values (i % 97), so i =
// 100 gives "sensor-3:9100". The series label carries i itself, which keeps every label set
// distinct.
std::string labels(int i) {
  return R"({"__name__":"tapwire_sip_messages_total","instance":"sensor-)" +
         std::to_string(i % 97) + R"(:9100","job":"tapwire-sip","method":"INVITE","series":")" +
         std::to_string(i) + "\"}";
}

// Builds a vector answer of n results, all with the same timestamp. Each value is i * 1.25 written
// as text by std::to_string with six decimals, so i = 2 gives "2.500000".
std::string bigVector(int n) {
  std::string out = R"({"status":"success","data":{"resultType":"vector","result":[)";
  for (int i = 0; i < n; ++i) {
    // Commas go only between elements, so the array stays valid JSON for any n, zero included.
    if (i > 0) out += ',';
    out += R"({"metric":)" + labels(i) + R"(,"value":[1700000000.123,")" +
           std::to_string(i * 1.25) + "\"]}";
  }
  return out + "]}}";
}

// Builds a matrix answer of series results, each with points pairs spaced 15 s apart from the same
// base. 1000 series by 240 points gives 240,000 pairs.
std::string bigMatrix(int series, int points) {
  std::string out = R"({"status":"success","data":{"resultType":"matrix","result":[)";
  for (int i = 0; i < series; ++i) {
    if (i > 0) out += ',';
    out += R"({"metric":)" + labels(i) + R"(,"values":[)";
    for (int p = 0; p < points; ++p) {
      if (p > 0) out += ',';
      // Timestamps here are integers, while the vector case uses a fractional one, so both number
      // forms reach the decoders.
      out += "[" + std::to_string(1700000000 + p * 15) + R"(,")" + std::to_string(p * 0.5) + "\"]";
    }
    out += "]}";
  }
  return out + "]}}";
}

// Times the client's own path: the envelope check, then decoding the data into records. Copying
// the text into a fresh string happens inside the loop, so it is part of each measured iteration.
void onDemand(benchmark::State& state, const std::string& json) {
  for (auto _ : state) {
    std::string body;
    // Reserving before the assignment gives the body room for SIMDJSON_PADDING spare bytes past
    // the text.
    body.reserve(json.size() + simdjson::SIMDJSON_PADDING);  // as the HTTP client leaves it
    body = json;
    Decoder d;
    auto env = d.envelope(body, true);
    auto data = d.queryData(body, *env);
    benchmark::DoNotOptimize(data);
    // A decoding error stops this benchmark with the decoder's message, so no time is reported for
    // failed work.
    if (!data) state.SkipWithError(data.error().text.c_str());
  }
  // Throughput is the source JSON size times the iteration count, the same figure the DOM variant
  // reports, so the two rates compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
}

// The DOM variant reads everything into simdjson's tape first, then into our records.
bool domLabels(simdjson::dom::object obj, LabelSet& out) {
  // Every label value must be a string. A value of any other type makes the whole set fail.
  std::vector<LabelSet::Label> views;
  for (auto [k, v] : obj) {
    std::string_view s;
    // simdjson's get returns a nonzero error code on a type mismatch, so true here means failure.
    if (v.get(s)) return false;
    views.push_back({k, s});
  }
  out = LabelSet::from(views);
  return true;
}

// Reads a [time, "value"] pair. The time is a double in seconds, multiplied by 1000 and truncated
// toward zero into milliseconds, so 15.5 becomes 15500. The value text goes through
// parseSampleValue.
bool domPair(simdjson::dom::array pair, std::int64_t& ts, double& value) {
  auto it = pair.begin();
  double t = 0;
  if ((*it).get(t)) return false;
  ts = static_cast<std::int64_t>(t * 1000);
  ++it;
  std::string_view s;
  if ((*it).get(s)) return false;
  auto v = parseSampleValue(s);
  if (!v) return false;
  value = *v;
  return true;
}

// Parses the whole body into a DOM first, then walks it into the same QueryData the on-demand path
// fills. A new parser each iteration keeps its allocation inside the measured time.
void dom(benchmark::State& state, const std::string& json) {
  for (auto _ : state) {
    simdjson::dom::parser parser;
    simdjson::dom::element doc;
    if (parser.parse(json).get(doc)) {
      state.SkipWithError("parse");
      break;
    }
    std::string_view type;
    simdjson::dom::array result;
    if (doc["data"]["resultType"].get(type) || doc["data"]["result"].get(result)) {
      state.SkipWithError("shape");
      break;
    }
    QueryData out;
    for (simdjson::dom::element item : result) {
      simdjson::dom::object metric;
      // A malformed item ends the walk over the remaining results, but the iteration is still
      // counted.
      if (item["metric"].get(metric)) break;
      // Any result type other than "vector" goes down the matrix branch.
      if (type == "vector") {
        // The record is added before its fields are read, so a failed item leaves a partly filled
        // entry behind.
        InstantSample& s = out.vector.emplace_back();
        simdjson::dom::array pair;
        if (!domLabels(metric, s.Metric) || item["value"].get(pair) ||
            !domPair(pair, s.Timestamp, s.Value))
          break;
      } else {
        RangeSeries& r = out.matrix.emplace_back();
        simdjson::dom::array values;
        if (!domLabels(metric, r.Metric) || item["values"].get(values)) break;
        for (simdjson::dom::element p : values) {
          SamplePoint& pt = r.Points.emplace_back();
          if (!domPair(p.get_array(), pt.Timestamp, pt.Value)) break;
        }
      }
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
}

// Built once when the program starts, before BENCHMARK_MAIN runs, so generating the text stays out
// of every timing.
const std::string kVector = bigVector(50000);
const std::string kMatrix = bigMatrix(1000, 240);

// Each capture passes the same shared text to both decoders under a name such as
// onDemand/vector_50k.
BENCHMARK_CAPTURE(onDemand, vector_50k, kVector)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(dom, vector_50k, kVector)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(onDemand, matrix_1000x240, kMatrix)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(dom, matrix_1000x240, kMatrix)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tapwire::promclient

BENCHMARK_MAIN();
