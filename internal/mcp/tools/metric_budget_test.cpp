// The answer budget of the metric tools, through the server as a client calls them, against a
// fake store that answers as Prometheus does: a range query gets one point per step between
// its bounds, so a coarser step gives a smaller answer.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/mcp/tools/metric_query.hpp"
#include "internal/mcp/tools/metric_testing.hpp"
#include "testutil/fake_http.hpp"

namespace tapwire::tools {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::FakeHttp;
using tools::metrictest::MetricTools;
using tools::metrictest::ToolAnswer;

ToolLimits budgetOf(std::size_t bytes) {
  ToolLimits l;
  l.answerBudget = bytes;
  return l;
}

// One form parameter, from the body (POST) or the target's query (GET), percent-decoded.
std::string param(const FakeHttp::Request& r, std::string_view name) {
  const std::size_t q = r.target.find('?');
  const std::string form =
      r.body + "&" + (q == std::string::npos ? std::string() : r.target.substr(q + 1));
  const std::string key = std::string(name) + "=";
  std::size_t at = 0;
  while (at < form.size()) {
    std::size_t amp = form.find('&', at);
    if (amp == std::string::npos) amp = form.size();
    const std::string_view part(form.data() + at, amp - at);
    if (part.starts_with(key)) {
      std::string out;
      for (std::size_t i = key.size(); i < part.size(); ++i) {
        if (part[i] == '+') {
          out += ' ';
        } else if (part[i] == '%' && i + 2 < part.size()) {
          out += static_cast<char>(std::stoi(std::string(part.substr(i + 1, 2)), nullptr, 16));
          i += 2;
        } else {
          out += part[i];
        }
      }
      return out;
    }
    at = amp + 1;
  }
  return "";
}

std::string ok(const std::string& data) { return R"({"status":"success","data":)" + data + "}"; }

// A store of `series` series s="0".."n-1" whose point at unix time t is worth
// s * 1000 + (t / 60) % 100 + 0.25, evaluated at every step between a range query's bounds;
// an instant query gives one sample per series, and the discovery endpoints answer as many
// items as there are series.
class RangeStore {
 public:
  explicit RangeStore(int series)
      : n(series), http([this](const FakeHttp::Request& r) { return answer(r); }) {}

  std::string url() const { return http.url(); }
  std::vector<FakeHttp::Request> requests() const { return http.requests(); }
  std::vector<std::string> steps() const {
    std::vector<std::string> out;
    for (const auto& r : http.requests())
      if (r.target.starts_with("/api/v1/query_range")) out.push_back(param(r, "step"));
    return out;
  }

 private:
  FakeHttp::Reply answer(const FakeHttp::Request& r) const {
    const std::string path = r.target.substr(0, r.target.find('?'));
    std::string items = "[";
    auto sep = [&] {
      if (items.size() > 1) items += ',';
    };
    if (path == "/api/v1/query_range") {
      const auto start = static_cast<std::int64_t>(std::stod(param(r, "start")));
      const auto end = static_cast<std::int64_t>(std::stod(param(r, "end")));
      const auto step = static_cast<std::int64_t>(std::stod(param(r, "step")));
      for (int s = 0; s < n; ++s) {
        sep();
        items += R"({"metric":{"s":")" + std::to_string(s) + R"("},"values":[)";
        for (std::int64_t t = start; t <= end; t += step) {
          if (t != start) items += ',';
          items += "[" + std::to_string(t) + ",\"" + std::to_string(s * 1000 + (t / 60) % 100) +
                   ".25\"]";
        }
        items += "]}";
      }
      return {.body = ok(R"({"resultType":"matrix","result":)" + items + "]}")};
    }
    if (path == "/api/v1/query") {
      for (int s = 0; s < n; ++s) {
        sep();
        items += R"({"metric":{"__name__":"m","s":")" + std::to_string(s) +
                 R"("},"value":[1700000000,"1.5"]})";
      }
      return {.body = ok(R"({"resultType":"vector","result":)" + items + "]}")};
    }
    if (path == "/api/v1/series") {
      for (int s = 0; s < n; ++s) {
        sep();
        items += R"({"__name__":"m","instance":"host-)" + std::to_string(s) + R"(:9100","s":")" +
                 std::to_string(s) + R"("})";
      }
      return {.body = ok(items + "]")};
    }
    if (path == "/api/v1/metadata") {
      std::string meta = "{";
      for (int s = 0; s < n; ++s) {
        if (s > 0) meta += ',';
        meta += R"("metric_)" + std::to_string(1000 + s) +
                R"(":[{"type":"counter","help":"A counter of things.","unit":""}])";
      }
      return {.body = ok(meta + "}")};
    }
    if (path.starts_with("/api/v1/label/")) {
      for (int s = 0; s < n; ++s) {
        sep();
        items += "\"value_" + std::to_string(1000 + s) + "_of_a_long_label\"";
      }
      return {.body = ok(items + "]")};
    }
    return {.status = 404, .body = "not found"};
  }

  int n;
  FakeHttp http;
};

// Each tool's answer past the budget is cut at whole items: it fits, says so, and (where the
// tool pages) an offset given back goes on from the first item left out.
TEST(AnswerBudgetTest, EveryMetricToolCutsAtWholeItems) {
  struct Case {
    std::string tool;
    json args;
    std::string items;       // the member holding the items
    std::string notePrefix;  // how the note begins
    bool pages;              // whether the note names an offset to go on from
  };
  const Case cases[] = {
      {"query_metrics",
       {{"query", "m"}},
       "samples",
       "cut to fit the answer budget: samples 1 to ",
       true},
      {"query_metrics_range",
       {{"query", "m"},
        {"start", "1700000000"},
        {"end", "1700003600"},
        {"step", "1m"},
        {"limit", 200}},
       "series",
       "cut to fit the answer budget: series 1 to ",
       true},
      {"query_metrics_range",
       {{"query", "m"},
        {"start", "1700000000"},
        {"end", "1700003600"},
        {"summary", true},
        {"limit", 200}},
       "series",
       "cut to fit the answer budget: series 1 to ",
       true},
      {"find_series",
       {{"match", "m"}},
       "series",
       "cut to fit the answer budget: series 1 to ",
       true},
      {"list_label_values",
       {{"label_name", "s"}},
       "values",
       "cut to fit the answer budget: values 1 to ",
       true},
      {"list_metric_names", json::object(), "names", "cut to fit the answer budget: the first ",
       false},
      {"get_metric_metadata", json::object(), "metrics", "cut to fit the answer budget: the first ",
       false},
  };
  constexpr std::size_t kBudget = 6000;
  RangeStore store(600);
  MetricTools tools(store.url(), budgetOf(kBudget));
  MetricTools unbounded(store.url(), budgetOf(0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args.dump());
    const ToolAnswer whole = unbounded.call(c.tool, c.args);
    ASSERT_FALSE(whole.isError) << whole.text;
    ASSERT_GT(whole.text.size(), kBudget) << "the case must need a cut";
    EXPECT_FALSE(whole.structured.contains("note"));

    const ToolAnswer got = tools.call(c.tool, c.args);
    ASSERT_FALSE(got.isError) << got.text;
    EXPECT_LE(got.text.size(), kBudget);
    const json& items = got.structured[c.items];
    ASSERT_GT(items.size(), 0u);
    ASSERT_LT(items.size(), whole.structured[c.items].size());
    // A head of the whole answer, item for item.
    for (std::size_t i = 0; i < items.size(); ++i)
      ASSERT_EQ(items[i], whole.structured[c.items][i]) << i;
    EXPECT_EQ(got.structured.value("truncated", true), true);
    const std::string note = got.structured.value("note", "");
    EXPECT_THAT(note, StartsWith(c.notePrefix));
    if (!c.pages) continue;
    const std::string next = "offset=" + std::to_string(items.size());
    EXPECT_THAT(note, HasSubstr(next));
    json more = c.args;
    more["offset"] = items.size();
    const ToolAnswer after = tools.call(c.tool, more);
    ASSERT_FALSE(after.isError) << after.text;
    EXPECT_EQ(after.structured[c.items][0], whole.structured[c.items][items.size()]);
  }
}

TEST(AnswerBudgetTest, AnswersWithinTheBudgetAreUnchanged) {
  const std::pair<std::string, json> calls[] = {
      {"query_metrics", {{"query", "m"}}},
      {"query_metrics_range", {{"query", "m"}, {"start", "1700000000"}, {"end", "1700003600"}}},
      {"find_series", {{"match", "m"}}},
      {"list_label_values", {{"label_name", "s"}}},
      {"list_metric_names", json::object()},
      {"get_metric_metadata", json::object()},
  };
  RangeStore store(4);
  MetricTools tools(store.url());
  MetricTools unbounded(store.url(), budgetOf(0));
  for (const auto& [tool, args] : calls) {
    SCOPED_TRACE(tool);
    EXPECT_EQ(tools.call(tool, args).text, unbounded.call(tool, args).text);
  }
}

// Without a step given, an answer past the budget takes the finest step of the ladder that
// fits, from one more query; one that fits keeps the default minute.
TEST(RangeStepLadderTest, PicksTheFinestStepThatFits) {
  struct Case {
    std::string window;
    int series;
    std::vector<std::string> steps;  // sent to the store, in order
    std::string step;                // the answer's step member; "" when absent
  };
  const Case cases[] = {
      {"1h", 4, {"60"}, ""},
      // A point is about 65 bytes: a day of four series at 1m is 380 kB, at 10m 38 kB.
      {"24h", 4, {"60", "600"}, "10m"},
      {"24h", 1, {"60", "300"}, "5m"},
      {"7d", 4, {"60", "7200"}, "2h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.window + " x" + std::to_string(c.series));
    RangeStore store(c.series);
    MetricTools tools(store.url());
    const json args = {{"query", "sum by (s) (rate(m[5m]))"}, {"start", "-" + c.window}};
    const ToolAnswer got = tools.call("query_metrics_range", args);
    ASSERT_FALSE(got.isError) << got.text;
    EXPECT_EQ(store.steps(), c.steps);
    EXPECT_LE(got.text.size(), kDefaultAnswerBudget);
    EXPECT_EQ(got.structured["series"].size(), static_cast<std::size_t>(c.series));
    EXPECT_FALSE(got.structured.contains("truncated"));
    EXPECT_EQ(got.structured.value("step", ""), c.step);
    if (c.step.empty()) {
      EXPECT_FALSE(got.structured.contains("note"));
    } else {
      EXPECT_EQ(got.structured["note"],
                "step " + c.step + " instead of the default 1m, to fit the answer budget");
    }
  }
}

TEST(RangeStepLadderTest, AGivenStepIsKeptAndTheAnswerCut) {
  struct Case {
    int series;
    std::string step;
    std::string noteStart;
    std::string noteHas;
  };
  const Case cases[] = {
      {4, "5m", "cut to fit the answer budget: series 1 to ", " of 4; go on with offset="},
      {1, "15s", "the first series alone passes the answer budget: kept its first ",
       "a larger step"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    RangeStore store(c.series);
    MetricTools tools(store.url());
    const ToolAnswer got =
        tools.call("query_metrics_range", {{"query", "m"}, {"start", "-24h"}, {"step", c.step}});
    ASSERT_FALSE(got.isError) << got.text;
    EXPECT_EQ(store.steps().size(), 1u) << "a given step is not changed";
    EXPECT_LE(got.text.size(), kDefaultAnswerBudget);
    EXPECT_FALSE(got.structured.contains("step"));
    EXPECT_EQ(got.structured["truncated"], true);
    const std::string note = got.structured["note"];
    EXPECT_THAT(note, StartsWith(c.noteStart));
    EXPECT_THAT(note, HasSubstr(c.noteHas));
    ASSERT_GE(got.structured["series"].size(), 1u);
    EXPECT_GT(got.structured["series"][0]["values"].size(), 100u);
  }
}

TEST(RangeSummaryTest, GivesFiguresPerSeriesInsteadOfPoints) {
  // Values of series 1 over 1700000000..1700003600 by minute: 1000 + (t/60) % 100 + .25, where
  // t/60 runs 28333333..28333393, so the minute residues are 33..93 — max at the end.
  RangeStore store(2);
  MetricTools tools(store.url());
  const ToolAnswer got = tools.call(
      "query_metrics_range",
      {{"query", "m"}, {"start", "1700000000"}, {"end", "1700003600"}, {"summary", true}});
  ASSERT_FALSE(got.isError) << got.text;
  const json& series = got.structured["series"];
  ASSERT_EQ(series.size(), 2u);
  EXPECT_FALSE(series[1].contains("values"));
  const json& sum = series[1]["summary"];
  EXPECT_EQ(sum["points"], 61);
  EXPECT_EQ(sum["first"], "1033.25");
  EXPECT_EQ(sum["last"], "1093.25");
  EXPECT_EQ(sum["min"], "1033.25");
  EXPECT_EQ(sum["max"], "1093.25");
  EXPECT_EQ(sum["mean"], "1063.25");
  EXPECT_THAT(sum["max_at"].get<std::string>(), StartsWith("2023-11-1"));
  EXPECT_EQ(series[0]["summary"]["mean"], "63.25");
}

}  // namespace
}  // namespace tapwire::tools
