/*
 * Writes a JSON value as TOON text, keeping object keys in their input order since the value is an
 * ordered_json. encode checks the options and then one Encoder walks the value once, appending to
 * out_. Objects become indented "key: value" lines. Arrays get a [N] header and are written inline
 * when every item is primitive, as a table under a {keys} header when the items are objects with
 * the same primitive fields, and otherwise as "- " list items. The first failure is kept in error_
 * while the walk goes on, and run returns it in place of the text.
 */
#include "lib/toon/toon.hpp"

#include <charconv>
#include <cmath>
#include <string>
#include <string_view>

#include "lib/base/quote.hpp"

namespace toon {
namespace {

using json = nlohmann::ordered_json;

// Where an array stands decides how an empty one is written and whether it may be a table.
enum class Place { Root, Field, ListItem };

// The whitespace that JavaScript's trim removes: the reference encoder quotes a text whose
// ends it would lose, so decoders that trim tokens give the text back whole.
bool isTrimmedSpace(char32_t r) {
  return (r >= 0x09 && r <= 0x0D) || r == 0x20 || r == 0xA0 || r == 0x1680 ||
         (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F ||
         r == 0x3000 || r == 0xFEFF;
}

// The number-like pattern -?\d+(\.\d+)?(e[+-]?\d+)?, case-insensitive: such texts would read
// back as numbers unless quoted.
bool looksNumeric(std::string_view s) {
  // For example "007" and "1.5E3" match and must be quoted, while "1.", ".5" and "1e" do not
  // match.
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (!digits()) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

// A letter or underscore first, then letters, digits, underscores or dots: "a.b" and "_x1" stay
// bare; "1a", "a-b" and "" are quoted.
bool isBareKey(std::string_view k) {
  auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (k.empty() || !alpha(k[0])) return false;
  for (char c : k.substr(1))
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '.') return false;
  return true;
}

class Encoder {
 public:
  explicit Encoder(const Options& options) : opt_(options) {}

  // A root object writes its fields at depth 0 with no header line, so an empty root object gives
  // empty text; a root array or primitive starts on a line of its own.
  base::Result<std::string> run(const json& value) {
    if (value.is_object()) {
      fields(value, 0);
    } else if (value.is_array()) {
      newLine(0);
      array(nullptr, value, 0, Place::Root);
    } else {
      newLine(0);
      primitive(value);
    }
    if (!error_.empty()) return base::fail("toon: " + error_);
    return std::move(out_);
  }

 private:
  // The line break goes before every line but the first, and indentation is depth times indent
  // spaces: indent 2 at depth 3 gives 6.
  void newLine(int depth) {
    if (started_) out_ += '\n';
    started_ = true;
    out_.append(static_cast<std::size_t>(depth) * static_cast<std::size_t>(opt_.indent), ' ');
  }

  void fields(const json& object, int depth) {
    for (auto it = object.begin(); it != object.end(); ++it) {
      newLine(depth);
      field(it.key(), it.value(), depth);
    }
  }

  // The rest of a line that already holds its indentation (or a list item's hyphen); depth
  // is the level of the field itself, so its children go one deeper.
  void field(const std::string& key, const json& value, int depth) {
    // An array writes its own key, because the [N] header follows the key directly, as in
    // "tags[2]: a,b".
    if (value.is_array()) {
      array(&key, value, depth, Place::Field);
      return;
    }
    appendKey(key);
    out_ += ':';
    // A nested object writes "key:" and puts its fields one level deeper on the lines after; an
    // empty one leaves just "key:".
    if (value.is_object()) {
      fields(value, depth + 1);
      return;
    }
    out_ += ' ';
    primitive(value);
  }

  void array(const std::string* key, const json& items, int depth, Place place) {
    if (key) appendKey(*key);
    // Outside a list item an empty array is "key: []" or "[]"; inside one it takes the header path
    // below and becomes "[0]:".
    if (items.empty() && place != Place::ListItem) {
      out_ += key ? ": []" : "[]";
      return;
    }
    bool allPrimitive = true;
    // True for an empty array as well, so the table check below always sees at least one item.
    for (const json& v : items) allPrimitive = allPrimitive && !v.is_structured();
    header(items.size());
    if (allPrimitive) {
      out_ += ':';
      if (items.empty()) return;
      out_ += ' ';
      bool first = true;
      for (const json& v : items) {
        // Values on one line are split by the chosen delimiter: ["a","b"] gives "a,b" with a comma
        // or "a|b" with a pipe.
        if (!first) out_ += opt_.delimiter;
        first = false;
        primitive(v);
      }
      return;
    }
    // A table's field list sits in its header, which a list item's own "- [N]:" line has
    // no room for.
    if (place != Place::ListItem && isTable(items)) {
      table(items, depth);
      return;
    }
    out_ += ':';
    // Mixed or nested items: "key[N]:" and then each item on its own "- " line, one level deeper.
    for (const json& v : items) listItem(v, depth + 1);
  }

  // Any delimiter but the comma is written inside the brackets, so a reader can tell it: "[3|]" or
  // "[3\t]".
  void header(std::size_t n) {
    out_ += '[';
    appendInt(n);
    if (opt_.delimiter != ',') out_ += opt_.delimiter;
    out_ += ']';
  }

  // The first item must be a non-empty object; every row must be an object of the same size
  // holding each of its keys with a primitive value, so all rows share one key set.
  static bool isTable(const json& items) {
    const json& first = items.front();
    if (!first.is_object() || first.empty()) return false;
    for (const json& row : items) {
      if (!row.is_object() || row.size() != first.size()) return false;
      for (auto it = first.begin(); it != first.end(); ++it) {
        auto cell = row.find(it.key());
        if (cell == row.end() || cell->is_structured()) return false;
      }
    }
    return true;
  }

  // Columns follow the first row's key order: [{"a":1,"b":"x"},{"b":"y","a":2}] under "rows" gives
  // "rows[2]{a,b}:" and then the lines "1,x" and "2,y" one level deeper.
  void table(const json& rows, int depth) {
    const json& first = rows.front();
    out_ += '{';
    for (auto it = first.begin(); it != first.end(); ++it) {
      if (it != first.begin()) out_ += opt_.delimiter;
      appendKey(it.key());
    }
    out_ += "}:";
    for (const json& row : rows) {
      newLine(depth + 1);
      for (auto it = first.begin(); it != first.end(); ++it) {
        if (it != first.begin()) out_ += opt_.delimiter;
        primitive(*row.find(it.key()));  // rows may store their keys in another order
      }
    }
  }

  // An empty object leaves a bare "-"; an array item is written on the hyphen line, as "- [2]:
  // a,b".
  void listItem(const json& item, int depth) {
    newLine(depth);
    out_ += '-';
    if (item.is_object()) {
      if (item.empty()) return;
      out_ += ' ';
      // The first field shares the hyphen line; all fields sit one level below the hyphen.
      auto it = item.begin();
      field(it.key(), it.value(), depth + 1);
      for (++it; it != item.end(); ++it) {
        newLine(depth + 1);
        field(it.key(), it.value(), depth + 1);
      }
      return;
    }
    out_ += ' ';
    if (item.is_array()) {
      array(nullptr, item, depth, Place::ListItem);
      return;
    }
    primitive(item);
  }

  // Containers never reach here; the default case records an error for other value types and
  // writes null so the text stays well-formed.
  void primitive(const json& v) {
    switch (v.type()) {
      case json::value_t::null:
        out_ += "null";
        return;
      case json::value_t::boolean:
        out_ += v.get<bool>() ? "true" : "false";
        return;
      case json::value_t::number_integer:
        appendInt(v.get<std::int64_t>());
        return;
      case json::value_t::number_unsigned:
        appendInt(v.get<std::uint64_t>());
        return;
      case json::value_t::number_float:
        appendDouble(v.get<double>());
        return;
      case json::value_t::string:
        appendText(v.get_ref<const std::string&>());
        return;
      default:
        fail("cannot encode a value of type " + std::string(v.type_name()));
        out_ += "null";
        return;
    }
  }

  template <class Int>
  void appendInt(Int n) {
    // 24 bytes hold the 20 digits of the largest uint64 as well as a sign.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, res.ptr);
  }

  void appendDouble(double d) {
    if (!std::isfinite(d)) {
      out_ += "null";
      return;
    }
    // Comparing -0.0 to 0 is true, so negative zero is written as plain 0 with no sign.
    if (d == 0) {  // -0 as well
      out_ += '0';
      return;
    }
    // The shortest digits that read back as d, laid out the way JavaScript writes numbers:
    // plain from 1e-6 to below 1e21 (large ones filled with zeros, not with the digits of
    // the binary value) and with an exponent outside that range ("1e+21", "1.5e-7").
    char buf[32];
    // Shortest scientific form of |d|: 1.5e-7 gives "1.5e-07", 123.45 gives "1.2345e+02" and 1e20
    // gives "1e+20".
    auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    const std::size_t e = sci.find('e');
    int exp = 0;
    // from_chars does not accept a leading '+', so it is skipped; a padded "07" parses as 7.
    std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
    std::string digits(sci.substr(0, e));
    // "1.2345" becomes "12345"; a single digit has no point to remove.
    if (digits.size() > 1) digits.erase(1, 1);  // the decimal point
    if (d < 0) out_ += '-';
    if (exp >= 21 || exp < -6) {
      out_ += digits[0];
      if (digits.size() > 1) {
        out_ += '.';
        out_.append(digits, 1);
      }
      out_ += exp < 0 ? "e-" : "e+";
      appendInt(exp < 0 ? -exp : exp);
    } else if (exp < 0) {
      // exp -3 with digits "1" gives "0." + "00" + "1" = "0.001".
      out_ += "0.";
      out_.append(static_cast<std::size_t>(-exp - 1), '0');
      out_ += digits;
    } else if (digits.size() <= static_cast<std::size_t>(exp) + 1) {
      // Integral values are padded with zeros: digits "1" and exp 20 give 1 followed by 20 zeros.
      out_ += digits;
      out_.append(static_cast<std::size_t>(exp) + 1 - digits.size(), '0');
    } else {
      // The point goes after exp + 1 digits: "12345" with exp 2 gives "123.45".
      out_.append(digits, 0, static_cast<std::size_t>(exp) + 1);
      out_ += '.';
      out_.append(digits, static_cast<std::size_t>(exp) + 1);
    }
  }

  // A key that is not bare is quoted; a key that is not valid UTF-8 writes nothing and only
  // records the failure.
  void appendKey(const std::string& key) {
    if (isBareKey(key)) {
      out_ += key;
      return;
    }
    if (validUTF8(key)) appendQuoted(key);
  }

  void appendText(const std::string& s) {
    // Texts that would read back as a boolean, null or a number are always quoted, and so is any
    // text starting with a hyphen.
    if (s.empty() || s == "true" || s == "false" || s == "null" || s[0] == '-' || looksNumeric(s)) {
      if (validUTF8(s)) appendQuoted(s);
      return;
    }
    bool special = false;
    char32_t first = 0, last = 0;
    // Multi-byte sequences are decoded whole; a replacement rune taken from a single byte counts
    // as invalid UTF-8, and the encode fails.
    for (std::size_t i = 0; i < s.size();) {
      const auto b = static_cast<unsigned char>(s[i]);
      char32_t r = b;
      std::size_t len = 1;
      if (b >= 0x80) {
        r = base::decodeRune(s, i, len);
        if (r == 0xFFFD && len == 1) {
          fail("text is not valid UTF-8: " + base::quote(s));
          return;
        }
      } else if (b < 0x20 || b == ':' || b == '"' || b == '\\' || b == '[' || b == ']' ||
                 b == '{' || b == '}' || b == static_cast<unsigned char>(opt_.delimiter)) {
        special = true;
      }
      // First and last are whole code points, so a trailing U+3000 or U+00A0 also forces quotes.
      if (i == 0) first = r;
      last = r;
      i += len;
    }
    if (special || isTrimmedSpace(first) || isTrimmedSpace(last)) {
      appendQuoted(s);
    } else {
      out_ += s;
    }
  }

  bool validUTF8(const std::string& s) {
    for (std::size_t i = 0; i < s.size();) {
      std::size_t len = 1;
      if (static_cast<unsigned char>(s[i]) >= 0x80 && base::decodeRune(s, i, len) == 0xFFFD &&
          len == 1) {
        fail("text is not valid UTF-8: " + base::quote(s));
        return false;
      }
      i += len;
    }
    return true;
  }

  void appendQuoted(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out_ += '"';
    for (char c : s) {
      switch (c) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\r':
          out_ += "\\r";
          break;
        case '\t':
          out_ += "\\t";
          break;
        default:
          if (static_cast<unsigned char>(c) < 0x20) {
            out_ += "\\u00";
            out_ += kHex[(c >> 4) & 0xF];
            out_ += kHex[c & 0xF];
          } else {
            out_ += c;
          }
      }
    }
    out_ += '"';
  }

  // Keeps the first failure; the walk goes on but its text is dropped.
  void fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
  }

  // Held by reference: the Options must outlive the Encoder, as they do for the temporary that
  // encode builds.
  const Options& opt_;
  std::string out_;
  // False until the first line is written, so the text never starts with a line break.
  bool started_ = false;
  std::string error_;
};

}  // namespace

// Bad options fail before anything is walked: indent must be at least 1, and the delimiter must be
// a comma, a tab or a pipe.
base::Result<std::string> encode(const nlohmann::ordered_json& value, const Options& options) {
  if (options.indent < 1) return base::fail("toon: indent must be at least 1");
  if (options.delimiter != ',' && options.delimiter != '\t' && options.delimiter != '|')
    return base::fail("toon: delimiter must be a comma, a tab or a pipe, not " +
                      base::quote(std::string_view(&options.delimiter, 1)));
  return Encoder(options).run(value);
}

}  // namespace toon
