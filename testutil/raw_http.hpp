#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testutil {

// A response as read off the wire; header names in lower case.
struct RawResponse {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// RawConn is one blocking client connection to a loopback port, for tests that need to
// control every byte: half-sent requests, streams read event by event, dropped clients.
class RawConn {
 public:
  explicit RawConn(std::uint16_t port);
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool ok() const { return fd_ >= 0; }
  bool send(std::string_view bytes);
  // Reads a status line and headers.
  std::optional<RawResponse> readHead(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads one chunk of a chunked body; nullopt at the last chunk, on close or on timeout.
  std::optional<std::string> readChunk(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads the rest of a response body after readHead.
  bool readBody(RawResponse& r, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when the server closes the connection within timeout.
  bool waitClosed(std::chrono::milliseconds timeout);
  // Reads and drops what comes until the connection ends (or timeout); returns the bytes.
  std::size_t drain(std::chrono::milliseconds timeout);
  void close();

 private:
  bool fill(std::chrono::milliseconds timeout);
  std::optional<std::string> readLine(std::chrono::milliseconds timeout);
  bool readExact(std::size_t n, std::string& out, std::chrono::milliseconds timeout);

  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

// Sends one request (with Connection: close) and reads the whole response.
RawResponse rawRequest(std::uint16_t port, std::string_view method, std::string_view path,
                       const std::vector<std::pair<std::string, std::string>>& headers = {},
                       std::string_view body = {});

// The JSON texts of the "data:" lines of a server-sent-event body.
std::vector<std::string> sseData(std::string_view body);

}  // namespace testutil
