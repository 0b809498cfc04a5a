/*
 * Tests the voip_kpis pieces from the inside out: kpiGroupBy checks the requested labels,
 * kpiWindow writes the window as a PromQL duration, kpiQueries builds seven queries from a
 * KpiScope, one per figure, and kpiRows merges their instant-vector answers into one rounded,
 * sorted row per group. The tool tests then call voip_kpis through MetricTools against a FakeHttp
 * store. They read each request's form-encoded body back with formValue to check the PromQL, the
 * evaluation time, the limits, the notes for empty answers and the errors. The last test runs the
 * same call on a fiber and expects all seven queries to be in flight at once.
 */
#include "internal/mcp/tools/voip_kpis.hpp"

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/mcp/tools/metric_testing.hpp"
#include "lib/base/quote.hpp"
#include "lib/fiber/fiber.hpp"
#include "testutil/fake_http.hpp"
#include "testutil/matchers.hpp"

namespace tapwire::tools {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::FakeHttp;
using testutil::HasError;
using testutil::IsOkAnd;
using tools::metrictest::MetricTools;
using tools::metrictest::ToolAnswer;

// A ratio over zero calls yields these non-finite values, and kpiRows is expected to drop them
// from the row.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// ---- templates ----

TEST(VoipKpisTemplatesTest, GroupByIsCheckedAndDefaultsToTheTenant) {
  using list = std::vector<std::string>;
  // With no group_by the rows are per tenant; an explicit empty list is kept and gives a single
  // row over everything, as OneRowForEverythingWithoutGroups shows.
  EXPECT_THAT(kpiGroupBy(std::nullopt), IsOkAnd(list{"operation_id"}));
  EXPECT_THAT(kpiGroupBy(list{}), IsOkAnd(list{}));
  // Repeats are dropped, the order kept: it is the order of the labels in the queries.
  EXPECT_THAT(kpiGroupBy(list{"callee_domain", "sensor_ip", "callee_domain"}),
              IsOkAnd(list{"callee_domain", "sensor_ip"}));
  // Every rejection ends with this same list of the four labels that may be grouped by.
  const std::string allowed = "; allowed: sensor_ip, operation_id, caller_domain, callee_domain";
  EXPECT_THAT(kpiGroupBy(list{"sensor_ip", "job"}),
              HasError("group_by: unknown label \"job\"" + allowed));
  // A label name is never pasted into a query unchecked.
  EXPECT_THAT(kpiGroupBy(list{"le) (x"}), HasError("group_by: unknown label \"le) (x\"" + allowed));
  // An empty name is refused like any other label outside the list.
  EXPECT_THAT(kpiGroupBy(list{""}), HasError("group_by: unknown label \"\"" + allowed));
}

// The cases give the rule by example: 1500 ms keeps its milliseconds, while 90.6 s is rounded to
// 91s and a part below a millisecond never shows.
TEST(VoipKpisTemplatesTest, WindowIsWrittenInWholeSecondsOrMilliseconds) {
  using namespace std::chrono_literals;
  EXPECT_EQ(kpiWindow(1h), "3600s");
  EXPECT_EQ(kpiWindow(1500ms), "1500ms");
  EXPECT_EQ(kpiWindow(1s + 999us), "1s");  // below a millisecond is dropped
  EXPECT_EQ(kpiWindow(1ms), "1ms");
  EXPECT_EQ(kpiWindow(2h - 400us), "7200s");  // "now-2h" to "now", read a moment apart
  EXPECT_EQ(kpiWindow(90s + 600ms), "91s");
}

// The default scope, in full: these are the queries the tool's users see and reuse.
TEST(VoipKpisTemplatesTest, DefaultQueriesPerTenant) {
  // The queries come in a fixed order with calls first, and the row and tool tests below index
  // answers and requests by that order.
  const auto queries = kpiQueries({.groupBy = {"operation_id"}, .window = "3600s"});
  // The "or 0 * calls" in the ratios below gives a zero for each group that has calls but no
  // series of the numerator metric, so such a group shows 0 instead of no figure: a tenant with
  // 1200 calls and no voip_calls_answered series gets asr 0 / 1200 = 0.
  const std::string calls = "sum by (operation_id) (increase(voip_calls_total[3600s]))";
  std::vector<std::pair<std::string, std::string>> got;
  for (const KpiQuery& q : queries) got.emplace_back(q.figure, q.promql);
  EXPECT_THAT(
      got,
      ElementsAre(
          std::pair{"calls", calls},
          std::pair{"asr", "(sum by (operation_id) (increase(voip_calls_answered[3600s])) or 0 * " +
                               calls + ") / " + calls},
          std::pair{"ner",
                    "1 - (sum by (operation_id) (increase(voip_calls_failed[3600s])) or 0 * " +
                        calls + ") / " + calls},
          std::pair{"acd_s",
                    std::string("sum by (operation_id) "
                                "(increase(voip_call_duration_s_sum{voip_call_state=\"completed\"}"
                                "[3600s])) / sum by (operation_id) "
                                "(increase(voip_call_duration_s_count{voip_call_state="
                                "\"completed\"}[3600s]))")},
          std::pair{"mos_avg",
                    std::string("sum by (operation_id) "
                                "(increase(voip_call_mos_sum[3600s])) / sum by "
                                "(operation_id) (increase(voip_call_mos_count[3600s]))")},
          std::pair{"mos_p5", std::string("histogram_quantile(0.05, sum by (operation_id, le) "
                                          "(increase(voip_call_mos_bucket[3600s])))")},
          std::pair{"one_way_share",
                    "(sum by (operation_id) (increase(voip_calls_one_way_audio[3600s])) or 0 * " +
                        calls + ") / " + calls}));
}

// How many times needle occurs in text.
std::size_t occurrences(const std::string& text, std::string_view needle) {
  // Counts non-overlapping matches by resuming after each one; an empty needle would match at the
  // same place forever, so empty filter and join texts are skipped below.
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size()))
    ++n;
  return n;
}

TEST(VoipKpisTemplatesTest, GroupingAndFiltersReachEverySelector) {
  struct Case {
    std::string what;
    KpiScope scope;
    std::string sumBy;        // how every sum opens
    std::string quantileSum;  // the sum inside histogram_quantile
    std::string filter;       // in every selector, "" for none
    std::string join;         // after every increase(), "" for none
  };
  // The value holds a quote, a closing brace and bracket, a PromQL "or", a comment sign, a
  // backslash, a newline and a byte that is not valid UTF-8, so an unescaped copy would change the
  // query; the expected filter shows each one escaped, the newline as \n and the byte as \xff.
  const std::string hostile = "a\"}[5m]) or vector(1) # \\\n\xff";
  // In the service case each increase() is kept only for the sensor_ip and sensor_id pairs of a
  // tapwire_info series with that service_name within the window, and the window is reused exactly
  // as written, 90000ms.
  const Case cases[] = {
      {"one row for everything", {.groupBy = {}, .window = "60s"}, "sum(", "sum by (le) (", "", ""},
      {"two labels in the given order",
       {.groupBy = {"callee_domain", "sensor_ip"}, .window = "60s"},
       "sum by (callee_domain, sensor_ip) (",
       "sum by (callee_domain, sensor_ip, le) (",
       "",
       ""},
      {"tenant",
       {.groupBy = {"sensor_ip"}, .window = "60s", .operationID = "acme"},
       "sum by (sensor_ip) (",
       "sum by (sensor_ip, le) (",
       R"(operation_id="acme")",
       ""},
      {"service",
       {.groupBy = {"sensor_ip"}, .window = "90000ms", .tapwire = "tapwire-sip"},
       "sum by (sensor_ip) (",
       "sum by (sensor_ip, le) (",
       "",
       R"([90000ms]) and on (sensor_ip, sensor_id) last_over_time(tapwire_info{service_name="tapwire-sip"}[90000ms]))"},
      {"hostile values are quoted",
       {.groupBy = {}, .window = "60s", .operationID = hostile, .tapwire = hostile},
       "sum(",
       "sum by (le) (",
       R"(operation_id="a\"}[5m]) or vector(1) # \\\n\xff")",
       R"( and on (sensor_ip, sensor_id) last_over_time(tapwire_info{service_name="a\"}[5m]) or vector(1) # \\\n\xff"}[60s]))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto queries = kpiQueries(c.scope);
    // Every scope yields the same seven figures; only the grouping labels and the filters inside
    // them change.
    ASSERT_EQ(queries.size(), 7u);
    for (const KpiQuery& q : queries) {
      SCOPED_TRACE(q.promql);
      const std::size_t increases = occurrences(q.promql, "increase(");
      // Both spellings of a sum are counted, because a query without groups opens with "sum("
      // instead of "sum by (".
      const std::size_t sums = occurrences(q.promql, "sum(") + occurrences(q.promql, "sum by (");
      EXPECT_GE(increases, 1u);
      EXPECT_EQ(sums, increases) << "every increase is summed per group, never per series";
      // The quantile's sum must also keep le, the bucket label that histogram_quantile reads, so
      // it opens with the group labels plus le and is checked apart from the other sums.
      if (q.figure == "mos_p5") {
        EXPECT_EQ(occurrences(q.promql, c.quantileSum), 1u);
      } else {
        EXPECT_EQ(occurrences(q.promql, c.sumBy), sums);
      }
      if (!c.filter.empty()) {
        // A filter must sit in each selector, so it appears as often as increase() does: asr, for
        // example, has three, two for the answered and calls parts of the numerator and one for
        // the divisor.
        EXPECT_EQ(occurrences(q.promql, c.filter), increases);
      }
      if (!c.join.empty()) {
        EXPECT_EQ(occurrences(q.promql, c.join), increases);
      }
      // The raw value never appears unquoted.
      EXPECT_EQ(q.promql.find("\xff"), std::string::npos);
      EXPECT_EQ(q.promql.find('\n'), std::string::npos);
    }
  }
}

// ---- rows ----

promclient::InstantSample sample(
    std::initializer_list<std::pair<std::string_view, std::string_view>> l, double v) {
  // The timestamp is fixed; these tests vary only the labels and the value.
  return {.Metric = promclient::LabelSet(l), .Value = v, .Timestamp = 1700000000000};
}

TEST(VoipKpisRowsTest, AnswersMergeIntoOneRowPerGroup) {
  const std::vector<std::string> groupBy{"sensor_ip", "callee_domain"};
  const auto queries = kpiQueries({.groupBy = groupBy, .window = "3600s"});
  // Answers run parallel to queries: answers[i] holds the samples returned for queries[i].
  KpiAnswers answers(queries.size());
  // put files a sample under the index of the query whose figure matches, so the test does not
  // depend on the query order.
  auto put = [&](std::string_view figure, promclient::InstantSample s) {
    for (std::size_t i = 0; i < queries.size(); ++i)
      if (queries[i].figure == figure) answers[i].push_back(std::move(s));
  };
  // Group A: every figure, some to round, some out of range.
  put("calls", sample({{"sensor_ip", "A"}, {"callee_domain", "t"}}, 120.6));
  put("asr", sample({{"sensor_ip", "A"}, {"callee_domain", "t"}}, 1.0123));  // extrapolation
  put("ner", sample({{"sensor_ip", "A"}, {"callee_domain", "t"}}, -0.01));
  put("acd_s", sample({{"sensor_ip", "A"}, {"callee_domain", "t"}}, 95.26));
  put("mos_avg", sample({{"sensor_ip", "A"}, {"callee_domain", "t"}}, 4.137));
  put("mos_p5", sample({{"sensor_ip", "A"}, {"callee_domain", "t"}}, 3.0049));
  put("one_way_share", sample({{"sensor_ip", "A"}, {"callee_domain", "t"}}, 0.123456));
  // Group B: no calls in the window, so every ratio divided by zero; the count of 0 stays.
  put("calls", sample({{"sensor_ip", "B"}, {"callee_domain", "t"}}, 0));
  put("asr", sample({{"sensor_ip", "B"}, {"callee_domain", "t"}}, kNaN));
  put("ner", sample({{"sensor_ip", "B"}, {"callee_domain", "t"}}, kNaN));
  put("mos_p5", sample({{"sensor_ip", "B"}, {"callee_domain", "t"}}, kNaN));
  put("one_way_share", sample({{"sensor_ip", "B"}, {"callee_domain", "t"}}, kInf));
  // Group C: a series without callee_domain, as many calls as D, which sorts after it.
  put("calls", sample({{"sensor_ip", "C"}}, 7));
  put("asr", sample({{"sensor_ip", "C"}}, 0.5));
  put("calls", sample({{"sensor_ip", "A"}, {"callee_domain", "u"}}, 7));
  // Group E: only a MOS figure, no count: last.
  put("mos_avg", sample({{"sensor_ip", "0"}, {"callee_domain", "t"}}, 3.3));

  // Rounding traced from group A: calls 120.6 becomes 121, asr 1.0123 and ner -0.01 are held to 1
  // and 0, acd_s 95.26 becomes 95.3, mos_avg 4.137 becomes 4.14, mos_p5 3.0049 becomes 3 and
  // one_way_share 0.123456 becomes 0.1235; NaN and Inf figures vanish while a count of 0 stays.
  const std::vector<KpiRow> rows = kpiRows(groupBy, queries, answers);
  json got = json::array();
  // Figures a row lacks are left out of the encoded text, so the expected JSON simply omits them
  // rather than holding nulls.
  for (const KpiRow& r : rows) got.push_back(json::parse(record::encodeText(r).value()));
  // Rows sort by calls with the most first and ties by label values, so A/u comes before C at 7
  // each, then B with 0; the row without a count comes last although its sensor_ip "0" sorts
  // before "A", and C's missing callee_domain is filled in as an empty value.
  EXPECT_EQ(got, json::parse(R"([
    {"labels": {"sensor_ip": "A", "callee_domain": "t"}, "calls": 121, "asr": 1, "ner": 0,
     "acd_s": 95.3, "mos_avg": 4.14, "mos_p5": 3, "one_way_share": 0.1235},
    {"labels": {"sensor_ip": "A", "callee_domain": "u"}, "calls": 7},
    {"labels": {"sensor_ip": "C", "callee_domain": ""}, "calls": 7, "asr": 0.5},
    {"labels": {"sensor_ip": "B", "callee_domain": "t"}, "calls": 0},
    {"labels": {"sensor_ip": "0", "callee_domain": "t"}, "mos_avg": 3.3}
  ])"))
      << got.dump(1);
}

TEST(VoipKpisRowsTest, OneRowForEverythingWithoutGroups) {
  const auto queries = kpiQueries({.groupBy = {}, .window = "60s"});
  KpiAnswers answers(queries.size());
  // Index 0 is calls and index 1 is asr, the order that DefaultQueriesPerTenant pins down.
  answers[0].push_back(sample({}, 10));
  answers[1].push_back(sample({}, 0.7));
  const std::vector<KpiRow> rows = kpiRows({}, queries, answers);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].Labels.empty());
  EXPECT_EQ(rows[0].Calls, 10);
  EXPECT_EQ(rows[0].Asr, 0.7);
  // No samples at all give no rows, not a single empty row.
  EXPECT_TRUE(kpiRows({}, queries, KpiAnswers(queries.size())).empty());
}

// ---- the tool, against a fake store ----

std::string percentDecoded(std::string_view s) {
  // Undoes form encoding: '+' becomes a space and %XX the byte with that hex value, while a '%'
  // without two characters after it is copied as it is.
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string formValue(std::string_view form, std::string_view name) {
  const std::string key = std::string(name) + "=";
  std::size_t at = 0;
  // Splits the body on '&' and returns the first field with the given name, decoded; the loop also
  // visits the empty field after a trailing '&' and ends once at passes the end.
  while (at <= form.size()) {
    const std::size_t amp = std::min(form.find('&', at), form.size());
    const std::string_view part = form.substr(at, amp - at);
    if (part.starts_with(key)) return percentDecoded(part.substr(key.size()));
    at = amp + 1;
  }
  // A marker instead of an empty string keeps a missing field from matching an expected empty
  // value.
  return "<absent>";
}

// Builds a Prometheus instant-vector success body with one sample per tenant at time 1700000000;
// values stay strings as Prometheus writes them, so "NaN" and "+Inf" can be served.
std::string vectorAnswer(const std::vector<std::pair<std::string, std::string>>& tenants) {
  std::string result = "[";
  for (const auto& [tenant, value] : tenants) {
    if (result.size() > 1) result += ',';
    result += R"({"metric":{"operation_id":")" + tenant + R"("},"value":[1700000000,")" + value +
              R"("]})";
  }
  return R"({"status":"success","data":{"resultType":"vector","result":)" + result + "]}}";
}

// A store that answers each figure's query for three tenants, by the metric the query reads.
FakeHttp::Reply kpiStore(const FakeHttp::Request& r) {
  const std::string q = formValue(r.body, "query");
  FakeHttp::Reply reply;
  // Queries are told apart by their opening text: asr opens with the answered metric, mos_p5 alone
  // reads buckets and calls opens with the total, while ner, acd_s, mos_avg and one_way_share get
  // an empty vector.
  if (q.starts_with("(sum by (operation_id) (increase(voip_calls_answered")) {
    // initech's NaN asr must be dropped, as must globex's +Inf mos_p5 below.
    reply.body = vectorAnswer({{"acme", "0.75"}, {"globex", "0.5"}, {"initech", "NaN"}});
  } else if (q.find("voip_call_mos_bucket") != std::string::npos) {
    reply.body = vectorAnswer({{"acme", "3.2"}, {"globex", "+Inf"}});
  } else if (q.starts_with("sum by (operation_id) (increase(voip_calls_total")) {
    reply.body = vectorAnswer({{"acme", "100"}, {"globex", "400"}, {"initech", "0"}});
  } else {
    reply.body = vectorAnswer({});
  }
  return reply;
}

// The one-hour window between start and end becomes [3600s], and every query is evaluated at the
// end, sent as Unix seconds 1700000000.
TEST(VoipKpisToolTest, RunsOneQueryPerFigureAtTheWindowsEnd) {
  FakeHttp store(kpiStore);
  MetricTools tools(store.url());
  const ToolAnswer got =
      tools.call("voip_kpis", {{"start", "2023-11-14T21:13:20Z"}, {"end", "2023-11-14T22:13:20Z"}});
  ASSERT_FALSE(got.isError) << got.text;

  const auto expected = kpiQueries({.groupBy = {"operation_id"}, .window = "3600s"});
  const auto requests = store.requests();
  // One request per figure, in the order of the queries when the call does not run on a fiber.
  ASSERT_EQ(requests.size(), expected.size());
  json queries = json::object();
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].target, "/api/v1/query");
    EXPECT_EQ(formValue(requests[i].body, "time"), "1700000000");
    EXPECT_EQ(formValue(requests[i].body, "query"), expected[i].promql);
    queries[std::string(expected[i].figure)] = expected[i].promql;
  }
  // The answer lists each figure's PromQL, keyed by figure name, so the user can run it again.
  EXPECT_EQ(got.structured["queries"], queries);
  // globex leads with 400 calls; its +Inf mos_p5 and initech's NaN asr are gone, while initech
  // keeps its 0 calls.
  EXPECT_EQ(got.structured["rows"], json::parse(R"([
    {"labels": {"operation_id": "globex"}, "calls": 400, "asr": 0.5},
    {"labels": {"operation_id": "acme"}, "calls": 100, "asr": 0.75, "mos_p5": 3.2},
    {"labels": {"operation_id": "initech"}, "calls": 0}
  ])"));
  EXPECT_EQ(got.structured["total"], 3);
  EXPECT_FALSE(got.structured.contains("truncated"));
  EXPECT_FALSE(got.structured.contains("note"));
  // No figure is ever written as a non-number.
  EXPECT_EQ(got.text.find("NaN"), std::string::npos);
  EXPECT_EQ(got.text.find("Inf"), std::string::npos);
}

TEST(VoipKpisToolTest, RowsAreCutAtTheLimitWithANote) {
  FakeHttp store(kpiStore);
  MetricTools tools(store.url());
  // Without start and end the default window applies; the limit keeps the two busiest of the three
  // tenants, globex and acme, and total still counts all three.
  const ToolAnswer got = tools.call("voip_kpis", {{"limit", 2}});
  ASSERT_FALSE(got.isError) << got.text;
  EXPECT_EQ(got.structured["rows"].size(), 2u);
  EXPECT_EQ(got.structured["rows"][1]["labels"]["operation_id"], "acme");
  EXPECT_EQ(got.structured["total"], 3);
  EXPECT_EQ(got.structured["truncated"], true);
  EXPECT_THAT(got.structured["note"].get<std::string>(),
              StartsWith("showing the 2 busiest of 3 groups; raise limit"));
}

TEST(VoipKpisToolTest, NoDataSaysWhatToCheck) {
  // Every query gets an empty vector, so no group has a count.
  FakeHttp store(200, vectorAnswer({}));
  MetricTools tools(store.url());
  const ToolAnswer got = tools.call("voip_kpis", {{"operation_id", "nobody"}});
  ASSERT_FALSE(got.isError) << got.text;
  EXPECT_EQ(got.structured["rows"], json::array());
  EXPECT_EQ(got.structured["total"], 0);
  EXPECT_THAT(got.structured["note"].get<std::string>(),
              StartsWith("no call metrics in the window"));
  // Only /api/v1/query requests carry a query; when nothing matches, the tool also asks
  // label-value endpoints, as the next test shows.
  for (const auto& r : store.requests()) {
    if (r.target == "/api/v1/query") {
      EXPECT_THAT(formValue(r.body, "query"), HasSubstr(R"(operation_id="nobody")"));
    }
  }
}

// A store without calls for the filters asked, which knows tenants Acme and Globex and the
// services tapwire-sip and tapwire-rtp.
FakeHttp::Reply knownValuesStore(const FakeHttp::Request& r) {
  FakeHttp::Reply reply;
  // Wraps a JSON array in the success envelope of the label-values endpoints.
  auto list = [](std::string_view items) {
    return R"({"status":"success","data":)" + std::string(items) + "}";
  };
  if (r.target.starts_with("/api/v1/label/operation_id/values"))
    reply.body = list(R"(["Acme","Globex"])");
  else if (r.target.starts_with("/api/v1/label/service_name/values"))
    reply.body = list(R"(["tapwire-rtp","tapwire-sip"])");
  else
    reply.body = vectorAnswer({});
  return reply;
}

// The note looks up the values of the filtered label, operation_id on voip_calls_total and
// service_name on tapwire_info: "acme" finds "Acme" and "tapwire-sipp" finds "tapwire-sip" as near
// values, while "zzz" has none near, so the note lists the two known values instead.
TEST(VoipKpisToolTest, UnknownFiltersAreNamedWithTheNearestKnown) {
  struct Case {
    json args;
    std::string note;
  };
  const Case cases[] = {
      {{{"operation_id", "acme"}},
       R"(no call metrics in the window: no voip_calls_total series has operation_id="acme" in )"
       R"(this time range; near: "Acme")"},
      {{{"tapwire", "tapwire-sipp"}},
       R"(no call metrics in the window: no tapwire_info series has service_name="tapwire-sipp" )"
       R"(in this time range; near: "tapwire-sip")"},
      {{{"operation_id", "zzz"}},
       R"(no call metrics in the window: no voip_calls_total series has operation_id="zzz" in )"
       R"(this time range; its 2 values include "Acme", "Globex")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    // A fresh store for each case keeps each case's requests apart.
    FakeHttp store(knownValuesStore);
    MetricTools tools(store.url());
    const ToolAnswer got = tools.call("voip_kpis", c.args);
    ASSERT_FALSE(got.isError) << got.text;
    EXPECT_EQ(got.structured["rows"], json::array());
    EXPECT_EQ(got.structured["note"], c.note);
  }
}

TEST(VoipKpisToolTest, RowsPastTheAnswerBudgetAreCutWithANote) {
  // Two hundred tenants, each with a count, in a budget of a few rows.
  FakeHttp store([](const FakeHttp::Request& r) {
    std::vector<std::pair<std::string, std::string>> tenants;
    // Only the calls query answers, with counts falling from 1000 for tenant-0 to 801 for
    // tenant-199, so the busiest rows come first and no other figure is present.
    if (formValue(r.body, "query").starts_with("sum by (operation_id) (increase(voip_calls_total"))
      for (int i = 0; i < 200; ++i)
        tenants.emplace_back("tenant-" + std::to_string(i), std::to_string(1000 - i));
    return FakeHttp::Reply{.body = vectorAnswer(tenants)};
  });
  ToolLimits limits;
  // A 4000-character budget holds far fewer than 200 rows; the call still succeeds with the rows
  // cut, and the note reports how many were kept.
  limits.answerBudget = 4000;
  MetricTools tools(store.url(), limits);
  const ToolAnswer got = tools.call("voip_kpis", {{"limit", 200}});
  ASSERT_FALSE(got.isError) << got.text;
  EXPECT_LE(got.text.size(), 4000u);
  const json& rows = got.structured["rows"];
  ASSERT_GT(rows.size(), 0u);
  ASSERT_LT(rows.size(), 200u);
  EXPECT_EQ(rows[0]["labels"]["operation_id"], "tenant-0");
  EXPECT_EQ(got.structured["total"], 200);
  EXPECT_EQ(got.structured["truncated"], true);
  EXPECT_EQ(got.structured["note"], "cut to fit the answer budget: the " +
                                        std::to_string(rows.size()) +
                                        " busiest of 200 groups; narrow with operation_id, "
                                        "tapwire or fewer group_by labels");
}

TEST(VoipKpisToolTest, WindowDefaultsToTheHourBeforeEnd) {
  FakeHttp store(200, vectorAnswer({}));
  MetricTools tools(store.url());
  // A null group_by counts as not given, so the rows stay per tenant; with only end given, the
  // window is the hour before it.
  const ToolAnswer got = tools.call("voip_kpis", {{"end", "1700000000"}, {"group_by", nullptr}});
  ASSERT_FALSE(got.isError) << got.text;
  const auto requests = store.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(formValue(requests[0].body, "time"), "1700000000");
  EXPECT_THAT(formValue(requests[0].body, "query"), HasSubstr("sum by (operation_id)"));
  EXPECT_THAT(formValue(requests[0].body, "query"), HasSubstr("[3600s]"));
}

TEST(VoipKpisToolTest, FaultsAreToolErrors) {
  struct Case {
    json args;
    int status;  // of the store
    std::string want;
    bool asksStore;
  };
  // Argument faults are caught before any request is sent: an unknown label, unparsable times, and
  // an empty or reversed window. A store that answers 503 fails at the first figure, calls, and
  // the error names that figure.
  const Case cases[] = {
      {{{"group_by", {"sensor_ip", "job"}}},
       200,
       R"(group_by: unknown label "job"; allowed: )",
       false},
      {{{"start", "yesterday"}}, 200, R"(start: cannot parse "yesterday")", false},
      {{{"end", "x"}}, 200, R"(end: cannot parse "x")", false},
      {{{"start", "1700000000"}, {"end", "1700000000"}}, 200, "start ", false},
      {{{"start", "1700000060"}, {"end", "1700000000"}}, 200, "start ", false},
      {json::object(), 503, "calls: promclient query: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    // A status of 200 serves an empty vector; any other status serves a plain-text body.
    FakeHttp store(c.status, c.status == 200 ? vectorAnswer({}) : "unavailable");
    MetricTools tools(store.url());
    const ToolAnswer got = tools.call("voip_kpis", c.args);
    EXPECT_TRUE(got.isError);
    EXPECT_THAT(got.text, StartsWith(c.want));
    EXPECT_EQ(store.requests().empty(), !c.asksStore);
  }
  // The schema refuses what is not a list of texts.
  FakeHttp store(200, vectorAnswer({}));
  MetricTools tools(store.url());
  EXPECT_THAT(tools.call("voip_kpis", {{"group_by", "sensor_ip"}}).text,
              StartsWith("validating \"arguments\": "));
}

// On a fiber, as the server runs calls, the figures' queries go out side by side and the
// answer is the same.
TEST(VoipKpisToolTest, OnAFiberTheQueriesRunSideBySide) {
  FakeHttp store(kpiStore);
  MetricTools tools(store.url());
  const json args = {{"start", "1699996400"}, {"end", "1700000000"}};
  const ToolAnswer plain = tools.call("voip_kpis", args);
  ASSERT_FALSE(plain.isError) << plain.text;
  // Connections are counted after the plain call, so only the fiber call's new ones are compared
  // below.
  const int before = store.connections();

  boost::asio::io_context ioc(1);
  std::promise<ToolAnswer> done;
  fiber::spawn(ioc.get_executor(), [&] {
    done.set_value(tools.call("voip_kpis", args));
    ioc.stop();  // the client's idle-connection timer would keep the loop running
  });
  // The guard keeps run() from returning while the fiber waits on replies with no handler queued;
  // the fiber's own stop() is what ends the loop.
  auto work = boost::asio::make_work_guard(ioc);
  std::thread loop([&] { ioc.run(); });
  const ToolAnswer onFiber = done.get_future().get();
  loop.join();
  // The fiber path must give the very same text, row order and notes included.
  EXPECT_EQ(onFiber.text, plain.text);
  // Seven queries in flight at once need seven connections.
  EXPECT_EQ(store.connections() - before, 7);
}

}  // namespace
}  // namespace tapwire::tools
