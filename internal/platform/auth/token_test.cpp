#include "internal/platform/auth/token.hpp"

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/platform/logging/logging.hpp"

namespace tapwire::auth {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace std::chrono_literals;

class TokenFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("token_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "token").string();
    logging::resetForTest();
    logging::Setup("info", "logfmt");
    logging::setSinkForTest([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override {
    logging::setSinkForTest({});
    std::filesystem::remove_all(dir_);
  }
  // Writes through a new file renamed into place, as rotation tools do, so the inode changes.
  void write(const std::string& text) {
    const std::string tmp = path_ + ".new";
    std::ofstream(tmp, std::ios::binary) << text;
    std::filesystem::rename(tmp, path_);
  }
  std::shared_ptr<TokenFile> open() {
    auto f = TokenFile::Open(path_, [this] { return now_; });
    EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().text);
    return f ? *f : nullptr;
  }

  std::filesystem::path dir_;
  std::string path_;
  TokenFile::Clock::time_point now_{std::chrono::hours(1)};
  std::vector<std::string> lines_;
};

TEST_F(TokenFileTest, OpenNeedsAReadableFileWithAToken) {
  auto missing = TokenFile::Open(path_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text, "open " + path_ + ": No such file or directory");
  for (const std::string empty : {"", "\n", "\r\n\n"}) {
    write(empty);
    auto f = TokenFile::Open(path_);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().text, path_ + " holds no token");
  }
  write("s3cret\n");
  auto f = TokenFile::Open(path_);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(*(*f)->current(), "s3cret");
}

TEST_F(TokenFileTest, RotationIsSeenWithinASecondAndBadRereadsKeepTheLastToken) {
  write("first\n");
  auto f = open();
  ASSERT_TRUE(f);
  write("second\r\n");
  now_ += 500ms;
  EXPECT_EQ(*f->current(), "first");  // not looked at again yet
  now_ += 600ms;
  EXPECT_EQ(*f->current(), "second");
  EXPECT_THAT(lines_, ElementsAre(HasSubstr("auth token file read again")));

  lines_.clear();
  write("");  // emptied: the last good token stays
  now_ += 2s;
  EXPECT_EQ(*f->current(), "second");
  now_ += 2s;
  EXPECT_EQ(*f->current(), "second");
  std::filesystem::remove(path_);  // gone: the same
  now_ += 2s;
  EXPECT_EQ(*f->current(), "second");
  now_ += 2s;
  EXPECT_EQ(*f->current(), "second");
  // Once per change, and never the token.
  EXPECT_THAT(lines_, ElementsAre(HasSubstr("level=WARN msg=\"auth token file holds no token"),
                                  HasSubstr("level=WARN msg=\"auth token file unreadable")));
  for (const auto& l : lines_) EXPECT_THAT(l, Not(HasSubstr("second")));

  lines_.clear();
  write("third");
  now_ += 2s;
  EXPECT_EQ(*f->current(), "third");
  now_ += 2s;
  EXPECT_EQ(*f->current(), "third");
  EXPECT_EQ(lines_.size(), 1u);
}

}  // namespace
}  // namespace tapwire::auth
