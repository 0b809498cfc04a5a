/*
 * Implements the store client. Each operation builds form parameters and calls
 * Client::exchange::run, which sends the request, maps the status to an error and decodes the
 * response envelope. The operation then decodes its own data from the same body, using the same
 * Decoder object as the envelope step. Envelope and data decoding go through fiber::offloadIf for
 * bodies of at least fiber::kHeavyBytes; LabelNames decodes its data inline. Errors from run and
 * from data decoding are wrapped with the operation's label, such as "promclient query".
 */
#include "internal/platform/promclient/client.hpp"

#include "internal/platform/promclient/wire.hpp"
#include "lib/base/numfmt.hpp"
#include "lib/fiber/fiber.hpp"
#include "lib/httpclient/url.hpp"

namespace tapwire::promclient {
namespace {

using httpclient::FormValues;

// An answer whose envelope said success; its data is still to be decoded.
struct answer {
  // The body is kept because each operation decodes its data from it after run returns.
  std::string body;
  Envelope env;
};

// The error a status outside 2xx, 400 and 422 stands for; the body is not part of it.
std::string statusError(int code) {
  // This is called only for codes that are neither 2xx nor 400/422. For example, 404 gives
  // "client_error: client error: 404", 503 gives "server_error: server error: 503", and 304 falls
  // to the default case.
  switch (code / 100) {
    case 4:
      return "client_error: client error: " + std::to_string(code);
    case 5:
      return "server_error: server error: " + std::to_string(code);
    default:
      return "bad_response: bad response code " + std::to_string(code);
  }
}

// An absent bound adds no parameter. A present one is sent as Unix seconds with a fraction only
// when needed: kT0 plus 1 ms gives "1700000000.001".
void addBounds(FormValues& params, const std::optional<Instant>& start,
               const std::optional<Instant>& end) {
  if (start) params.emplace_back("start", base::unixSecondsText(*start));
  if (end) params.emplace_back("end", base::unixSecondsText(*end));
}

}  // namespace

// Sends one API request and checks the envelope. The query, range query and series
// endpoints are POSTed first, since long selectors can exceed a URL's length limit; a store
// or proxy that refuses POST (403, 405, 501) gets the same parameters again as a GET.
class Client::exchange {
 public:
  // endpoint names the request for observers; empty: the path is its own name.
  static base::Result<answer> run(const Client& c, std::stop_token stop, std::string_view path,
                                  const FormValues& params, bool postFirst, Decoder& decoder,
                                  bool queryData = false, std::string_view endpoint = {}) {
    // The same encoded text is the GET query string and the POST body, so a GET retry sends
    // exactly what the POST did.
    const std::string encoded = httpclient::encodeForm(params);
    httpclient::Request get{httpclient::Method::Get, c.prefixURL + std::string(path), {}, {}};
    // With no parameters the GET URL has no "?" at all, for example "/api/v1/label/job/values".
    if (!encoded.empty()) get.url += "?" + encoded;
    // LabelValues passes a template here, so observers see one name for every label.
    get.endpoint = endpoint.empty() ? path : endpoint;

    base::Result<httpclient::Response> resp;
    if (postFirst) {
      httpclient::Request post{httpclient::Method::Post,
                               c.prefixURL + std::string(path),
                               {{"Content-Type", "application/x-www-form-urlencoded"}},
                               encoded,
                               get.endpoint};
      // The POST carries its parameters in the body, so its URL holds only the address's own
      // query, if there is one.
      if (!c.baseQuery.empty()) post.url += "?" + c.baseQuery;
      resp = c.httpClient->Do(stop, post);
      // Only these three statuses cause the second request. A transport error or any other status,
      // such as 404, ends the call after one request.
      if (resp && (resp->status == 403 || resp->status == 405 || resp->status == 501))
        resp = c.httpClient->Do(stop, get);
    } else {
      resp = c.httpClient->Do(stop, get);
    }
    // Transport errors pass through unchanged; the calling operation adds its label.
    if (!resp) return std::unexpected(resp.error());

    const int code = resp->status;
    const bool apiError = code == 400 || code == 422;  // the store explains these in the body
    // Example: 503 returns at once without reading the body, while 400 goes on to have its
    // envelope decoded.
    if (code / 100 != 2 && !apiError) return base::fail(statusError(code));
    answer out;
    out.body = std::move(resp->body);
    // A 204 skips envelope decoding, leaving a default env that is not "error". The empty body
    // then fails in the data decoder, without a bad_response prefix.
    if (code != 204) {
      auto env = fiber::offloadIf(out.body.size() >= fiber::kHeavyBytes,
                                  [&] { return decoder.envelope(out.body, queryData); });
      // Envelope failures get the bad_response prefix; an empty 200 body gives "bad_response:
      // unexpected end of JSON input".
      if (!env) return base::fail("bad_response: " + env.error().text);
      out.env = std::move(*env);
    }
    // A store-reported error becomes errorType: error whatever the status, for example "bad_data:
    // parse error at char 4" for a 400.
    if (out.env.status == "error") return base::fail(out.env.errorType + ": " + out.env.error);
    // A 400 or 422 whose envelope is not an error is refused, even when its data would decode.
    if (apiError) return base::fail("bad_response: inconsistent body for response code");
    // Warnings are dropped: no caller shows them.
    return out;
  }
};

base::Result<Client> New(std::string_view baseAddress, httpclient::Options transport) {
  auto parsed = httpclient::parseURL(baseAddress);
  if (!parsed) return base::wrap("promclient", parsed.error());
  httpclient::URL u = std::move(*parsed);
  // Trimming means "/prom", "/prom/" and "/prom///" all lead to "/prom/api/v1/…", and a bare "/"
  // leads to "/api/v1/…".
  u.path = std::string(httpclient::trimTrailingSlashes(u.path));
  Client c;
  c.baseQuery = u.rawQuery;
  u.rawQuery.clear();
  // Clearing these keeps a lone "?" or a fragment out of prefixURL, where it would end up in front
  // of the API path.
  u.forceQuery = false;
  u.hasFragment = false;
  c.prefixURL = u.text();
  // Copies of a Client share this one transport through the shared pointer to const.
  c.httpClient = std::make_shared<const httpclient::Client>(transport);
  return c;
}

base::Result<std::vector<InstantSample>> Client::QueryInstant(std::stop_token stop,
                                                              std::string_view query,
                                                              std::optional<Instant> time) const {
  constexpr std::string_view kLabel = "promclient query";
  FormValues params{{"query", std::string(query)}};
  // The time is optional; kT0 plus 250 ms is sent as "1700000000.25".
  if (time) params.emplace_back("time", base::unixSecondsText(*time));
  Decoder decoder;
  auto got = exchange::run(*this, stop, "/api/v1/query", params, true, decoder, true);
  if (!got) return base::wrap(kLabel, got.error());
  auto data = fiber::offloadIf(got->body.size() >= fiber::kHeavyBytes,
                               [&] { return decoder.queryData(got->body, got->env); });
  if (!data) return base::wrap(kLabel, data.error());
  // A matrix answer fails with kRangeVectorResult. Vector and scalar answers are both returned
  // from data->vector.
  if (data->kind == ResultKind::Matrix)
    return base::fail(std::string(kLabel) + ": " + std::string(kRangeVectorResult));
  return std::move(data->vector);
}

base::Result<std::vector<RangeSeries>> Client::QueryRange(std::stop_token stop,
                                                          std::string_view query, Instant start,
                                                          Instant end,
                                                          std::chrono::nanoseconds step) const {
  constexpr std::string_view kLabel = "promclient query_range";
  // Listed in this order, but the encoded form comes out sorted by key
  // ("end=…&query=…&start=…&step=…"), as the tests expect.
  const FormValues params{{"query", std::string(query)},
                          {"start", base::unixSecondsText(start)},
                          {"end", base::unixSecondsText(end)},
                          {"step", base::secondsText(step)}};
  Decoder decoder;
  auto got = exchange::run(*this, stop, "/api/v1/query_range", params, true, decoder, true);
  if (!got) return base::wrap(kLabel, got.error());
  auto data = fiber::offloadIf(got->body.size() >= fiber::kHeavyBytes,
                               [&] { return decoder.queryData(got->body, got->env); });
  if (!data) return base::wrap(kLabel, data.error());
  // Any other kind is named with goTypeName; a vector answer gives "unexpected result type
  // model.Vector".
  if (data->kind != ResultKind::Matrix)
    return base::fail(std::string(kLabel) + ": unexpected result type " +
                      std::string(goTypeName(data->kind)));
  return std::move(data->matrix);
}

base::Result<std::vector<std::string>> Client::LabelValues(std::stop_token stop,
                                                           std::string_view label,
                                                           const std::vector<std::string>& matches,
                                                           std::optional<Instant> start,
                                                           std::optional<Instant> end) const {
  constexpr std::string_view kLabel = "promclient label_values";
  FormValues params;
  // Each selector adds its own match[] entry.
  for (const std::string& m : matches) params.emplace_back("match[]", m);
  addBounds(params, start, end);
  Decoder decoder;
  // escapeSegment also escapes "." and ".." (to %2E and %2E%2E), so the label segment is not
  // resolved away as a dot segment.
  const std::string path = "/api/v1/label/" + httpclient::escapeSegment(label) + "/values";
  // Label values are always fetched with GET.
  auto got = exchange::run(*this, stop, path, params, false, decoder, false,
                           "/api/v1/label/{name}/values");
  if (!got) return base::wrap(kLabel, got.error());
  auto values = fiber::offloadIf(got->body.size() >= fiber::kHeavyBytes,
                                 [&] { return decoder.labelValues(got->body, got->env); });
  if (!values) return base::wrap(kLabel, values.error());
  return std::move(*values);
}

base::Result<std::vector<std::string>> Client::LabelNames(std::stop_token stop,
                                                          const std::vector<std::string>& matches,
                                                          std::optional<Instant> start,
                                                          std::optional<Instant> end) const {
  constexpr std::string_view kLabel = "promclient label_names";
  FormValues params;
  for (const std::string& m : matches) params.emplace_back("match[]", m);
  addBounds(params, start, end);
  Decoder decoder;
  auto got =
      exchange::run(*this, stop, "/api/v1/labels", params, false, decoder, false, "/api/v1/labels");
  if (!got) return base::wrap(kLabel, got.error());
  // The label-names answer is a list of strings like the label-values answer, so the same decoder
  // serves both. It is decoded inline whatever the body size.
  auto names = decoder.labelValues(got->body, got->env);
  if (!names) return base::wrap(kLabel, names.error());
  return std::move(*names);
}

base::Result<std::vector<LabelSet>> Client::Series(std::stop_token stop,
                                                   const std::vector<std::string>& matches,
                                                   std::optional<Instant> start,
                                                   std::optional<Instant> end) const {
  constexpr std::string_view kLabel = "promclient series";
  FormValues params;
  for (const std::string& m : matches) params.emplace_back("match[]", m);
  addBounds(params, start, end);
  Decoder decoder;
  // POSTed first, with the path as its endpoint name.
  auto got = exchange::run(*this, stop, "/api/v1/series", params, true, decoder);
  if (!got) return base::wrap(kLabel, got.error());
  auto sets = fiber::offloadIf(got->body.size() >= fiber::kHeavyBytes,
                               [&] { return decoder.series(got->body, got->env); });
  if (!sets) return base::wrap(kLabel, sets.error());
  return std::move(*sets);
}

base::Result<std::map<std::string, std::vector<MetadataEntry>>> Client::Metadata(
    std::stop_token stop, std::string_view metric, std::string_view limit) const {
  constexpr std::string_view kLabel = "promclient metadata";
  // Both parameters are always sent, even when empty: "limit=&metric=".
  const FormValues params{{"metric", std::string(metric)}, {"limit", std::string(limit)}};
  Decoder decoder;
  auto got = exchange::run(*this, stop, "/api/v1/metadata", params, false, decoder);
  if (!got) return base::wrap(kLabel, got.error());
  auto meta = fiber::offloadIf(got->body.size() >= fiber::kHeavyBytes,
                               [&] { return decoder.metadata(got->body, got->env); });
  if (!meta) return base::wrap(kLabel, meta.error());
  return std::move(*meta);
}

}  // namespace tapwire::promclient
