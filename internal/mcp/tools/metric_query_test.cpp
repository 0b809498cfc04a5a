/*
 * Tests the instant and range metric query tools against a fake HTTP metric store. It covers how
 * arguments become request form fields, and how time, step and paging arguments are checked before
 * any request is made. It also checks how store answers are reshaped into labelled samples and
 * series with decimal values and local-zone time texts, and how store failures, cancellation and
 * empty answers come back as tool errors or hints. Each test starts a FakeHttp store with a fixed
 * reply or a handler, points a MetricTools at its URL, calls a tool by name with JSON arguments,
 * then inspects the ToolAnswer and the requests the store recorded. The last tests cover the
 * empty-answer hint, which looks names and labels up in the store and remembers them, and
 * firstSelector.
 */
#include "internal/mcp/tools/metric_query.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>

#include "internal/mcp/tools/metric_testing.hpp"
#include "testutil/fake_http.hpp"
#include "testutil/scoped_env.hpp"

namespace tapwire::tools {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::FakeHttp;
using tools::metrictest::MetricTools;
using tools::metrictest::ToolAnswer;

// Extreme limit and offset for the paging table: with limit kMax and offset 1 the page must still
// end at the last sample, and offset kMax must give an empty page.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Limits without the answer budget, for what pages or keeps whole answers of any size.
ToolLimits unbounded() {
  ToolLimits l;
  // Tests using these limits expect every one of 700 samples or 60,000 points back, so no size cut
  // may apply.
  l.answerBudget = 0;
  return l;
}

// Sets the process's local zone for one test; time texts are written in it.
class ScopedZone {
 public:
  // tzset makes the C library reread TZ now; without it, local-time conversions could keep the
  // zone read before the variable changed.
  explicit ScopedZone(std::string tz) : env("TZ", std::move(tz)) { ::tzset(); }

 private:
  // Declared before env because members are destroyed in reverse order, so this destructor runs
  // only after ScopedEnv has restored TZ; placed below env, it would reread the test's zone
  // instead.
  struct rereadZone {
    ~rereadZone() { ::tzset(); }
  };
  rereadZone reread;  // destroyed last, after env has put TZ back
  testutil::ScopedEnv env;
};

// The result text is spliced in raw, so it must already be valid JSON; the envelope carries status
// "success" whatever the HTTP status the fake store pairs it with.
std::string envelope(std::string_view resultType, const std::string& result) {
  return R"({"status":"success","data":{"resultType":")" + std::string(resultType) +
         R"(","result":)" + result + "}}";
}

// n samples labelled i="0".."n-1", each worth its index.
std::string vectorOf(int n) {
  // For example, vectorOf(2) gives samples i="0" worth "0" and i="1" worth "1", all at 1700000000;
  // the paging tests rely on value and label both equalling the index.
  std::string result = "[";
  for (int i = 0; i < n; ++i) {
    if (i > 0) result += ',';
    result += R"({"metric":{"__name__":"m","i":")" + std::to_string(i) +
              R"("},"value":[1700000000,")" + std::to_string(i) + R"("]})";
  }
  return envelope("vector", result + "]");
}

// n series labelled i="0".."n-1", each with three points a minute apart.
std::string matrixOf(int n) {
  // Every series has the same three points, so a paged answer can be checked by its labels alone.
  std::string result = "[";
  for (int i = 0; i < n; ++i) {
    if (i > 0) result += ',';
    result += R"({"metric":{"i":")" + std::to_string(i) +
              R"("},"values":[[1700000000,"1"],[1700000060,"2"],[1700000120,"3"]]})";
  }
  return envelope("matrix", result + "]");
}

// The value of one form parameter in a request body or query.
std::string formValue(std::string_view form, std::string_view name) {
  // The key includes '=', so "query" does not match a parameter such as "query_x=…"; the first
  // match wins and the value is returned still percent-encoded, e.g. formValue("end=5&query=up",
  // "query") gives "up".
  const std::string key = std::string(name) + "=";
  std::size_t at = 0;
  while (at < form.size()) {
    const std::size_t amp = form.find('&', at);
    const std::string_view part =
        form.substr(at, amp == std::string_view::npos ? std::string_view::npos : amp - at);
    if (part.starts_with(key)) return std::string(part.substr(key.size()));
    if (amp == std::string_view::npos) break;
    at = amp + 1;
  }
  // The marker fails any string comparison, and std::stod throws on it, so a missing parameter
  // cannot pass as a number.
  return "<absent>";
}

// Fractional seconds on the system clock, the scale in which the tools send times.
double unixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Besides the error flag and text, checks that the answer carries no structured data at all.
void expectToolError(const ToolAnswer& got, const ::testing::Matcher<std::string>& text) {
  EXPECT_TRUE(got.isError);
  EXPECT_THAT(got.text, text);
  EXPECT_TRUE(got.structured.is_null()) << "a failed call returns no partial result";
}

// Absent, null and empty time must all be read as "now", so each sent time must fall between two
// clock readings taken around the call.
TEST(QueryMetricsTest, TimeDefaultsToTheMomentOfTheCall) {
  const json absentOrEmpty[] = {json::object(), json{{"time", nullptr}}, json{{"time", ""}}};
  for (const json& extra : absentOrEmpty) {
    SCOPED_TRACE(extra.dump());
    FakeHttp store(200, vectorOf(1));
    MetricTools tools(store.url());
    json args = {{"query", "up"}};
    // update merges the extra keys into args; the empty object leaves only the query.
    args.update(extra);
    const double before = unixNow();
    const ToolAnswer got = tools.call("query_metrics", args);
    const double after = unixNow();
    ASSERT_FALSE(got.isError) << got.text;
    const auto requests = store.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The time is read from the request body, since the instant query is sent as a form POST.
    const double sent = std::stod(formValue(requests[0].body, "time"));
    // The millisecond slack allows for rounding when the time is written as text.
    EXPECT_GE(sent, before - 1e-3);
    EXPECT_LE(sent, after + 1e-3);
  }
}

// With only a query, end is the moment of the call, start is exactly one hour earlier and step is
// sixty seconds.
TEST(QueryMetricsRangeTest, DefaultsCoverTheLastHourAtOneMinute) {
  FakeHttp store(200, matrixOf(1));
  MetricTools tools(store.url());
  const double before = unixNow();
  const ToolAnswer got = tools.call("query_metrics_range", {{"query", "up"}});
  const double after = unixNow();
  ASSERT_FALSE(got.isError) << got.text;
  const auto requests = store.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& body = requests[0].body;
  const double start = std::stod(formValue(body, "start"));
  const double end = std::stod(formValue(body, "end"));
  EXPECT_GE(end, before - 1e-3);
  EXPECT_LE(end, after + 1e-3);
  EXPECT_DOUBLE_EQ(end - start, 3600);  // one reading of the clock for both
  EXPECT_EQ(formValue(body, "step"), "60");
  EXPECT_EQ(formValue(body, "query"), "up");
}

// The RFC3339 start and the Unix-seconds end arrive as whole seconds: the .5 of the end is
// dropped, and 1m30s becomes a step of 90.
TEST(QueryMetricsRangeTest, SendsTheGivenBoundsAndStep) {
  FakeHttp store(200, matrixOf(1));
  MetricTools tools(store.url());
  const ToolAnswer got = tools.call("query_metrics_range", {{"query", "rate(x[5m])"},
                                                            {"start", "2023-11-14T22:13:20Z"},
                                                            {"end", "1700003600.5"},
                                                            {"step", "1m30s"}});
  ASSERT_FALSE(got.isError) << got.text;
  const std::string body = store.requests().at(0).body;
  // The expected body lists parameters in name order, with the query percent-encoded: "(" as %28
  // and "[" as %5B.
  EXPECT_EQ(body, "end=1700003600&query=rate%28x%5B5m%5D%29&start=1700000000&step=90");
}

// Each bad value must give its own message and no store request. The blank "   " is reported as
// "", so text is trimmed before parsing; "now-30" lacks a unit, and "now-1.5d" is refused. When
// start, end and step are all bad, only start is named. A step needs a unit, cannot be negative,
// and its units must run largest first, so "30m1h" fails.
TEST(MetricQueryTest, BadTimesAndStepsFailBeforeTheStoreIsAsked) {
  struct Case {
    std::string tool;
    json args;
    std::string want;
  };
  const std::string forms = " as RFC3339, relative (now-1h, -30m) or Unix seconds";
  const Case cases[] = {
      {"query_metrics", {{"time", "yesterday"}}, "time: cannot parse \"yesterday\"" + forms},
      {"query_metrics", {{"time", "   "}}, "time: cannot parse \"\"" + forms},
      {"query_metrics", {{"time", "now-30"}}, "time: cannot parse \"now-30\"" + forms},
      {"query_metrics_range", {{"start", "now-"}}, "start: cannot parse \"now-\"" + forms},
      {"query_metrics_range", {{"end", "now-1.5d"}}, "end: cannot parse \"now-1.5d\"" + forms},
      {"query_metrics_range",
       {{"start", "x"}, {"end", "y"}, {"step", "z"}},
       "start: cannot parse \"x\"" + forms},
      {"query_metrics_range",
       {{"step", "90"}},
       R"(invalid step "90": not a valid duration string: "90"; give a unit, e.g. "90s")"},
      {"query_metrics_range",
       {{"step", "-5m"}},
       R"(invalid step "-5m": not a valid duration string: "-5m")"},
      {"query_metrics_range",
       {{"step", "30m1h"}},
       R"(invalid step "30m1h": not a valid duration string: "30m1h")"},
      {"query_metrics_range",
       {{"step", "5x"}},
       R"(invalid step "5x": unknown unit "x" in duration "5x")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args.dump());
    // The store's reply suits the tool, so any error can only come from the arguments.
    FakeHttp store(200, c.tool == "query_metrics" ? vectorOf(1) : matrixOf(1));
    MetricTools tools(store.url());
    json args = {{"query", "up"}};
    args.update(c.args);
    expectToolError(tools.call(c.tool, args), c.want);
    EXPECT_TRUE(store.requests().empty());
  }
}

// A missing query, a fractional limit and a null step are refused by schema validation before
// parsing. Unlike a null time, which reads as "now", a null step is outside the schema.
TEST(MetricQueryTest, ArgumentsOutsideTheSchemaAreRefused) {
  FakeHttp store(200, matrixOf(1));
  MetricTools tools(store.url());
  const std::pair<std::string, json> cases[] = {
      {"query_metrics", json::object()},
      {"query_metrics", {{"query", "up"}, {"limit", 1.5}}},
      {"query_metrics_range", {{"query", "up"}, {"step", nullptr}}},
  };
  for (const auto& [tool, args] : cases) {
    SCOPED_TRACE(tool + " " + args.dump());
    expectToolError(tools.call(tool, args), StartsWith("validating \"arguments\": "));
  }
  EXPECT_TRUE(store.requests().empty());
}

TEST(QueryMetricsTest, PagesTheWholeAnswer) {
  struct Case {
    std::int64_t limit;
    std::int64_t offset;
    int count;
    int first;  // index of the first sample on the page
    bool truncated;
  };
  // Reading the table: a limit of zero or below gives the default page of 500, and a negative
  // offset counts from 0. An offset at or past 700 gives an empty page. A page is marked truncated
  // only when samples remain after it: offset 1 with limit 698 ends at 699 of 700, so truncated;
  // with limit 699 it ends at 700, so not.
  const Case cases[] = {
      {0, 0, 500, 0, true},     {0, 600, 100, 600, false},  {0, 700, 0, 0, false},
      {0, 9999, 0, 0, false},   {-1, 0, 500, 0, true},      {10, -5, 10, 0, true},
      {1000, 0, 700, 0, false}, {100, 650, 50, 650, false}, {kMax, 1, 699, 1, false},
      {1, kMax, 0, 0, false},   {699, 1, 699, 1, false},    {698, 1, 698, 1, true},
  };
  FakeHttp store(200, vectorOf(700));
  // The unbounded limits let a page of 700 samples through whole, so only limit and offset shape
  // it.
  MetricTools tools(store.url(), unbounded());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.limit) + " " + std::to_string(c.offset));
    const ToolAnswer got =
        tools.call("query_metrics", {{"query", "m"}, {"limit", c.limit}, {"offset", c.offset}});
    ASSERT_FALSE(got.isError) << got.text;
    const json& samples = got.structured["samples"];
    ASSERT_TRUE(samples.is_array());  // an empty page is [], never null
    ASSERT_EQ(samples.size(), static_cast<std::size_t>(c.count));
    if (c.count > 0) {
      EXPECT_EQ(samples[0]["labels"]["i"], std::to_string(c.first));
      // Each value equals its index, so the last sample proves that the page ends where the table
      // says.
      EXPECT_EQ(samples.back()["value"], std::to_string(c.first + c.count - 1));
    }
    EXPECT_EQ(got.structured["total"], 700);
    // When a page reaches the end, "truncated" is left out, not written as false.
    EXPECT_EQ(got.structured.contains("truncated"), c.truncated);
    if (c.truncated) {
      EXPECT_EQ(got.structured["truncated"], true);
    }
  }
}

// Range answers are paged by series: a limit of zero or below gives 50 series, and each kept
// series keeps all three of its points.
TEST(QueryMetricsRangeTest, PagesSeriesNeverPoints) {
  struct Case {
    std::int64_t limit;
    std::int64_t offset;
    int count;
    int first;
    bool truncated;
  };
  const Case cases[] = {
      {0, 0, 50, 0, true},     {0, 100, 20, 100, false}, {-3, -3, 50, 0, true},
      {1, 119, 1, 119, false}, {0, 120, 0, 0, false},    {200, 0, 120, 0, false},
  };
  FakeHttp store(200, matrixOf(120));
  MetricTools tools(store.url());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.limit) + " " + std::to_string(c.offset));
    const ToolAnswer got = tools.call("query_metrics_range",
                                      {{"query", "m"}, {"limit", c.limit}, {"offset", c.offset}});
    ASSERT_FALSE(got.isError) << got.text;
    const json& series = got.structured["series"];
    ASSERT_TRUE(series.is_array());
    ASSERT_EQ(series.size(), static_cast<std::size_t>(c.count));
    if (c.count > 0) {
      EXPECT_EQ(series[0]["labels"], (json{{"i", std::to_string(c.first)}}));
    }
    for (const json& s : series) {
      ASSERT_EQ(s["values"].size(), 3u);
      // Points carry an empty labels object; the series labels live only on the series.
      for (const json& point : s["values"]) EXPECT_EQ(point["labels"], json::object());
    }
    EXPECT_EQ(got.structured["total"], 120);
    EXPECT_EQ(got.structured.contains("truncated"), c.truncated);
  }
}

TEST(QueryMetricsTest, WritesValuesAsPlainDecimalsAndTimesAsTimeText) {
  struct Case {
    std::string sample;  // the store's "value" pair
    std::string value;
    std::string timestamp;
  };
  // Values are written as plain decimals: 1e+21 and 1e-07 are expanded, and -0, NaN and the
  // infinities stay as the store wrote them. Times drop their fraction by rounding down, so -1.5
  // becomes 1969-12-31T23:59:58Z.
  const Case cases[] = {
      {R"([1700000000.75,"0.25"])", "0.25", "2023-11-14T22:13:20Z"},  // milliseconds cut off
      {R"([1700000000,"1"])", "1", "2023-11-14T22:13:20Z"},
      {R"([1700000000,"1e+21"])", "1000000000000000000000", "2023-11-14T22:13:20Z"},
      {R"([1700000000,"1e-07"])", "0.0000001", "2023-11-14T22:13:20Z"},
      {R"([1700000000,"-2.5"])", "-2.5", "2023-11-14T22:13:20Z"},
      {R"([1700000000,"-0"])", "-0", "2023-11-14T22:13:20Z"},
      {R"([1700000000,"NaN"])", "NaN", "2023-11-14T22:13:20Z"},
      {R"([1700000000,"+Inf"])", "+Inf", "2023-11-14T22:13:20Z"},
      {R"([1700000000,"-Inf"])", "-Inf", "2023-11-14T22:13:20Z"},
      {R"([0.001,"1"])", "1", "1970-01-01T00:00:00Z"},
      {R"([-1.5,"1"])", "1", "1969-12-31T23:59:58Z"},  // whole seconds round down
      // Beyond what an instant can hold: written at the end of the range, not overflowed.
      {R"([99999999999999,"1"])", "1", "2262-04-11T23:47:16Z"},
  };
  // UTC, so every expected time text ends in Z.
  const ScopedZone utc("UTC");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sample);
    // A scalar (scalar(…), a number) reads as one sample without labels.
    for (const std::string& answer :
         {envelope("vector", R"([{"metric":{},"value":)" + c.sample + "}]"),
          envelope("scalar", c.sample)}) {
      SCOPED_TRACE(answer);
      FakeHttp store(200, answer);
      MetricTools tools(store.url());
      const ToolAnswer got = tools.call("query_metrics", {{"query", "x"}});
      ASSERT_FALSE(got.isError) << got.text;
      const json want = {
          {"labels", json::object()}, {"value", c.value}, {"timestamp", c.timestamp}};
      // The same sample is tried as a one-sample vector and as a scalar, and both must give one
      // unlabelled sample.
      EXPECT_EQ(got.structured["samples"], json::array({want}));
      EXPECT_EQ(got.structured["total"], 1);
    }
  }
}

// kHeavyPoints must be counted over all series together: 0 and kHeavyPoints - 1 points are light,
// and kHeavyPoints is heavy.
TEST(QueryMetricsRangeTest, LargeResultsAreEncodedOffTheLoop) {
  // The server finds the tool's own measure of its result.
  for (const std::size_t points : {std::size_t{0}, kHeavyPoints - 1, kHeavyPoints}) {
    QueryMetricsRangeResult r;
    r.Series.resize(2);
    // Splitting the points between two series, unevenly when the count is odd, checks that the sum
    // is used and not the size of one series.
    r.Series[0].Values.resize(points / 2);
    r.Series[1].Values.resize(points - points / 2);
    EXPECT_EQ(mcpserver::heavyToEncode(r), points >= kHeavyPoints) << points;
  }
}

TEST(QueryMetricsRangeTest, LargeAnswersKeepEveryPoint) {
  // On both sides of the size from which the points are shaped and encoded off the event
  // loop; the largest is megabytes of store answer and of result.
  const std::size_t sizes[] = {kHeavyPoints - 1, kHeavyPoints, 60'000};
  const ScopedZone utc("UTC");
  constexpr std::int64_t kStart = 1'700'000'000;
  constexpr int kSeries = 4;
  // The expected time text for a Unix second, built with gmtime_r; it matches the tool's output
  // only because the zone is UTC.
  auto timeText = [](std::int64_t unix) {
    const time_t t = unix;
    struct tm parts {};
    gmtime_r(&t, &parts);
    char buf[32];
    // strftime returns the number of characters written, which sets the string's length.
    return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &parts));
  };
  for (const std::size_t points : sizes) {
    SCOPED_TRACE(points);
    // Series s holds points (s + 1) * points / kSeries - s * points / kSeries: all of them
    // between the four. Point j of series s is worth s * 1e6 + j at kStart + 15 j.
    std::string result = "[";
    std::vector<std::size_t> counts;
    for (int s = 0; s < kSeries; ++s) {
      // The quotient differences add up to exactly points. For example, 10 points give 2, 3, 2 and
      // 3 to series 0 to 3, since 10/4 = 2, 20/4 = 5, 30/4 = 7 and 40/4 = 10.
      const std::size_t n = (s + 1) * points / kSeries - s * points / kSeries;
      counts.push_back(n);
      if (s > 0) result += ',';
      result += R"({"metric":{"s":")" + std::to_string(s) + R"("},"values":[)";
      for (std::size_t j = 0; j < n; ++j) {
        if (j > 0) result += ',';
        result += "[" + std::to_string(kStart + 15 * static_cast<std::int64_t>(j)) + ",\"" +
                  std::to_string(s * 1'000'000 + static_cast<std::int64_t>(j)) + "\"]";
      }
      result += "]}";
    }
    FakeHttp store(200, envelope("matrix", result + "]"));
    // Unbounded limits, so no answer budget cuts the 60,000-point case.
    MetricTools tools(store.url(), unbounded());
    const ToolAnswer got = tools.call("query_metrics_range", {{"query", "x"}});
    // Only the head of an error is printed, as the text could be very long.
    ASSERT_FALSE(got.isError) << got.text.substr(0, 300);
    const json& series = got.structured["series"];
    ASSERT_EQ(series.size(), static_cast<std::size_t>(kSeries));
    EXPECT_EQ(got.structured["total"], kSeries);
    for (int s = 0; s < kSeries; ++s) {
      const json& values = series[static_cast<std::size_t>(s)]["values"];
      EXPECT_EQ(series[static_cast<std::size_t>(s)]["labels"], (json{{"s", std::to_string(s)}}));
      ASSERT_EQ(values.size(), counts[static_cast<std::size_t>(s)]);
      std::size_t wrong = 0;
      for (std::size_t j = 0; j < values.size(); ++j) {
        const json want = {{"labels", json::object()},
                           {"value", std::to_string(s * 1'000'000 + static_cast<std::int64_t>(j))},
                           {"timestamp", timeText(kStart + 15 * static_cast<std::int64_t>(j))}};
        // wrong++ == 0 holds only for the first mismatch, so one bad series reports one failure
        // instead of thousands.
        if (values[j] != want && wrong++ == 0) ADD_FAILURE() << values[j] << " != " << want;
      }
      EXPECT_EQ(wrong, 0u) << "series " << s;
    }
  }
}

// POSIX TZ offsets have the opposite sign to the written offset: "XST-2" is two hours ahead of UTC
// and "YST5:30" five and a half hours behind. Only UTC is written with Z. The .999 of the first
// point is cut off, not rounded up.
TEST(QueryMetricsTest, TimesAreWrittenInTheLocalZone) {
  const std::string body = envelope("matrix", R"([{"metric":{"a":"b"},"values":)"
                                              R"([[1700000000.999,"1"],[1700003600,"2"]]}])");
  const std::pair<std::string, std::vector<std::string>> zones[] = {
      {"UTC", {"2023-11-14T22:13:20Z", "2023-11-14T23:13:20Z"}},
      {"XST-2", {"2023-11-15T00:13:20+02:00", "2023-11-15T01:13:20+02:00"}},
      {"YST5:30", {"2023-11-14T16:43:20-05:30", "2023-11-14T17:43:20-05:30"}},
  };
  for (const auto& [zone, want] : zones) {
    SCOPED_TRACE(zone);
    const ScopedZone tz(zone);
    FakeHttp store(200, body);
    MetricTools tools(store.url());
    const ToolAnswer got = tools.call("query_metrics_range", {{"query", "x"}});
    ASSERT_FALSE(got.isError) << got.text;
    const json& values = got.structured["series"][0]["values"];
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0]["timestamp"], want[0]);
    EXPECT_EQ(values[1]["timestamp"], want[1]);
  }
}

TEST(QueryMetricsTest, LabelsArePassedWhole) {
  // Labels must come back whole: __name__ included, an escaped quote kept as a quote, and a sample
  // without "metric" given empty labels.
  FakeHttp store(200, envelope("vector", R"([)"
                                         R"({"metric":{"__name__":"up","job":"sip","a":"x\"y"},)"
                                         R"("value":[1,"1"]},)"
                                         R"({"metric":{"job":"rtp"},"value":[1,"2"]},)"
                                         R"({"value":[1,"3"]}])"));
  MetricTools tools(store.url());
  const ToolAnswer got = tools.call("query_metrics", {{"query", "up"}});
  ASSERT_FALSE(got.isError) << got.text;
  const json& samples = got.structured["samples"];
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_EQ(samples[0]["labels"], (json{{"__name__", "up"}, {"job", "sip"}, {"a", "x\"y"}}));
  EXPECT_EQ(samples[1]["labels"], (json{{"job", "rtp"}}));
  EXPECT_EQ(samples[2]["labels"], json::object());
}

// Both labels are copied as they are, and an empty set gives an empty map.
TEST(ModelLabelsToMapTest, CopiesEveryLabel) {
  const promclient::LabelSet labels = {{"__name__", "up"}, {"job", "sip"}};
  EXPECT_EQ(modelLabelsToMap(labels),
            (std::map<std::string, std::string>{{"__name__", "up"}, {"job", "sip"}}));
  EXPECT_TRUE(modelLabelsToMap(promclient::LabelSet{}).empty());
}

TEST(MetricQueryTest, StoreFailuresPassThroughUnchanged) {
  struct Case {
    std::string name;
    std::string tool;
    FakeHttp::Reply reply;
    ::testing::Matcher<std::string> want;
  };
  const std::string vector = vectorOf(2);
  // Each store failure becomes the tool's error text, prefixed by the promclient call that met it.
  // A 400 status with a success body counts as inconsistent, and a matrix for an instant query
  // gets advice on what to use instead. One bad sample after good ones fails the whole call, and a
  // body cut short gives unexpected EOF.
  const Case cases[] = {
      {"503",
       "query_metrics_range",
       {.status = 503, .body = "busy"},
       ::testing::Eq("promclient query_range: server_error: server error: 503")},
      {"400 with a success body",
       "query_metrics",
       {.status = 400, .body = vector},
       ::testing::Eq("promclient query: bad_response: inconsistent body for response code")},
      {"store refusal",
       "query_metrics",
       {.status = 400,
        .body = R"({"status":"error","errorType":"bad_data","error":"1:5: parse error"})"},
       ::testing::Eq("promclient query: bad_data: 1:5: parse error")},
      {"matrix for an instant query",
       "query_metrics",
       {.body = matrixOf(1)},
       ::testing::Eq("promclient query: the expression gives a range vector: use "
                     "query_metrics_range, or wrap it in a function such as rate(…[5m])")},
      {"vector for a range query",
       "query_metrics_range",
       {.body = vector},
       ::testing::Eq("promclient query_range: unexpected result type model.Vector")},
      {"string",
       "query_metrics",
       {.body = envelope("string", R"([1700000000,"a"])")},
       ::testing::Eq(R"(promclient query: unexpected value type "string")")},
      {"garbage",
       "query_metrics",
       {.body = "<html>bad gateway</html>"},
       StartsWith("promclient query: bad_response: ")},
      {"wrong envelope",
       "query_metrics_range",
       {.body = "[1,2]"},
       StartsWith("promclient query_range: bad_response: ")},
      {"bad sample after good ones",
       "query_metrics",
       {.body = envelope("vector", R"([{"value":[1,"1"]},{"value":[1,"2"]},{"value":[1,3]}])")},
       ::testing::Eq("promclient query: sample value must be a quoted string")},
      {"truncated body",
       "query_metrics",
       {.body = vector.substr(0, vector.size() / 2), .mode = FakeHttp::Mode::Truncate},
       ::testing::Eq("promclient query: unexpected EOF")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler holds c by reference, which is safe only because store is destroyed before the
    // loop moves on.
    FakeHttp store([&](const FakeHttp::Request&) { return c.reply; });
    MetricTools tools(store.url());
    expectToolError(tools.call(c.tool, {{"query", "up"}}), c.want);
  }
}

// When the store answers 405 to the POST, the same query is sent again as a GET, and that answer
// is used.
TEST(MetricQueryTest, RefusedPostIsSentAgainAsGet) {
  FakeHttp store([](const FakeHttp::Request& r) {
    FakeHttp::Reply reply;
    if (r.method == "POST") {
      reply.status = 405;
      reply.body = "method not allowed";
    } else {
      reply.body = vectorOf(3);
    }
    return reply;
  });
  MetricTools tools(store.url());
  const ToolAnswer got = tools.call("query_metrics", {{"query", "up"}, {"time", "1700000000"}});
  ASSERT_FALSE(got.isError) << got.text;
  EXPECT_EQ(got.structured["total"], 3);
  const auto requests = store.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "GET");
  // In the GET the parameters move into the target's query string, still in name order.
  EXPECT_EQ(requests[1].target, "/api/v1/query?query=up&time=1700000000");
}

TEST(MetricQueryTest, StoreThatIsDown) {
  std::string url;
  {
    FakeHttp gone(200, "");
    url = gone.url();
  }
  MetricTools tools(url);
  // Both tools report the failed POST with the store's URL and the connection error.
  expectToolError(tools.call("query_metrics", {{"query", "up"}}),
                  ::testing::AllOf(StartsWith("promclient query: Post \"" + url),
                                   HasSubstr("connection refused")));
  expectToolError(tools.call("query_metrics_range", {{"query", "up"}}),
                  ::testing::AllOf(StartsWith("promclient query_range: Post \"" + url),
                                   HasSubstr("connection refused")));
}

// The store sends a partial body and then stalls, so the call can end only through the stop token.
TEST(MetricQueryTest, CancelledCallEndsWithTheContextError) {
  FakeHttp store([](const FakeHttp::Request&) {
    return FakeHttp::Reply{.body = "{\"status\":", .mode = FakeHttp::Mode::StallBody};
  });
  MetricTools tools(store.url());
  std::stop_source stop;
  std::atomic<bool> done{false};
  std::thread canceller([&] {
    // Waits until the store has seen the request, so the stop arrives while the tool is reading
    // the body; done lets the thread exit if the call returns first.
    while (!done && store.requests().empty())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop.request_stop();
  });
  expectToolError(tools.call("query_metrics_range", {{"query", "up"}}, stop.get_token()),
                  ::testing::Eq("promclient query_range: context canceled"));
  done = true;
  canceller.join();
}

}  // namespace
}  // namespace tapwire::tools

namespace tapwire::tools {
namespace {

// The form value of a request target, decoded.
std::string targetValue(const std::string& target, std::string_view key) {
  // Each pair is decoded ('+' to space, %XX to its byte) before it is split at '=', so
  // "match%5B%5D=a+b" matches key "match[]" and gives "a b". A target without '?' or without the
  // key gives "".
  const std::size_t q = target.find('?');
  if (q == std::string::npos) return "";
  std::string_view rest = std::string_view(target).substr(q + 1);
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    std::string decoded;
    for (std::size_t i = 0; i < pair.size(); ++i) {
      if (pair[i] == '+') {
        decoded += ' ';
      } else if (pair[i] == '%' && i + 2 < pair.size()) {
        decoded += static_cast<char>(std::stoi(std::string(pair.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        decoded += pair[i];
      }
    }
    const std::size_t eq = decoded.find('=');
    if (decoded.substr(0, eq) == key) return decoded.substr(eq + 1);
  }
  return "";
}

// A store holding voip_calls_total (labels sensor_ip and operation_id) and the histogram
// voip_call_mos (as its _bucket, _sum and _count series); every query answers nothing.
FakeHttp::Reply emptyAnswerStore(const FakeHttp::Request& r) {
  // Every reply has status "success"; what varies is the data.
  auto ok = [](const std::string& data) {
    return FakeHttp::Reply{.body = R"({"status":"success","data":)" + data + "}"};
  };
  const std::string path = r.target.substr(0, r.target.find('?'));
  const std::string match = targetValue(r.target, "match[]");
  if (path == "/api/v1/query") return ok(R"({"resultType":"vector","result":[]})");
  if (path == "/api/v1/query_range") return ok(R"({"resultType":"matrix","result":[]})");
  // The decoded match[] is compared exactly, so label lists come back only for that precise
  // selector.
  const bool calls = match == R"({__name__="voip_calls_total"})";
  if (path == "/api/v1/labels")
    return ok(calls ? R"(["__name__","operation_id","sensor_ip"])" : "[]");
  // Metric names are listed only when no match[] is given; a filtered name lookup gets an empty
  // list.
  if (path == "/api/v1/label/__name__/values")
    return ok(match.empty() ? R"(["voip_call_mos_bucket","voip_call_mos_count",)"
                              R"("voip_call_mos_sum","voip_calls_total"])"
                            : "[]");
  if (path == "/api/v1/label/sensor_ip/values" && calls)
    return ok(R"(["10.10.0.12","10.10.0.13","10.10.0.14","10.10.0.15","10.10.0.16","10.10.0.17"])");
  if (path == "/api/v1/label/operation_id/values" && calls) return ok(R"(["Acme"])");
  // Any other path, or a label asked for another metric, gets an empty list.
  return ok("[]");
}  // namespace

// Each query gets an empty answer, and the hint must explain why. A histogram's base name gets
// quantile and mean advice, and an unknown label lists the real labels. A wrong value names a near
// one, or the first five of a label's values. An unknown metric points to a near name or to
// list_metric_names. A query with no selector, or one that the lookups cannot fault, gets no hint.
TEST(EmptyAnswerHintTest, SaysWhyAQueryGaveNothing) {
  const std::string mosAdvice =
      "voip_call_mos is a histogram, stored as voip_call_mos_bucket, voip_call_mos_sum and "
      "voip_call_mos_count: use histogram_quantile(0.5, sum by (le) "
      "(rate(voip_call_mos_bucket[5m]))) for a quantile, or voip_call_mos_sum / "
      "voip_call_mos_count for the mean";
  const std::string noSensor =
      "voip_calls_total has no label sensor; its labels: operation_id, sensor_ip";
  struct Case {
    std::string tool;
    std::string query;
    // lookUps is the number of store requests the hint needs beyond the query itself.
    std::string want;  // "": no hint
    std::size_t lookUps;
  };
  const Case cases[] = {
      {"query_metrics", "voip_call_mos", mosAdvice, 2},
      {"query_metrics_range", "avg(voip_call_mos)", mosAdvice, 2},
      {"query_metrics", R"(voip_calls_total{sensor="10.10.0.12"})", noSensor, 1},
      {"query_metrics", R"(sum by (sensor_ip) (rate(voip_calls_total{sensor="x"}[5m])))", noSensor,
       1},
      {"query_metrics", R"(voip_calls_total{operation_id="acme"})",
       R"(no voip_calls_total series has operation_id="acme"; near: operation_id="Acme")", 2},
      {"query_metrics", R"(voip_calls_total{sensor_ip="10.10.0.99", operation_id="Acme"})",
       R"(no voip_calls_total series has sensor_ip="10.10.0.99"; its 6 values include )"
       R"("10.10.0.12", "10.10.0.13", "10.10.0.14", "10.10.0.15", "10.10.0.16", …)",
       2},
      {"query_metrics", "no_such_metric > 0",
       "no metric no_such_metric in the store in this time range; list_metric_names lists them", 2},
      {"query_metrics", "rate(voip_calls_totl[5m])",
       "no metric voip_calls_totl in the store in this time range; near: voip_calls_total", 2},
      // Present, as far as one label can tell: no hint.
      {"query_metrics", R"(voip_calls_total{sensor_ip="10.10.0.12"} > 5)", "", 2},
      {"query_metrics", "vector(0) > 1", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    FakeHttp store(emptyAnswerStore);
    MetricTools tools(store.url());
    for (int round = 0; round < 2; ++round) {  // the second call is answered from memory
      const ToolAnswer got = tools.call(c.tool, {{"query", c.query}});
      ASSERT_FALSE(got.isError) << got.text;
      EXPECT_EQ(got.structured["total"], 0);
      if (c.want.empty()) {
        EXPECT_FALSE(got.structured.contains("hint")) << got.text;
      } else {
        EXPECT_EQ(got.structured["hint"], c.want);
      }
    }
    // Two query requests plus the lookups of the first round only, which proves that the second
    // hint was built without asking the store again.
    EXPECT_EQ(store.requests().size(), 2 + c.lookUps);
  }
}

// An answer with samples gets no hint and makes no lookups, whatever the query names.
TEST(EmptyAnswerHintTest, AnswersWithSamplesStayAsTheyWere) {
  FakeHttp store(200, vectorOf(1));
  MetricTools tools(store.url());
  const ToolAnswer got = tools.call("query_metrics", {{"query", "voip_call_mos"}});
  ASSERT_FALSE(got.isError) << got.text;
  EXPECT_FALSE(got.structured.contains("hint"));
  EXPECT_EQ(store.requests().size(), 1u);
}

// The agents name their metrics with dots, which the store cannot parse.
TEST(EmptyAnswerHintTest, DottedNamesAreGivenTheirStoreNames) {
  // The store's parse error is kept, and the tool appends the underscore form of the dotted name;
  // for the histogram's dotted name, the histogram advice follows too.
  FakeHttp store(400, R"({"status":"error","errorType":"bad_data","error":"1:5: parse error"})");
  MetricTools tools(store.url());
  const ToolAnswer got = tools.call("query_metrics", {{"query", "rate(voip.calls.total[5m])"}});
  EXPECT_TRUE(got.isError);
  EXPECT_EQ(got.text,
            "promclient query: bad_data: 1:5: parse error: voip.calls.total is written "
            "voip_calls_total in the store (names use _, not .)");
  const ToolAnswer mos = tools.call("query_metrics_range", {{"query", "voip.call.mos"}});
  EXPECT_THAT(mos.text, HasSubstr(": voip.call.mos is written voip_call_mos in the store (names "
                                  "use _, not .); voip_call_mos is a histogram, stored as "));
}

// The first series selector is found through functions, offsets and binary operators, and names
// given only as __name__ count as metrics. Only = matchers are kept, single-quoted values
// included; !=, =~, grouping labels and string arguments are ignored. Numbers, vector() and
// strings give no selector.
TEST(FirstSelectorTest, FindsTheFirstMetricAndItsEqualityMatchers) {
  using Equals = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string query;
    // nullopt means firstSelector must find no selector at all.
    std::optional<std::string> metric;
    Equals equals;
  };
  const Case cases[] = {
      {"up", "up", {}},
      {R"(up{job="a", x!="b", y=~"c", z='d'})", "up", {{"job", "a"}, {"z", "d"}}},
      {"sum without (le) (rate(m_bucket[5m] offset 1h))", "m_bucket", {}},
      {R"(count(x) by (sensor_ip) > on (a) group_left (b) y)", "x", {}},
      {R"({__name__="m", a="1"})", "m", {{"a", "1"}}},
      {R"x(label_replace(up, "dst", "$1", "src", "(.*)"))x", "up", {}},
      {"histogram_quantile(0.9, sum by (le) (rate(a_bucket[1m])))", "a_bucket", {}},
      {"1 + 2e3", std::nullopt, {}},
      {R"(vector(1) and on() "s")", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const auto got = firstSelector(c.query);
    ASSERT_EQ(got.has_value(), c.metric.has_value());
    // When no selector is expected, only its absence is checked.
    if (!got) continue;
    EXPECT_EQ(got->Metric, *c.metric);
    EXPECT_EQ(got->Equals, c.equals);
  }
}

}  // namespace
}  // namespace tapwire::tools
