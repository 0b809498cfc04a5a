#pragma once

#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/platform/promclient/client.hpp"
#include "lib/base/error.hpp"
#include "lib/mcpserver/server.hpp"

namespace tapwire::mcp {

// Registers the three TOON resources, in this order: "catalog://metrics" and
// "catalog://operations" (the constant catalog tables) and "infra://tapwires" (the sensors
// reporting now, read from the metric store on every read through client, which must outlive
// the server).
void RegisterResources(mcpserver::Server& server, const promclient::Client& client);

// One sensor's fraud detection settings: full metric name (tapwire_fraud_rcc_threshold) to
// the series' current value as text. Built once per read and shared, unchanged, by every
// inventory entry of that sensor.
using SensorFraudConfig = std::map<std::string, std::string>;

// Sensor IP to that sensor's fraud configuration.
using FraudIndex = std::map<std::string, std::shared_ptr<const SensorFraudConfig>>;

// Groups fraud configuration samples by their "sensor_ip" label; samples without one, or with
// an empty one, are dropped. Of two samples with the same IP and metric name, the later wins.
FraudIndex indexBySensorIP(const std::vector<promclient::InstantSample>& samples);

// The inventory text: one entry per tapwire_info series, in the store's order, each with the
// fraud configuration of its sensor IP; "tapwires[0]: (none)" when no sensor reports. Makes
// one instant query when none reports and two otherwise, both at the same instant.
base::Result<std::string> buildTapwiresToon(std::stop_token stop, const promclient::Client& client);

// The read handler of "infra://tapwires"; failures read "infra://tapwires: ...".
mcpserver::ResourceHandler makeTapwiresHandler(const promclient::Client& client);

}  // namespace tapwire::mcp
