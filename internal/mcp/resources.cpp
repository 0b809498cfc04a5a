#include "internal/mcp/resources.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/platform/catalog/metrics.hpp"
#include "lib/base/numfmt.hpp"
#include "lib/toon/toon.hpp"

namespace tapwire::mcp {
namespace {

using ojson = nlohmann::ordered_json;

constexpr std::string_view kMimeType = "text/toon";

// One row of the inventory; the member order is the key order of the resource text.
struct tapwireEntry {
  std::string SensorIP;
  std::string SensorID;
  std::string OperationID;
  std::string Version;
  std::string ServiceName;
  std::string Interface;
  std::string BPFFilter;
  std::shared_ptr<const SensorFraudConfig> FraudConfig;  // null when the sensor reports none
};

std::string label(const promclient::LabelSet& labels, const std::string& name) {
  auto it = labels.find(name);
  return it == labels.end() ? std::string() : std::string(it->second);
}

// An IPv4 address as a number, so that 10.0.0.2 sorts before 10.0.0.10; nullopt for anything
// else.
std::optional<std::uint32_t> ipv4(std::string_view text) {
  std::uint32_t value = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (p == end || *p != '.') return std::nullopt;
      ++p;
    }
    unsigned octet = 0;
    auto [next, ec] = std::from_chars(p, end, octet);
    if (ec != std::errc() || next == p || octet > 255) return std::nullopt;
    value = value << 8 | octet;
    p = next;
  }
  if (p != end) return std::nullopt;
  return value;
}

// By sensor address (IPv4 addresses numerically, before any other text), then the other
// members in their order, so that a sensor's services stay together and a read does not
// depend on the store's order.
bool entryLess(const tapwireEntry& a, const tapwireEntry& b) {
  const auto ipA = ipv4(a.SensorIP);
  const auto ipB = ipv4(b.SensorIP);
  if (ipA.has_value() != ipB.has_value()) return ipA.has_value();
  if (ipA && *ipA != *ipB) return *ipA < *ipB;
  return std::tie(a.SensorIP, a.SensorID, a.OperationID, a.Version, a.ServiceName, a.Interface,
                  a.BPFFilter) < std::tie(b.SensorIP, b.SensorID, b.OperationID, b.Version,
                                          b.ServiceName, b.Interface, b.BPFFilter);
}

ojson entryJSON(const tapwireEntry& e) {
  ojson fraud = ojson::object();  // written as a bare "FraudConfig:" line when empty
  if (e.FraudConfig)
    for (const auto& [name, value] : *e.FraudConfig) fraud[name] = value;
  ojson o = ojson::object();
  o["SensorIP"] = e.SensorIP;
  o["SensorID"] = e.SensorID;
  o["OperationID"] = e.OperationID;
  o["Version"] = e.Version;
  o["ServiceName"] = e.ServiceName;
  o["Interface"] = e.Interface;
  o["BPFFilter"] = e.BPFFilter;
  o["FraudConfig"] = std::move(fraud);
  return o;
}

ojson metricsDocument() {
  ojson rows = ojson::array();
  for (const catalog::Metric& m : catalog::Metrics) {
    ojson labels = ojson::array();
    for (std::string_view l : m.Labels) labels.push_back(l);
    ojson row = ojson::object();
    row["Name"] = m.Name;
    row["Kind"] = m.Kind;
    row["Labels"] = std::move(labels);
    row["Description"] = m.Description;
    rows.push_back(std::move(row));
  }
  return rows;
}

ojson operationsDocument() {
  ojson rows = ojson::array();
  for (const catalog::SpanOp& op : catalog::SpanOps) {
    ojson attrs = ojson::array();
    for (const catalog::SpanAttr& a : op.KeyAttrs) {
      ojson attr = ojson::object();
      attr["Key"] = a.Key;
      attr["Description"] = a.Description;
      attrs.push_back(std::move(attr));
    }
    ojson row = ojson::object();
    row["Operation"] = op.Operation;
    row["Description"] = op.Description;
    row["KeyAttrs"] = std::move(attrs);
    rows.push_back(std::move(row));
  }
  return rows;
}

// The catalog tables never change, so neither does their text: it is encoded once, at
// registration, and each read hands out a copy. A failed encoding is kept and reported by
// every read, as it would be if each read encoded anew.
mcpserver::ResourceHandler catalogHandler(std::string uri, const ojson& document) {
  auto text = std::make_shared<const base::Result<std::string>>(toon::encode(document));
  return [uri = std::move(uri), text](
             const mcpserver::CallContext&,
             const std::string& asked) -> base::Result<std::vector<mcpserver::ResourceContents>> {
    if (!*text) return base::wrap(uri, text->error());
    return std::vector<mcpserver::ResourceContents>{
        {.uri = asked, .mimeType = std::string(kMimeType), .text = **text}};
  };
}

}  // namespace

FraudIndex indexBySensorIP(const std::vector<promclient::InstantSample>& samples) {
  std::map<std::string, SensorFraudConfig> byIP;
  for (const promclient::InstantSample& s : samples) {
    std::string ip = label(s.Metric, "sensor_ip");
    if (ip.empty()) continue;  // a setting that names no sensor belongs to none
    byIP[std::move(ip)][label(s.Metric, "__name__")] = base::formatFloat(s.Value);
  }
  FraudIndex index;
  for (auto& [ip, config] : byIP)
    index.emplace(ip, std::make_shared<const SensorFraudConfig>(std::move(config)));
  return index;
}

base::Result<std::string> buildTapwiresToon(std::stop_token stop,
                                            const promclient::Client& client) {
  // One instant for both queries, so the settings belong to the same moment as the sensors.
  const promclient::Instant now =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  auto info = client.QueryInstant(stop, "tapwire_info", now);
  if (!info) return base::wrap("query tapwire_info", info.error());
  if (info->empty()) return std::string("tapwires[0]: (none)");

  auto fraud = client.QueryInstant(stop, R"({__name__=~"tapwire_fraud_.+"})", now);
  if (!fraud) return base::wrap("query fraud config", fraud.error());
  const FraudIndex index = indexBySensorIP(*fraud);

  // Not merged: two series of one sensor (say, two services) are two entries.
  std::vector<tapwireEntry> rows;
  rows.reserve(info->size());
  for (const promclient::InstantSample& s : *info) {
    tapwireEntry e{
        .SensorIP = label(s.Metric, "sensor_ip"),
        .SensorID = label(s.Metric, "sensor_id"),
        .OperationID = label(s.Metric, "operation_id"),
        .Version = label(s.Metric, "version"),
        .ServiceName = label(s.Metric, "service_name"),
        .Interface = label(s.Metric, "interface"),
        .BPFFilter = label(s.Metric, "bpf_filter"),
    };
    if (auto it = index.find(e.SensorIP); it != index.end()) e.FraudConfig = it->second;
    rows.push_back(std::move(e));
  }
  std::sort(rows.begin(), rows.end(), entryLess);
  ojson entries = ojson::array();
  for (const tapwireEntry& e : rows) entries.push_back(entryJSON(e));
  auto text = toon::encode(entries);
  if (!text) return base::wrap("marshal tapwires", text.error());
  return std::move(*text);
}

mcpserver::ResourceHandler makeTapwiresHandler(const promclient::Client& client) {
  // The client is built before serving starts and lives as long as the process.
  return [&client](
             const mcpserver::CallContext& ctx,
             const std::string& asked) -> base::Result<std::vector<mcpserver::ResourceContents>> {
    auto text = buildTapwiresToon(ctx.stop, client);
    if (!text) return base::wrap("infra://tapwires", text.error());
    return std::vector<mcpserver::ResourceContents>{
        {.uri = asked, .mimeType = std::string(kMimeType), .text = std::move(*text)}};
  };
}

void RegisterResources(mcpserver::Server& server, const promclient::Client& client) {
  server.addResource(
      {.uri = "catalog://metrics",
       .name = "Metrics catalog",
       .description = "All metrics exported by the tapwire: name, type, labels and description.",
       .mimeType = std::string(kMimeType)},
      catalogHandler("catalog://metrics", metricsDocument()));
  server.addResource({.uri = "catalog://operations",
                      .name = "Operations catalog",
                      .description = "All span operations emitted by the tapwire: operation name, "
                                     "description and key attributes.",
                      .mimeType = std::string(kMimeType)},
                     catalogHandler("catalog://operations", operationsDocument()));
  server.addResource({.uri = "infra://tapwires",
                      .name = "Active tapwires",
                      .description = "Lists all active tapwire sensors with their identity, "
                                     "configuration and fraud detection thresholds.",
                      .mimeType = std::string(kMimeType)},
                     makeTapwiresHandler(client));
}

}  // namespace tapwire::mcp
