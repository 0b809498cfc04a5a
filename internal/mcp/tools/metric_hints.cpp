/*
 * Turns a metric query that came back empty into a one-line reason, by scanning the query text
 * without a full parse and then asking the store small label questions. firstSelector walks the
 * text with a scanner that steps over strings, brackets, numbers, keywords and function names
 * until it reaches the first metric name or a {__name__="…"} selector, collecting that selector's
 * label="value" matchers. EmptyAnswerHints::explain hands the selector to lookUp, which checks in
 * turn that the metric has series, that each compared label exists and that the first compared
 * value occurs. explainLabel and explainValue each ask one narrower question. All three go through
 * cached, which keeps each hint for kTTL under a key built from its inputs, with the map guarded
 * by mu_; dottedNameHint and histogramBase work on the text alone.
 */
#include "internal/mcp/tools/metric_hints.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "internal/mcp/tools/near_names.hpp"
#include "internal/platform/catalog/metrics.hpp"
#include "lib/base/quote.hpp"

namespace tapwire::tools {
namespace {

// A name may begin with a letter, _ or :, and digits may only continue one (nameChar), so a word
// that starts with a digit is never read as a name.
bool nameStart(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':';
}
bool nameChar(char c) { return nameStart(c) || std::isdigit(static_cast<unsigned char>(c)); }

bool oneOf(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Words that are never metric names where they stand; aggregations among them, since their
// "by (…)" may come before the parenthesis.
bool keyword(std::string_view w) {
  // Matching is exact and case-sensitive, so "SUM" is not a keyword here and is skipped only when
  // "(" follows it.
  return oneOf(w, {"by",     "without",    "on",      "ignoring", "group_left",   "group_right",
                   "bool",   "offset",     "and",     "or",       "unless",       "atan2",
                   "inf",    "nan",        "Inf",     "NaN",      "start",        "end",
                   "sum",    "avg",        "min",     "max",      "count",        "stddev",
                   "stdvar", "topk",       "bottomk", "quantile", "count_values", "group",
                   "limitk", "limit_ratio"});
}

// Keywords followed by a parenthesised list of label names.
bool takesLabelList(std::string_view w) {
  return oneOf(w, {"by", "without", "on", "ignoring", "group_left", "group_right"});
}

// A cursor over the query text. Each reader starts at i and leaves it just past what it consumed,
// never beyond the end; i is public so firstSelector can step over single characters itself.
class scanner {
 public:
  explicit scanner(std::string_view text) : s(text) {}

  bool done() const { return i >= s.size(); }
  // Returns '\0' at the end so callers can compare without checking done() first; '\0' matches
  // none of the characters they test for.
  char peek() const { return done() ? '\0' : s[i]; }
  void skipSpace() {
    while (!done() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  }
  // Returns an empty view and leaves the cursor where it was when the cursor is not on a name
  // character; callers check nameStart first where a name is required.
  std::string_view name() {
    const std::size_t from = i;
    while (!done() && nameChar(s[i])) ++i;
    return s.substr(from, i - from);
  }
  // A quoted string from its opening quote; false when it does not end.
  bool string(std::string& out) {
    // The quote character under the cursor is also the closing one. Inside ' and " a backslash
    // makes the next character literal and only that character is kept, so "a\"b" reads as a"b and
    // \n comes out as n; inside backticks a backslash is kept as it is.
    const char q = s[i++];
    while (!done() && s[i] != q) {
      if (s[i] == '\\' && q != '`' && i + 1 < s.size()) ++i;
      out += s[i++];
    }
    // On false the cursor sits at the end of the text, so every caller looping on done() stops.
    if (done()) return false;
    ++i;
    return true;
  }
  // Skips from an opening bracket to its match (strings inside included).
  void skipGroup(char open, char close) {
    // depth starts at 0 and the opening bracket under the cursor raises it to 1, so "[5m]" returns
    // just past "]", and "(a, (b))" returns after the last ")". Strings are consumed whole so
    // brackets inside them do not count; an unclosed group or string runs to the end.
    int depth = 0;
    while (!done()) {
      const char c = s[i];
      if (c == '"' || c == '\'' || c == '`') {
        std::string ignored;
        if (!string(ignored)) return;
        continue;
      }
      ++i;
      if (c == open) ++depth;
      if (c == close && --depth == 0) return;
    }
  }
  // Reads matchers from "{"; keeps the label="value" ones.
  void matchers(MetricSelector& sel) {
    // Steps over the "{" the caller saw. Each round reads one label, operator and quoted value,
    // with commas and spaces between; anything it cannot read ends the loop, keeping what was
    // already collected.
    ++i;
    for (;;) {
      skipSpace();
      if (done()) return;
      if (s[i] == '}') {
        ++i;
        return;
      }
      if (s[i] == ',') {
        ++i;
        continue;
      }
      std::string label;
      // A label name may itself be quoted, as in {"a.b"="x"}; an unquoted one must be a non-empty
      // run of name characters.
      if (s[i] == '"' || s[i] == '\'') {
        if (!string(label)) return;
      } else {
        label = std::string(name());
        if (label.empty()) return;
      }
      skipSpace();
      std::string op;
      while (!done() && (s[i] == '=' || s[i] == '!' || s[i] == '~')) op += s[i++];
      skipSpace();
      // The value must be quoted; an unquoted value stops reading the braces.
      if (done() || (s[i] != '"' && s[i] != '\'' && s[i] != '`')) return;
      std::string value;
      if (!string(value)) return;
      if (op != "=") continue;
      // Only the first __name__="…" counts, and a name read before the brace wins:
      // foo{__name__="bar"} keeps foo.
      if (label == "__name__") {
        if (sel.Metric.empty()) sel.Metric = value;
      } else {
        // Repeated labels are kept in order; lookUp checks that each exists but compares only the
        // first one's value.
        sel.Equals.emplace_back(std::move(label), std::move(value));
      }
    }
  }

  std::size_t i = 0;

 private:
  std::string_view s;
};

// Skips __name__ without counting it, shows at most `most` names and adds ", …" only when another
// name is left. Example: {__name__, a, b, c} with most 2: __name__ is skipped, a and b are shown,
// and at c shown equals 2, giving "a, b, …".
std::string joinNames(const std::vector<std::string>& names, std::size_t most) {
  std::string out;
  std::size_t shown = 0;
  for (const std::string& n : names) {
    if (n == "__name__") continue;
    if (shown == most) return out + ", \u2026";
    if (shown++ > 0) out += ", ";
    out += n;
  }
  return out;
}

// Sizes must match, then each byte is compared after std::tolower under the current C locale; this
// is how "OP1" finds "op1".
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Checked in this order by histogramBase and lookUp.
constexpr std::array<std::string_view, 3> kHistogramParts = {"_bucket", "_sum", "_count"};

// Used both for a catalogued histogram written with dots and for a base name the store holds only
// as its three parts.
std::string histogramAdvice(const std::string& base) {
  return base + " is a histogram, stored as " + base + "_bucket, " + base + "_sum and " + base +
         "_count: use histogram_quantile(0.5, sum by (le) (rate(" + base +
         "_bucket[5m]))) for a quantile, or " + base + "_sum / " + base + "_count for the mean";
}

}  // namespace

std::optional<MetricSelector> firstSelector(std::string_view query) {
  scanner sc(query);
  while (!sc.done()) {
    const char c = sc.peek();
    // Strings are stepped over so that label values and string literals are never read as names; a
    // string with no closing quote ends the search with nullopt.
    if (c == '"' || c == '\'' || c == '`') {
      std::string ignored;
      if (!sc.string(ignored)) return std::nullopt;
      continue;
    }
    // Range and subquery brackets such as [5m] or [1h:1m] are skipped so their durations are not
    // read as names.
    if (c == '[') {
      sc.skipGroup('[', ']');
      continue;
    }
    // A nameless selector counts only when it carries __name__="…"; otherwise its matchers are
    // dropped and the scan goes on after its closing brace.
    if (c == '{') {  // a selector without a name: {__name__="x", …}
      MetricSelector sel;
      sc.matchers(sel);
      if (!sel.Metric.empty()) return sel;
      continue;
    }
    // Consumes digits, letters, _, : and dots together, so 0.5, 5m and 1h30m each pass as one
    // token.
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '.') {  // a number or a duration
      while (!sc.done() && (nameChar(sc.peek()) || sc.peek() == '.')) ++sc.i;
      continue;
    }
    // Operators, commas, parentheses and any other single character are stepped over one at a
    // time.
    if (!nameStart(c)) {
      ++sc.i;
      continue;
    }
    const std::string_view word = sc.name();
    // Spaces are skipped first so "sum by (job)" and "rate (x)" are seen the same way as their
    // unspaced forms.
    sc.skipSpace();
    // The label list is skipped only when "(" follows, so "sum by (job) (x)" yields x, not job.
    if (takesLabelList(word)) {
      if (sc.peek() == '(') sc.skipGroup('(', ')');
      continue;
    }
    // A word followed by "(" is a function; only the word is skipped, so the scan enters its
    // arguments: "rate(voip_cals_total[5m])" yields voip_cals_total.
    if (keyword(word) || sc.peek() == '(') continue;
    // Any other word is the metric name: tapwire_info{job="tapwire"} gives Metric tapwire_info and
    // Equals {job, tapwire}.
    MetricSelector sel{.Metric = std::string(word), .Equals = {}};
    if (sc.peek() == '{') sc.matchers(sel);
    return sel;
  }
  return std::nullopt;
}

std::optional<std::string> dottedNameHint(std::string_view query) {
  std::string out;
  std::vector<std::string_view> seen;
  for (std::size_t i = 0; i < query.size();) {
    // Starts a word only at a name boundary, so the tail of an earlier word is never taken as a
    // new word; digits cannot start one.
    if (!nameStart(query[i]) || (i > 0 && nameChar(query[i - 1]))) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < query.size() && (nameChar(query[end]) || query[end] == '.')) ++end;
    const std::string_view word = query.substr(i, end - i);
    i = end;
    // Only words containing a dot are reported, each once; seen holds views into query, which
    // outlives the loop.
    if (word.find('.') == std::string_view::npos ||
        std::find(seen.begin(), seen.end(), word) != seen.end())
      continue;
    seen.push_back(word);
    // The catalog is searched by the dotted name itself; its Kind decides whether histogram advice
    // is added under the underscored name.
    const auto known = std::find_if(catalog::Metrics.begin(), catalog::Metrics.end(),
                                    [&](const catalog::Metric& m) { return m.Name == word; });
    std::string stored(word);
    std::replace(stored.begin(), stored.end(), '.', '_');
    if (!out.empty()) out += "; ";
    // Example: voip.call.mos gives "voip.call.mos is written voip_call_mos in the store (names use
    // _, not .)", and several such words are joined by "; ".
    out += std::string(word) + " is written " + stored + " in the store (names use _, not .)";
    if (known != catalog::Metrics.end() && known->Kind == "histogram")
      out += "; " + histogramAdvice(stored);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// The base must be non-empty, so "_sum" alone gives nullopt while "x_bucket" gives "x"; the first
// suffix in kHistogramParts that matches decides.
std::optional<std::string> histogramBase(std::string_view metric) {
  for (std::string_view part : kHistogramParts)
    if (metric.size() > part.size() && metric.ends_with(part))
      return std::string(metric.substr(0, metric.size() - part.size()));
  return std::nullopt;
}

template <class LookUp>
std::optional<std::string> EmptyAnswerHints::cached(std::string key, LookUp lookUp) {
  // now is taken before lookUp runs, so an entry's age counts from the start of its look-up.
  const auto now = std::chrono::steady_clock::now();
  {
    // The lock is held only around the map, not during lookUp, so concurrent misses on one key may
    // each ask the store, and the later insert replaces the earlier.
    std::lock_guard lock(mu_);
    // An entry older than kTTL counts as absent; it stays in the map until replaced or cleared.
    if (auto it = cache_.find(key); it != cache_.end() && now - it->second.at < kTTL)
      return it->second.hint;
  }
  base::Result<std::optional<std::string>> hint = lookUp();
  // A store failure is not cached, and the caller gets nullopt just as for "no hint".
  if (!hint) return std::nullopt;  // asked again next time
  std::lock_guard lock(mu_);
  // A plain bound on memory: hints are cheap to work out again.
  if (cache_.size() >= kMaxEntries) cache_.clear();
  // A present-but-empty optional (no hint) is cached too, so a query that needs no hint does not
  // ask the store again within kTTL.
  cache_.insert_or_assign(std::move(key), entry{now, *hint});
  return *hint;
}

std::optional<std::string> EmptyAnswerHints::explain(std::stop_token stop, std::string_view query,
                                                     promclient::Instant start,
                                                     promclient::Instant end) {
  // A query naming no metric gets nullopt without a store request or a cache entry.
  const auto sel = firstSelector(query);
  if (!sel) return std::nullopt;
  // The key is the query text alone, without start and end, so within kTTL a hint from one time
  // range is returned for another.
  return cached(std::string(query), [&] { return lookUp(stop, *sel, start, end); });
}

std::optional<std::string> EmptyAnswerHints::explainLabel(std::stop_token stop,
                                                          const std::string& label,
                                                          const std::string& match,
                                                          promclient::Instant start,
                                                          promclient::Instant end) {
  // Keys of the three kinds of hint never meet: a query holds no NUL.
  return cached(std::string("\0label\0", 7) + label + '\0' + match,
                [&]() -> base::Result<std::optional<std::string>> {
                  // An empty match asks for label names across the whole store; otherwise only
                  // over the series that match selects.
                  std::vector<std::string> sel;
                  if (!match.empty()) sel.push_back(match);
                  auto names = client_.LabelNames(stop, sel, start, end);
                  if (!names) return std::unexpected(names.error());
                  // A label that exists gives an empty optional, which is cached like a hint.
                  if (std::find(names->begin(), names->end(), label) != names->end())
                    return std::optional<std::string>();
                  std::string hint = "no label " + label;
                  hint += match.empty() ? " in the store" : " on the series of " + match;
                  hint += " in this time range";
                  // Near names are listed in full; with none near, up to 20 of the store's labels
                  // are listed, without __name__.
                  const std::vector<std::string> near = nearNames(label, *names);
                  if (!near.empty())
                    hint += "; near: " + joinNames(near, near.size());
                  else if (!names->empty())
                    hint += "; its labels: " + joinNames(*names, 20);
                  return hint;
                });
}

std::optional<std::string> EmptyAnswerHints::explainValue(
    std::stop_token stop, const std::string& metric, const std::string& label,
    const std::string& value, promclient::Instant start, promclient::Instant end) {
  // The prefix literals hold NUL bytes, so their length 7 must be given: built from the char
  // pointer alone, the string would stop at the first NUL and the prefix would be empty.
  return cached(std::string("\0value\0", 7) + metric + '\0' + label + '\0' + value,
                [&]() -> base::Result<std::optional<std::string>> {
                  // Restricts the values to series of metric through a {__name__="…"} matcher
                  // built with base::quote.
                  auto values = client_.LabelValues(
                      stop, label, {"{__name__=" + base::quote(metric) + "}"}, start, end);
                  if (!values) return std::unexpected(values.error());
                  if (std::find(values->begin(), values->end(), value) != values->end())
                    return std::optional<std::string>();
                  std::string hint = "no " + metric + " series has " + label + "=" +
                                     base::quote(value) + " in this time range";
                  // The metric carries no value of this label at all, so there is nothing to
                  // suggest.
                  if (values->empty()) return hint + "; it has no " + label + " values at all";
                  std::vector<std::string> shown = nearNames(value, *values);
                  // The wording is chosen before shown is filled: near values when there are any,
                  // else the first five values in the store's order.
                  hint += shown.empty()
                              ? "; its " + std::to_string(values->size()) + " values include "
                              : "; near: ";
                  if (shown.empty())
                    shown.assign(values->begin(),
                                 values->begin() + static_cast<std::ptrdiff_t>(
                                                       std::min<std::size_t>(values->size(), 5)));
                  for (std::size_t k = 0; k < shown.size(); ++k)
                    hint += (k > 0 ? ", " : "") + base::quote(shown[k]);
                  // Example: twelve values and none near give five quoted values then ", …"; three
                  // values give all three and no ellipsis.
                  if (shown.size() < values->size() && shown.size() == 5) hint += ", \u2026";
                  return hint;
                });
}

// At most two requests: the metric's label names (none: the metric is not there, so the
// metric names are asked for, to find its histogram parts or names near it), then the values of the
// first label compared.
base::Result<std::optional<std::string>> EmptyAnswerHints::lookUp(std::stop_token stop,
                                                                  const MetricSelector& sel,
                                                                  promclient::Instant start,
                                                                  promclient::Instant end) const {
  const std::string& m = sel.Metric;
  // The label names of the metric's series; an empty list means the metric has no series in the
  // window.
  auto labels = client_.LabelNames(stop, {"{__name__=" + base::quote(m) + "}"}, start, end);
  if (!labels) return std::unexpected(labels.error());
  if (labels->empty()) {
    // The metric names of the window: a histogram's parts, or names near the one asked for.
    auto names = client_.LabelValues(stop, "__name__", {}, start, end);
    if (!names) return std::unexpected(names.error());
    for (std::string_view part : kHistogramParts)
      if (std::find(names->begin(), names->end(), m + std::string(part)) != names->end())
        return histogramAdvice(m);
    std::string hint = "no metric " + m + " in the store in this time range";
    // Example: voip_calls has no series but is near voip_calls_active and voip_calls_total, which
    // are listed in full.
    const std::vector<std::string> near = nearNames(m, *names);
    if (!near.empty()) return hint + "; near: " + joinNames(near, near.size());
    // list_metric_names is the tool that lists the names.
    return hint + "; list_metric_names lists them";
  }
  // Each compared label must be among the metric's labels; the first that is not is reported, with
  // up to 20 of the labels that are.
  for (const auto& [label, value] : sel.Equals) {
    if (std::find(labels->begin(), labels->end(), label) == labels->end())
      return m + " has no label " + label + "; its labels: " + joinNames(*labels, 20);
  }
  // A metric that exists with no label compared leaves nothing to explain.
  if (sel.Equals.empty()) return std::optional<std::string>();
  // Only the first compared value is checked, which keeps this to a second request at most.
  const auto& [label, value] = sel.Equals.front();
  auto values = client_.LabelValues(stop, label, {"{__name__=" + base::quote(m) + "}"}, start, end);
  if (!values) return std::unexpected(values.error());
  if (std::find(values->begin(), values->end(), value) != values->end())
    return std::optional<std::string>();
  const std::string head = "no " + m + " series has " + label + "=" + base::quote(value);
  // A value differing only in letter case is offered as the store's spelling: operation_id="OP1"
  // suggests "op1".
  for (const std::string& v : *values)
    if (equalFold(v, value)) return head + "; near: " + label + "=" + base::quote(v);
  std::string some;
  for (std::size_t k = 0; k < values->size() && k < 5; ++k)
    some += (k > 0 ? ", " : "") + base::quote((*values)[k]);
  if (values->size() > 5) some += ", \u2026";
  return head + "; its " + std::to_string(values->size()) + " values include " + some;
}

}  // namespace tapwire::tools
