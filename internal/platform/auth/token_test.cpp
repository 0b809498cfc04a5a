#include "internal/platform/auth/token.hpp"

#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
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
  // Without the watcher: the test takes its steps with poll(), as the watcher does each second.
  std::shared_ptr<TokenFile> open() {
    auto f = TokenFile::Open(path_, false);
    EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().text);
    return f ? *f : nullptr;
  }

  std::filesystem::path dir_;
  std::string path_;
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
  EXPECT_EQ(*f->current(), "first");  // not looked at again yet
  f->poll();
  EXPECT_EQ(*f->current(), "second");
  EXPECT_THAT(lines_, ElementsAre(HasSubstr("auth token file read again")));

  lines_.clear();
  write("");  // emptied: the last good token stays
  f->poll();
  EXPECT_EQ(*f->current(), "second");
  f->poll();
  EXPECT_EQ(*f->current(), "second");
  std::filesystem::remove(path_);  // gone: the same
  f->poll();
  EXPECT_EQ(*f->current(), "second");
  f->poll();
  EXPECT_EQ(*f->current(), "second");
  // Once per change, and never the token.
  EXPECT_THAT(lines_, ElementsAre(HasSubstr("level=WARN msg=\"auth token file holds no token"),
                                  HasSubstr("level=WARN msg=\"auth token file unreadable")));
  for (const auto& l : lines_) EXPECT_THAT(l, Not(HasSubstr("second")));

  lines_.clear();
  write("third");
  f->poll();
  EXPECT_EQ(*f->current(), "third");
  f->poll();
  EXPECT_EQ(*f->current(), "third");
  EXPECT_EQ(lines_.size(), 1u);
}

TEST_F(TokenFileTest, TheWatcherSeesARotationWithinAboutASecond) {
  write("first\n");
  auto f = TokenFile::Open(path_);
  ASSERT_TRUE(f.has_value());
  write("second\n");
  // Waits for the watcher, bounded; how fast it is, a benchmark would say.
  for (int i = 0; i < 100 && *(*f)->current() != "second"; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(*(*f)->current(), "second");
}

// Every kind of path a credential setting may name: only a regular file of a sane size is
// read, and nothing blocks or reads without end.
TEST_F(TokenFileTest, ReadsOnlyRegularFilesOfASaneSize) {
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string huge = (dir_ / "huge").string();
  std::ofstream(huge, std::ios::binary) << std::string(kMaxCredentialFileBytes + 1, 't');
  const std::string justFits = (dir_ / "fits").string();
  std::ofstream(justFits, std::ios::binary) << std::string(kMaxCredentialFileBytes, 't');
  const std::string limit = std::to_string(kMaxCredentialFileBytes);
  struct Case {
    std::string path, want;  // want: the error, or "" for a read
  } cases[] = {
      {justFits, ""},
      {dir_.string(), dir_.string() + " is not a regular file"},
      {fifo, fifo + " is not a regular file"},
      {"/dev/zero", "/dev/zero is not a regular file"},
      {"/dev/null", "/dev/null is not a regular file"},
      {huge, huge + " is larger than " + limit + " bytes"},
      {justFits + "/x", "open " + justFits + "/x: Not a directory"},
      {(dir_ / "missing").string(),
       "open " + (dir_ / "missing").string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    auto got = readFile(c.path);
    if (c.want.empty()) {
      ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error().text;
      EXPECT_EQ(got->size(), kMaxCredentialFileBytes);
    } else {
      ASSERT_FALSE(got.has_value()) << c.path;
      EXPECT_EQ(got.error().text, c.want);
    }
  }
}

TEST_F(TokenFileTest, RefusesTokensNoClientCanSend) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"ok-token_1.2~+/=\n", ""},
      {"two words", "holds a space"},
      {"line\nbreak", "holds a space"},
      {"tab\there", "holds a space"},
      {"del\x7f", "holds a space"},
      {"caf\xc3\xa9", "holds a space"},
      {std::string(kMaxTokenBytes, 'a'), ""},
      {std::string(kMaxTokenBytes + 1, 'a'), "token longer than 65526 bytes"},
  };
  for (const auto& c : cases) {
    write(c.text);
    auto f = TokenFile::Open(path_, false);
    if (c.want.empty()) {
      EXPECT_TRUE(f.has_value()) << c.text;
    } else {
      ASSERT_FALSE(f.has_value()) << c.text;
      EXPECT_THAT(f.error().text, HasSubstr(c.want));
    }
  }
  // At run time an unusable token is refused with a warning; the last good one stays.
  write("good");
  auto f = open();
  ASSERT_TRUE(f);
  lines_.clear();
  write(" good \n");
  f->poll();
  EXPECT_EQ(*f->current(), "good");
  write("one\ntwo\n");
  f->poll();
  EXPECT_EQ(*f->current(), "good");
  EXPECT_THAT(lines_, ElementsAre(HasSubstr("level=WARN msg=\"auth token file holds an unusable"),
                                  HasSubstr("level=WARN msg=\"auth token file holds an unusable")));
}

}  // namespace
}  // namespace tapwire::auth
