#include "internal/platform/promclient/labels.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <ostream>
#include <vector>

namespace tapwire::promclient {
namespace {

// Byte order of names, as std::string_view orders them. Names mostly differ in their first
// bytes, which are compared here without a library call.
bool nameLess(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  return a.size() < b.size();
}

// A stable insertion sort: label sets are small, and this needs no buffer.
void sortByName(std::span<LabelSet::Label> labels) {
  for (std::size_t i = 1; i < labels.size(); ++i) {
    const LabelSet::Label item = labels[i];
    std::size_t j = i;
    for (; j > 0 && nameLess(item.first, labels[j - 1].first); --j) labels[j] = labels[j - 1];
    labels[j] = item;
  }
}

}  // namespace

LabelSet LabelSet::from(std::span<Label> labels) {
  LabelSet out;
  if (labels.empty()) return out;
  // The store writes labels sorted; anything else is put in order here, the last of equal
  // names kept.
  std::size_t n = labels.size();
  bool ordered = true;
  for (std::size_t i = 1; i < n && ordered; ++i)
    ordered = nameLess(labels[i - 1].first, labels[i].first);
  if (!ordered) {
    if (n <= 32)
      sortByName(labels);
    else
      std::stable_sort(labels.begin(), labels.end(),
                       [](const Label& a, const Label& b) { return nameLess(a.first, b.first); });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (kept > 0 && labels[kept - 1].first == labels[i].first)
        labels[kept - 1] = labels[i];
      else
        labels[kept++] = labels[i];
    }
    n = kept;
  }
  // Texts read straight from an answer lie close together, between quotes and separators;
  // then the span that holds them all is copied in one piece, at most twice their size.
  std::size_t chars = 0;
  auto low = reinterpret_cast<std::uintptr_t>(labels[0].first.data());
  auto high = low;
  for (std::size_t i = 0; i < n; ++i) {
    for (const std::string_view s : {labels[i].first, labels[i].second}) {
      chars += s.size();
      const auto at = reinterpret_cast<std::uintptr_t>(s.data());
      low = std::min(low, at);
      high = std::max(high, at + s.size());
    }
  }
  const std::size_t span = high - low;
  const bool whole = span <= 2 * chars + 16;
  const std::size_t size = whole ? span : chars;
  out.block = std::make_unique_for_overwrite<std::byte[]>(n * sizeof(Label) + size);
  auto* entries = reinterpret_cast<Label*>(out.block.get());
  char* const text = reinterpret_cast<char*>(out.block.get() + n * sizeof(Label));
  if (whole) {
    if (span > 0) std::memcpy(text, reinterpret_cast<const char*>(low), span);
    const auto moved = [&](std::string_view s) {
      return std::string_view(text + (reinterpret_cast<std::uintptr_t>(s.data()) - low), s.size());
    };
    for (std::size_t i = 0; i < n; ++i)
      new (entries + i) Label{moved(labels[i].first), moved(labels[i].second)};
  } else {
    char* w = text;
    const auto copy = [&w](std::string_view s) {
      if (!s.empty()) std::memcpy(w, s.data(), s.size());
      std::string_view kept(w, s.size());
      w += s.size();
      return kept;
    };
    for (std::size_t i = 0; i < n; ++i) {
      const std::string_view name = copy(labels[i].first);
      new (entries + i) Label{name, copy(labels[i].second)};
    }
  }
  out.count = n;
  return out;
}

LabelSet::LabelSet(std::initializer_list<std::pair<std::string_view, std::string_view>> labels) {
  std::vector<Label> views;
  views.reserve(labels.size());
  for (const auto& [name, value] : labels) views.push_back({name, value});
  *this = from(views);
}

LabelSet::LabelSet(const LabelSet& other) {
  std::vector<Label> views(other.begin(), other.end());
  *this = from(views);
}

LabelSet& LabelSet::operator=(const LabelSet& other) {
  if (this != &other) *this = LabelSet(other);
  return *this;
}

LabelSet::const_iterator LabelSet::find(std::string_view name) const {
  const Label* it = std::lower_bound(
      begin(), end(), name, [](const Label& l, std::string_view n) { return l.first < n; });
  return it != end() && it->first == name ? it : end();
}

bool operator==(const LabelSet& a, const LabelSet& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

void PrintTo(const LabelSet& labels, std::ostream* os) {
  *os << '{';
  bool first = true;
  for (const auto& [name, value] : labels) {
    if (!first) *os << ", ";
    first = false;
    *os << name << "=\"" << value << '"';
  }
  *os << '}';
}

}  // namespace tapwire::promclient
