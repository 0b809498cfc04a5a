#pragma once

// The answer budget: the most bytes of text one tool answer gives the model that reads it.
// Clients warn well before a model's context fills (Claude Code at 10,000 tokens of tool
// output, about 40,000 bytes of JSON), and an answer cut by the client loses its end without
// a word. So a tool whose answer would run past the budget cuts it itself, at whole items,
// and says what it left out and how to narrow.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/record/record.hpp"

namespace tapwire::tools {

// The budget when no setting says otherwise: just under 10,000 tokens of JSON.
inline constexpr std::size_t kDefaultAnswerBudget = 40'000;

// Room kept for the members that say what a cut left out (a note, paging members).
inline constexpr std::size_t kCutNoteRoom = 512;

// The bytes of out's answer text.
template <record::Record Out>
std::size_t answerBytes(const Out& out) {
  auto text = record::encodeText<Out>(out);
  return text ? text->size() : 0;
}

// The largest k in [0, n] for which out, after keep(out, k), encodes within room; out is
// left holding that k. keep(out, k) must set out to hold the first k of n items (and what
// derives from them), so that the answer grows with k.
template <record::Record Out, class Keep>
std::size_t keepMostThatFit(Out& out, std::size_t n, std::size_t room, Keep keep) {
  std::size_t fits = 0, over = n + 1;
  while (over - fits > 1) {
    const std::size_t mid = fits + (over - fits) / 2;
    keep(out, mid);
    if (answerBytes(out) <= room)
      fits = mid;
    else
      over = mid;
  }
  keep(out, fits);
  return fits;
}

// Keeps the longest head of items (a member of out) whose answer fits within budget less
// kCutNoteRoom, and returns how many items it dropped: 0 when the whole answer fits, or
// budget is 0 (no bound). An answer that does not fit even without items keeps none.
template <record::Record Out, class T>
std::size_t cutToBudget(Out& out, std::vector<T>& items, std::size_t budget) {
  if (budget == 0 || items.empty() || answerBytes(out) <= budget) return 0;
  const std::size_t room = budget > kCutNoteRoom ? budget - kCutNoteRoom : 0;
  const std::vector<T> all = std::move(items);
  // The whole answer is known not to fit: the largest count that does, by halving.
  const std::size_t fits = keepMostThatFit(out, all.size() - 1, room, [&](Out&, std::size_t k) {
    items.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k));
  });
  return all.size() - fits;
}

// The note of a page cut to the budget: which items of total it holds (what: "series",
// "values", …), the offset to go on from, and how else to narrow.
inline std::string pageCutNote(std::string_view what, std::int64_t offset, std::size_t kept,
                               std::int64_t total, std::string_view narrow) {
  const std::int64_t from = offset > 0 ? offset : 0;
  const std::int64_t next = from + static_cast<std::int64_t>(kept);
  std::string note = "cut to fit the answer budget: ";
  note += what;
  note += " " + std::to_string(from + 1) + " to " + std::to_string(next) + " of " +
          std::to_string(total) + "; go on with offset=" + std::to_string(next);
  if (!narrow.empty()) {
    note += ", or ";
    note += narrow;
  }
  return note;
}

}  // namespace tapwire::tools
