#include "internal/mcp/tools/near_names.hpp"

#include <algorithm>
#include <cctype>
#include <numeric>

#include "lib/base/quote.hpp"

namespace tapwire::tools {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::size_t editDistance(std::string_view a, std::string_view b) {
  const std::string x = lower(a), y = lower(b);
  std::vector<std::size_t> row(y.size() + 1);
  std::iota(row.begin(), row.end(), std::size_t{0});
  for (std::size_t i = 1; i <= x.size(); ++i) {
    std::size_t diag = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= y.size(); ++j) {
      const std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[y.size()];
}

std::vector<std::string> nearMatches(std::string_view name, const std::set<std::string>& known) {
  const std::string want = lower(name);
  std::vector<std::string> out;
  if (want.empty()) return out;
  for (const std::string& k : known) {
    if (out.size() == 5) break;
    const std::string have = lower(k);
    // Short names are near almost anything: they count only when equal but for case, and by
    // one edit from three letters, two from five.
    const std::size_t shorter = std::min(have.size(), want.size());
    const bool contains = shorter >= 3 && (have.find(want) != std::string::npos ||
                                           want.find(have) != std::string::npos);
    const std::size_t edits = shorter >= 5 ? 2 : shorter >= 3 ? 1 : 0;
    if (have == want || contains || editDistance(want, have) <= edits) out.push_back(k);
  }
  return out;
}

std::string unknownText(std::string_view what, std::string_view name, std::string_view where,
                        const std::set<std::string>& known) {
  std::string text = "no " + std::string(what) + " " + base::quote(name) + " " + std::string(where);
  const auto near = nearMatches(name, known);
  for (std::size_t i = 0; i < near.size(); ++i) text += (i == 0 ? "; near: " : ", ") + near[i];
  return text;
}

}  // namespace tapwire::tools
