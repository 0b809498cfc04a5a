/*
 * Suggests names close to one that found nothing. Each candidate is lowercased and ranked 0 when
 * it equals the wanted name but for case, 1 when one holds the other, and 1 plus the edit count
 * when it is within a limit set by length; the lowest ranks are kept. unknownText wraps the
 * suggestions into a not-found message.
 */
#include "internal/mcp/tools/near_names.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include "lib/base/quote.hpp"

namespace tapwire::tools {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Levenshtein distance kept in a single row: diag holds the previous row's value at j-1 before
// that cell is overwritten. For example, "totl" against "total" gives 1.
std::size_t editDistance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diag = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

}  // namespace

std::vector<std::string> nearNames(std::string_view want, const std::vector<std::string>& have,
                                   std::size_t most) {
  const std::string w = lower(want);
  std::vector<std::pair<std::size_t, const std::string*>> ranked;
  for (const std::string& name : have) {
    if (name == want || name == "__name__") continue;
    const std::string h = lower(name);
    const std::size_t shorter = std::min(h.size(), w.size());
    // Allowed edits are none under three letters and one under five; otherwise two, or a fifth of
    // want's length when that is more, so a 15-letter want allows 3.
    const std::size_t limit = shorter < 3   ? 0
                              : shorter < 5 ? 1
                                            : std::max<std::size_t>(2, w.size() / 5);
    std::size_t rank;
    if (h == w) {
      rank = 0;
    } else if (shorter >= 3 && (h.find(w) != std::string::npos || w.find(h) != std::string::npos)) {
      rank = 1;
    } else {
      // Names whose lengths alone differ by more than the limit are not near.
      const std::size_t gap = h.size() > w.size() ? h.size() - w.size() : w.size() - h.size();
      // The distance is at least the length gap, so a larger gap skips the quadratic computation.
      const std::size_t d = gap > limit ? limit + 1 : editDistance(w, h);
      if (d == 0 || d > limit) continue;
      rank = 1 + d;
    }
    ranked.emplace_back(rank, &name);
  }
  // The sort is stable, so names of equal rank keep the order they had in have.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (std::size_t k = 0; k < ranked.size() && k < most; ++k) out.push_back(*ranked[k].second);
  return out;
}

std::string unknownText(std::string_view what, std::string_view name, std::string_view where,
                        const std::set<std::string>& known) {
  std::string text = "no " + std::string(what) + " " + base::quote(name) + " " + std::string(where);
  // The set hands over its names in sorted order, so ties come out alphabetically.
  const auto near = nearNames(name, std::vector<std::string>(known.begin(), known.end()));
  for (std::size_t i = 0; i < near.size(); ++i) text += (i == 0 ? "; near: " : ", ") + near[i];
  return text;
}

}  // namespace tapwire::tools
