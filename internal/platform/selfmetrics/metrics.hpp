#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/httpclient/client.hpp"
#include "lib/httpserver/server.hpp"
#include "lib/mcpserver/server.hpp"

namespace tapwire::selfmetrics {

// The server's own metrics, in the Prometheus text format, all named tapwire_mcp_…:
//   tool_calls_total{tool,outcome}            outcome: ok, tool_error, protocol_error, cancelled
//   tool_call_duration_seconds{tool}          histogram
//   calls_in_flight                           tool calls, resource reads and prompts running
//   sessions                                  MCP sessions open
//   store_requests_total{store,endpoint,outcome}
//                                             outcome: ok, client_error (4xx), server_error
//                                             (5xx), timeout, cancelled, error (no answer)
//   store_request_duration_seconds{store,endpoint}  histogram
//   http_responses_total{route,code}          route: the path served, "(unmatched)" for others
//   build_info{version}                       always 1
// and the process_* figures. Each observer resolves its series once (per tool when it is
// registered, per store endpoint and route when the observer is made, per status code on its
// first answer), so counting a call costs a few atomic adds and takes no lock.
class Metrics {
 public:
  explicit Metrics(std::string_view version);
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  std::shared_ptr<mcpserver::Observer> mcpObserver() const;
  std::shared_ptr<httpserver::Observer> httpObserver() const;
  // For the requests to one store ("prometheus", "jaeger"), counted by the endpoint each
  // request names; a name the store's clients do not use counts as "other", so the label stays
  // a small fixed set.
  std::shared_ptr<const httpclient::Observer> storeObserver(std::string_view store) const;

  // Every metric in the text format (version 0.0.4).
  std::string render() const;

  struct State;  // the registry and the series; defined in the .cpp

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tapwire::selfmetrics
