/*
 * Explains an empty trace search by checking the names it used against what the store holds: the
 * listed tapwires (or the caller's walked list), each scoped tapwire's operations, and tag keys
 * and values sampled from the newest traces. Each store lookup is cached under a key built from
 * its inputs, bounded by age and entry count, and each cache miss spends one StoreBudget unit
 * before the client call. A refused budget or failed call makes explain return an empty string.
 * Otherwise it returns the hints for unknown names, or else a text naming the window and the
 * filters.
 */
#include "internal/mcp/tools/trace_hints.hpp"

#include <algorithm>
#include <vector>

#include "internal/mcp/tools/near_names.hpp"
#include "internal/mcp/tools/trace_search.hpp"
#include "lib/base/quote.hpp"

namespace tapwire::tools {
namespace {

// A sample keeps at most this many tag keys, and values per key asked for: the names a near
// match is drawn from, bounded for a store whose tags hold IDs.
constexpr std::size_t kMaxSampleNames = 512;

// An empty addition is dropped, so no stray "; " separator appears.
void appendHint(std::string& hint, const std::string& more) {
  if (more.empty()) return;
  if (!hint.empty()) hint += "; ";
  hint += more;
}

// Comma-separated in the vector's order: {"a", "b"} gives "a, b".
std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

}  // namespace

// An entry older than kTTL is erased on lookup, so the caller fetches it again from the store; the
// facts are returned as a copy made under the lock.
std::optional<TraceHints::facts> TraceHints::cached(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = cache_.find(key);
  if (it == cache_.end()) return std::nullopt;
  if (std::chrono::steady_clock::now() - it->second.at > kTTL) {
    cache_.erase(it);
    return std::nullopt;
  }
  return it->second.found;
}

void TraceHints::remember(const std::string& key, const facts& found) {
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  // When full, expired entries go first; if every entry is still fresh, the one with the earliest
  // timestamp is evicted.
  if (cache_.size() >= kMaxEntries) {
    std::erase_if(cache_, [&](const auto& kv) { return now - kv.second.at > kTTL; });
    // Still full of fresh entries: the oldest goes.
    if (cache_.size() >= kMaxEntries)
      cache_.erase(std::min_element(cache_.begin(), cache_.end(), [](const auto& a, const auto& b) {
        return a.second.at < b.second.at;
      }));
  }
  // Rewriting an existing key also renews its timestamp.
  cache_.insert_or_assign(key, entry{now, found});
}

std::optional<TraceHints::facts> TraceHints::tapwires(std::stop_token stop,
                                                      const jaegerclient::Client& client,
                                                      StoreBudget& budget) {
  const std::string key = "tapwires";
  // A cache hit spends no budget; a miss takes one unit before asking the store, and a failed call
  // is not remembered, so a later call asks again.
  if (auto hit = cached(key)) return hit;
  if (!budget.take()) return std::nullopt;
  auto listed = client.Tapwires(stop);
  if (!listed) return std::nullopt;
  facts found;
  found.names.insert(listed->begin(), listed->end());
  remember(key, found);
  return found;
}

std::optional<TraceHints::facts> TraceHints::operations(std::stop_token stop,
                                                        const jaegerclient::Client& client,
                                                        const std::string& service,
                                                        StoreBudget& budget) {
  // The newline-separated prefix keeps operation keys apart from the tapwire and sample keys in
  // the shared cache.
  const std::string key = "operations\n" + service;
  if (auto hit = cached(key)) return hit;
  if (!budget.take()) return std::nullopt;
  auto listed = client.Operations(stop, service);
  if (!listed) return std::nullopt;
  facts found;
  found.names.insert(listed->begin(), listed->end());
  remember(key, found);
  return found;
}

std::optional<TraceHints::facts> TraceHints::sample(
    std::stop_token stop, const jaegerclient::Client& client, const std::string& service,
    const std::string& operation, const std::set<std::string>& keys, StoreBudget& budget) {
  // Every asked-for key is part of the cache key, in set order, so samples for different key sets
  // are cached apart.
  std::string key = "sample\n" + service + "\n" + operation;
  for (const std::string& k : keys) key += "\n" + k;
  if (auto hit = cached(key)) return hit;
  if (!budget.take()) return std::nullopt;
  facts found;
  auto got = client.SearchTracesEach(
      stop, {.service = service, .operation = operation, .limit = kSampleTraces},
      [&](const jaegerclient::Trace& t) {
        // The count of traces seen feeds the "in the N newest traces" wording.
        ++found.read;
        for (const jaegerclient::RawSpan& s : t.Spans) {
          for (const jaegerclient::Tag& tag : s.Tags) {
            // Key names and the values of each asked-for key are each capped at kMaxSampleNames;
            // keys not asked for add only their names.
            if (found.names.size() < kMaxSampleNames) found.names.insert(tag.Key);
            if (!keys.contains(tag.Key)) continue;
            std::set<std::string>& values = found.values[tag.Key];
            if (values.size() < kMaxSampleNames) values.insert(tag.Value);
          }
        }
      });
  // A failed search discards what was gathered so far and caches nothing.
  if (!got) return std::nullopt;
  remember(key, found);
  return found;
}

std::string TraceHints::explain(std::stop_token stop, const jaegerclient::Client& client,
                                const SearchTracesInput& input, const std::string& start,
                                const std::string& end, StoreBudget& budget,
                                const std::optional<std::vector<std::string>>& walked) {
  std::optional<facts> listed;
  // A walked service list stands in for the tapwire listing and costs no budget.
  if (walked) {
    listed.emplace();
    listed->names.insert(walked->begin(), walked->end());
  } else {
    listed = tapwires(stop, client, budget);
  }
  // No listing means no hint at all: the caller gets an empty string.
  if (!listed) return {};
  if (listed->names.empty())
    return "the trace store lists no tapwire (only its own services): no tapwire has sent it "
           "traces yet";
  // An empty tapwire string counts as none named.
  const bool named = input.Tapwire && !input.Tapwire->empty();
  std::vector<std::string> scope;
  std::string scopeText;
  if (named) {
    if (!listed->names.contains(*input.Tapwire))
      return unknownText("tapwire", *input.Tapwire, "in the trace store", listed->names);
    scope = {*input.Tapwire};
    scopeText = *input.Tapwire;
  } else {
    // The set is sorted, so the scope is the first kMaxOperationServices names: with a cap of 3
    // and 8 listed, the text reads "the first 3 of 8 tapwires".
    for (const std::string& s : listed->names) {
      if (scope.size() == kMaxOperationServices) break;
      scope.push_back(s);
    }
    scopeText = scope.size() == listed->names.size()
                    ? "any tapwire"
                    : "the first " + std::to_string(scope.size()) + " of " +
                          std::to_string(listed->names.size()) + " tapwires";
  }

  // The operations endpoint lists every operation a tapwire has, however rare.
  const std::string operation = input.Operation.value_or("");
  std::vector<std::string> sampled = scope;
  // The suggestions for an unknown operation come from every scoped tapwire, while sampling
  // narrows to the tapwires that have the operation.
  if (!operation.empty()) {
    std::set<std::string> every;
    std::vector<std::string> having;
    for (const std::string& s : scope) {
      auto ops = operations(stop, client, s, budget);
      // Any failed operations lookup abandons the hint rather than giving a partial one.
      if (!ops) return {};
      every.insert(ops->names.begin(), ops->names.end());
      if (ops->names.contains(operation)) having.push_back(s);
    }
    if (having.empty())
      return unknownText("operation", operation, "among the operations of " + scopeText, every);
    sampled = std::move(having);
  }

  // Tenants and tag values come from the newest traces: the store lists no values.
  std::set<std::string> keys;
  const std::string tenant = input.OperationID.value_or("");
  if (!tenant.empty()) keys.insert("operation_id");
  if (input.Tags)
    for (const auto& [k, v] : *input.Tags) keys.insert(k);
  if (!keys.empty()) {
    // Samples are drawn only from the first kMaxSampleServices services.
    if (sampled.size() > kMaxSampleServices) sampled.resize(kMaxSampleServices);
    facts seen;
    for (const std::string& s : sampled) {
      auto got = sample(stop, client, s, operation, keys, budget);
      if (!got) return {};
      seen.read += got->read;
      seen.names.insert(got->names.begin(), got->names.end());
      for (auto& [k, values] : got->values) seen.values[k].insert(values.begin(), values.end());
    }
    const std::string where = "in the " + std::to_string(seen.read) + " newest " +
                              (operation.empty() ? "" : operation + " ") + "traces of " +
                              joined(sampled);
    std::string hint;
    // operator[] inserts an empty set when no operation_id was seen, so the hint then offers no
    // candidates.
    if (!tenant.empty() && !seen.values["operation_id"].contains(tenant))
      appendHint(hint, unknownText("operation_id", tenant, where, seen.values["operation_id"]));
    if (input.Tags) {
      for (const auto& [k, v] : *input.Tags) {
        // A key on no sampled span is an unknown tag; a known key with an unseen value is an
        // unknown value; an empty value checks only the key.
        if (!seen.names.contains(k)) {
          appendHint(hint, unknownText("tag", k, "on the spans " + where, seen.names));
        } else if (!v.empty() && !seen.values[k].contains(v)) {
          appendHint(hint, unknownText(k + " value", v, where, seen.values[k]));
        }
      }
    }
    // Only when every name was found does the answer fall through to the window text.
    if (!hint.empty()) return hint;
  }

  // With neither start nor end given, this reads "up to now (the store's own look-back)".
  const std::string window =
      start.empty()
          ? "up to " + (end.empty() ? std::string("now") : end) + " (the store's own look-back)"
          : "between " + start + " and " + (end.empty() ? "now" : end);
  // Thresholds count as filters too, so a search narrowed only by duration or MOS gets the
  // "matched every filter" text.
  const bool filtered = !operation.empty() || !keys.empty() || input.Number || input.DurationGtS ||
                        input.DurationLtS || input.MosLt || input.MosGt || input.SilenceGt ||
                        input.SilenceLt;
  if (!filtered)
    return "no trace of " + scopeText + " " + window + ": try an earlier start or a later end";
  // When names were checked above and all were found, the text says so before the rest.
  const std::string opening = !operation.empty() || !keys.empty()
                                  ? "the names given exist in the store, but no trace of "
                                  : "no trace of ";
  return opening + scopeText + " " + window +
         " matched every filter: widen the window, loosen a threshold, or drop a filter";
}

}  // namespace tapwire::tools
