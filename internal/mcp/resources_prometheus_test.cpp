// The sensor inventory against a real Prometheus scraping an exporter of ours: what the store
// adds (job and instance labels, its own order of series, numbers as it writes them) must not
// change the entries.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/mcp/resources.hpp"
#include "lib/fiber/fiber.hpp"
#include "testutil/fake_http.hpp"
#include "testutil/prometheus/shared_stores.hpp"
#include "testutil/prometheus/stores.hpp"

namespace tapwire::mcp {
namespace {

using json = nlohmann::json;
using testutil::FakeHttp;

constexpr std::string_view kExposition = R"(# TYPE tapwire_info gauge
tapwire_info{sensor_ip="10.0.0.1",sensor_id="1",operation_id="acme",version="2.3.0",service_name="tapwire-sip",interface="eth0",bpf_filter="udp port 5060"} 1
tapwire_info{sensor_ip="10.0.0.1",sensor_id="1",operation_id="acme",version="2.3.0",service_name="tapwire-rtp",interface="eth0",bpf_filter="udp portrange 10000-20000"} 1
tapwire_info{sensor_ip="10.0.0.2",sensor_id="2",version="2.4.0",service_name="tapwire-sip",interface="eth1",bpf_filter="udp port 5060"} 1
# TYPE tapwire_fraud_rcc_threshold gauge
tapwire_fraud_rcc_threshold{sensor_ip="10.0.0.1",sensor_id="1",operation_id="acme"} 20
# TYPE tapwire_fraud_hfr_pct gauge
tapwire_fraud_hfr_pct{sensor_ip="10.0.0.1",sensor_id="1",operation_id="acme"} 0.25
# TYPE tapwire_fraud_scd_window_s gauge
tapwire_fraud_scd_window_s{sensor_ip="10.0.0.1",sensor_id="1",operation_id="acme"} 1e+21
# TYPE tapwire_fraud_auth_flood_threshold gauge
tapwire_fraud_auth_flood_threshold 5
)";

// Members are destroyed in reverse order, so prometheus goes before the exporter it scrapes.
struct Store {
  std::unique_ptr<FakeHttp> exporter;
  std::unique_ptr<testutil::Prometheus> prometheus;
};

// Prometheus scraping an exporter of ours; started once for the whole program.
base::Result<void> startStore(Store& st) {
  // Every scrape gets the same exposition, with the text format's content type.
  st.exporter = std::make_unique<FakeHttp>([](const FakeHttp::Request&) {
    return FakeHttp::Reply{.body = std::string(kExposition),
                           .contentType = "text/plain; version=0.0.4"};
  });
  // One job, "tapwire", whose only target is the exporter's port on the loopback address.
  auto started = testutil::Prometheus::Start(
      {.targets = {{"tapwire", "127.0.0.1:" + std::to_string(st.exporter->port())}}});
  if (!started) return std::unexpected(started.error());
  st.prometheus = std::move(*started);
  // Waits up to 20 seconds until all 3 info series and all 4 fraud series can be queried (3 + 4 =
  // 7). A read before that could see only part of the inventory.
  return st.prometheus->waitForValue(
      R"(count(tapwire_info) + count({__name__=~"tapwire_fraud_.+"}))", "7",
      std::chrono::seconds(20));
}

// Started through startStore and then shared, so the test asserts store.ready() before it uses the
// store.
testutil::SharedStores<Store> store(startStore);

// The list items of a TOON root array, each as its lines joined, after the header line.
std::vector<std::string> items(const std::string& text, std::string& header) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    if (pos == 0) {
      header = line;
    } else if (line.starts_with("  - ") || out.empty()) {
      out.push_back(line);
    } else {
      out.back() += "\n" + line;
    }
    pos = end + 1;
  }
  return out;
}

TEST(InventoryPrometheusTest, ListsEverySensorSeriesWithItsFraudSettings) {
  ASSERT_TRUE(store.ready());
  auto client = promclient::New(store->prometheus->url());
  ASSERT_TRUE(client.has_value()) << client.error().text;
  mcpserver::Server server({"test", "1"});
  RegisterResources(server, *client);

  mcpserver::SessionState session;
  auto reply = fiber::call([&] {
    return server.handle(session, "resources/read", json{{"uri", "infra://tapwires"}}, {});
  });
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  const std::string text = json::parse(*reply)["contents"][0]["text"];

  // The store orders series its own way; entries are sorted by address, then service.
  std::string header;
  EXPECT_THAT(items(text, header),
              ::testing::ElementsAre("  - SensorIP: 10.0.0.1\n"
                                     "    SensorID: \"1\"\n"
                                     "    OperationID: acme\n"
                                     "    Version: 2.3.0\n"
                                     "    ServiceName: tapwire-rtp\n"
                                     "    Interface: eth0\n"
                                     "    BPFFilter: udp portrange 10000-20000\n"
                                     "    FraudConfig:\n"
                                     "      tapwire_fraud_hfr_pct: \"0.25\"\n"
                                     "      tapwire_fraud_rcc_threshold: \"20\"\n"
                                     "      tapwire_fraud_scd_window_s: \"1000000000000000000000\"",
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
                                     "      tapwire_fraud_scd_window_s: \"1000000000000000000000\"",
                                     "  - SensorIP: 10.0.0.2\n"
                                     "    SensorID: \"2\"\n"
                                     "    OperationID: \"\"\n"
                                     "    Version: 2.4.0\n"
                                     "    ServiceName: tapwire-sip\n"
                                     "    Interface: eth1\n"
                                     "    BPFFilter: udp port 5060\n"
                                     "    FraudConfig:"));
  // Three entries for three series: one sensor's two services are not merged.
  EXPECT_EQ(header, "[3]:");
}

}  // namespace
}  // namespace tapwire::mcp
