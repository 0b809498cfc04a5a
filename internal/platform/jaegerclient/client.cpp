#include "internal/platform/jaegerclient/client.hpp"

#include <chrono>
#include <utility>

#include "internal/platform/jaegerclient/decode.hpp"
#include "lib/base/json_text.hpp"
#include "lib/base/quote.hpp"
#include "lib/fiber/fiber.hpp"
#include "lib/httpclient/client.hpp"
#include "lib/httpclient/url.hpp"

namespace tapwire::jaegerclient {
namespace {

// The tag filter as the store reads it: a JSON object of strings, keys ascending.
std::string tagsJSON(const std::map<std::string, std::string>& tags) {
  std::string out = "{";
  for (const auto& [key, value] : tags) {
    if (out.size() > 1) out += ',';
    // Escaped as Go's encoder writes it, which is what the store's own clients send.
    base::appendJSONString(out, key, true);
    out += ':';
    base::appendJSONString(out, value, true);
  }
  out += '}';
  return out;
}

// Microseconds since the Unix epoch; the part below a microsecond is dropped.
std::string unixMicros(Instant t) {
  return std::to_string(
      std::chrono::floor<std::chrono::microseconds>(t).time_since_epoch().count());
}

bool isStoreService(std::string_view name) {
  return name == "jaeger" || name.starts_with("jaeger-");
}

}  // namespace

struct Client::Impl {
  std::string baseURL;
  httpclient::Client http;

  Impl(std::string base, httpclient::Options options) : baseURL(std::move(base)), http(options) {}

  // One GET of baseURL + path (+ "?" + query); the whole body of any status below 400.
  base::Result<std::string> getJSON(std::stop_token stop, const std::string& path,
                                    httpclient::FormValues query, std::string_view endpoint) const {
    return getJSON(stop, path, std::move(query), endpoint, nullptr);
  }

  // The same, except that a 404 whose body is a JSON object (the API's own answer, not a
  // router's for a wrong path) sets *notFound and gives an empty body instead of an error.
  base::Result<std::string> getJSON(std::stop_token stop, const std::string& path,
                                    httpclient::FormValues query, std::string_view endpoint,
                                    bool* notFound) const {
    httpclient::Request req;
    req.url = baseURL + path;
    req.endpoint = endpoint;
    if (!query.empty()) req.url += "?" + httpclient::encodeForm(std::move(query));
    req.headers.push_back({"Accept", "application/json"});
    auto resp = http.Do(stop, req);
    if (!resp) return std::unexpected(resp.error());
    if (notFound != nullptr && resp->status == kNotFoundStatus && resp->body.starts_with('{')) {
      *notFound = true;
      return std::string();
    }
    if (resp->status >= 400)
      return base::fail("HTTP " + std::to_string(resp->status) + ": " + resp->body);
    return std::move(resp->body);
  }

  static constexpr int kNotFoundStatus = 404;
};

Client::Client(std::string_view baseURL, std::chrono::milliseconds timeout,
               std::uint64_t maxAnswerBytes)
    : Client(baseURL, timeout, maxAnswerBytes, httpclient::Options{}) {}

Client::Client(std::string_view baseURL, std::chrono::milliseconds timeout,
               std::uint64_t maxAnswerBytes, httpclient::Options options) {
  baseURL = httpclient::trimTrailingSlashes(baseURL);
  options.timeout = timeout;
  options.maxBodyBytes = maxAnswerBytes;
  options.bodyLimitHint =
      " (MCP_MAX_ANSWER_BYTES): narrow the search (a shorter time window, a smaller limit, "
      "more tags)";
  impl_ = std::make_unique<Impl>(std::string(baseURL), options);
}

base::Result<Client> New(std::string_view baseAddress, httpclient::Options transport) {
  auto parsed = httpclient::parseURL(baseAddress);
  if (!parsed) return base::wrap("jaegerclient", parsed.error());
  return Client(baseAddress, transport.timeout, transport.maxBodyBytes, std::move(transport));
}

Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

const std::string& Client::baseURL() const { return impl_->baseURL; }

base::Result<std::vector<std::string>> Client::Tapwires(std::stop_token stop) const {
  constexpr std::string_view kLabel = "jaegerclient tapwires";
  auto body = impl_->getJSON(stop, "/api/services", {}, "/api/services");
  if (!body) return base::wrap(kLabel, body.error());
  auto names = decodeServices(*body);
  if (!names) return base::wrap(kLabel, names.error());
  std::erase_if(*names, [](const std::string& n) { return isStoreService(n); });
  return std::move(*names);
}

base::Result<std::vector<std::string>> Client::Operations(std::stop_token stop,
                                                          std::string_view service) const {
  constexpr std::string_view kLabel = "jaegerclient operations";
  // The names come as a plain list, as the services do.
  auto body =
      impl_->getJSON(stop, "/api/services/" + httpclient::escapeSegment(service) + "/operations",
                     {}, "/api/services/{service}/operations");
  if (!body) return base::wrap(kLabel, body.error());
  auto names = decodeServices(*body);
  if (!names) return base::wrap(kLabel, names.error());
  return std::move(*names);
}

namespace {

constexpr std::string_view kSearchLabel = "jaegerclient search_traces";

httpclient::FormValues searchQuery(const SearchParams& params) {
  httpclient::FormValues query;
  if (!params.service.empty()) query.emplace_back("service", params.service);
  if (!params.operation.empty()) query.emplace_back("operation", params.operation);
  if (!params.tags.empty()) query.emplace_back("tags", tagsJSON(params.tags));
  // Send no bound the caller did not give: the store then applies its own look-back window.
  if (params.start) query.emplace_back("start", unixMicros(*params.start));
  if (params.end) query.emplace_back("end", unixMicros(*params.end));
  query.emplace_back("limit", std::to_string(params.limit > 0 ? params.limit : 20));
  return query;
}

}  // namespace

base::Result<void> Client::SearchTracesEach(std::stop_token stop, const SearchParams& params,
                                            const std::function<void(const Trace&)>& each) const {
  auto body = impl_->getJSON(stop, "/api/traces", searchQuery(params), "/api/traces");
  if (!body) return base::wrap(kSearchLabel, body.error());
  // The summaries are made as each trace is read, so they run where the reading does.
  const bool heavy = body->size() >= fiber::kHeavyBytes;
  if (auto ok = fiber::offloadIf(heavy, [&] { return forEachTrace(std::move(*body), each); }); !ok)
    return base::wrap(kSearchLabel, ok.error());
  return base::Ok();
}

base::Result<Trace> Client::GetTrace(std::stop_token stop, std::string_view traceID) const {
  constexpr std::string_view kLabel = "jaegerclient get_trace";
  if (traceID.empty())
    return base::fail(std::string(kLabel) + ": empty trace ID; search_traces lists trace IDs");
  // Stores answer an unknown ID with 404 and an error body, or with no traces; both mean
  // the same to the caller, and the raw body helps no one.
  const std::string notFoundText = std::string(kLabel) + ": no trace with ID " +
                                   base::clipArg(traceID) +
                                   " in the window the store keeps; search_traces lists trace IDs";
  bool notFound = false;
  auto body = impl_->getJSON(stop, "/api/traces/" + httpclient::escapeSegment(traceID), {},
                             "/api/traces/{id}", &notFound);
  if (!body) return base::wrap(kLabel, body.error());
  if (notFound) return base::fail(notFoundText);
  const bool heavy = body->size() >= fiber::kHeavyBytes;
  auto traces = fiber::offloadIf(heavy, [&] { return decodeTraces(std::move(*body)); });
  if (!traces) return base::wrap(kLabel, traces.error());
  if (traces->empty()) return base::fail(notFoundText);
  return std::move(traces->front());
}

}  // namespace tapwire::jaegerclient
