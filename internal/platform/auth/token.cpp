#include "internal/platform/auth/token.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <sys/stat.h>

#include "internal/platform/logging/logging.hpp"

namespace tapwire::auth {

std::string tokenFromText(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

base::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::fail("open " + path + ": " + std::strerror(errno));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return base::fail("read " + path + ": " + std::strerror(errno));
  return text;
}

TokenFile::TokenFile(std::string path, std::function<Clock::time_point()> now)
    : path_(std::move(path)), now_(std::move(now)) {
  if (!now_) now_ = [] { return Clock::now(); };
}

base::Result<std::shared_ptr<TokenFile>> TokenFile::Open(std::string path,
                                                         std::function<Clock::time_point()> now) {
  auto file = std::make_shared<TokenFile>(std::move(path), std::move(now));
  file->seen_ = look(file->path_);
  auto text = readFile(file->path_);
  if (!text) return std::unexpected(text.error());
  std::string token = tokenFromText(std::move(*text));
  if (token.empty()) return base::fail(file->path_ + " holds no token");
  file->token_.store(std::make_shared<const std::string>(std::move(token)));
  file->nextLook_.store((file->now_() + std::chrono::seconds(1)).time_since_epoch().count());
  return file;
}

TokenFile::identity TokenFile::look(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return identity{true,
                  static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec,
                  static_cast<long long>(st.st_size), static_cast<long long>(st.st_ino),
                  static_cast<long long>(st.st_dev)};
}

std::shared_ptr<const std::string> TokenFile::current() {
  const auto now = now_().time_since_epoch().count();
  if (now >= nextLook_.load(std::memory_order_relaxed)) recheck();
  return token_.load();
}

void TokenFile::recheck() {
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock) return;  // another request is looking; the token it has is good meanwhile
  const auto now = now_();
  if (now.time_since_epoch().count() < nextLook_.load()) return;
  nextLook_.store((now + std::chrono::seconds(1)).time_since_epoch().count());
  const identity id = look(path_);
  if (id == seen_) return;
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
  token_.store(std::make_shared<const std::string>(std::move(token)));
  logging::Info("auth token file read again", {{"path", path_}});
}

}  // namespace tapwire::auth
