#include "internal/platform/promclient/wire.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <simdjson.h>

#include "lib/base/quote.hpp"

namespace tapwire::promclient {
namespace {

namespace od = simdjson::ondemand;

constexpr std::size_t kPadding = simdjson::SIMDJSON_PADDING;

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
  for (auto field : obj) {
    std::string_view name;
    if (auto e = field.unescaped_key().get(name)) return jsonFail(e);
    od::value value;
    if (auto e = field.value().get(value)) return jsonFail(e);
    std::string text;
    if (auto ok = readText(value, text, "a label value"); !ok) return ok;
    out.insert_or_assign(std::string(name), std::move(text));
  }
  return base::Ok();
}

// Reads a [timestamp, value] pair. With value == nullptr the second member is a native
// histogram, which is skipped.
base::Result<void> readPair(od::value v, std::int64_t& timestamp, double* value) {
  auto t = typeOf(v);
  if (!t) return std::unexpected(t.error());
  if (*t != od::json_type::array) return typeFail(*t, "a sample pair");
  od::array arr;
  if (auto e = v.get_array().get(arr)) return jsonFail(e);
  int n = 0;
  for (auto item : arr) {
    od::value member;
    if (auto e = item.get(member)) return jsonFail(e);
    if (n == 0) {
      auto mt = typeOf(member);
      if (!mt) return std::unexpected(mt.error());
      if (*mt != od::json_type::number) return typeFail(*mt, "a timestamp");
      auto ms = parseTimestampMillis(trimRight(member.raw_json_token()));
      if (!ms) return std::unexpected(ms.error());
      timestamp = *ms;
    } else if (n == 1 && value != nullptr) {
      auto mt = typeOf(member);
      if (!mt) return std::unexpected(mt.error());
      if (*mt != od::json_type::string) return base::fail("sample value must be a quoted string");
      std::string_view s;
      if (auto e = member.get_string().get(s)) return jsonFail(e);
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
    if (key == "metric") {
      ok = readLabelSet(member, out.Metric);
    } else if (key == "value") {
      ok = readPair(member, valueTime, &value);
    } else if (key == "histogram") {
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
    if (key == "metric") {
      if (auto ok = readLabelSet(member, out.Metric); !ok) return ok;
    } else if (key == "values") {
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
      std::int64_t ts = 0;
      double value = 0;
      return readPair(v, ts, &value);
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

}  // namespace

base::Result<double> parseSampleValue(std::string_view text) {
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
  const auto invalid = [&] { return base::fail("invalid timestamp " + base::quote(text)); };
  std::string_view s = text;
  const bool negative = s.starts_with('-');
  if (negative) s.remove_prefix(1);
  if (s.find_first_of("eE") != std::string_view::npos) {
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
    if (auto e = doc.get_value().get(top)) {
      // A scalar document (such as null) cannot be had as a value in this simdjson.
      od::json_type t;
      if (auto te = doc.type().get(t)) return jsonFail(te);
      if (t == od::json_type::null) return read(std::nullopt);
      return typeFail(t, "the data");
    }
    return read(std::optional<od::value>(top));
  }
};

Decoder::Decoder() : impl(std::make_unique<Impl>()) {}
Decoder::~Decoder() = default;

base::Result<Envelope> Decoder::envelope(std::string& body) {
  if (trimRight(body).empty()) return base::fail("unexpected end of JSON input");
  if (body.capacity() < body.size() + kPadding) body.reserve(body.size() + kPadding);
  od::document doc;
  if (auto ok = impl->open(body, 0, body.size(), doc); !ok) return std::unexpected(ok.error());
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
    if (key == "status") {
      ok = readText(v, env.status, "the status");
    } else if (key == "errorType") {
      ok = readText(v, env.errorType, "the error type");
    } else if (key == "error") {
      ok = readText(v, env.error, "the error");
    } else if (key == "data") {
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

base::Result<QueryData> Decoder::queryData(const std::string& body, const Envelope& env) {
  QueryData out;
  auto ok = impl->readData(body, env, [&](std::optional<od::value> top) -> base::Result<void> {
    if (!top) return base::fail("unexpected value type \"\"");
    auto t = typeOf(*top);
    if (!t) return std::unexpected(t.error());
    if (*t != od::json_type::object) return typeFail(*t, "a query result");
    od::object obj;
    if (auto e = top->get_object().get(obj)) return jsonFail(e);
    std::string type;
    bool typeSeen = false;
    bool decoded = false;
    std::optional<std::pair<std::size_t, std::size_t>> deferred;  // result before its type
    for (auto field : obj) {
      std::string_view key;
      if (auto e = field.unescaped_key().get(key)) return jsonFail(e);
      od::value v;
      if (auto e = field.value().get(v)) return jsonFail(e);
      if (key == "resultType" && !decoded) {
        if (auto r = readText(v, type, "the result type"); !r) return r;
        typeSeen = true;
      } else if (key == "result") {
        if (typeSeen) {
          auto kind = kindOf(type);
          if (!kind) return std::unexpected(kind.error());
          if (auto r = readResult(v, *kind, out); !r) return r;
          decoded = true;
        } else {
          auto raw = rawJson(v);
          if (!raw) return std::unexpected(raw.error());
          deferred.emplace(static_cast<std::size_t>(raw->data() - body.data()), raw->size());
        }
      }
    }
    if (decoded) return base::Ok();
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
              if (key == "type") read = readText(mv, m.Type, "a metric type");
              if (key == "help") read = readText(mv, m.Help, "a help text");
              if (key == "unit") read = readText(mv, m.Unit, "a unit");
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
