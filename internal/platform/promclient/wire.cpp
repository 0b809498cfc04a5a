#include "internal/platform/promclient/wire.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <vector>

#include <simdjson.h>

#include "internal/platform/promclient/plain.hpp"
#include "lib/base/literal.hpp"
#include "lib/base/quote.hpp"

namespace tapwire::promclient {
namespace {

namespace od = simdjson::ondemand;

constexpr std::size_t kPadding = simdjson::SIMDJSON_PADDING;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

base::Result<void> jsonFail(simdjson::error_code e) {
  return base::fail(simdjson::error_message(e));
}

std::string_view typeName(od::json_type t) {
  switch (t) {
    case od::json_type::array:
      return "array";
    case od::json_type::object:
      return "object";
    case od::json_type::number:
      return "number";
    case od::json_type::string:
      return "string";
    case od::json_type::boolean:
      return "boolean";
    case od::json_type::null:
      return "null";
  }
  return "value";
}

base::Result<void> typeFail(od::json_type got, std::string_view what) {
  return base::fail("cannot decode " + std::string(typeName(got)) + " as " + std::string(what));
}

// Reads v's type; every decoding step starts here so that a wrong type gets a clear message
// instead of the parser's generic one.
base::Result<od::json_type> typeOf(od::value& v) {
  od::json_type t;
  if (auto e = v.type().get(t)) return std::unexpected(jsonFail(e).error());
  return t;
}

// A text member; null leaves it empty, as Go's decoder does.
// Explains why v is not of the kind wanted, after a read found it was not.
base::Result<void> kindFail(od::value& v, std::string_view what) {
  auto t = typeOf(v);
  if (!t) return std::unexpected(t.error());
  return typeFail(*t, what);
}

bool isNull(od::value& v) {
  od::json_type t;
  return !v.type().get(t) && t == od::json_type::null;
}

// A text member; null leaves it empty, as Go's decoder does. The read is tried first and the
// type looked at only when it fails: this runs once per label of every sample.
base::Result<void> readText(od::value v, std::string& out, std::string_view what) {
  std::string_view s;
  const auto e = v.get_string().get(s);
  if (!e) {
    out.assign(s);
    return base::Ok();
  }
  if (e != simdjson::INCORRECT_TYPE) return jsonFail(e);
  if (isNull(v)) return base::Ok();
  return kindFail(v, what);
}
// As readText, leaving a view of the parser's copy of the text.
base::Result<void> readTextView(od::value v, std::string_view& out, std::string_view what) {
  const auto e = v.get_string().get(out);
  if (!e) return base::Ok();
  if (e != simdjson::INCORRECT_TYPE) return jsonFail(e);
  out = {};
  if (isNull(v)) return base::Ok();
  return kindFail(v, what);
}

std::string_view trimRight(std::string_view s) {
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// The JSON text of v, which is consumed. Objects and arrays are walked to their end; a
// scalar is its token.
base::Result<std::string_view> rawJson(od::value& v) {
  auto t = typeOf(v);
  if (!t) return std::unexpected(t.error());
  std::string_view raw;
  if (*t == od::json_type::object) {
    od::object obj;
    if (auto e = v.get_object().get(obj)) return std::unexpected(jsonFail(e).error());
    if (auto e = obj.raw_json().get(raw)) return std::unexpected(jsonFail(e).error());
  } else if (*t == od::json_type::array) {
    od::array arr;
    if (auto e = v.get_array().get(arr)) return std::unexpected(jsonFail(e).error());
    if (auto e = arr.raw_json().get(raw)) return std::unexpected(jsonFail(e).error());
  } else {
    raw = trimRight(v.raw_json_token());
  }
  return raw;
}

base::Result<void> readLabelSet(od::value v, LabelSet& out) {
  od::object obj;
  if (const auto e = v.get_object().get(obj)) {
    if (e != simdjson::INCORRECT_TYPE) return jsonFail(e);
    if (isNull(v)) return base::Ok();
    return kindFail(v, "a label set");
  }
  // The parser keeps the texts it unescapes until the next document, so the label set is
  // gathered as views and copied once, whole. One list per thread serves every label set.
  thread_local std::vector<LabelSet::Label> views;
  // A second "metric" member adds to the first, as Go's decoder fills an existing map.
  views.assign(out.begin(), out.end());
  for (auto field : obj) {
    LabelSet::Label& label = views.emplace_back();
    if (auto e = field.unescaped_key().get(label.first)) return jsonFail(e);
    od::value value;
    if (auto e = field.value().get(value)) return jsonFail(e);
    if (auto ok = readTextView(value, label.second, "a label value"); !ok) return ok;
  }
  out = LabelSet::from(views);
  return base::Ok();
}

// Reads a [timestamp, value] pair. With value == nullptr the second member is a native
// histogram, which is skipped. Each read is tried first and the type looked at only when it
// fails: a range answer has a pair for every point.
base::Result<void> readPair(od::value v, std::int64_t& timestamp, double* value) {
  od::array arr;
  if (auto e = v.get_array().get(arr)) {
    if (e != simdjson::INCORRECT_TYPE) return jsonFail(e);
    return kindFail(v, "a sample pair");
  }
  int n = 0;
  for (auto item : arr) {
    od::value member;
    if (auto e = item.get(member)) return jsonFail(e);
    if (n == 0) {
      const std::string_view token = member.raw_json_token();
      // A JSON number starts with a digit or a minus sign, and with nothing else.
      if (token.empty() || (token[0] != '-' && (token[0] < '0' || token[0] > '9')))
        return kindFail(member, "a timestamp");
      auto ms = parseTimestampMillis(trimRight(token));
      if (!ms) return std::unexpected(ms.error());
      timestamp = *ms;
    } else if (n == 1 && value != nullptr) {
      std::string_view s;
      if (auto e = member.get_string().get(s)) {
        if (e != simdjson::INCORRECT_TYPE) return jsonFail(e);
        auto mt = typeOf(member);
        if (!mt) return std::unexpected(mt.error());
        return base::fail("sample value must be a quoted string");
      }
      auto f = parseSampleValue(s);
      if (!f) return std::unexpected(f.error());
      *value = *f;
    }
    ++n;
  }
  if (n != 2) return base::fail("sample pair has " + std::to_string(n) + " members, want 2");
  return base::Ok();
}

base::Result<void> readSample(od::value v, InstantSample& out) {
  auto t = typeOf(v);
  if (!t) return std::unexpected(t.error());
  if (*t != od::json_type::object) return typeFail(*t, "a sample");
  od::object obj;
  if (auto e = v.get_object().get(obj)) return jsonFail(e);
  bool histogram = false;
  std::int64_t valueTime = 0;
  double value = 0;
  for (auto field : obj) {
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) return jsonFail(e);
    od::value member;
    if (auto e = field.value().get(member)) return jsonFail(e);
    base::Result<void> ok;
    if (base::isLiteral(key, "metric")) {
      ok = readLabelSet(member, out.Metric);
    } else if (base::isLiteral(key, "value")) {
      ok = readPair(member, valueTime, &value);
    } else if (base::isLiteral(key, "histogram")) {
      auto mt = typeOf(member);
      if (!mt) return std::unexpected(mt.error());
      if (*mt != od::json_type::null) {
        histogram = true;
        ok = readPair(member, out.Timestamp, nullptr);
      }
    }
    if (!ok) return ok;
  }
  // The float value is not carried for a histogram sample; only its time is.
  if (!histogram) {
    out.Timestamp = valueTime;
    out.Value = value;
  }
  return base::Ok();
}

base::Result<void> readSeries(od::value v, RangeSeries& out) {
  auto t = typeOf(v);
  if (!t) return std::unexpected(t.error());
  if (*t != od::json_type::object) return typeFail(*t, "a series");
  od::object obj;
  if (auto e = v.get_object().get(obj)) return jsonFail(e);
  for (auto field : obj) {
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) return jsonFail(e);
    od::value member;
    if (auto e = field.value().get(member)) return jsonFail(e);
    if (base::isLiteral(key, "metric")) {
      if (auto ok = readLabelSet(member, out.Metric); !ok) return ok;
    } else if (base::isLiteral(key, "values")) {
      auto mt = typeOf(member);
      if (!mt) return std::unexpected(mt.error());
      if (*mt == od::json_type::null) continue;
      if (*mt != od::json_type::array) return typeFail(*mt, "a list of sample pairs");
      od::array points;
      if (auto e = member.get_array().get(points)) return jsonFail(e);
      for (auto item : points) {
        od::value pair;
        if (auto e = item.get(pair)) return jsonFail(e);
        SamplePoint& p = out.Points.emplace_back();
        if (auto ok = readPair(pair, p.Timestamp, &p.Value); !ok) return ok;
      }
    }
    // "histograms" is dropped: native histograms are not carried.
  }
  return base::Ok();
}

// Calls each(item) for every member of an array; null counts as an empty array.
template <class Each>
base::Result<void> forEachItem(od::value v, std::string_view what, Each each) {
  auto t = typeOf(v);
  if (!t) return std::unexpected(t.error());
  if (*t == od::json_type::null) return base::Ok();
  if (*t != od::json_type::array) return typeFail(*t, what);
  od::array arr;
  if (auto e = v.get_array().get(arr)) return jsonFail(e);
  for (auto item : arr) {
    od::value member;
    if (auto e = item.get(member)) return jsonFail(e);
    if (auto ok = each(member); !ok) return ok;
  }
  return base::Ok();
}

base::Result<void> readResult(od::value v, ResultKind kind, QueryData& out) {
  out.kind = kind;
  switch (kind) {
    case ResultKind::Scalar: {
      // Kept as one sample without labels, the form an instant query's caller reads.
      InstantSample& one = out.vector.emplace_back();
      return readPair(v, one.Timestamp, &one.Value);
    }
    case ResultKind::Vector:
      return forEachItem(v, "a vector", [&](od::value item) {
        return readSample(item, out.vector.emplace_back());
      });
    case ResultKind::Matrix:
      return forEachItem(v, "a matrix", [&](od::value item) {
        return readSeries(item, out.matrix.emplace_back());
      });
  }
  return base::Ok();
}

base::Result<ResultKind> kindOf(std::string_view type) {
  if (type == "vector") return ResultKind::Vector;
  if (type == "matrix") return ResultKind::Matrix;
  if (type == "scalar") return ResultKind::Scalar;
  // "string" results are of no use to any caller and are refused here, as Go's client does.
  return base::fail("unexpected value type " + base::quote(type));
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Reads a query result object into out: Ok(true) when its result was decoded, Ok(false)
// when it holds no result after its type. A result written before its type is located in
// deferred, and type then holds the type.
base::Result<bool> readQueryObject(od::value& top, QueryData& out, std::string& type,
                                   std::optional<std::pair<std::size_t, std::size_t>>& deferred,
                                   const std::string& body) {
  auto t = typeOf(top);
  if (!t) return std::unexpected(t.error());
  if (*t != od::json_type::object) return std::unexpected(typeFail(*t, "a query result").error());
  od::object obj;
  if (auto e = top.get_object().get(obj)) return std::unexpected(jsonFail(e).error());
  bool typeSeen = false;
  bool decoded = false;
  for (auto field : obj) {
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) return std::unexpected(jsonFail(e).error());
    od::value v;
    if (auto e = field.value().get(v)) return std::unexpected(jsonFail(e).error());
    if (base::isLiteral(key, "resultType") && !decoded) {
      if (auto r = readText(v, type, "the result type"); !r) return std::unexpected(r.error());
      typeSeen = true;
    } else if (base::isLiteral(key, "result")) {
      if (typeSeen) {
        auto kind = kindOf(type);
        if (!kind) return std::unexpected(kind.error());
        if (auto r = readResult(v, *kind, out); !r) return std::unexpected(r.error());
        decoded = true;
      } else {
        auto raw = rawJson(v);
        if (!raw) return std::unexpected(raw.error());
        deferred.emplace(static_cast<std::size_t>(raw->data() - body.data()), raw->size());
      }
    }
  }
  return decoded;
}

}  // namespace

namespace {

// Exact powers of ten as doubles: every one up to 1e22 is.
constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The plain decimal texts a store writes ("123", "0.0123", "-1.5e-05"), when their digits fit
// a double exactly and the power of ten is exact too: then one division or multiplication
// rounds correctly. Anything else gives nothing, for the full reader.
std::optional<double> quickDecimal(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  const bool negative = p < end && *p == '-';
  if (negative) ++p;
  std::uint64_t digits = 0;
  int count = 0;  // digits taken into the mantissa, leading zeros included
  int scale = 0;  // the power of ten the mantissa is multiplied by
  const char* start = p;
  for (; p < end && isDigit(*p); ++p, ++count)
    digits = digits * 10 + static_cast<unsigned>(*p - '0');
  if (p == start) return std::nullopt;
  if (p < end && *p == '.') {
    start = ++p;
    for (; p < end && isDigit(*p); ++p, ++count, --scale)
      digits = digits * 10 + static_cast<unsigned>(*p - '0');
    if (p == start) return std::nullopt;
  }
  if (count > 19) return std::nullopt;  // the mantissa may have wrapped
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    const bool down = p < end && *p == '-';
    if (p < end && (*p == '-' || *p == '+')) ++p;
    start = p;
    int exp = 0;
    for (; p < end && isDigit(*p) && p - start < 4; ++p) exp = exp * 10 + (*p - '0');
    if (p == start) return std::nullopt;
    scale += down ? -exp : exp;
  }
  if (p != end || digits > (std::uint64_t{1} << 53) || scale < -22 || scale > 22)
    return std::nullopt;
  double v = static_cast<double>(digits);
  v = scale < 0 ? v / kPowersOfTen[-scale] : v * kPowersOfTen[scale];
  return negative ? -v : v;
}

}  // namespace

base::Result<double> parseSampleValue(std::string_view text) {
  if (auto quick = quickDecimal(text)) return *quick;
  const auto invalid = [&] {
    return base::fail("strconv.ParseFloat: parsing " + base::quote(text) + ": invalid syntax");
  };
  std::string_view s = text;
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('+') || s.starts_with('-')) return invalid();
  }
  if (s.empty()) return invalid();
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (end != s.data() + s.size()) return invalid();
  if (ec == std::errc()) return v;
  if (ec != std::errc::result_out_of_range) return invalid();
  // from_chars reports underflow like overflow; only overflow is an error, as in Go.
  const std::string copy(s);
  v = std::strtod(copy.c_str(), nullptr);
  if (std::isinf(v))
    return base::fail("strconv.ParseFloat: parsing " + base::quote(text) + ": value out of range");
  return v;
}

base::Result<std::int64_t> parseTimestampMillis(std::string_view text) {
  // The store's own form first: whole seconds, then at most a few decimals.
  {
    const char* p = text.data();
    const char* const end = p + text.size();
    std::int64_t secs = 0;
    const char* const start = p;
    for (; p < end && isDigit(*p) && p - start < 15; ++p) secs = secs * 10 + (*p - '0');
    if (p != start && p < end && *p == '.') {
      const char* const frac = ++p;
      std::int64_t millis = 0;
      for (; p < end && isDigit(*p); ++p)
        if (p - frac < 3) millis = millis * 10 + (*p - '0');
      const auto taken = p - frac;
      if (taken > 0 && p == end) {
        for (auto i = taken; i < 3; ++i) millis *= 10;
        return secs * 1000 + millis;
      }
    } else if (p != start && p == end) {
      return secs * 1000;
    }
  }
  const auto invalid = [&] { return base::fail("invalid timestamp " + base::quote(text)); };
  std::string_view s = text;
  const bool negative = s.starts_with('-');
  if (negative) s.remove_prefix(1);
  if (s.find('e') != std::string_view::npos || s.find('E') != std::string_view::npos) {
    // An exponent form is not what the store writes, but it is a valid JSON number.
    double v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return invalid();
    const double ms = std::floor(v * 1000);
    if (!(std::abs(ms) < 9.2e18)) return invalid();
    return static_cast<std::int64_t>(ms);
  }
  std::string_view whole = s;
  std::string_view frac;
  if (const std::size_t dot = s.find('.'); dot != std::string_view::npos) {
    whole = s.substr(0, dot);
    frac = s.substr(dot + 1);
    if (!allDigits(frac)) return invalid();
  }
  if (!allDigits(whole)) return invalid();
  std::int64_t secs = 0;
  if (std::from_chars(whole.data(), whole.data() + whole.size(), secs).ec != std::errc() ||
      secs > std::numeric_limits<std::int64_t>::max() / 1000 - 1)
    return invalid();
  std::int64_t millis = 0;
  for (std::size_t i = 0; i < 3; ++i) millis = millis * 10 + (i < frac.size() ? frac[i] - '0' : 0);
  const std::int64_t total = secs * 1000 + millis;
  return negative ? -total : total;
}

std::string_view goTypeName(ResultKind kind) {
  switch (kind) {
    case ResultKind::Scalar:
      return "*model.Scalar";
    case ResultKind::Vector:
      return "model.Vector";
    case ResultKind::Matrix:
      return "model.Matrix";
  }
  return "unknown";
}

struct Decoder::Impl {
  od::parser parser;
  std::optional<QueryData> early;  // the query data of a plain answer, read with the envelope

  // Starts a document over text that lies inside body, whose capacity is the padding.
  base::Result<void> open(const std::string& body, std::size_t offset, std::size_t size,
                          od::document& doc) {
    const char* start = body.data() + offset;
    if (auto e = parser.iterate(start, size, body.capacity() - offset).get(doc)) return jsonFail(e);
    return base::Ok();
  }

  // Runs read on the data the envelope located; data that is absent is an empty input.
  template <class Read>
  base::Result<void> readData(const std::string& body, const Envelope& env, Read read) {
    if (!env.hasData) return base::fail("unexpected end of JSON input");
    od::document doc;
    if (auto ok = open(body, env.dataOffset, env.dataSize, doc); !ok) return ok;
    // A document is not a value; take its top value through a reference.
    od::value top;
    if (doc.get_value().get(top)) {
      // A scalar document (such as null) cannot be had as a value in this simdjson.
      od::json_type t;
      if (auto te = doc.type().get(t)) return jsonFail(te);
      if (t == od::json_type::null) return read(std::nullopt);
      return typeFail(t, "the data");
    }
    return read(std::optional<od::value>(top));
  }

  // Reads the envelope of body and locates its data.
  base::Result<Envelope> readEnvelope(const std::string& body) {
    od::document doc;
    if (auto ok = open(body, 0, body.size(), doc); !ok) return std::unexpected(ok.error());
    Envelope env;
    od::json_type t;
    if (auto e = doc.type().get(t)) return std::unexpected(jsonFail(e).error());
    if (t == od::json_type::null) return env;  // Go's decoder takes null as an empty envelope
    if (t != od::json_type::object)
      return std::unexpected(typeFail(t, "the response envelope").error());
    od::object obj;
    if (auto e = doc.get_object().get(obj)) return std::unexpected(jsonFail(e).error());
    for (auto field : obj) {
      std::string_view key;
      if (auto e = field.unescaped_key().get(key)) return std::unexpected(jsonFail(e).error());
      od::value v;
      if (auto e = field.value().get(v)) return std::unexpected(jsonFail(e).error());
      base::Result<void> ok;
      if (base::isLiteral(key, "status")) {
        ok = readText(v, env.status, "the status");
      } else if (base::isLiteral(key, "errorType")) {
        ok = readText(v, env.errorType, "the error type");
      } else if (base::isLiteral(key, "error")) {
        ok = readText(v, env.error, "the error");
      } else if (base::isLiteral(key, "data")) {
        auto raw = rawJson(v);
        if (!raw) return std::unexpected(raw.error());
        env.hasData = true;
        env.dataOffset = static_cast<std::size_t>(raw->data() - body.data());
        env.dataSize = raw->size();
      }
      if (!ok) return std::unexpected(ok.error());
    }
    if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS)
      return base::fail("unexpected content after the response envelope");
    return env;
  }
};

Decoder::Decoder() : impl(std::make_unique<Impl>()) {}
Decoder::~Decoder() = default;

base::Result<Envelope> Decoder::envelope(std::string& body, bool withQueryData) {
  impl->early.reset();
  if (trimRight(body).empty()) return base::fail("unexpected end of JSON input");
  if (body.capacity() < body.size() + kPadding) body.reserve(body.size() + kPadding);
  if (withQueryData) {
    // Almost every answer is in the store's plain form, read straight from the text.
    if (auto plain = readPlainAnswer(body)) {
      impl->early = std::move(plain->data);
      return std::move(plain->env);
    }
  }
  return impl->readEnvelope(body);
}

base::Result<QueryData> Decoder::queryData(const std::string& body, const Envelope& env) {
  if (impl->early) {
    QueryData out = std::move(*impl->early);
    impl->early.reset();
    return out;
  }
  QueryData out;
  auto ok = impl->readData(body, env, [&](std::optional<od::value> top) -> base::Result<void> {
    if (!top) return base::fail("unexpected value type \"\"");
    std::optional<std::pair<std::size_t, std::size_t>> deferred;  // result before its type
    std::string type;
    auto decoded = readQueryObject(*top, out, type, deferred, body);
    if (!decoded) return std::unexpected(decoded.error());
    if (*decoded) return base::Ok();
    auto kind = kindOf(type);
    if (!kind) return std::unexpected(kind.error());
    if (!deferred) {
      out.kind = *kind;  // no result member: an empty result of that kind
      return base::Ok();
    }
    // The store writes "resultType" first; this is the rare other order. The second pass
    // reuses the parser, which ends the outer document: nothing of it is read afterwards.
    Envelope inner;
    inner.hasData = true;
    inner.dataOffset = deferred->first;
    inner.dataSize = deferred->second;
    return impl->readData(body, inner, [&](std::optional<od::value> result) -> base::Result<void> {
      if (!result) {
        out.kind = *kind;
        return *kind == ResultKind::Scalar ? base::fail("cannot decode null as a sample pair")
                                           : base::Ok();
      }
      return readResult(*result, *kind, out);
    });
  });
  if (!ok) return std::unexpected(ok.error());
  return out;
}

base::Result<std::vector<std::string>> Decoder::labelValues(const std::string& body,
                                                            const Envelope& env) {
  std::vector<std::string> out;
  auto ok = impl->readData(body, env, [&](std::optional<od::value> top) -> base::Result<void> {
    if (!top) return base::Ok();
    return forEachItem(*top, "a list of label values", [&](od::value item) {
      return readText(item, out.emplace_back(), "a label value");
    });
  });
  if (!ok) return std::unexpected(ok.error());
  return out;
}

base::Result<std::vector<LabelSet>> Decoder::series(const std::string& body, const Envelope& env) {
  std::vector<LabelSet> out;
  auto ok = impl->readData(body, env, [&](std::optional<od::value> top) -> base::Result<void> {
    if (!top) return base::Ok();
    return forEachItem(*top, "a list of label sets",
                       [&](od::value item) { return readLabelSet(item, out.emplace_back()); });
  });
  if (!ok) return std::unexpected(ok.error());
  return out;
}

base::Result<std::map<std::string, std::vector<MetadataEntry>>> Decoder::metadata(
    const std::string& body, const Envelope& env) {
  std::map<std::string, std::vector<MetadataEntry>> out;
  auto ok = impl->readData(body, env, [&](std::optional<od::value> top) -> base::Result<void> {
    if (!top) return base::Ok();
    auto t = typeOf(*top);
    if (!t) return std::unexpected(t.error());
    if (*t != od::json_type::object) return typeFail(*t, "metadata");
    od::object obj;
    if (auto e = top->get_object().get(obj)) return jsonFail(e);
    for (auto field : obj) {
      std::string_view name;
      if (auto e = field.unescaped_key().get(name)) return jsonFail(e);
      od::value v;
      if (auto e = field.value().get(v)) return jsonFail(e);
      std::vector<MetadataEntry>& entries = out[std::string(name)];
      auto r =
          forEachItem(v, "a list of metadata entries", [&](od::value item) -> base::Result<void> {
            auto it = typeOf(item);
            if (!it) return std::unexpected(it.error());
            if (*it != od::json_type::object) return typeFail(*it, "a metadata entry");
            od::object entry;
            if (auto e = item.get_object().get(entry)) return jsonFail(e);
            MetadataEntry& m = entries.emplace_back();
            for (auto member : entry) {
              std::string_view key;
              if (auto e = member.unescaped_key().get(key)) return jsonFail(e);
              od::value mv;
              if (auto e = member.value().get(mv)) return jsonFail(e);
              base::Result<void> read;
              if (base::isLiteral(key, "type")) read = readText(mv, m.Type, "a metric type");
              if (base::isLiteral(key, "help")) read = readText(mv, m.Help, "a help text");
              if (base::isLiteral(key, "unit")) read = readText(mv, m.Unit, "a unit");
              if (!read) return read;
            }
            return base::Ok();
          });
      if (!r) return r;
    }
    return base::Ok();
  });
  if (!ok) return std::unexpected(ok.error());
  return out;
}

}  // namespace tapwire::promclient
