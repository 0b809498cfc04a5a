#pragma once

// What a trace tool read when it stopped before the window's start: the one "covered" member
// that search_traces, list_trace_tags and list_trace_tag_values write, so that a model reads
// every short answer the same way.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "lib/record/record.hpp"

namespace tapwire::tools {

// Traces starting from From to To (time texts) were read, TracesRead of them; everything older
// than From is unread. A search's From is its next_end; a tag sample's is the latest of the full
// samples' oldest starts, so every service was read from there on.
struct ScanCoverage {
  static constexpr std::string_view kName = "ScanCoverage";

  std::string From;
  std::string To;
  std::uint64_t TracesRead = 0;

  static constexpr auto fields() {
    using record::field;
    return std::tuple{
        field("from", &ScanCoverage::From),
        field("to", &ScanCoverage::To),
        field("traces_read", &ScanCoverage::TracesRead),
    };
  }
};

}  // namespace tapwire::tools
