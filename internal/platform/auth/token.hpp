#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"

namespace tapwire::auth {

// The token held in a file, read again when the file changes so that it can be rotated
// without a restart. The file is looked at (stat) at most once a second, from whichever
// request asks first; a changed modification time, size or inode has it read again. A read
// that fails or finds no token keeps the last good token. Each change is logged once, never
// the token itself.
class TokenFile {
 public:
  using Clock = std::chrono::steady_clock;

  // Reads the file at path; fails when it cannot be read or holds no token, with a text that
  // names the path.
  static base::Result<std::shared_ptr<TokenFile>> Open(std::string path,
                                                       std::function<Clock::time_point()> now = {});

  // The current token; safe to call from any thread.
  std::shared_ptr<const std::string> current();

  TokenFile(std::string path, std::function<Clock::time_point()> now);

 private:
  struct identity {
    bool exists = false;
    long long mtimeNs = 0, size = 0, inode = 0, device = 0;
    bool operator==(const identity&) const = default;
  };
  static identity look(const std::string& path);
  void recheck();

  std::string path_;
  std::function<Clock::time_point()> now_;
  std::atomic<std::shared_ptr<const std::string>> token_;
  std::atomic<Clock::rep> nextLook_{0};
  std::mutex mu_;  // one look at a time; guards seen_
  identity seen_;
};

// The token a file's text holds: the text less trailing line ends. Empty when there is none.
std::string tokenFromText(std::string text);

// Reads a whole file; the error names the path and the reason.
base::Result<std::string> readFile(const std::string& path);

}  // namespace tapwire::auth
