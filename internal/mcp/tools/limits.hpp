#pragma once

// The limits the settings put on the tools, handed to their registration.

#include <cstddef>
#include <cstdint>

#include "internal/mcp/tools/answer_budget.hpp"
#include "internal/mcp/tools/store_budget.hpp"

namespace tapwire::tools {

// The traces one search reads when no setting says otherwise.
inline constexpr std::uint32_t kDefaultScanBudget = 500;

// The traces one sorted search reads to rank when no setting says otherwise: two hours of a
// busy service's calls, read in about a quarter of a second.
inline constexpr std::uint32_t kDefaultRankBudget = 5000;

// The messages (and RTP streams) one get_call_flow answer writes when no setting says
// otherwise. A call of hours with session refreshes stays well under it; beyond it the head
// and the tail of the call are kept.
inline constexpr std::uint32_t kDefaultCallFlowMaxMessages = 500;

struct ToolLimits {
  // The traces one search reads; 0 means kDefaultScanBudget.
  std::uint32_t maxScan = 0;
  // The traces one sorted search reads; 0 means kDefaultRankBudget.
  std::uint32_t maxRankScan = 0;
  // The messages and streams one call flow writes; 0: no bound.
  std::uint32_t callFlowMaxMessages = kDefaultCallFlowMaxMessages;
  // The trace store requests one call of search_traces, list_trace_tags or
  // list_trace_tag_values makes; 0: no bound.
  std::uint32_t maxStoreRequests = kDefaultStoreRequestsPerCall;
  // The bytes of text one tool answer gives the model; 0: no bound.
  std::size_t answerBudget = kDefaultAnswerBudget;
};

}  // namespace tapwire::tools
