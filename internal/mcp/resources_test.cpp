/*
 * Tests the three resources against a local HTTP server whose replies come from a Store of canned
 * query bodies. Each ResourcesTest builds that server, a promclient client pointing at its URL,
 * and a Server with the resources registered. setStore replaces the canned answers under the same
 * mutex that the reply callback takes. Reads go through the server's request handling with a fresh
 * session, and the HTTP server's request log shows which queries a read sent and with what time.
 * indexBySensorIP is also tested on its own, with hand-built samples.
 */
#include "internal/mcp/resources.hpp"

#include <mutex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/platform/catalog/metrics.hpp"
#include "lib/fiber/fiber.hpp"
#include "testutil/fake_http.hpp"
#include "testutil/matchers.hpp"

namespace tapwire::mcp {
namespace {

using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::FakeHttp;

constexpr std::string_view kFraudQuery = R"({__name__=~"tapwire_fraud_.+"})";

// The decoded value of one parameter of a form-encoded body.
std::string formValue(std::string_view form, std::string_view name) {
  std::string out;
  std::size_t pos = 0;
  while (pos <= form.size()) {
    std::size_t end = form.find('&', pos);
    if (end == std::string_view::npos) end = form.size();
    std::string_view pair = form.substr(pos, end - pos);
    if (pair.substr(0, name.size() + 1) == std::string(name) + "=") {
      std::string_view v = pair.substr(name.size() + 1);
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '+') {
          out += ' ';
        } else if (v[i] == '%' && i + 2 < v.size()) {
          out += static_cast<char>(std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16));
          i += 2;
        } else {
          out += v[i];
        }
      }
      return out;
    }
    pos = end + 1;
  }
  return out;
}

// An instant vector reply of (labels, value text) samples.
std::string vectorReply(const std::vector<std::pair<json, std::string>>& samples) {
  json result = json::array();
  for (const auto& [labels, value] : samples)
    result.push_back({{"metric", labels}, {"value", json::array({1700000000.5, value})}});
  return json{{"status", "success"}, {"data", {{"resultType", "vector"}, {"result", result}}}}
      .dump();
}

// A metric store that answers the inventory's two queries from canned vectors.
struct Store {
  // Both are empty by default, so a default Store answers like a store with no sensors.
  std::string info = vectorReply({});
  std::string fraud = vectorReply({});
  int failStatus = 0;     // answer every query with this status instead
  std::string failQuery;  // only this query, when set

  // A set failure takes precedence over the canned bodies. A query the inventory is not expected
  // to send gets a 400 bad_data error, so any read that sends one fails.
  FakeHttp::Reply answer(const FakeHttp::Request& r) const {
    const std::string query = formValue(r.body, "query");
    if (failStatus != 0 && (failQuery.empty() || failQuery == query))
      return {.status = failStatus, .body = "overloaded", .contentType = "text/plain"};
    if (query == "tapwire_info") return {.body = info};
    if (query == kFraudQuery) return {.body = fraud};
    return {.status = 400,
            .body = R"({"status":"error","errorType":"bad_data","error":"unexpected query"})"};
  }
};

class ResourcesTest : public ::testing::Test {
 protected:
  // Members are initialized in declaration order: mu_ and store_ come before the HTTP server whose
  // callback uses them, the server comes before client_, which needs its URL, and server_ is ready
  // before RegisterResources runs in the body.
  ResourcesTest()
      : http_([this](const FakeHttp::Request& r) {
          // The callback and setStore both take mu_, so a reply never reads a Store while it is
          // being replaced.
          std::lock_guard lock(mu_);
          return store_.answer(r);
        }),
        client_(std::move(*promclient::New(http_.url()))) {
    RegisterResources(server_, client_);
  }

  void setStore(Store s) {
    std::lock_guard lock(mu_);
    store_ = std::move(s);
  }

  // The read's JSON-RPC result, or its error message.
  base::Result<json> read(const std::string& uri) {
    mcpserver::SessionState session;
    auto reply = fiber::call([&] {
      return server_.handle(session, "resources/read", json{{"uri", uri}}, {});
    });
    if (!reply) return base::fail(reply.error().message);
    return json::parse(*reply);
  }

  // The one text content of a read that must succeed.
  std::string text(const std::string& uri) {
    auto got = read(uri);
    EXPECT_TRUE(got.has_value()) << got.error().text;
    // On failure this returns an empty string after recording the failure, so the caller's checks
    // fail without touching a missing reply.
    if (!got) return "";
    const json& contents = (*got)["contents"];
    EXPECT_EQ(contents.size(), 1u);
    EXPECT_EQ(contents[0]["uri"], uri);
    EXPECT_EQ(contents[0]["mimeType"], "text/toon");
    return contents[0]["text"].get<std::string>();
  }

  std::mutex mu_;
  Store store_;
  FakeHttp http_;
  promclient::Client client_;
  mcpserver::Server server_{{"test", "1"}};
};

// Splits at '\n'. getline gives no empty last line after a trailing newline, so "a\nb\n" and
// "a\nb" both give {a, b}.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST_F(ResourcesTest, ListsThreeToonResources) {
  mcpserver::SessionState session;
  auto reply = server_.handle(session, "resources/list", json::object(), {});
  ASSERT_TRUE(reply.has_value());
  std::vector<std::string> uris;
  const json result = json::parse(*reply);
  for (const json& r : result["resources"]) {
    uris.push_back(r["uri"]);
    EXPECT_EQ(r["mimeType"], "text/toon");
  }
  // The test expects the order in which RegisterResources adds the resources.
  EXPECT_THAT(uris, ElementsAre("catalog://metrics", "catalog://operations", "infra://tapwires"));
}

TEST_F(ResourcesTest, MetricCatalogListsEveryMetricInOrder) {
  const auto got = lines(text("catalog://metrics"));
  ASSERT_GE(got.size(), 5u);
  // The header counts the catalog's rows, 51. The first row shows the key order Name, Kind,
  // Labels, Description, with the labels joined by commas and their count written in the key.
  EXPECT_THAT(std::vector(got.begin(), got.begin() + 5),
              ElementsAre("[51]:", "  - Name: voip.calls.total", "    Kind: counter",
                          "    Labels[5]: sensor_ip,sensor_id,operation_id,caller_domain,"
                          "callee_domain",
                          "    Description: Total completed calls"));
  std::vector<std::string> names;
  for (const std::string& l : got)
    if (l.starts_with("  - Name: ")) names.push_back(l.substr(10));
  ASSERT_EQ(names.size(), catalog::Metrics.size());
  // Names come out in the catalog's own order, one for each metric.
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(names[i], catalog::Metrics[i].Name);
  // Descriptions holding the delimiter are quoted; non-ASCII text stays as it is.
  EXPECT_THAT(got, ::testing::Contains("    Description: \"Packets dropped by pipeline stage "
                                       "(capture, detect, sip, rtp, rtcp, cdr, dedup, defrag, "
                                       "orphan, unmarshal, classify, readerr)\""));
  EXPECT_THAT(got, ::testing::Contains("    Description: Mean Opinion Score (1.0\u20134.5)"));
}

TEST_F(ResourcesTest, OperationCatalogWritesKeyAttributesAsTables) {
  const auto got = lines(text("catalog://operations"));
  ASSERT_GE(got.size(), 6u);
  // KeyAttrs is written as a table: its key line gives the row count and the field names once, and
  // each attribute then takes one comma-separated row.
  EXPECT_THAT(
      std::vector(got.begin(), got.begin() + 6),
      ElementsAre("[8]:", "  - Operation: voip.call",
                  "    Description: Root span covering the full call lifetime. One per call.",
                  "    KeyAttrs[14]{Key,Description}:",
                  "      voip.call_id,Unique call identifier (trace_id)",
                  "      voip.call.state,completed | cancelled | failed | timeout"));
  EXPECT_THAT(got, ::testing::Contains("      rtp.src_ip,\"Source IP:port\""));
  // The text ends with the last attribute of the last operation, with no trailing empty line.
  EXPECT_EQ(got.back(), "      voip.fraud.window_s,Detection window in seconds");
}

TEST_F(ResourcesTest, InventoryShowsEachSensorSeriesWithItsFraudSettings) {
  Store s;
  // In no order: the inventory is sorted by address (numerically), then by the other members.
  s.info = vectorReply({
      {{{"sensor_ip", "10.0.0.10"}, {"sensor_id", "10"}}, "1"},
      {{{"__name__", "tapwire_info"},
        {"sensor_ip", "10.0.0.1"},
        {"sensor_id", "1"},
        {"operation_id", "acme"},
        {"version", "2.3.0"},
        {"service_name", "tapwire-sip"},
        {"interface", "eth0"},
        {"bpf_filter", "udp port 5060"}},
       "1"},
      // A sensor of the global deployment, and a second service on the first sensor.
      {{{"sensor_ip", "10.0.0.2"}, {"sensor_id", "2"}, {"version", "2.4.0"}}, "1"},
      {{{"sensor_ip", "10.0.0.1"}, {"sensor_id", "1"}, {"service_name", "tapwire-rtp"}}, "1"},
  });
  s.fraud = vectorReply({
      {{{"__name__", "tapwire_fraud_rcc_window_s"}, {"sensor_ip", "10.0.0.1"}}, "60"},
      {{{"__name__", "tapwire_fraud_rcc_threshold"}, {"sensor_ip", "10.0.0.1"}}, "20"},
      {{{"__name__", "tapwire_fraud_hfr_pct"}, {"sensor_ip", "10.0.0.1"}}, "0.25"},
      {{{"__name__", "tapwire_fraud_scd_min_duration_s"}, {"sensor_ip", "10.0.0.1"}}, "1e21"},
      // Settings that name no sensor belong to none.
      {{{"__name__", "tapwire_fraud_auth_flood_threshold"}}, "5"},
      {{{"__name__", "tapwire_fraud_auth_flood_threshold"}, {"sensor_ip", ""}}, "6"},
  });
  setStore(s);

  EXPECT_EQ(text("infra://tapwires"),
            "[4]:\n"
            "  - SensorIP: 10.0.0.1\n"
            "    SensorID: \"1\"\n"
            "    OperationID: \"\"\n"
            "    Version: \"\"\n"
            "    ServiceName: tapwire-rtp\n"
            "    Interface: \"\"\n"
            "    BPFFilter: \"\"\n"
            "    FraudConfig:\n"
            "      tapwire_fraud_hfr_pct: \"0.25\"\n"
            "      tapwire_fraud_rcc_threshold: \"20\"\n"
            "      tapwire_fraud_rcc_window_s: \"60\"\n"
            "      tapwire_fraud_scd_min_duration_s: \"1000000000000000000000\"\n"
            "  - SensorIP: 10.0.0.1\n"
            "    SensorID: \"1\"\n"
            "    OperationID: acme\n"
            "    Version: 2.3.0\n"
            "    ServiceName: tapwire-sip\n"
            "    Interface: eth0\n"
            "    BPFFilter: udp port 5060\n"
            "    FraudConfig:\n"
            "      tapwire_fraud_hfr_pct: \"0.25\"\n"
            "      tapwire_fraud_rcc_threshold: \"20\"\n"
            "      tapwire_fraud_rcc_window_s: \"60\"\n"
            "      tapwire_fraud_scd_min_duration_s: \"1000000000000000000000\"\n"
            "  - SensorIP: 10.0.0.2\n"
            "    SensorID: \"2\"\n"
            "    OperationID: \"\"\n"
            "    Version: 2.4.0\n"
            "    ServiceName: \"\"\n"
            "    Interface: \"\"\n"
            "    BPFFilter: \"\"\n"
            "    FraudConfig:\n"
            "  - SensorIP: 10.0.0.10\n"
            "    SensorID: \"10\"\n"
            "    OperationID: \"\"\n"
            "    Version: \"\"\n"
            "    ServiceName: \"\"\n"
            "    Interface: \"\"\n"
            "    BPFFilter: \"\"\n"
            "    FraudConfig:");

  // Both queries are evaluated at one instant.
  const auto reqs = http_.requests();
  // One tapwire_info query, then one fraud query; the second is sent because the inventory had
  // rows.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(formValue(reqs[0].body, "query"), "tapwire_info");
  EXPECT_EQ(formValue(reqs[1].body, "query"), kFraudQuery);
  EXPECT_FALSE(formValue(reqs[0].body, "time").empty());
  // Both requests carry the one instant taken before the first query.
  EXPECT_EQ(formValue(reqs[0].body, "time"), formValue(reqs[1].body, "time"));
}

// With no tapwire_info series the fraud query is never sent, and the text is a single literal line
// instead of an empty list.
TEST_F(ResourcesTest, EmptyInventoryIsOneLineAndOneQuery) {
  setStore({});
  EXPECT_EQ(text("infra://tapwires"), "tapwires[0]: (none)");
  EXPECT_EQ(http_.requests().size(), 1u);
}

TEST_F(ResourcesTest, StoreFailureFailsTheInventoryOnly) {
  struct Case {
    std::string failQuery;
    std::string want;
  };
  // An empty failQuery fails every query, so the first query, tapwire_info, is the one that fails.
  // The second case fails only the fraud query, after tapwire_info has answered. Each message gets
  // its step's prefix, with the resource URI in front of that.
  const Case cases[] = {
      {"",
       "infra://tapwires: query tapwire_info: promclient query: server_error: server error: 503"},
      {std::string(kFraudQuery),
       "infra://tapwires: query fraud config: promclient query: server_error: server error: 503"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failQuery);
    Store s;
    // One info sample, so that in the second case the read goes on to the fraud query.
    s.info = vectorReply({{{{"sensor_ip", "10.0.0.1"}}, "1"}});
    s.failStatus = 503;
    s.failQuery = c.failQuery;
    setStore(s);
    EXPECT_THAT(read("infra://tapwires"), testutil::HasError(c.want));
    // The catalogs still read, because their text was encoded at registration and reading them
    // sends no query.
    EXPECT_THAT(text("catalog://metrics"), StartsWith("[51]:\n"));
    EXPECT_THAT(text("catalog://operations"), StartsWith("[8]:\n"));
  }
}

TEST(IndexBySensorIPTest, LaterSampleOfOneSettingWins) {
  auto sample = [](std::string name, std::string ip, std::string instance, double v) {
    promclient::InstantSample s;
    s.Metric = {{"__name__", name}, {"sensor_ip", ip}, {"instance", instance}};
    s.Value = v;
    return s;
  };
  const FraudIndex index = indexBySensorIP({
      sample("tapwire_fraud_rcc_threshold", "10.0.0.1", "a", 20),
      sample("tapwire_fraud_rcc_threshold", "10.0.0.1", "b", 30),
      sample("tapwire_fraud_hfr_pct", "10.0.0.2", "a", 0.5),
  });
  ASSERT_EQ(index.size(), 2u);
  EXPECT_THAT(*index.at("10.0.0.1"), ElementsAre(std::pair<const std::string, std::string>(
                                         "tapwire_fraud_rcc_threshold", "30")));
  EXPECT_THAT(*index.at("10.0.0.2"), ElementsAre(std::pair<const std::string, std::string>(
                                         "tapwire_fraud_hfr_pct", "0.5")));
}

}  // namespace
}  // namespace tapwire::mcp
