// Runs the official TOON encode fixtures (the npm package @toon-format/spec, pinned in
// tests/e2e/package.json) through the encoder. Every case whose options the encoder
// supports must pass; the others are listed on standard output with the reason.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/toon/toon.hpp"

namespace toon {
namespace {

using json = nlohmann::ordered_json;

// The reason a fixture's options are out of the encoder's reach, or "" when it can run.
std::string unsupported(const json& options, Options& out) {
  for (auto it = options.begin(); it != options.end(); ++it) {
    const std::string& name = it.key();
    const json& v = it.value();
    if (name == "indent" && v.is_number_integer()) {
      out.indent = v.get<int>();
    } else if (name == "delimiter" && v.is_string() &&
               v.get_ref<const std::string&>().size() == 1) {
      out.delimiter = v.get_ref<const std::string&>()[0];
    } else if (name == "keyFolding" && v == "off") {
      // the encoder never folds keys
    } else if (name == "keyFolding") {
      return "key folding (keyFolding " + v.dump() +
             ") is not implemented: no resource folds its keys";
    } else if (name == "flattenDepth") {
      // only meaningful with key folding, which is refused above
    } else {
      return "option " + name + " is unknown to the encoder";
    }
  }
  return "";
}

TEST(ToonFixtureTest, EncodesEveryOfficialFixtureItSupports) {
  const std::filesystem::path dir = TAPWIRE_TOON_FIXTURES;
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec))
    FAIL() << "TOON encode fixtures not found at " << dir
           << ": install the npm packages of tests/e2e (scripts/setup.sh) first";

  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (e.path().extension() == ".json") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty()) << "no fixture files in " << dir;

  int ran = 0;
  std::vector<std::string> skipped;
  for (const auto& file : files) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    const json doc = json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
    ASSERT_TRUE(doc.is_object() && doc.contains("tests")) << file << " is not a fixture file";
    for (const json& c : doc["tests"]) {
      const std::string name = file.stem().string() + ": " + c.value("name", "");
      SCOPED_TRACE(name);
      Options opt;
      const std::string why = unsupported(c.value("options", json::object()), opt);
      if (!why.empty()) {
        skipped.push_back(name + " (" + why + ")");
        continue;
      }
      ++ran;
      auto got = encode(c["input"], opt);
      if (c.value("shouldError", false)) {
        EXPECT_FALSE(got.has_value()) << "encoded as:\n" << got.value_or("");
        continue;
      }
      ASSERT_TRUE(got.has_value()) << got.error().text;
      EXPECT_EQ(*got, c["expected"].get<std::string>()) << "input: " << c["input"].dump();
    }
  }
  EXPECT_GT(ran, 100);
  std::cout << "ran " << ran << " TOON fixtures, skipped " << skipped.size() << ":\n";
  for (const auto& s : skipped) std::cout << "  skipped " << s << "\n";
}

}  // namespace
}  // namespace toon
