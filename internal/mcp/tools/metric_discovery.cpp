/*
 * Serves the metric discovery tools: names, label values, series and metadata, each read from a
 * promclient store. Each function checks its input, asks the store, pages or groups the items, and
 * may attach a hint when nothing was found. It then cuts the answer at whole items to fit
 * answerBudget, leaving a note that says how much was kept. Each Add*Tool registers a handler that
 * keeps the client by reference, so the client must outlive the server. The label-values and
 * series tools each own one shared EmptyAnswerHints object.
 */
#include "internal/mcp/tools/metric_discovery.hpp"

#include <chrono>
#include <memory>
#include <utility>

#include "internal/mcp/tools/metric_hints.hpp"
#include "internal/mcp/tools/metric_query.hpp"
#include "internal/mcp/tools/paging.hpp"
#include "internal/mcp/tools/timeexpr.hpp"

namespace tapwire::tools {
namespace {

// Page sizes used by paginate when the caller gives no limit.
constexpr std::int64_t kDefaultValueLimit = 1000;
constexpr std::int64_t kDefaultSeriesLimit = 500;

// One selector when match is given and not empty, else none.
std::vector<std::string> selectors(const std::optional<std::string>& match) {
  // An empty match is treated like an absent one, so no selector is sent and the store answers
  // over all series.
  if (!match || match->empty()) return {};
  return {*match};
}

// Either bound may stay absent, which means the caller left it out.
struct bounds {
  std::optional<Instant> start;
  std::optional<Instant> end;
};

// Bounds the caller did not give stay absent, so the store applies its own default window.
base::Result<bounds> parseBounds(const std::optional<std::string>& start,
                                 const std::optional<std::string>& end) {
  bounds b;
  // With an absent default, a missing start stays absent instead of being filled in; a parse
  // failure is wrapped with the argument's name.
  auto s = parseTime(optionalText(start), std::optional<Instant>());
  if (!s) return base::wrap("start", s.error());
  auto e = parseTime(optionalText(end), std::optional<Instant>());
  if (!e) return base::wrap("end", e.error());
  b.start = *s;
  b.end = *e;
  return b;
}

// Where hints look when the caller gave no bounds: the last day.
std::pair<Instant, Instant> hintWindow(const bounds& b) {
  // With no bounds the window runs from now minus 24 hours to now; with only start given, that
  // start is kept and the window ends now.
  const Instant end = b.end.value_or(wallClock());
  return {b.start.value_or(end - std::chrono::hours(24)), end};
}

}  // namespace

// For example, "tapwire_mcp_calls_total" gives "tapwire_mcp", "voip_calls" gives "voip", and "up"
// or "_x" come back whole because they have no underscore, or only a leading one.
std::string_view metricPrefix(std::string_view name) {
  constexpr std::string_view kOwn = "tapwire_mcp_";
  // kOwn.size() - 1 drops the trailing underscore, leaving "tapwire_mcp".
  if (name.starts_with(kOwn)) return name.substr(0, kOwn.size() - 1);
  const std::size_t underscore = name.find('_');
  if (underscore == std::string_view::npos || underscore == 0) return name;
  return name.substr(0, underscore);
}

base::Result<ListMetricNamesResult> listMetricNames(std::stop_token stop,
                                                    const promclient::Client& client,
                                                    const ListMetricNamesInput& in,
                                                    std::size_t answerBudget) {
  auto names = client.LabelValues(stop, "__name__", selectors(in.Match), {}, {});
  if (!names) return std::unexpected(names.error());
  ListMetricNamesResult out;
  // Rebuilds both names and by_prefix from the first k names, so any cut keeps the two lists
  // consistent.
  auto keep = [&](ListMetricNamesResult& r, std::size_t k) {
    r.Names.assign(names->begin(), names->begin() + static_cast<std::ptrdiff_t>(k));
    r.ByPrefix.clear();
    for (const std::string& name : r.Names)
      r.ByPrefix[std::string(metricPrefix(name))].push_back(name);
  };
  keep(out, names->size());
  // A budget of 0 means no bound; otherwise the full answer is measured first, and most answers
  // that fit return unchanged.
  if (answerBudget == 0 || answerBytes(out) <= answerBudget) return out;
  // Every name is written twice (in names and by_prefix), so both are cut together.
  out.Truncated = true;
  // kCutNoteRoom bytes are kept free for the note; a budget at or below that leaves no room for
  // names.
  const std::size_t room = answerBudget > kCutNoteRoom ? answerBudget - kCutNoteRoom : 0;
  // The search is capped at one name fewer than the total, since the whole list is already known
  // not to fit.
  const std::size_t kept = keepMostThatFit(out, names->size() - 1, room, keep);
  out.Note = "cut to fit the answer budget: the first " + std::to_string(kept) + " of " +
             std::to_string(names->size()) +
             " names; narrow with match, e.g. {__name__=~\"voip_.*\"}";
  return out;
}

void AddListMetricNamesTool(mcpserver::Server& server, const promclient::Client& client,
                            std::size_t answerBudget) {
  mcpserver::AddTool<ListMetricNamesInput, ListMetricNamesResult>(
      server,
      {.name = "list_metric_names",
       .title = "List metric names",
       .annotations = mcpserver::kReadOnlyTool,
       .description = "List all available metric names grouped by prefix. Use by_prefix to "
                      "quickly find VoIP (voip_*) or tapwire sensor (tapwire_*) metrics; this "
                      "server's own metrics are grouped under tapwire_mcp."},
      [&client, answerBudget](const mcpserver::CallContext& ctx, const ListMetricNamesInput& in) {
        return listMetricNames(ctx.stop, client, in, answerBudget);
      });
}

base::Result<ListLabelValuesResult> listLabelValues(std::stop_token stop,
                                                    const promclient::Client& client,
                                                    const ListLabelValuesInput& in,
                                                    EmptyAnswerHints* hints,
                                                    std::size_t answerBudget) {
  auto b = parseBounds(in.Start, in.End);
  if (!b) return std::unexpected(b.error());
  auto values = client.LabelValues(stop, in.LabelName, selectors(in.Match), b->start, b->end);
  if (!values) return std::unexpected(values.error());
  // Offset and limit come from the caller; without a limit, at most 1000 values are returned per
  // page.
  const auto page = paginate(*values, in.Offset, in.Limit, kDefaultValueLimit);
  ListLabelValuesResult out;
  out.Values.assign(std::make_move_iterator(page.items.begin()),
                    std::make_move_iterator(page.items.end()));
  out.Total = page.total;
  out.Truncated = page.truncated;
  // A hint is sought only for a zero total and only when a hints object was given; a hint that
  // yields nothing leaves Hint empty.
  if (out.Total == 0 && hints != nullptr) {
    const auto [start, end] = hintWindow(*b);
    out.Hint =
        hints->explainLabel(stop, in.LabelName, in.Match.value_or(""), start, end).value_or("");
  }
  // A cut at whole items also marks the answer truncated, and its note tells where to go on with
  // an offset.
  if (cutToBudget(out, out.Values, answerBudget) > 0) {
    out.Truncated = true;
    out.Note = pageCutNote("values", in.Offset, out.Values.size(), out.Total,
                           "narrow with match or start/end");
  }
  return out;
}

void AddListLabelValuesTool(mcpserver::Server& server, const promclient::Client& client,
                            std::size_t answerBudget) {
  // The hints object is owned by the handler through a shared_ptr, so it lives as long as the
  // registered tool.
  auto hints = std::make_shared<EmptyAnswerHints>(client);
  mcpserver::AddTool<ListLabelValuesInput, ListLabelValuesResult>(
      server,
      {.name = "list_label_values",
       .title = "List label values",
       .annotations = mcpserver::kReadOnlyTool,
       .description = "List all values for a given label name, optionally scoped by selector "
                      "and time range."},
      [&client, hints, answerBudget](const mcpserver::CallContext& ctx,
                                     const ListLabelValuesInput& in) {
        return listLabelValues(ctx.stop, client, in, hints.get(), answerBudget);
      });
}

base::Result<FindSeriesResult> findSeries(std::stop_token stop, const promclient::Client& client,
                                          const FindSeriesInput& in, EmptyAnswerHints* hints,
                                          std::size_t answerBudget) {
  auto b = parseBounds(in.Start, in.End);
  if (!b) return std::unexpected(b.error());
  // The selector goes to the store even when empty: the store's refusal says what is wrong.
  auto sets = client.Series(stop, {in.Match}, b->start, b->end);
  if (!sets) return std::unexpected(sets.error());
  const auto page = paginate(*sets, in.Offset, in.Limit, kDefaultSeriesLimit);
  FindSeriesResult out;
  out.Series.reserve(page.items.size());
  for (const promclient::LabelSet& labels : page.items)
    out.Series.push_back(modelLabelsToMap(labels));
  out.Total = page.total;
  out.Truncated = page.truncated;
  if (out.Total == 0 && hints != nullptr) {
    const auto [start, end] = hintWindow(*b);
    out.Hint = hints->explain(stop, in.Match, start, end).value_or("");
  }
  if (cutToBudget(out, out.Series, answerBudget) > 0) {
    out.Truncated = true;
    out.Note = pageCutNote("series", in.Offset, out.Series.size(), out.Total,
                           "narrow with more label matchers in match");
  }
  return out;
}

void AddFindSeriesTool(mcpserver::Server& server, const promclient::Client& client,
                       std::size_t answerBudget) {
  auto hints = std::make_shared<EmptyAnswerHints>(client);
  mcpserver::AddTool<FindSeriesInput, FindSeriesResult>(
      server,
      {.name = "find_series",
       .title = "Find series",
       .annotations = mcpserver::kReadOnlyTool,
       .description = "Find all time series matching a selector, returning their full label sets."},
      [&client, hints, answerBudget](const mcpserver::CallContext& ctx, const FindSeriesInput& in) {
        return findSeries(ctx.stop, client, in, hints.get(), answerBudget);
      });
}

namespace {

// Builds one item for each metadata entry, so a metric with several entries gives several items.
// Metrics stays absent when the store gave none, which is how getMetricMetadata tells "not found".
// The strings are moved out of meta.
GetMetricMetadataResult metadataResult(
    std::map<std::string, std::vector<promclient::MetadataEntry>>& meta) {
  GetMetricMetadataResult out;
  for (auto& [metric, entries] : meta) {
    for (promclient::MetadataEntry& e : entries) {
      if (!out.Metrics) out.Metrics.emplace();
      out.Metrics->push_back(MetricMetadata{.Metric = metric,
                                            .Type = std::move(e.Type),
                                            .Help = std::move(e.Help),
                                            .Unit = std::move(e.Unit)});
    }
  }
  return out;
}

}  // namespace

base::Result<GetMetricMetadataResult> getMetricMetadata(std::stop_token stop,
                                                        const promclient::Client& client,
                                                        const GetMetricMetadataInput& in,
                                                        std::size_t answerBudget) {
  // No metric given becomes the empty name, which asks the store for every metric's metadata.
  const std::string metric = in.Metric.value_or(std::string());
  auto meta = client.Metadata(stop, metric, "");
  if (!meta) return std::unexpected(meta.error());
  GetMetricMetadataResult out = metadataResult(*meta);
  if (out.Metrics) {
    const std::size_t all = out.Metrics->size();
    // Only the note marks this cut; the entries are kept in map order, that is, by metric name.
    if (cutToBudget(out, *out.Metrics, answerBudget) > 0) {
      out.Note = "cut to fit the answer budget: the first " + std::to_string(out.Metrics->size()) +
                 " of " + std::to_string(all) +
                 " entries, by metric name; ask for one metric by name, or list_metric_names "
                 "with a match";
    }
  }
  // The answer is final when something was found, or when everything was listed and nothing came
  // back.
  if (out.Metrics || metric.empty()) return out;
  // The store keeps a histogram's metadata under its base name, not under the names of the
  // series it is stored as: one more request finds it.
  if (const auto base = histogramBase(metric)) {
    auto baseMeta = client.Metadata(stop, *base, "");
    // A failed or empty second request falls through to the general hint below rather than to an
    // error.
    if (baseMeta) {
      GetMetricMetadataResult found = metadataResult(*baseMeta);
      if (found.Metrics) {
        found.Hint = metric + " is a series of the histogram " + *base + ", whose metadata this is";
        return found;
      }
    }
  }
  // Metrics stays absent here; the hint explains why and where the names are listed.
  out.Hint = "the store has no metadata for " + metric +
             " (it keeps metadata only for metrics it scrapes, under their base names); "
             "list_metric_names lists the names";
  return out;
}

void AddGetMetricMetadataTool(mcpserver::Server& server, const promclient::Client& client,
                              std::size_t answerBudget) {
  mcpserver::AddTool<GetMetricMetadataInput, GetMetricMetadataResult>(
      server,
      {.name = "get_metric_metadata",
       .title = "Get metric metadata",
       .annotations = mcpserver::kReadOnlyTool,
       .description = "Retrieve type, help text, and unit for a metric. Omit metric to list all."},
      [&client, answerBudget](const mcpserver::CallContext& ctx, const GetMetricMetadataInput& in) {
        return getMetricMetadata(ctx.stop, client, in, answerBudget);
      });
}

}  // namespace tapwire::tools
