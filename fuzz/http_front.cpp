// Raw bytes into the HTTP front and the MCP Streamable transport behind it: one server runs in
// this process for the whole fuzzing session, and each input is sent on a fresh loopback
// connection, whose sending side is then closed, and read until the server closes it. The text
// "@SID@" in an input stands for the ID of a live session, made for the input and ended after
// it, so that inputs reach what only a session can do. The server must answer in HTTP, go on
// serving, and hold no connection or descriptor past its input.

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fuzz/common.hpp"
#include "fuzz/mcp_fixture.hpp"
#include "lib/httpserver/server.hpp"
#include "lib/mcpserver/streamable.hpp"

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSessionToken = "@SID@";
// Long enough for any answer of the fixture's tools; a connection still open then is one the
// server keeps on purpose (a GET stream of a live session) and is cut by closing it.
constexpr auto kReadLimit = 3s;
constexpr std::size_t kKeepBytes = 1 << 20;

struct Front {
  httpserver::Server server{{.addr = "127.0.0.1:0"}};
  std::uint16_t port = 0;
  std::uint32_t nextSource = 0;
  std::size_t baseDescriptors = 0;
  std::size_t runs = 0;
};

std::size_t openDescriptors() {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

Front& front() {
  // Never destroyed: its serving thread runs until the process ends.
  static Front* f = [] {
    auto* made = new Front;
    made->server.route("/mcp", mcpserver::NewStreamableHTTPHandler(fuzz::fixtureServer()));
    made->server.routeStatic("/marketplace.json",
                             {.headers = {{"Content-Type", "application/json"}}, .body = "{}\n"});
    if (auto ok = made->server.listen(); !ok) fuzz::fail("listen", ok.error().text);
    made->port = made->server.port();
    std::thread([made] { (void)made->server.serve(); }).detach();
    made->baseDescriptors = openDescriptors();
    return made;
  }();
  return *f;
}

// Sends request on a new connection, closes the sending side and returns what the server
// wrote until it closed the connection (or kReadLimit passed). Each connection comes from
// another loopback address, so that the closed ones waiting out their time do not use up the
// ports of one address.
std::string exchange(std::string_view request) {
  Front& f = front();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fuzz::fail("socket", std::strerror(errno));
  const std::uint32_t n = f.nextSource++ % (254 * 254);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_addr.s_addr = htonl((127u << 24) | (1u << 16) | ((n / 254 + 1) << 8) | (n % 254 + 1));
  const int on = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0)
    fuzz::fail("bind to a loopback source", std::strerror(errno));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(f.port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // libFuzzer's timer interrupts system calls every second: carry on after it.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    int err = errno;
    if (err == EINTR) {
      pollfd p{fd, POLLOUT, 0};
      while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    }
    if (err != 0) fuzz::fail("the server accepts connections", std::strerror(err));
  }

  // The server may answer and close before it has read everything: stop sending then.
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t w = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    sent += static_cast<std::size_t>(w);
  }
  ::shutdown(fd, SHUT_WR);

  std::string got;
  char buf[16384];
  const auto deadline = std::chrono::steady_clock::now() + kReadLimit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    if (got.size() < kKeepBytes) got.append(buf, static_cast<std::size_t>(r));
  }
  ::close(fd);
  return got;
}

std::string header(std::string_view response, std::string_view name) {
  const std::size_t at = response.find(name);
  if (at == std::string_view::npos) return {};
  const std::size_t begin = at + name.size();
  return std::string(response.substr(begin, response.find("\r\n", begin) - begin));
}

// The IDs of the sessions that the responses opened.
std::vector<std::string> openedSessions(std::string_view responses) {
  std::vector<std::string> ids;
  constexpr std::string_view kName = "\r\nMcp-Session-Id: ";
  for (std::size_t at = responses.find(kName); at != std::string_view::npos;
       at = responses.find(kName, at + 1))
    ids.push_back(header(responses.substr(at), kName));
  return ids;
}

std::string newSession() {
  constexpr std::string_view kBody =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26",)"
      R"("capabilities":{},"clientInfo":{"name":"fuzz","version":"1"}}})";
  const std::string got = exchange(
      "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Accept: application/json, text/event-stream\r\nContent-Length: " +
      std::to_string(kBody.size()) + "\r\n\r\n" + std::string(kBody));
  std::vector<std::string> ids = openedSessions(got);
  fuzz::check(ids.size() == 1 && !ids[0].empty(), "initialize opens a session", got);
  return ids[0];
}

void endSession(std::string_view id) {
  (void)exchange("DELETE /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nMcp-Session-Id: " + std::string(id) +
                 "\r\n\r\n");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Front& f = front();
  std::string request(fuzz::text(data, size));
  std::string session;
  if (request.find(kSessionToken) != std::string::npos) {
    session = newSession();
    for (std::size_t at = request.find(kSessionToken); at != std::string::npos;
         at = request.find(kSessionToken, at + session.size()))
      request.replace(at, kSessionToken.size(), session);
  }

  const std::string got = exchange(request);
  fuzz::check(got.empty() || got.starts_with("HTTP/1.1 ") || got.starts_with("HTTP/1.0 "),
              "the server answers in HTTP", got.substr(0, 200));

  // Sessions opened by this input end with it, so that the table does not grow run by run.
  for (const std::string& id : openedSessions(got)) endSession(id);
  if (!session.empty()) endSession(session);

  // Descriptors of ended connections are gone soon after; a pile of them is a leak.
  if (++f.runs % 512 == 0) {
    std::size_t open = openDescriptors();
    for (int waited = 0; open > f.baseDescriptors + 64 && waited < 50; ++waited) {
      std::this_thread::sleep_for(100ms);
      open = openDescriptors();
    }
    fuzz::check(open <= f.baseDescriptors + 64, "connections are closed after their input",
                std::to_string(open) + " descriptors open, " + std::to_string(f.baseDescriptors) +
                    " at start");
  }
  return 0;
}
