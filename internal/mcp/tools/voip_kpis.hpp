#pragma once

// The voip_kpis tool: the traffic figures of calls (count, ASR, NER, ACD, MOS, one-way audio)
// per group of sensors, tenants or domains over a window, computed by the store from the call
// metrics with fixed query templates, one instant query per figure for every group at once.
// The templates, the merge of their answers into rows and the handler are separate steps so
// that each can be tested alone.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/mcp/tools/answer_budget.hpp"
#include "internal/mcp/tools/metric_hints.hpp"
#include "internal/platform/promclient/client.hpp"
#include "lib/base/error.hpp"
#include "lib/mcpserver/server.hpp"
#include "lib/record/record.hpp"

namespace tapwire::tools {

struct VoipKpisInput {
  static constexpr std::string_view kName = "VoipKpisInput";
  std::optional<std::vector<std::string>> GroupBy;  // absent or null: operation_id; []: one row
  std::optional<std::string> Start;                 // absent, null and "": an hour before end
  std::optional<std::string> End;                   // absent, null and "": now
  std::optional<std::string> OperationID;           // absent, null and "": every tenant
  std::optional<std::string> Tapwire;               // absent, null and "": every service
  std::int64_t Limit = 0;

  static constexpr auto fields() {
    using record::bounded, record::omitEmpty;
    using I = VoipKpisInput;
    return std::tuple{
        bounded(omitEmpty("group_by", &I::GroupBy,
                          "Labels to group by, any of sensor_ip, operation_id, caller_domain, "
                          "callee_domain (e.g. ['callee_domain'] for trunks). Defaults to "
                          "['operation_id']; [] gives one row for all calls.")),
        omitEmpty("start", &I::Start,
                  "Window start: RFC3339, Unix seconds, or relative (e.g. '-1h', 'now-30m'). "
                  "Defaults to 1h before end."),
        omitEmpty("end", &I::End,
                  "Window end: RFC3339, Unix seconds, or relative. Defaults to now."),
        bounded(
            omitEmpty("operation_id", &I::OperationID,
                      "Operation/tenant id to keep (exact). Empty/omitted keeps every operation.")),
        bounded(omitEmpty("tapwire", &I::Tapwire,
                          "Service name (e.g. tapwire-sip, see infra://tapwires): keep the sensors "
                          "that run it. Empty/omitted keeps every sensor.")),
        omitEmpty("limit", &I::Limit, "Max number of rows, busiest groups first (default 100)."),
    };
  }
};

// One group's figures. A figure is absent when its metric has no data for the group in the
// window, or when it would divide by zero.
struct KpiRow {
  static constexpr std::string_view kName = "KpiRow";
  std::map<std::string, std::string> Labels;  // every group label, "" when a series lacks it
  std::optional<double> Calls;
  std::optional<double> Asr;
  std::optional<double> Ner;
  std::optional<double> AcdS;
  std::optional<double> PddS;  // no metric carries post-dial delay: always absent for now
  std::optional<double> MosAvg;
  std::optional<double> MosP5;
  std::optional<double> OneWayShare;

  static constexpr auto fields() {
    using record::field, record::omitEmpty;
    return std::tuple{
        field("labels", &KpiRow::Labels),
        omitEmpty("calls", &KpiRow::Calls),
        omitEmpty("asr", &KpiRow::Asr),
        omitEmpty("ner", &KpiRow::Ner),
        omitEmpty("acd_s", &KpiRow::AcdS),
        omitEmpty("pdd_s", &KpiRow::PddS),
        omitEmpty("mos_avg", &KpiRow::MosAvg),
        omitEmpty("mos_p5", &KpiRow::MosP5),
        omitEmpty("one_way_share", &KpiRow::OneWayShare),
    };
  }
};

struct VoipKpisResult {
  static constexpr std::string_view kName = "VoipKpisResult";
  std::vector<KpiRow> Rows;
  std::map<std::string, std::string> Queries;  // figure name → the query that computed it
  std::string Start;                           // the window, as time text
  std::string End;
  std::int64_t Total = 0;  // groups found, before the limit
  bool Truncated = false;
  std::string Note;

  static constexpr auto fields() {
    using record::field, record::omitEmpty;
    return std::tuple{
        field("rows", &VoipKpisResult::Rows),
        field("queries", &VoipKpisResult::Queries),
        field("start", &VoipKpisResult::Start),
        field("end", &VoipKpisResult::End),
        field("total", &VoipKpisResult::Total),
        omitEmpty("truncated", &VoipKpisResult::Truncated),
        omitEmpty("note", &VoipKpisResult::Note),
    };
  }
};

// The labels group_by may name, in the order error texts list them.
inline constexpr std::string_view kKpiGroupLabels[] = {"sensor_ip", "operation_id", "caller_domain",
                                                       "callee_domain"};

// What the templates are filled with.
struct KpiScope {
  std::vector<std::string> groupBy;  // checked labels, no repeats
  std::string window;                // a range duration: "3600s", "1500ms"
  std::string operationID;           // "" for no filter
  std::string tapwire;               // "" for no filter
};

// One figure's query.
struct KpiQuery {
  std::string_view figure;  // the row member it fills: "calls", "asr", ...
  std::string promql;
};

// Checks group_by (absent gives operation_id; repeats are dropped, the order kept). Fails with
// `group_by: unknown label "x"; allowed: sensor_ip, operation_id, caller_domain, callee_domain`.
base::Result<std::vector<std::string>> kpiGroupBy(
    const std::optional<std::vector<std::string>>& groupBy);

// The range duration for a window of d: a minute or more to the nearest second ("Ns"); below
// that whole seconds as "Ns", else whole milliseconds. d must be at least a millisecond.
std::string kpiWindow(std::chrono::nanoseconds d);

// The queries of every figure, in a fixed order (calls first).
std::vector<KpiQuery> kpiQueries(const KpiScope& scope);

// The answers of the queries, index by index (an error fails the whole call).
using KpiAnswers = std::vector<std::vector<promclient::InstantSample>>;

// One row per group found in any answer, figures rounded and held to their range, rows
// ordered by calls (most first; rows without a count last), then by their label values.
std::vector<KpiRow> kpiRows(const std::vector<std::string>& groupBy,
                            const std::vector<KpiQuery>& queries, const KpiAnswers& answers);

// The tool's handler, also callable without a server. With hints, an answer without rows says
// which operation_id or tapwire the store does not know, and the nearest it does. Rows past
// answerBudget bytes of text (0: no bound) are cut, with a note.
base::Result<VoipKpisResult> voipKpis(std::stop_token stop, const promclient::Client& client,
                                      const VoipKpisInput& in, EmptyAnswerHints* hints = nullptr,
                                      std::size_t answerBudget = 0);

// Registers voip_kpis; its description says what it computes and how each figure is defined.
// The handler keeps a reference to client, which outlives the server.
void AddVoipKpisTool(mcpserver::Server& server, const promclient::Client& client,
                     std::size_t answerBudget = kDefaultAnswerBudget);

}  // namespace tapwire::tools
