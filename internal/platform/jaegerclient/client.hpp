#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/httpclient/client.hpp"

namespace tapwire::jaegerclient {

// An instant as the rest of the program handles them (Jaeger's microseconds widen exactly).
using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// One tag or log field, its value already turned into text.
struct Tag {
  std::string Key;
  std::string Value;
};

struct SpanLog {
  Instant Timestamp;
  std::vector<Tag> Fields;
};

struct RawSpan {
  std::string TraceID;
  std::string SpanID;
  std::string ParentSpanID;  // the first CHILD_OF reference; empty for a root
  std::string OperationName;
  std::string Tapwire;  // the service name of the span's process
  Instant StartTime;
  std::chrono::nanoseconds Duration{0};
  std::vector<Tag> Tags;
  std::vector<SpanLog> Logs;
};

struct Trace {
  std::string TraceID;
  std::vector<RawSpan> Spans;  // in the order the store listed them
};

// What a trace search asks the store for. Empty texts, an empty map and absent instants are
// not sent.
struct SearchParams {
  std::string service;
  std::string operation;
  std::map<std::string, std::string> tags;
  std::optional<Instant> start;
  std::optional<Instant> end;
  std::int64_t limit = 0;
};

// Client talks to one Jaeger query service. It is built once when the trace tools are
// registered and shared by every tool call; its methods are const and safe to call
// concurrently. Each call makes exactly one GET, under the caller's stop token.
class Client {
 public:
  // The whole of one exchange (connecting, redirects, reading the body) must fit in this.
  static constexpr std::chrono::milliseconds kRequestTimeout{15'000};

  // baseURL is the store's address, optionally with a path prefix; trailing "/" are dropped.
  // Nothing is checked here: an address that is not a URL makes each request fail instead.
  // An answer longer than maxAnswerBytes (0: no limit) fails the call.
  explicit Client(std::string_view baseURL, std::chrono::milliseconds timeout = kRequestTimeout,
                  std::uint64_t maxAnswerBytes = 0);
  // The same, over a transport that also sends options' headers and reports to its
  // observer; its time and size limits are replaced by timeout and maxAnswerBytes. (New
  // takes them from the transport as they are.)
  Client(std::string_view baseURL, std::chrono::milliseconds timeout, std::uint64_t maxAnswerBytes,
         httpclient::Options options);
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  const std::string& baseURL() const;

  // The store's services in its order, less its own ("jaeger" and "jaeger-…").
  // Errors read "jaegerclient tapwires: …".
  base::Result<std::vector<std::string>> Tapwires(std::stop_token stop) const;

  // The operation names the store has seen for service, in its order (every one it keeps,
  // however rare, unlike a sample of traces); none for a service it does not know.
  // Errors read "jaegerclient operations: …".
  base::Result<std::vector<std::string>> Operations(std::stop_token stop,
                                                    std::string_view service) const;

  // Searches for the traces that match and hands them to each one by one in the store's order
  // (newest first). A limit of 0 or less asks for 20. The trace each sees is overwritten by the
  // next, so a caller that keeps less than whole traces (a summary, a set of names) never holds
  // the whole answer as records. On failure, what each was given belongs to a failed answer.
  // Errors read "jaegerclient search_traces: …"; a status of 400 or more gives
  // "HTTP <code>: <body>" after the prefix.
  base::Result<void> SearchTracesEach(std::stop_token stop, const SearchParams& params,
                                      const std::function<void(const Trace&)>& each) const;

  // The first trace the store answers for traceID, sent as one path segment as it is.
  // An empty answer, or the API's 404, fails with "jaegerclient get_trace: no trace with ID
  // <id> in the window the store keeps; search_traces lists trace IDs" (a long id cut as
  // base::clipArg cuts it); other errors read "jaegerclient get_trace: …".
  base::Result<Trace> GetTrace(std::stop_token stop, std::string_view traceID) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The client of the store at baseAddress (trailing "/" dropped), made as the metric store's
// is: over transport, with its time and size limits, headers and observer as they are. Errors
// read "jaegerclient: parse …" for an address that is not a URL.
base::Result<Client> New(std::string_view baseAddress, httpclient::Options transport);

}  // namespace tapwire::jaegerclient
