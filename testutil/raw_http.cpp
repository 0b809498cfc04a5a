/*
 * RawConn is a blocking TCP client to 127.0.0.1. fill appends received bytes to buf_, and readLine
 * and readExact take bytes from its front. Bytes read past one answer stay in buf_ for the next
 * one, which is what lets one connection carry several exchanges. readHead parses the status line
 * and headers, and readBody picks chunked, Content-Length or read-until-close framing. rawRequest
 * makes a single Connection: close request, and sseData extracts the data lines of an event
 * stream.
 */
#include "testutil/raw_http.hpp"

#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testutil {

// A failed socket or connect leaves fd_ at -1, and every later send or fill on it fails.
RawConn::RawConn(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) close();
  int one = 1;
  // TCP_NODELAY sends small requests at once instead of holding them back.
  if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

RawConn::~RawConn() { close(); }

void RawConn::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RawConn::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test. Partial sends are continued by the loop.
    const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool RawConn::fill(std::chrono::milliseconds timeout) {
  if (fd_ < 0 || eof_) return false;
  pollfd p{fd_, POLLIN, 0};
  // A timeout or poll error returns false but leaves eof_ unset; only recv marks the end.
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char tmp[65536];
  const auto n = ::recv(fd_, tmp, sizeof tmp, 0);
  // recv returns 0 when the peer closed; an error is treated the same way, and later fills then
  // return false at once.
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buf_.append(tmp, static_cast<std::size_t>(n));
  return true;
}

std::optional<std::string> RawConn::readLine(std::chrono::milliseconds timeout) {
  for (;;) {
    if (auto pos = buf_.find("\r\n"); pos != std::string::npos) {
      std::string line = buf_.substr(0, pos);
      // pos + 2 also removes the CRLF, which is not part of the returned line.
      buf_.erase(0, pos + 2);
      return line;
    }
    if (!fill(timeout)) return std::nullopt;
  }
}

// Each fill may wait the full timeout, so the total wait can be several times the timeout.
bool RawConn::readExact(std::size_t n, std::string& out, std::chrono::milliseconds timeout) {
  while (buf_.size() < n)
    if (!fill(timeout)) return false;
  out.append(buf_, 0, n);
  buf_.erase(0, n);
  return true;
}

std::optional<RawResponse> RawConn::readHead(std::chrono::milliseconds timeout) {
  for (;;) {
    auto status = readLine(timeout);
    if (!status) return std::nullopt;
    RawResponse r;
    // In "HTTP/1.1 200 OK" the code starts at offset 9; 12 characters is the shortest line that
    // holds it.
    if (status->size() < 12) return std::nullopt;
    r.status = std::atoi(status->c_str() + 9);
    for (;;) {
      auto line = readLine(timeout);
      if (!line) return std::nullopt;
      if (line->empty()) break;
      auto colon = line->find(':');
      std::string name = line->substr(0, colon);
      // Names are lowercased so that lookups through header() use lowercase names.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = colon == std::string::npos ? "" : line->substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // A repeated header keeps only its last value.
      r.headers[name] = value;
    }
    if (r.status == 100) continue;  // interim answer to Expect: 100-continue
    return r;
  }
}

std::optional<std::string> RawConn::readChunk(std::chrono::milliseconds timeout) {
  auto sizeLine = readLine(timeout);
  if (!sizeLine) return std::nullopt;
  // The size is hexadecimal, so "1a" gives 26. strtoul stops at a ";", which leaves chunk
  // extensions out.
  const std::size_t size = std::strtoul(sizeLine->c_str(), nullptr, 16);
  std::string data;
  if (size == 0) {
    readLine(timeout);  // the blank line after the last chunk
    return std::nullopt;
  }
  if (!readExact(size, data, timeout)) return std::nullopt;
  // Consumes the CRLF that follows each chunk's data.
  readLine(timeout);
  return data;
}

bool RawConn::readBody(RawResponse& r, std::chrono::milliseconds timeout) {
  // A failed chunk read also ends the loop, and the body read so far counts as complete.
  if (r.header("transfer-encoding") == "chunked") {
    while (auto chunk = readChunk(timeout)) r.body += *chunk;
    return true;
  }
  if (auto len = r.header("content-length"); !len.empty())
    return readExact(std::strtoul(len.c_str(), nullptr, 10), r.body, timeout);
  // With neither framing, the body is whatever arrives until the peer closes or a fill times out.
  while (fill(timeout)) {
  }
  r.body += buf_;
  buf_.clear();
  return true;
}

bool RawConn::waitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!eof_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // left is recomputed on each pass, so the whole wait stays within timeout. Bytes that arrive
    // are kept in buf_.
    fill(left);
  }
  return true;
}

std::size_t RawConn::drain(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t total = 0;
  while (!eof_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    fill(left);
    // Counts and discards whatever has arrived, including bytes already in buf_ before the call.
    total += buf_.size();
    buf_.clear();
  }
  return total;
}

RawResponse rawRequest(std::uint16_t port, std::string_view method, std::string_view path,
                       const std::vector<std::pair<std::string, std::string>>& headers,
                       std::string_view body) {
  // Each call opens its own connection, which the Connection: close header ends after one answer.
  RawConn c(port);
  std::string req = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\n";
  bool hasHost = false;
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), "host") == 0) hasHost = true;
    req += k + ": " + v + "\r\n";
  }
  // A Host header is added only when the caller gave none, in any letter case.
  if (!hasHost) req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  req += "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  req += body;
  RawResponse r;
  c.send(req);  // a server may answer and close before it has read everything
  auto head = c.readHead();
  // When no head arrives, a default-constructed RawResponse is returned.
  if (!head) return r;
  r = std::move(*head);
  // An answer to HEAD has no body, even when it carries a Content-Length.
  if (method != "HEAD") c.readBody(r);
  return r;
}

// Splits the body on newlines and keeps the text after "data: " on each line that starts with it.
// The body "event: x\ndata: {}\n\n" gives {"{}"}.
std::vector<std::string> sseData(std::string_view body) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < body.size()) {
    auto end = body.find('\n', pos);
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = body.substr(pos, end - pos);
    if (line.starts_with("data: ")) out.emplace_back(line.substr(6));
    pos = end + 1;
  }
  return out;
}

}  // namespace testutil
