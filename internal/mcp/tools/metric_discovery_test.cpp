/*
 * Tests the four metric discovery tools end to end against a fake HTTP metric store. Each test
 * serves canned JSON replies, calls a tool by name through MetricTools, and checks the structured
 * or text answer along with the exact requests the store received (target, method, body). They
 * cover prefix grouping, which optional inputs become query parameters, bound parsing that fails
 * before any request, local paging of series, and metadata rows. They also cover histogram base
 * names, store failures passing through, and the hints for empty answers, which a repeated call
 * takes from memory.
 */
#include "internal/mcp/tools/metric_discovery.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/mcp/tools/metric_testing.hpp"
#include "testutil/fake_http.hpp"

namespace tapwire::tools {
namespace {

using nlohmann::json;
using ::testing::StartsWith;
using testutil::FakeHttp;
using tools::metrictest::MetricTools;
using tools::metrictest::ToolAnswer;

// Wraps data in the store's success envelope. The data is pasted in as raw text, so it must itself
// be JSON: "[]" gives {"status":"success","data":[]}.
std::string success(const std::string& data) {
  return R"({"status":"success","data":)" + data + "}";
}

// Only names beginning "tapwire_mcp_" join the tapwire_mcp group, so "tapwire_mcp" and
// "tapwire_mcpx_y" fall under "tapwire". A ":" does not split, so "process:cpu_seconds" gives
// "process:cpu", and "" gives "".
TEST(MetricPrefixTest, TextBeforeTheFirstUnderscore) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"voip_calls_total", "voip"},
      {"tapwire_info", "tapwire"},
      {"tapwire_mcp_tool_calls_total", "tapwire_mcp"},
      {"tapwire_mcp", "tapwire"},
      {"tapwire_mcpx_y", "tapwire"},
      {"up", "up"},
      {"_tapwire_debug", "_tapwire_debug"},
      {"_", "_"},
      {"a_", "a"},
      {"a__b", "a"},
      {"", ""},
      {"process:cpu_seconds", "process:cpu"},
  };
  // SCOPED_TRACE puts the failing name into the message, so one bad case does not hide the others.
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(metricPrefix(name), want);
  }
}

// The repeated voip_calls_total is kept both in names and in its group, so nothing is
// deduplicated. Within each group the names keep the store's order. by_prefix is compared as a
// JSON object, so its key order does not matter.
TEST(ListMetricNamesTest, GroupsNamesByPrefixInTheStoreOrder) {
  FakeHttp store(200, success(R"(["voip_calls_active","voip_calls_total","tapwire_info","up",)"
                              R"("_tapwire_debug","voip_calls_total","tapwire_mcp_calls_total"])"));
  MetricTools tools(store.url());
  const ToolAnswer got = tools.call("list_metric_names");
  ASSERT_FALSE(got.isError) << got.text;
  EXPECT_EQ(got.structured["names"],
            json::parse(R"(["voip_calls_active","voip_calls_total","tapwire_info","up",)"
                        R"("_tapwire_debug","voip_calls_total","tapwire_mcp_calls_total"])"));
  EXPECT_EQ(got.structured["by_prefix"],
            json::parse(R"({"voip":["voip_calls_active","voip_calls_total","voip_calls_total"],)"
                        R"("tapwire":["tapwire_info"],"up":["up"],)"
                        R"("tapwire_mcp":["tapwire_mcp_calls_total"],)"
                        R"("_tapwire_debug":["_tapwire_debug"]})"));
}

// A data of [] and a data of null give the same answer. truncated and note are empty, so they are
// omitted entirely.
TEST(ListMetricNamesTest, EmptyStoreGivesEmptyListAndObject) {
  for (const std::string data : {"[]", "null"}) {
    SCOPED_TRACE(data);
    FakeHttp store(200, success(data));
    MetricTools tools(store.url());
    const ToolAnswer got = tools.call("list_metric_names");
    ASSERT_FALSE(got.isError) << got.text;
    EXPECT_EQ(got.structured, json::parse(R"({"names":[],"by_prefix":{}})"));
  }
}

// An absent, null or "" match sends no match[] parameter at all. A real selector goes out
// percent-encoded as a single match[] ("match%5B%5D"), and no start or end is ever sent.
TEST(ListMetricNamesTest, SendsAtMostOneSelectorAndNoBounds) {
  const std::pair<json, std::string> cases[] = {
      {json::object(), "/api/v1/label/__name__/values"},
      {{{"match", nullptr}}, "/api/v1/label/__name__/values"},
      {{{"match", ""}}, "/api/v1/label/__name__/values"},
      {{{"match", "{job='tapwire'}"}},
       "/api/v1/label/__name__/values?match%5B%5D=%7Bjob%3D%27tapwire%27%7D"},
  };
  for (const auto& [args, target] : cases) {
    SCOPED_TRACE(args.dump());
    FakeHttp store(200, success("[]"));
    MetricTools tools(store.url());
    ASSERT_FALSE(tools.call("list_metric_names", args).isError);
    ASSERT_EQ(store.requests().size(), 1u);
    EXPECT_EQ(store.requests()[0].target, target);
  }
}

// "" and null bounds send nothing. An RFC3339 end is sent as Unix seconds with its fraction:
// 2023-11-14T22:13:20.5Z becomes 1700000000.5. Parameters come out in alphabetical order (end,
// match[], start). Two values stay under the default limit, so there is no truncated field.
TEST(ListLabelValuesTest, SendsOnlyTheBoundsGiven) {
  const std::pair<json, std::string> cases[] = {
      {json::object(), ""},
      {{{"start", ""}, {"end", nullptr}}, ""},
      {{{"start", "1700000000"}}, "?start=1700000000"},
      {{{"end", "2023-11-14T22:13:20.5Z"}}, "?end=1700000000.5"},
      {{{"start", "1700000000"}, {"end", "1700000060"}, {"match", "up"}},
       "?end=1700000060&match%5B%5D=up&start=1700000000"},
  };
  for (const auto& [extra, query] : cases) {
    SCOPED_TRACE(extra.dump());
    FakeHttp store(200, success(R"(["a","b"])"));
    MetricTools tools(store.url());
    json args = {{"label_name", "sensor_ip"}};
    args.update(extra);
    const ToolAnswer got = tools.call("list_label_values", args);
    ASSERT_FALSE(got.isError) << got.text;
    EXPECT_EQ(got.structured, json::parse(R"({"values":["a","b"],"total":2})"));
    ASSERT_EQ(store.requests().size(), 1u);
    EXPECT_EQ(store.requests()[0].target, "/api/v1/label/sensor_ip/values" + query);
  }
}

// Parsing trims surrounding whitespace before quoting the input: " NOW " is quoted as "NOW" and
// "\t" as "". "NOW" still fails, and so does the compound "-1d12h". In every case the store
// receives no request.
TEST(MetricDiscoveryTest, BadBoundsFailBeforeTheStoreIsAsked) {
  const std::string forms = " as RFC3339, relative (now-1h, -30m) or Unix seconds";
  const struct {
    std::string tool;
    json args;
    std::string want;
  } cases[] = {
      {"list_label_values",
       {{"label_name", "job"}, {"start", "soon"}},
       "start: cannot parse \"soon\"" + forms},
      {"list_label_values",
       {{"label_name", "job"}, {"end", " NOW "}},
       "end: cannot parse \"NOW\"" + forms},
      {"find_series",
       {{"match", "up"}, {"start", "-1d12h"}},
       "start: cannot parse \"-1d12h\"" + forms},
      {"find_series", {{"match", "up"}, {"end", "\t"}}, "end: cannot parse \"\"" + forms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args.dump());
    FakeHttp store(200, success("[]"));
    MetricTools tools(store.url());
    const ToolAnswer got = tools.call(c.tool, c.args);
    EXPECT_TRUE(got.isError);
    EXPECT_EQ(got.text, c.want);
    EXPECT_TRUE(store.requests().empty());
  }
}

// An empty selector is still sent, as the POST form body "match%5B%5D=". The store's 400 error
// text comes back prefixed with "promclient series: ".
TEST(FindSeriesTest, SendsTheSelectorEvenWhenEmpty) {
  FakeHttp store(400, R"({"status":"error","errorType":"bad_data",)"
                      R"("error":"invalid parameter \"match[]\": 1:1: parse error"})");
  MetricTools tools(store.url());
  const ToolAnswer got = tools.call("find_series", {{"match", ""}});
  EXPECT_TRUE(got.isError);
  EXPECT_EQ(got.text,
            R"(promclient series: bad_data: invalid parameter "match[]": 1:1: parse error)");
  ASSERT_EQ(store.requests().size(), 1u);
  EXPECT_EQ(store.requests()[0].method, "POST");
  EXPECT_EQ(store.requests()[0].body, "match%5B%5D=");
}

// The store returns all 600 label sets on every call, so limit and offset are applied by the tool.
// With the default limit of 500, offset 0 returns 500 and is truncated, and offset 500 returns the
// last 100. Offset 600 returns none, negative values act as the defaults, and limit 2 at offset
// 598 returns items 598 and 599. total is always 600.
TEST(FindSeriesTest, ReturnsCompleteLabelSetsPaged) {
  std::string sets = "[";
  for (int i = 0; i < 600; ++i) {
    if (i > 0) sets += ',';
    sets += R"({"__name__":"voip_calls_total","i":")" + std::to_string(i) + R"("})";
  }
  FakeHttp store(200, success(sets + "]"));
  MetricTools tools(store.url());
  const struct {
    // The same store and tools serve every case below, because the paging never changes what the
    // store is asked.
    json args;
    std::size_t count;
    int first;
    bool truncated;
  } cases[] = {
      {json::object(), 500, 0, true},
      {{{"offset", 500}}, 100, 500, false},
      {{{"offset", 600}}, 0, 0, false},
      {{{"limit", -1}, {"offset", -1}}, 500, 0, true},
      {{{"limit", 2}, {"offset", 598}}, 2, 598, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    json args = {{"match", "voip_calls_total"}};
    args.update(c.args);
    const ToolAnswer got = tools.call("find_series", args);
    ASSERT_FALSE(got.isError) << got.text;
    const json& series = got.structured["series"];
    ASSERT_TRUE(series.is_array());
    ASSERT_EQ(series.size(), c.count);
    if (c.count > 0) {
      EXPECT_EQ(series[0],
                (json{{"__name__", "voip_calls_total"}, {"i", std::to_string(c.first)}}));
    }
    EXPECT_EQ(got.structured["total"], 600);
    EXPECT_EQ(got.structured.contains("truncated"), c.truncated);
  }
}

// Each metadata entry for a metric becomes its own row, in the store's order, with the metric name
// repeated. The request carries an empty limit alongside the metric.
TEST(GetMetricMetadataTest, OneRowPerEntry) {
  FakeHttp store(200, success(R"({"voip_calls_total":[)"
                              R"({"type":"counter","help":"Total completed calls","unit":""},)"
                              R"({"type":"gauge","help":"Old help","unit":"calls"}]})"));
  MetricTools tools(store.url());
  const ToolAnswer got = tools.call("get_metric_metadata", {{"metric", "voip_calls_total"}});
  ASSERT_FALSE(got.isError) << got.text;
  EXPECT_EQ(got.structured["metrics"],
            json::parse(R"([)"
                        R"({"metric":"voip_calls_total","type":"counter",)"
                        R"("help":"Total completed calls","unit":""},)"
                        R"({"metric":"voip_calls_total","type":"gauge","help":"Old help",)"
                        R"("unit":"calls"}])"));
  EXPECT_EQ(store.requests().at(0).target, "/api/v1/metadata?limit=&metric=voip_calls_total");
}

// An empty map, a map holding only an empty list, and null all give "metrics":null rather than an
// error. The hint appears only when a metric was named. The text is compared with its keys in
// alphabetical order.
TEST(GetMetricMetadataTest, NoEntriesIsNullNotAnError) {
  for (const std::string data : {"{}", R"({"x":[]})", "null"}) {
    SCOPED_TRACE(data);
    FakeHttp store(200, success(data));
    MetricTools tools(store.url());
    const ToolAnswer got = tools.call("get_metric_metadata", {{"metric", "nothing_here"}});
    ASSERT_FALSE(got.isError) << got.text;
    EXPECT_EQ(got.text,
              R"({"hint":"the store has no metadata for nothing_here (it keeps metadata only for )"
              R"(metrics it scrapes, under their base names); list_metric_names lists the )"
              R"(names","metrics":null})");
    // Every metric asked for: nothing to explain.
    EXPECT_EQ(tools.call("get_metric_metadata").text, R"({"metrics":null})");
  }
}

// A histogram's series have no metadata of their own: the base name's is given, said so.
TEST(GetMetricMetadataTest, HistogramSeriesGiveTheirBaseNamesMetadata) {
  const std::string mos =
      success(R"({"voip_call_mos":[{"type":"histogram","help":"Mean Opinion Score","unit":""}]})");
  // The fake returns the histogram's metadata only to a request ending "metric=voip_call_mos" and
  // {} to everything else. So the _bucket and _count answers can only carry that metadata if the
  // tool asks again for the base name.
  FakeHttp store([&](const FakeHttp::Request& r) -> FakeHttp::Reply {
    if (r.target.ends_with("metric=voip_call_mos")) return {.status = 200, .body = mos};
    return {.status = 200, .body = success("{}")};
  });
  MetricTools tools(store.url());
  struct Case {
    std::string metric;
    std::string want;
  };
  // other_sum has no metadata under other_sum or under any base name the fake knows, so the answer
  // is null with the general hint.
  const Case cases[] = {
      {"voip_call_mos_bucket",
       R"({"hint":"voip_call_mos_bucket is a series of the histogram voip_call_mos, whose )"
       R"(metadata this is","metrics":[{"help":"Mean Opinion Score","metric":"voip_call_mos",)"
       R"("type":"histogram","unit":""}]})"},
      {"voip_call_mos_count",
       R"({"hint":"voip_call_mos_count is a series of the histogram voip_call_mos, whose )"
       R"(metadata this is","metrics":[{"help":"Mean Opinion Score","metric":"voip_call_mos",)"
       R"("type":"histogram","unit":""}]})"},
      {"voip_call_mos", R"({"metrics":[{"help":"Mean Opinion Score","metric":"voip_call_mos",)"
                        R"("type":"histogram","unit":""}]})"},
      {"other_sum",
       R"({"hint":"the store has no metadata for other_sum (it keeps metadata only for )"
       R"(metrics it scrapes, under their base names); list_metric_names lists the names",)"
       R"("metrics":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.metric);
    const ToolAnswer got = tools.call("get_metric_metadata", {{"metric", c.metric}});
    ASSERT_FALSE(got.isError) << got.text;
    EXPECT_EQ(got.text, c.want);
  }
}

// An absent, null or "" metric all send an empty metric= parameter, asking for every metric.
TEST(GetMetricMetadataTest, AbsentNullAndEmptyAskForEveryMetric) {
  for (const json& args : {json::object(), json{{"metric", nullptr}}, json{{"metric", ""}}}) {
    SCOPED_TRACE(args.dump());
    FakeHttp store(200, success("{}"));
    MetricTools tools(store.url());
    ASSERT_FALSE(tools.call("get_metric_metadata", args).isError);
    EXPECT_EQ(store.requests().at(0).target, "/api/v1/metadata?limit=&metric=");
  }
}

// A 503 becomes an error whose text is "promclient <call>: server_error: server error: 503", with
// no structured answer. list_metric_names reports the label_values call, the same one
// list_label_values makes.
TEST(MetricDiscoveryTest, StoreFailuresPassThroughUnchanged) {
  FakeHttp store(503, "down");
  MetricTools tools(store.url());
  const struct {
    std::string tool;
    json args;
    std::string want;
  } cases[] = {
      {"list_metric_names", json::object(),
       "promclient label_values: server_error: server error: 503"},
      {"list_label_values",
       {{"label_name", "job"}},
       "promclient label_values: server_error: server error: 503"},
      {"find_series", {{"match", "up"}}, "promclient series: server_error: server error: 503"},
      {"get_metric_metadata", json::object(),
       "promclient metadata: server_error: server error: 503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    const ToolAnswer got = tools.call(c.tool, c.args);
    EXPECT_TRUE(got.isError);
    EXPECT_EQ(got.text, c.want);
    EXPECT_TRUE(got.structured.is_null());
  }
  // The envelope reports success, but its data is an object holding a number where a list of
  // entries is expected, so decoding fails. Only the error's prefix is checked.
  FakeHttp garbage(200, R"({"status":"success","data":{"a":1}})");
  MetricTools onGarbage(garbage.url());
  const ToolAnswer got = onGarbage.call("get_metric_metadata");
  EXPECT_TRUE(got.isError);
  EXPECT_THAT(got.text, StartsWith("promclient metadata: "));
}

}  // namespace
}  // namespace tapwire::tools

namespace tapwire::tools {
namespace {

// A store holding voip_calls_total (labels operation_id and sensor_ip) and tapwire_info
// (service_name); series queries match nothing.
FakeHttp::Reply hintStore(const FakeHttp::Request& r) {
  // path is the target up to its query string. all joins the POST body and the target so that a
  // selector is seen whichever of them carries it.
  const std::string path = r.target.substr(0, r.target.find('?'));
  const std::string all = r.body + "&" + r.target;
  auto has = [&](std::string_view text) { return all.find(text) != std::string::npos; };
  const bool calls = has("voip_calls_total");
  // Series queries always match nothing, so every find_series call here takes the empty-answer
  // path with its hints.
  if (path == "/api/v1/series") return {.body = success("[]")};
  // Scoped to voip_calls_total, this returns that metric's labels. Any other match returns none,
  // and an unscoped request returns every label in the store.
  if (path == "/api/v1/labels") {
    if (calls) return {.body = success(R"(["__name__","operation_id","sensor_ip"])")};
    if (has("match")) return {.body = success("[]")};
    return {.body = success(R"(["__name__","operation_id","sensor_ip","service_name"])")};
  }
  if (path == "/api/v1/label/__name__/values")
    return {.body = success(R"(["tapwire_info","voip_calls_total"])")};
  // Label values exist only when the request is scoped to voip_calls_total; every other request
  // falls through to an empty list.
  if (path == "/api/v1/label/operation_id/values" && calls)
    return {.body = success(R"(["Acme","Globex"])")};
  if (path == "/api/v1/label/sensor_ip/values" && calls)
    return {.body = success(R"(["10.0.0.1","10.0.0.2"])")};
  return {.body = success("[]")};
}

TEST(EmptyDiscoveryHintTest, EmptyAnswersSayWhy) {
  struct Case {
    std::string tool;
    json args;
    std::string want;
  };
  // The cases cover a misspelled metric name (nearest name suggested), a label the metric lacks
  // (its labels listed), and a value differing only in case ("acme" vs "Acme"). They also cover a
  // misspelled label name and a label absent from the scoped series.
  const Case cases[] = {
      {"find_series",
       {{"match", "voip_call_total"}},
       "no metric voip_call_total in the store in this time range; near: voip_calls_total"},
      {"find_series",
       {{"match", R"(voip_calls_total{sensor="10.0.0.1"})"}},
       "voip_calls_total has no label sensor; its labels: operation_id, sensor_ip"},
      {"find_series",
       {{"match", R"(voip_calls_total{operation_id="acme"})"}},
       R"(no voip_calls_total series has operation_id="acme"; near: operation_id="Acme")"},
      {"list_label_values",
       {{"label_name", "sensorip"}},
       "no label sensorip in the store in this time range; near: sensor_ip"},
      {"list_label_values",
       {{"label_name", "service_name"}, {"match", "voip_calls_total"}},
       "no label service_name on the series of voip_calls_total in this time range; its labels: "
       "operation_id, sensor_ip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args.dump());
    FakeHttp store(hintStore);
    MetricTools tools(store.url());
    const ToolAnswer got = tools.call(c.tool, c.args);
    ASSERT_FALSE(got.isError) << got.text;
    EXPECT_EQ(got.structured["total"], 0);
    EXPECT_EQ(got.structured.value("hint", ""), c.want);
    // The first call may make the answer request plus up to two look-ups. The second call on the
    // same tools makes exactly one request, so the hint is served from memory.
    const std::size_t asked = store.requests().size();
    EXPECT_LE(asked, 3u) << "the answer and at most two look-ups";
    // Asked again, the hint comes from memory.
    EXPECT_EQ(tools.call(c.tool, c.args).structured.value("hint", ""), c.want);
    EXPECT_EQ(store.requests().size(), asked + 1);
  }
}

}  // namespace
}  // namespace tapwire::tools
