#pragma once

#include <cstddef>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

namespace tapwire::promclient {

// LabelSet is a series' label names and values, sorted by name, each name once; it holds
// "__name__" whenever the store reports it. All of it lives in one block: an answer of fifty
// thousand samples then costs fifty thousand allocations, not half a million map nodes and
// texts. It reads like a sorted map of text to text whose entries cannot be changed in place.
class LabelSet {
 public:
  struct Label {
    std::string_view first;   // the name
    std::string_view second;  // the value
    friend bool operator==(const Label&, const Label&) = default;
  };
  using value_type = Label;
  using const_iterator = const Label*;
  using iterator = const_iterator;

  LabelSet() = default;
  LabelSet(std::initializer_list<std::pair<std::string_view, std::string_view>> labels);
  LabelSet(const LabelSet& other);
  LabelSet(LabelSet&& other) noexcept = default;
  LabelSet& operator=(const LabelSet& other);
  LabelSet& operator=(LabelSet&& other) noexcept = default;
  ~LabelSet() = default;

  // Copies labels given in any order; of a name given more than once the last value counts,
  // as when a JSON object repeats a member. The views in labels may point anywhere, and are
  // reordered in place.
  static LabelSet from(std::span<Label> labels);

  const_iterator begin() const { return entries(); }
  const_iterator end() const { return entries() + count; }
  std::size_t size() const { return count; }
  bool empty() const { return count == 0; }

  // The entry of name, or end().
  const_iterator find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != end(); }

  friend bool operator==(const LabelSet& a, const LabelSet& b);

 private:
  const Label* entries() const { return reinterpret_cast<const Label*>(block.get()); }

  // The entries, then the texts they view.
  std::unique_ptr<std::byte[]> block;
  std::size_t count = 0;
};

// Writes {name="value", ...} for test messages.
void PrintTo(const LabelSet& labels, std::ostream* os);

}  // namespace tapwire::promclient
