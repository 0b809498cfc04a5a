/*
 * Loads an authentication token from a file and can keep it current. readFile reads at most a
 * given number of bytes from a regular file, tokenFromText strips trailing line endings, and
 * tokenProblem names what makes a token unusable, returning an empty text when nothing does.
 * TokenFile::Open reads and checks the token once and fails if it is unusable; with watch set, it
 * also starts a thread that calls poll about once a second. poll compares the file's stat identity
 * with the last one seen and reads again only on a change. It swaps in the new token only when
 * that token passes the checks, so a bad edit leaves the last good token in place.
 */
#include "internal/platform/auth/token.hpp"

#include <cerrno>
#include <condition_variable>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/platform/logging/logging.hpp"

namespace tapwire::auth {

// Only trailing CR and LF are removed, so "abc\r\n" gives "abc"; spaces and inner line breaks
// stay, and tokenProblem then refuses them.
std::string tokenFromText(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::string tokenProblem(std::string_view token) {
  if (token.empty()) return "holds no token";
  if (token.size() > kMaxTokenBytes)
    return "token longer than " + std::to_string(kMaxTokenBytes) + " bytes";
  // Allowed bytes run from 0x21 to 0x7e, printable ASCII without the space; a byte above 0x7f
  // fails one test or the other, whether char is signed or not.
  for (const char c : token)
    if (c < 0x21 || c > 0x7e) return "token holds a space, a control character or a non-ASCII byte";
  return "";
}

base::Result<std::string> readFile(const std::string& path, std::size_t maxBytes) {
  // O_NONBLOCK: opening a FIFO with no writer would otherwise wait for one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return base::fail("open " + path + ": " + std::strerror(errno));
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } closeFd{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::fail("stat " + path + ": " + std::strerror(errno));
  // Directories, FIFOs and devices are refused here, after the nonblocking open and before any
  // read.
  if (!S_ISREG(st.st_mode)) return base::fail(path + " is not a regular file");
  if (static_cast<unsigned long long>(st.st_size) > maxBytes)
    return base::fail(path + " is larger than " + std::to_string(maxBytes) + " bytes");
  // The size may change under us: read one byte past the limit to tell.
  std::string text(maxBytes + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail("read " + path + ": " + std::strerror(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  // Reading more than maxBytes means the file grew past the limit after fstat.
  if (got > maxBytes)
    return base::fail(path + " is larger than " + std::to_string(maxBytes) + " bytes");
  text.resize(got);
  return text;
}

TokenFile::TokenFile(std::string path) : path_(std::move(path)) {}

TokenFile::~TokenFile() {
  if (watcher_.joinable()) {
    watcher_.request_stop();
    watcher_.join();
  }
}

base::Result<std::shared_ptr<TokenFile>> TokenFile::Open(std::string path, bool watch) {
  auto file = std::make_shared<TokenFile>(std::move(path));
  // The identity is taken before the read, so if the file changes between the two, the first poll
  // sees a new identity and reads the file again.
  file->seen_ = look(file->path_);
  auto text = readFile(file->path_);
  if (!text) return std::unexpected(text.error());
  std::string token = tokenFromText(std::move(*text));
  if (const std::string why = tokenProblem(token); !why.empty())
    return base::fail(file->path_ + " " + why);
  file->token_.store(std::make_shared<const std::string>(std::move(token)));
  if (watch) {
    // The thread holds a plain pointer: the destructor stops and joins it first.
    file->watcher_ = std::jthread([self = file.get()](std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any wake;
      std::unique_lock lock(m);
      for (;;) {
        // An interruptible one-second sleep: the predicate never holds, so the wait ends on the
        // timeout or at once when a stop is requested, and the local mutex and condition variable
        // exist only for this wait.
        wake.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
        if (stop.stop_requested()) return;
        self->poll();
      }
    });
  }
  return file;
}

TokenFile::identity TokenFile::look(const std::string& path) {
  struct stat st {};
  // A file that cannot be stat'ed gets a default identity, while a found file's identity starts
  // with true, so both its loss and its return count as a change.
  if (::stat(path.c_str(), &st) != 0) return {};
  return identity{true,
                  static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec,
                  static_cast<long long>(st.st_size), static_cast<long long>(st.st_ino),
                  static_cast<long long>(st.st_dev)};
}

void TokenFile::poll() {
  std::lock_guard lock(mu_);
  const identity id = look(path_);
  if (id == seen_) return;
  // seen_ is updated before the read, so a file that stays unreadable or bad is warned about once
  // rather than every second, until it changes again.
  seen_ = id;
  auto text = readFile(path_);
  if (!text) {
    logging::Warn("auth token file unreadable, keeping the last token",
                  {{"path", path_}, {"err", text.error().text}});
    return;
  }
  std::string token = tokenFromText(std::move(*text));
  if (token.empty()) {
    logging::Warn("auth token file holds no token, keeping the last token", {{"path", path_}});
    return;
  }
  if (const std::string why = tokenProblem(token); !why.empty()) {
    logging::Warn("auth token file holds an unusable token, keeping the last token",
                  {{"path", path_}, {"err", why}});
    return;
  }
  token_.store(std::make_shared<const std::string>(std::move(token)));
  logging::Info("auth token file read again", {{"path", path_}});
}

}  // namespace tapwire::auth
