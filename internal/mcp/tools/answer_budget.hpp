#pragma once

// The answer budget: the most bytes of text one tool answer gives the model that reads it.
// Clients warn well before a model's context fills (Claude Code at 10,000 tokens of tool
// output, about 40,000 bytes of JSON), and an answer cut by the client loses its end without
// a word. So a tool whose answer would run past the budget cuts it itself, at whole items,
// and says what it left out and how to narrow.

#include <cstddef>
#include <iterator>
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

// Keeps the longest head of items (a member of out) whose answer fits within budget less
// kCutNoteRoom, and returns how many items it dropped: 0 when the whole answer fits, or
// budget is 0 (no bound). An answer that does not fit even without items keeps none.
template <record::Record Out, class T>
std::size_t cutToBudget(Out& out, std::vector<T>& items, std::size_t budget) {
  if (budget == 0 || answerBytes(out) <= budget) return 0;
  const std::size_t room = budget > kCutNoteRoom ? budget - kCutNoteRoom : 0;
  std::vector<T> all = std::move(items);
  // The answer grows with the items it keeps: the largest count that fits, by halving.
  std::size_t fits = 0, over = all.size();
  while (over - fits > 1) {
    const std::size_t mid = fits + (over - fits) / 2;
    items.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(mid));
    if (answerBytes(out) <= room)
      fits = mid;
    else
      over = mid;
  }
  items.assign(std::make_move_iterator(all.begin()),
               std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(fits)));
  return all.size() - fits;
}

}  // namespace tapwire::tools
