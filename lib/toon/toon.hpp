#pragma once

// TOON (Token-Oriented Object Notation) encoder: JSON-like values as compact, indented,
// line-oriented text for language models. Encoding only; there is no decoder.

#include <string>

#include <nlohmann/json.hpp>

#include "lib/base/error.hpp"

namespace toon {

struct Options {
  int indent = 2;        // spaces per level, at least 1
  char delimiter = ',';  // ',', '\t' or '|': separates inline values and table cells
};

// Encodes value as TOON text: object keys in their stored order, lines joined by a line feed,
// none after the last line, no trailing spaces. Objects are "key: value" lines with nested
// objects one level deeper; arrays of primitives are written inline ("tags[2]: a,b"); arrays
// of objects that share their keys and hold only primitives are tables ("rows[2]{id,name}:"
// and one line per row); any other array is a list of "- " items, an object item carrying
// its first field on the hyphen line. Texts are quoted only where they would otherwise read
// as something else: empty, edge spaces, true/false/null, number-like, a leading "-", or
// holding a colon, quote, backslash, bracket, brace, control character or the delimiter.
//
// Numbers: integers as they are; doubles in the shortest form that reads back the same, plain
// from 1e-6 to below 1e21 and with an exponent outside it (1e+21); -0 gives 0, and NaN and
// infinities give null. Fails on text that is not valid UTF-8, on binary values and on
// options out of range. Pure function; safe to call concurrently.
base::Result<std::string> encode(const nlohmann::ordered_json& value, const Options& options = {});

}  // namespace toon
