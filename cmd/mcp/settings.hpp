#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tapwire {

struct config;

// What a setting's value is, for the listings; the reader decides what it accepts.
enum class SettingType { Text, Count, Duration, Bool, Choice, Secret, File, Json };

// The listings' groups, in the order they are shown.
enum class SettingGroup { Listen, Logging, Stores, Limits, ScaleOut, Access };

// One declaration per setting. Loading, `tapwire-mcp --help`, the operations docs' table and
// the Debian settings file are all made from these, so they cannot disagree.
struct Setting {
  std::string_view name;
  SettingType type;
  SettingGroup group;
  // The default as an operator writes it; empty for a setting that is unset by default.
  std::string_view def;
  std::string_view help;  // one line, plain text
  std::string_view doc;   // the docs table's full text, Markdown
  // Reads the variable into cfg; a value that cannot be served sets cfg.invalid.
  void (*read)(const Setting& self, config& cfg);
  std::string_view defNote = {};  // shown beside the default in the docs, e.g. "256 MiB"
  // Debian settings file: the line written uncommented by the package, and an example
  // value shown for a setting that is unset by default.
  std::string_view packageValue = {};
  std::string_view example = {};
};

// Every setting, in the order they are read and listed.
std::span<const Setting> allSettings();

// The listings made from the declarations.
std::string settingsHelp();         // tapwire-mcp --help
std::string settingsMarkdown();     // the tables between the settings markers of the docs
std::string settingsDefaultFile();  // deploy/debian/tapwire-mcp.default

}  // namespace tapwire
