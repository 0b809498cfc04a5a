#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "lib/base/error.hpp"

namespace tapwire::auth {

// The longest token a client can send: one header field holds at most 65,533 bytes, less
// "Bearer ".
inline constexpr std::size_t kMaxTokenBytes = 65'533 - 7;

// The most a credential file (a token, a set of store headers) may hold: a token needs a few
// hundred bytes and headers a few kB, so anything larger is a wrong path, not a credential.
inline constexpr std::size_t kMaxCredentialFileBytes = 64 * 1024;

// The token held in a file, read again when the file changes so that it can be rotated
// without a restart. A watcher thread looks at the file (stat) once a second and reads it
// when its modification time, size or inode changed, so that a path that blocks (a stalled
// network mount, a FIFO put in its place) holds up that thread, never a request. A read that
// fails or finds no usable token keeps the last good token. Each change is logged once,
// never the token itself.
class TokenFile {
 public:
  // Reads the file at path; fails when it cannot be read or holds no usable token, with a
  // text that names the path. With watch, a thread looks at the file once a second until
  // the TokenFile is destroyed; without, only poll() does.
  static base::Result<std::shared_ptr<TokenFile>> Open(std::string path, bool watch = true);

  // The current token; safe to call from any thread, and never touches the file system.
  std::shared_ptr<const std::string> current() const { return token_.load(); }

  // Looks at the file once and takes a changed token; the watcher's step.
  void poll();

  explicit TokenFile(std::string path);
  ~TokenFile();
  TokenFile(const TokenFile&) = delete;
  TokenFile& operator=(const TokenFile&) = delete;

 private:
  struct identity {
    bool exists = false;
    long long mtimeNs = 0, size = 0, inode = 0, device = 0;
    bool operator==(const identity&) const = default;
  };
  static identity look(const std::string& path);

  std::string path_;
  std::atomic<std::shared_ptr<const std::string>> token_;
  std::mutex mu_;  // one poll at a time; guards seen_
  identity seen_;
  std::jthread watcher_;
};

// The token a file's text holds: the text less trailing line ends. Empty when there is none.
std::string tokenFromText(std::string text);

// Why a token cannot be used in an Authorization header, or "" when it can: it must be 1 to
// kMaxTokenBytes visible ASCII characters (no space, no control character).
std::string tokenProblem(std::string_view token);

// Reads a whole regular file of at most maxBytes. The file is opened without blocking and
// checked before it is read, so a directory, a FIFO, a device or an endless file fails at
// once instead of hanging or reading without end. The error names the path and the reason.
base::Result<std::string> readFile(const std::string& path,
                                   std::size_t maxBytes = kMaxCredentialFileBytes);

}  // namespace tapwire::auth
