#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "lib/httpclient/client.hpp"
#include "lib/httpserver/server.hpp"

namespace tapwire::health {

// A store the readiness check asks.
struct Store {
  std::string name;     // "prometheus" or "jaeger", the start of its line in the answer
  std::string baseURL;  // the configured address; a trailing "/" is dropped
  // Prometheus answers GET /-/ready; VictoriaMetrics and some fronts do not (404), and are
  // asked a trivial query instead. The trace store answers GET /api/services.
  bool prometheusAPI = false;
  std::vector<httpclient::Header> headers;  // sent with each request, as to the store's tools
};

struct Readiness {
  bool ready = false;
  std::string text;  // one line per store: "<name>: ok" or "<name>: <why it failed>"
  // The same without the reasons, which name store addresses, users and paths:
  // "<name>: ok" or "<name>: not ready".
  std::string brief;
};

// ReadyProbe asks every store, all at once, whether it answers a cheap request within the
// transport's time limit. Probes that come while a check runs wait for that check, and a
// finished check's result serves the probes of the next cacheFor, so a prober hammering
// /readyz costs the stores at most one round of requests a second. The requests run on fibers
// of the asking connection's event loop, which keeps serving meanwhile.
class ReadyProbe : public std::enable_shared_from_this<ReadyProbe> {
 public:
  // transport sets the time limit of each request (its timeout).
  ReadyProbe(std::vector<Store> stores, const httpclient::Options& transport,
             std::chrono::steady_clock::duration cacheFor = std::chrono::seconds(1));
  ~ReadyProbe();

  // Calls done with the result, from the thread that finished the check (or at once with a
  // fresh result). ex runs the check's fibers; it must be a one-thread executor.
  void check(const boost::asio::any_io_executor& ex, std::function<void(const Readiness&)> done);

  // Checks run so far (for tests).
  int rounds() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The /readyz route: 200 when every store answered, else 503; the text lists each store.
// With a guard, only requests it admits see why a store failed (the text); the others get
// the brief form, since the reasons tell a stranger where the stores are. Each change of a
// store's verdict is logged, reasons included.
std::shared_ptr<httpserver::Handler> NewReadyHandler(std::shared_ptr<ReadyProbe> probe,
                                                     httpserver::Guard details = {});

}  // namespace tapwire::health
