#include "internal/mcp/tools/metric_discovery.hpp"

#include <utility>

#include "internal/mcp/tools/metric_query.hpp"
#include "internal/mcp/tools/paging.hpp"
#include "internal/mcp/tools/timeexpr.hpp"

namespace tapwire::tools {
namespace {

constexpr std::int64_t kDefaultValueLimit = 1000;
constexpr std::int64_t kDefaultSeriesLimit = 500;

// One selector when match is given and not empty, else none.
std::vector<std::string> selectors(const std::optional<std::string>& match) {
  if (!match || match->empty()) return {};
  return {*match};
}

struct bounds {
  std::optional<Instant> start;
  std::optional<Instant> end;
};

// Bounds the caller did not give stay absent, so the store applies its own default window.
base::Result<bounds> parseBounds(const std::optional<std::string>& start,
                                 const std::optional<std::string>& end) {
  bounds b;
  auto s = parseTime(optionalText(start), std::optional<Instant>());
  if (!s) return base::wrap("start", s.error());
  auto e = parseTime(optionalText(end), std::optional<Instant>());
  if (!e) return base::wrap("end", e.error());
  b.start = *s;
  b.end = *e;
  return b;
}

}  // namespace

std::string_view metricPrefix(std::string_view name) {
  const std::size_t underscore = name.find('_');
  if (underscore == std::string_view::npos || underscore == 0) return name;
  return name.substr(0, underscore);
}

mcpserver::ToolHandlerFor<ListMetricNamesInput, ListMetricNamesResult> MakeListMetricNamesTool(
    const promclient::Client& client) {
  return [&client](const mcpserver::CallContext& ctx,
                   const ListMetricNamesInput& in) -> base::Result<ListMetricNamesResult> {
    auto names = client.LabelValues(ctx.stop, "__name__", selectors(in.Match), {}, {});
    if (!names) return std::unexpected(names.error());
    ListMetricNamesResult out;
    for (const std::string& name : *names)
      out.ByPrefix[std::string(metricPrefix(name))].push_back(name);
    out.Names = std::move(*names);
    return out;
  };
}

mcpserver::ToolHandlerFor<ListLabelValuesInput, ListLabelValuesResult> MakeListLabelValuesTool(
    const promclient::Client& client) {
  return [&client](const mcpserver::CallContext& ctx,
                   const ListLabelValuesInput& in) -> base::Result<ListLabelValuesResult> {
    auto b = parseBounds(in.Start, in.End);
    if (!b) return std::unexpected(b.error());
    auto values = client.LabelValues(ctx.stop, in.LabelName, selectors(in.Match), b->start, b->end);
    if (!values) return std::unexpected(values.error());
    const auto page = paginate(*values, in.Offset, in.Limit, kDefaultValueLimit);
    ListLabelValuesResult out;
    out.Values.assign(std::make_move_iterator(page.items.begin()),
                      std::make_move_iterator(page.items.end()));
    out.Total = page.total;
    out.Truncated = page.truncated;
    return out;
  };
}

mcpserver::ToolHandlerFor<FindSeriesInput, FindSeriesResult> MakeFindSeriesTool(
    const promclient::Client& client) {
  return [&client](const mcpserver::CallContext& ctx,
                   const FindSeriesInput& in) -> base::Result<FindSeriesResult> {
    auto b = parseBounds(in.Start, in.End);
    if (!b) return std::unexpected(b.error());
    // The selector goes to the store even when empty: the store's refusal says what is wrong.
    auto sets = client.Series(ctx.stop, {in.Match}, b->start, b->end);
    if (!sets) return std::unexpected(sets.error());
    const auto page = paginate(*sets, in.Offset, in.Limit, kDefaultSeriesLimit);
    FindSeriesResult out;
    out.Series.reserve(page.items.size());
    for (const promclient::LabelSet& labels : page.items)
      out.Series.push_back(modelLabelsToMap(labels));
    out.Total = page.total;
    out.Truncated = page.truncated;
    return out;
  };
}

mcpserver::ToolHandlerFor<GetMetricMetadataInput, GetMetricMetadataResult>
MakeGetMetricMetadataTool(const promclient::Client& client) {
  return [&client](const mcpserver::CallContext& ctx,
                   const GetMetricMetadataInput& in) -> base::Result<GetMetricMetadataResult> {
    auto meta = client.Metadata(ctx.stop, in.Metric.value_or(std::string()), "");
    if (!meta) return std::unexpected(meta.error());
    GetMetricMetadataResult out;
    for (auto& [metric, entries] : *meta) {
      for (promclient::MetadataEntry& e : entries) {
        if (!out.Metrics) out.Metrics.emplace();
        out.Metrics->push_back(MetricMetadata{.Metric = metric,
                                              .Type = std::move(e.Type),
                                              .Help = std::move(e.Help),
                                              .Unit = std::move(e.Unit)});
      }
    }
    return out;
  };
}

}  // namespace tapwire::tools
