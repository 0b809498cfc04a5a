/*
 * Declares every environment setting once, in kSettings: its type, group, default text, help and
 * doc texts, and the reader that stores it into config. The same table feeds allSettings, the
 * --help text, the Markdown tables and the Debian settings file, all grouped in the order of
 * kGroups. A limit or switch with a bad value is logged through orDefault and replaced by its
 * parsed default. A bad access setting instead records a refusal in config::invalid through fail,
 * and the first refusal recorded is kept. Each header reader and its _FILE twin check each other,
 * so setting both gives one refusal.
 */
#include "cmd/mcp/settings.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>

#include "cmd/mcp/config.hpp"
#include "internal/platform/auth/token.hpp"
#include "internal/platform/env/env.hpp"
#include "internal/platform/logging/logging.hpp"

#if !defined(TAPWIRE_DEFAULT_PROMETHEUS_ADDR) || !defined(TAPWIRE_DEFAULT_JAEGER_ADDR)
#error "the build must define TAPWIRE_DEFAULT_PROMETHEUS_ADDR and TAPWIRE_DEFAULT_JAEGER_ADDR"
#endif

namespace tapwire {

// The build must supply both default store addresses; the #error above stops a build that leaves
// either out.
const std::string_view kDefaultPrometheusAddr = TAPWIRE_DEFAULT_PROMETHEUS_ADDR;
const std::string_view kDefaultJaegerAddr = TAPWIRE_DEFAULT_JAEGER_ADDR;

namespace {

// The upper bound of MCP_IO_THREADS, also quoted in its error text.
constexpr std::uint32_t kMaxIOThreads = 64;

// Only the first refusal is kept; later ones are dropped. The message names whichever failing
// setting was read first, and the start-up error shows one cause.
void fail(config& cfg, std::string why) {
  if (cfg.invalid.empty()) cfg.invalid = std::move(why);
}

// A setting that does not parse is reported and replaced by its default: a typo in one
// limit should not keep the server from starting.
template <class T, class Read, class Show>
T orDefault(std::string_view name, T def, Read read, Show show) {
  // read returns the default itself for an unset variable. Only a value that is set and does not
  // parse reaches the warning, which shows both the error and the default used.
  auto got = read(name, def);
  if (got) return *got;
  logging::Warn("invalid " + std::string(name) + ", using default",
                {{"err", got.error().text}, {"default", show(def)}});
  return def;
}

// Picks the largest unit that divides d exactly. 7200s gives "2h", 90s gives "90s" (90s is not
// whole minutes) and 1500ms gives "1500ms". Below a millisecond the division truncates, so 1500 µs
// would show as "1ms".
std::string durationText(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d.count() == 0) return "0s";
  if (d % hours(1) == nanoseconds(0)) return std::to_string(d / hours(1)) + "h";
  if (d % minutes(1) == nanoseconds(0)) return std::to_string(d / minutes(1)) + "m";
  if (d % seconds(1) == nanoseconds(0)) return std::to_string(d / seconds(1)) + "s";
  return std::to_string(d / milliseconds(1)) + "ms";
}

// Returns nullptr for an unset variable. The temporary string supplies the terminator that a
// string_view may not have.
const char* raw(std::string_view name) { return std::getenv(std::string(name).c_str()); }

// The one rule for switches: true/false or 1/0, in any letter case; unset or empty means def.
base::Result<bool> readBool(std::string_view name, bool def) {
  // Only ASCII letters are lowered, so "TRUE" and "True" match "true". The error quotes the text
  // as given, not its lowered form.
  const char* text = raw(name);
  if (text == nullptr || *text == '\0') return def;
  std::string v(text);
  for (char& c : v)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (v == "true" || v == "1") return true;
  if (v == "false" || v == "0") return false;
  return std::unexpected(
      base::Error{"invalid value \"" + std::string(text) + "\": must be true or false"});
}

// An I/O thread count: 1 to kMaxIOThreads; anything else is reported and replaced by def.
base::Result<std::uint32_t> readThreads(std::string_view name, std::uint32_t def) {
  // A parse error from env::Uint32 passes through unchanged. A parsed 0 or anything over 64 is
  // refused here with the allowed range, and orDefault then uses the default.
  auto n = env::Uint32(name, def);
  if (!n) return n;
  if (*n == 0 || *n > kMaxIOThreads)
    return std::unexpected(base::Error{"invalid value \"" + std::string(raw(name)) +
                                       "\": must be 1 to " + std::to_string(kMaxIOThreads)});
  return n;
}

base::Result<httpclient::Compression> readCompression(std::string_view name,
                                                      httpclient::Compression def) {
  // Unlike switches, the three words match only exactly, in lower case; "ON" is refused and
  // orDefault logs it and uses the default.
  const char* text = raw(name);
  if (text == nullptr || *text == '\0') return def;
  const std::string_view v(text);
  if (v == "auto") return httpclient::Compression::Auto;
  if (v == "on") return httpclient::Compression::On;
  if (v == "off") return httpclient::Compression::Off;
  return std::unexpected(
      base::Error{"invalid value \"" + std::string(text) + "\": must be auto, on or off"});
}

std::string compressionText(httpclient::Compression c) {
  return c == httpclient::Compression::On    ? "on"
         : c == httpclient::Compression::Off ? "off"
                                             : "auto";
}

// Declared defaults are read with the setting's own parser; the settings test reads each
// one back, so a default that does not parse cannot pass it.
template <class T>
T countDefault(std::string_view text) {
  // from_chars leaves v at 0 when the text does not start with digits, and reads only the leading
  // digits otherwise.
  T v{};
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

std::chrono::nanoseconds durationDefault(std::string_view text) {
  // A default that does not parse becomes zero, which the duration settings treat as none.
  return env::ParseDuration(text).value_or(std::chrono::nanoseconds{0});
}

// The readers the declarations name, one per kind of value and config member.

// An empty value is a deliberate setting (MCP_JAEGER_ADDR="" turns the trace store off),
// so only an unset variable falls back.
template <auto Field>
void text(const Setting& s, config& cfg) {
  // Only an unset variable takes the default; set-but-empty stores the empty text.
  const char* v = raw(s.name);
  cfg.*Field = v != nullptr ? std::string(v) : std::string(s.def);
}

template <auto Field>
void count(const Setting& s, config& cfg) {
  using T = std::remove_reference_t<decltype(cfg.*Field)>;
  // The default is shown to the log as the number itself.
  auto show = [](T v) { return v; };
  // Four-byte fields are read with env::Uint32 and wider ones with env::Uint64, each at its own
  // width.
  if constexpr (sizeof(T) == 4)
    cfg.*Field = orDefault(s.name, countDefault<T>(s.def), env::Uint32, show);
  else
    cfg.*Field = orDefault(s.name, countDefault<T>(s.def), env::Uint64, show);
}

template <auto Field>
void duration(const Setting& s, config& cfg) {
  // durationText shows the default in the warning: a bad MCP_SESSION_IDLE logs default 8h.
  cfg.*Field = orDefault(s.name, durationDefault(s.def), env::Duration, durationText);
}

void threads(const Setting& s, config& cfg) {
  // The thread count has its own reader to add the 1-to-64 range to plain parsing.
  cfg.ioThreads = orDefault(s.name, countDefault<std::uint32_t>(s.def), readThreads,
                            [](std::uint32_t v) { return v; });
}

void compression(const Setting& s, config& cfg) {
  // The declared default text picks the enum; "auto", or any other text, gives Auto.
  const httpclient::Compression def = s.def == "on"    ? httpclient::Compression::On
                                      : s.def == "off" ? httpclient::Compression::Off
                                                       : httpclient::Compression::Auto;
  cfg.storeCompression = orDefault(s.name, def, readCompression, compressionText);
}

// A switch whose bad value is reported and replaced by its default.
template <auto Field>
void boolWarn(const Setting& s, config& cfg) {
  // The default is true only for the exact text "true"; every switch declares "false".
  cfg.*Field =
      orDefault(s.name, s.def == "true", readBool, [](bool v) { return v ? "true" : "false"; });
}

// A switch guarding access: a bad value stops the start rather than guess which was meant.
template <auto Field>
void boolStrict(const Setting& s, config& cfg) {
  // On a bad value the field keeps the value config already held, and invalid records a refusal
  // that leaves the value out.
  auto v = readBool(s.name, s.def == "true");
  if (v)
    cfg.*Field = *v;
  else
    fail(cfg, std::string(s.name) + " must be true or false");
}

// The both-set check is made here, before the unset return, so it runs even when this variable is
// absent; authTokenFile does not repeat it. An empty token is reported as empty without being
// passed to tokenProblem. The token is stored even when refused, and the refusal in invalid then
// stops start-up.
void authToken(const Setting& s, config& cfg) {
  const char* token = raw(s.name);
  if (token != nullptr && raw("MCP_AUTH_TOKEN_FILE") != nullptr)
    fail(cfg, "MCP_AUTH_TOKEN and MCP_AUTH_TOKEN_FILE are both set: set one of them");
  if (token == nullptr) return;
  if (*token == '\0') fail(cfg, "MCP_AUTH_TOKEN is empty");
  // A token no client can send would lock everyone out without a word.
  else if (const std::string why = auth::tokenProblem(token); !why.empty())
    fail(cfg, "MCP_AUTH_TOKEN: " + why);
  cfg.authToken = token;
}

void authTokenFile(const Setting& s, config& cfg) {
  const char* file = raw(s.name);
  if (file == nullptr) return;
  // Only an empty path is refused here. Opening and reading the file happen later, when start-up
  // opens it.
  if (*file == '\0') fail(cfg, std::string(s.name) + " is empty");
  cfg.authTokenFile = file;
}

// MCP_*_HEADERS is read here; its _FILE twin, declared next to it, reads the file.
template <auto Field>
void headers(const Setting& s, config& cfg) {
  // Only whether the twin is set matters, so an empty _FILE still makes the pair a refusal.
  const char* inline_ = raw(s.name);
  if (inline_ == nullptr) return;
  if (raw(std::string(s.name) + "_FILE") != nullptr)
    return fail(cfg, std::string(s.name) + " and " + std::string(s.name) +
                         "_FILE are both set: set one of them");
  auto parsed = parseHeaders(s.name, inline_);
  if (!parsed) return fail(cfg, parsed.error().text);
  cfg.*Field = std::move(*parsed);
}

template <auto Field>
void headersFile(const Setting& s, config& cfg) {
  const char* file = raw(s.name);
  if (file == nullptr) return;
  // Dropping the five-byte "_FILE" suffix gives the inline twin's name. When the twin is set,
  // headers has already refused the pair, so the file is never read and no second message
  // competes.
  if (raw(s.name.substr(0, s.name.size() - 5)) != nullptr) return;  // the twin said so
  auto read = auth::readFile(file);
  // The read error is prefixed with the setting name, for example "MCP_JAEGER_HEADERS_FILE: open
  // /nonexistent/h.json: No such file or directory".
  if (!read) return fail(cfg, std::string(s.name) + ": " + read.error().text);
  // Parse errors name the _FILE setting, because that is what the operator set.
  auto parsed = parseHeaders(s.name, *read);
  if (!parsed) return fail(cfg, parsed.error().text);
  cfg.*Field = std::move(*parsed);
}

using enum SettingType;
using enum SettingGroup;

// Table order within a group is the order of --help, the docs and the Debian file. Each
// MCP_*_HEADERS entry and its _FILE twin must share a base name, since headersFile derives the
// twin by dropping the suffix. MCP_ADDR alone has a packageValue, so it is the only line the
// Debian file writes uncommented, and it listens on loopback. defNote appears only in the Markdown
// tables. MCP_AUTH_METRICS uses the strict reader and MCP_STATELESS the warning one. Empty
// defaults print as unset.
constexpr std::array kSettings = {
    Setting{
        .name = "MCP_ADDR",
        .type = Text,
        .group = Listen,
        .def = ":8090",
        .help = "listen address, host:port",
        .doc = "listen address, `host:port`; an empty host listens on every interface, an "
               "empty value on port 80",
        .read = text<&config::listenAddr>,
        .packageValue = "127.0.0.1:8090",
    },
    Setting{
        .name = "MCP_LOG_LEVEL",
        .type = Text,
        .group = Logging,
        .def = "info",
        .help = "debug, info, warn or error",
        .doc = "`debug`, `info`, `warn` or `error` (exact, lower case; anything else means "
               "`info`)",
        .read = text<&config::logLevel>,
    },
    Setting{
        .name = "MCP_LOG_FORMAT",
        .type = Text,
        .group = Logging,
        .def = "logfmt",
        .help = "json for one JSON object per line, anything else for key=value lines",
        .doc = "`json` for one JSON object per line; anything else gives `key=value` lines",
        .read = text<&config::logFormat>,
    },
    Setting{
        .name = "MCP_PROMETHEUS_ADDR",
        .type = Text,
        .group = Stores,
        .def = TAPWIRE_DEFAULT_PROMETHEUS_ADDR,
        .help = "base URL of the Prometheus server",
        .doc = "base URL of the Prometheus server (a path prefix such as `/prom` is kept)",
        .read = text<&config::prometheusAddr>,
    },
    Setting{
        .name = "MCP_JAEGER_ADDR",
        .type = Text,
        .group = Stores,
        .def = TAPWIRE_DEFAULT_JAEGER_ADDR,
        .help = "base URL of the Jaeger query service; empty turns the trace tools off",
        .doc = "base URL of the Jaeger query service; empty disables the trace tools",
        .read = text<&config::jaegerAddr>,
    },
    Setting{
        .name = "MCP_JAEGER_MAX_SCAN",
        .type = Count,
        .group = Stores,
        .def = "500",
        .help = "the most traces one search_traces call reads while walking back",
        .doc = "the most traces one `search_traces` call reads while walking back with number "
               "or threshold filters (500 when unset, empty or 0); an invalid value logs a "
               "warning and uses 500",
        .read = count<&config::jaegerMaxScan>,
    },
    Setting{
        .name = "MCP_JAEGER_MAX_RANK_SCAN",
        .type = Count,
        .group = Stores,
        .def = "5000",
        .help = "the most traces one sorted search_traces call reads to rank",
        .doc = "the most traces one `search_traces` call with `order_by` reads to rank (never "
               "fewer than `MCP_JAEGER_MAX_SCAN`). A ranking of part of the window would offer "
               "\"the worst calls\" of its newest minutes only, so a sorted search reads further "
               "than a filtered one, which can page on instead; 5000 covers two busy hours of "
               "calls in about a quarter of a second. Beyond it the answer's `covered` and "
               "`note` say which part was ranked. 5000 when unset, empty or 0; an invalid value "
               "logs a warning and uses 5000",
        .read = count<&config::jaegerMaxRankScan>,
    },
    Setting{
        .name = "MCP_CALL_FLOW_MAX_MESSAGES",
        .type = Count,
        .group = Stores,
        .def = "500",
        .help = "the most SIP messages one get_call_flow answer writes; 0 for no bound",
        .doc = "the most SIP messages (and RTP streams) one `get_call_flow` answer writes; "
               "beyond it the first and last halves are kept and `messages_omitted` says how "
               "many are left out; `0` for no bound; an invalid value logs a warning and uses "
               "500",
        .read = count<&config::callFlowMaxMessages>,
    },
    Setting{
        .name = "MCP_MAX_STORE_REQUESTS_PER_CALL",
        .type = Count,
        .group = Stores,
        .def = "100",
        .help = "the most trace store requests one tool call makes; 0 for no bound",
        .doc = "the most trace store requests one `search_traces`, `list_trace_tags` or "
               "`list_trace_tag_values` call makes. The store searches one service at a time, "
               "so a call that names no tapwire asks once per service (up to five times in a "
               "number search); when the services listed do not all fit, the call reads the "
               "first ones that do and its answer's `note` says how many of how many it "
               "covered. A search that pages back stops where the next page would not fit, "
               "with `has_more` and `next_end` to go on from. `0` for no bound; an invalid "
               "value logs a warning and uses 100",
        .read = count<&config::maxStoreRequestsPerCall>,
    },
    Setting{
        .name = "MCP_PROMETHEUS_TIMEOUT",
        .type = Duration,
        .group = Stores,
        .def = "150s",
        .help = "the most one Prometheus request may take, answer included; 0 for none",
        .doc = "the most one Prometheus request may take, answer included (just above "
               "Prometheus's own 2-minute query limit, so no answer a default Prometheus gives "
               "is cut); `0` for none. A call that hits it fails with a tool error ending "
               "`context deadline exceeded (Client.Timeout exceeded while awaiting headers)` "
               "(or `… while reading body`)",
        .read = duration<&config::prometheusTimeout>,
    },
    Setting{
        .name = "MCP_JAEGER_TIMEOUT",
        .type = Duration,
        .group = Stores,
        .def = "15s",
        .help = "the most one trace store request may take; 0 for none",
        .doc = "the same for one trace store request; `0` for none",
        .read = duration<&config::jaegerTimeout>,
    },
    Setting{
        .name = "MCP_STORE_COMPRESSION",
        .type = Choice,
        .group = Stores,
        .def = "auto",
        .help = "ask the stores for gzip: auto (stores off loopback), on or off",
        .doc = "whether store answers are asked for gzip-compressed (`Accept-Encoding: gzip`): "
               "`auto` asks a store that is not on a loopback address, where the bytes saved "
               "are worth the CPU (see How calls are served for figures); `on` always; `off` "
               "never. A compressed answer is decoded as it arrives and `MCP_MAX_ANSWER_BYTES` "
               "holds for the decoded bytes. An invalid value logs a warning and uses `auto`",
        .read = compression,
    },
    Setting{
        .name = "MCP_MAX_ANSWER_BYTES",
        .type = Count,
        .group = Stores,
        .def = "268435456",
        .help = "the largest answer read from either store, in bytes; 0 for no limit",
        .doc = "the largest answer read from either store; a larger one fails the call with a "
               "tool error `… response body larger than N bytes (MCP_MAX_ANSWER_BYTES): narrow "
               "the query …`; `0` for no limit",
        .read = count<&config::maxAnswerBytes>,
        .defNote = "256 MiB",
    },
    Setting{
        .name = "MCP_MAX_ANSWER_MEMORY",
        .type = Count,
        .group = Stores,
        .def = "1073741824",
        .help = "the memory all store answers being read at once may hold, in bytes; 0 for "
                "no limit",
        .doc = "the memory that all store answers being read at once may hold together, "
               "whatever each one's own limit allows; an answer that would go over it fails "
               "its call with a tool error `… answers being read would hold more than N bytes "
               "(MCP_MAX_ANSWER_MEMORY): …`; `0` for no limit",
        .read = count<&config::maxAnswerMemory>,
        .defNote = "1 GiB",
    },
    Setting{
        .name = "MCP_IO_THREADS",
        .type = Count,
        .group = Limits,
        .def = "1",
        .help = "I/O threads, each an event loop (1 to 64)",
        .doc = "I/O threads, each an event loop serving its share of the connections and their "
               "calls (1 to 64); see How calls are served",
        .read = threads,
    },
    Setting{
        .name = "MCP_MAX_CALLS",
        .type = Count,
        .group = Limits,
        .def = "256",
        .help = "tool calls, resource reads and prompt requests served at once; 0 for no limit",
        .doc = "tool calls, resource reads and prompt requests served at once; one more is "
               "answered at once with the JSON-RPC error `-32000` `server busy: N calls in "
               "flight` while protocol pings and the lists keep working; `0` for no limit",
        .read = count<&config::maxCalls>,
    },
    Setting{
        .name = "MCP_MAX_CALLS_PER_SESSION",
        .type = Count,
        .group = Limits,
        .def = "64",
        .help = "of MCP_MAX_CALLS, the most one MCP session may have in flight; 0 for no share",
        .doc = "of `MCP_MAX_CALLS`, the most one MCP session may have in flight, so that one "
               "client cannot take every slot; one more is answered at once with the JSON-RPC "
               "error `-32000` `server busy: N calls of this session in flight`. `0` for no "
               "share; unused in stateless mode, which has no sessions",
        .read = count<&config::maxCallsPerSession>,
    },
    Setting{
        .name = "MCP_IDLE_TIMEOUT",
        .type = Duration,
        .group = Limits,
        .def = "120s",
        .help = "close a keep-alive connection idle this long; 0 for never",
        .doc = "a keep-alive connection that sends nothing for this long between requests is "
               "closed; a duration such as `90s` or `2m`, `0` for never (an invalid value logs "
               "a warning and uses the default). A stream or an answer still being written is "
               "not idle",
        .read = duration<&config::idleTimeout>,
    },
    Setting{
        .name = "MCP_BODY_TIMEOUT",
        .type = Duration,
        .group = Limits,
        .def = "60s",
        .help = "answer 408 to a request body not whole this long after its headers; 0 for never",
        .doc = "a request body that has not arrived whole this long after its headers is "
               "answered `408 Request Timeout` and the connection closed; `0` for never, an "
               "invalid value as above",
        .read = duration<&config::bodyTimeout>,
    },
    Setting{
        .name = "MCP_SHUTDOWN_GRACE",
        .type = Duration,
        .group = Limits,
        .def = "20s",
        .help = "on SIGTERM or SIGINT, let calls in flight finish this long; 0 to cut them",
        .doc = "on SIGTERM or SIGINT the server stops taking connections, answers `/readyz` "
               "with 503, closes idle connections, ends GET streams and lets the calls in "
               "flight finish for this long; a call still running then is answered with the "
               "JSON-RPC error `-32000` `server stopping: …`, and the server logs `server "
               "stopped` and exits with status 0. A second signal stops at once. A duration "
               "such as `30s`; `0` answers the calls in flight at once; an invalid value as "
               "above",
        .read = duration<&config::shutdownGrace>,
    },
    Setting{
        .name = "MCP_SESSION_IDLE",
        .type = Duration,
        .group = Limits,
        .def = "8h",
        .help = "end an MCP session no request has named this long; 0 to keep sessions",
        .doc = "an MCP session that no request has named for this long is ended (later "
               "requests naming it get 404, as after DELETE); a session with a request in "
               "flight is in use and does not idle out, while an open GET stream (which carries "
               "nothing but keep-alives) does not keep it and ends with it. A duration such "
               "as `30m`, `8h` or `1h30m`; `0` keeps sessions until the client deletes them; an "
               "invalid value logs a warning and uses 8h",
        .read = duration<&config::sessionIdle>,
    },
    Setting{
        .name = "MCP_MAX_SESSIONS",
        .type = Count,
        .group = Limits,
        .def = "10000",
        .help = "the most MCP sessions kept at once; 0 for no cap",
        .doc = "the most MCP sessions kept at once; at the cap a new session ends the one idle "
               "longest (one that only holds a GET stream counts as idle since its last "
               "request), and is refused with 503 when every session has a request in flight. `0` "
               "means no "
               "cap; an invalid value logs a warning and uses 10000",
        .read = count<&config::maxSessions>,
    },
    Setting{
        .name = "MCP_MAX_FILTER_VALUE_LENGTH",
        .type = Count,
        .group = Limits,
        .def = "1024",
        .help = "the longest name, label, tag or ID a tool argument may hold, in characters; 0 "
                "for no limit",
        .doc = "the longest name, label name, tag key or value, number or trace ID a tool "
               "argument may hold, in characters (`tapwire`, `operation`, `operation_id`, "
               "`tags`, `number`, `tag_name`, `trace_id`, `label_name`, `metric`, `group_by`; "
               "not metric queries or selectors). Tools copy these into several store requests "
               "and into their answers, so one huge value would cost many times its size. The "
               "input schemas show it as `maxLength`; a longer value is a tool error naming the "
               "argument, its length and the limit. `0` for no limit; an invalid value logs a "
               "warning and uses 1024",
        .read = count<&config::maxFilterValueLength>,
    },
    Setting{
        .name = "MCP_TOOL_ANSWER_BUDGET",
        .type = Count,
        .group = Limits,
        .def = "40000",
        .help = "the most bytes of text one tool answer gives the model; 0 for no bound",
        .doc = "the most bytes of text one tool answer gives the model that reads it (the "
               "default stays under the 10,000 tokens at which Claude Code starts warning). A "
               "tool whose answer would be larger cuts it at whole series, samples, traces or "
               "names, and says in the answer what it left out and how to narrow; a range "
               "query without a `step` picks a coarser one that fits and says which. `0` for "
               "no bound; an invalid value logs a warning and uses 40000",
        .read = count<&config::toolAnswerBudget>,
    },
    Setting{
        .name = "MCP_STATELESS",
        .type = Bool,
        .group = ScaleOut,
        .def = "false",
        .help = "serve without MCP sessions, for replicas behind a plain balancer",
        .doc = "`true` (or `1`, in any letter case) serves without MCP sessions, for several "
               "replicas behind a plain load balancer (see Scale out): no `Mcp-Session-Id` is "
               "issued or needed, GET and DELETE on `/mcp` answer `405`, and `MCP_SESSION_IDLE` "
               "and `MCP_MAX_SESSIONS` go unused. `false`, `0` or empty keep sessions; anything "
               "else logs a "
               "warning and keeps them. The start line then says `stateless=true`",
        .read = boolWarn<&config::stateless>,
    },
    Setting{
        .name = "MCP_READY_TIMEOUT",
        .type = Duration,
        .group = Access,
        .def = "2s",
        .help = "how long /readyz waits for each store; 0 for no limit",
        .doc = "how long `/readyz` waits for each store's answer; a duration, `0` for no limit "
               "(not advised); an invalid value logs a warning and uses 2s",
        .read = duration<&config::readyTimeout>,
    },
    Setting{
        .name = "MCP_AUTH_TOKEN",
        .type = Secret,
        .group = Access,
        .def = "",
        .help = "the bearer token /mcp requires; unset leaves /mcp open",
        .doc = "the bearer token `/mcp` requires (`Authorization: Bearer <token>`); unset "
               "leaves `/mcp` open. Set but empty, or holding anything but visible ASCII (a "
               "space, a line break) or more than 65,526 bytes: start-up fails",
        .read = authToken,
    },
    Setting{
        .name = "MCP_AUTH_TOKEN_FILE",
        .type = File,
        .group = Access,
        .def = "",
        .help = "a file holding that token, read again when it changes",
        .doc = "a file holding that token (a trailing newline is dropped), read again within a "
               "second of changing, for rotation, on a thread of its own so that a path that "
               "blocks never holds up a request. It must be a regular file of at most 64 KiB "
               "(not a directory, FIFO or device); unreadable, empty or holding an unusable "
               "token at start, or set together with `MCP_AUTH_TOKEN`: start-up fails; at run "
               "time such a file is logged and the last good token kept",
        .read = authTokenFile,
    },
    Setting{
        .name = "MCP_AUTH_METRICS",
        .type = Bool,
        .group = Access,
        .def = "false",
        .help = "put /metrics behind the token too",
        .doc = "`true` puts `/metrics` behind the token too (`/healthz` and `/readyz` stay "
               "open); anything but `true`, `false`, `1`, `0` (in any letter case) or empty, "
               "or `true` with no token set: start-up fails",
        .read = boolStrict<&config::authMetrics>,
    },
    Setting{
        .name = "MCP_PROMETHEUS_HEADERS",
        .type = Json,
        .group = Access,
        .def = "",
        .help = "JSON object of headers sent with every metric store request",
        .doc = "a JSON object of header names to text values sent with every request to the "
               "metric store, e.g. `{\"Authorization\":\"Bearer …\",\"X-Scope-OrgID\":"
               "\"acme\"}`; empty means none. An invalid value stops start-up (see Store "
               "headers)",
        .read = headers<&config::prometheusHeaders>,
        .example = R"('{"X-Scope-OrgID":"acme"}')",
    },
    Setting{
        .name = "MCP_PROMETHEUS_HEADERS_FILE",
        .type = File,
        .group = Access,
        .def = "",
        .help = "the same JSON read from a file, for secrets",
        .doc = "the same JSON read from a file, for secrets; set together with "
               "`MCP_PROMETHEUS_HEADERS`: start-up fails",
        .read = headersFile<&config::prometheusHeaders>,
    },
    Setting{
        .name = "MCP_JAEGER_HEADERS",
        .type = Json,
        .group = Access,
        .def = "",
        .help = "JSON object of headers sent with every trace store request",
        .doc = "the same for the trace store",
        .read = headers<&config::jaegerHeaders>,
        .example = R"('{"Authorization":"Bearer ..."}')",
    },
    Setting{
        .name = "MCP_JAEGER_HEADERS_FILE",
        .type = File,
        .group = Access,
        .def = "",
        .help = "the same JSON read from a file, for secrets",
        .doc = "the same for the trace store, from a file",
        .read = headersFile<&config::jaegerHeaders>,
    },
};

// Bool shows as "true|false"; the final empty return is reached only by a value outside the listed
// enumerators.
std::string_view typeName(SettingType t) {
  switch (t) {
    case Text:
      return "text";
    case Count:
      return "count";
    case Duration:
      return "duration";
    case Bool:
      return "true|false";
    case Choice:
      return "choice";
    case Secret:
      return "secret";
    case File:
      return "file";
    case Json:
      return "JSON";
  }
  return "";
}

// Texts of one group: title heads --help and Markdown, and fileTitle and filePreamble go to the
// Debian file.
struct GroupText {
  SettingGroup group;
  std::string_view title;
  std::string_view fileTitle;  // the Debian file's section line; empty: none
  // Lines written as # comments above the group's settings in the Debian file; empty writes
  // nothing.
  std::string_view filePreamble;
};

// The Debian settings file is read by operators editing it in place, so each section says
// what matters there.
constexpr std::array kGroups = {
    GroupText{Listen, "Listening", "Listening",
              "The server's own default listen address is :8090 (every interface); the\n"
              "package listens on loopback only until you choose otherwise, so that nothing is\n"
              "served to the network by installing it. Put nginx in front\n"
              "(/usr/share/doc/tapwire-mcp/nginx/) or set a token before opening it up."},
    GroupText{Logging, "Logging", "Logging", ""},
    GroupText{Stores, "Stores", "Stores", ""},
    GroupText{Limits, "Limits", "Limits", ""},
    GroupText{ScaleOut, "Scale-out",
              "Scale-out: several replicas behind a plain balancer (no "
              "MCP sessions)",
              ""},
    GroupText{
        Access, "Readiness, access control and store headers",
        "Access control, store headers and readiness",
        "Secrets: this file is read by systemd as root, so it may hold them if only root can\n"
        "read it (chmod 600 /etc/default/tapwire-mcp). For the _FILE settings the service,\n"
        "which runs as a user of its own, cannot read files under /etc: hand them over with\n"
        "a drop-in (systemctl edit tapwire-mcp) such as\n"
        "  [Service]\n"
        "  LoadCredential=token:/etc/tapwire-mcp/token\n"
        "and MCP_AUTH_TOKEN_FILE=/run/credentials/tapwire-mcp.service/token\n"
        "\n"
        "Unset by default: /mcp needs no token, and no extra headers go to the stores. Put a\n"
        "JSON value in single quotes: systemd would otherwise take its double quotes away."},
};

// Prefixes each line with "# ", and writes an empty line as a bare "#". "a\n\nb" gives "# a", "#"
// and "# b". A trailing newline adds no extra line, because the loop stops once text is empty.
void commentLines(std::string& out, std::string_view text) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    out += line.empty() ? "#\n" : "# " + std::string(line) + "\n";
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace

// The span views the static table, so it stays valid for the whole program.
std::span<const Setting> allSettings() { return kSettings; }

std::string settingsHelp() {
  std::string out =
      "tapwire-mcp serves MCP tool calls on VoIP telemetry from Prometheus and Jaeger.\n"
      "\n"
      "Usage:\n"
      "  tapwire-mcp                          serve, configured by the settings below\n"
      "  tapwire-mcp --help                   print this text\n"
      "  tapwire-mcp --settings-markdown      print the settings tables of the docs\n"
      "  tapwire-mcp --settings-default-file  print the Debian settings file\n"
      "\n"
      "Settings are environment variables, read once at start. A text setting set to the\n"
      "empty text counts as set. Switches take true/false or 1/0 in any letter case;\n"
      "durations are written like 90s, 1m30s or 8h, and 0 means none.\n";
  // Groups form the outer loop and settings the inner, so each setting is printed under its group.
  // A setting whose group is missing from kGroups is not printed at all.
  for (const GroupText& g : kGroups) {
    out += "\n" + std::string(g.title) + ":\n";
    for (const Setting& s : kSettings) {
      if (s.group != g.group) continue;
      std::string head = "  " + std::string(s.name);
      // The name is padded to column 32 and the type to column 44, with at least one space. "
      // MCP_MAX_STORE_REQUESTS_PER_CALL" is 33 characters, so it gets one space and its type
      // starts at 34 instead of 32.
      head.resize(std::max<std::size_t>(head.size() + 1, 32), ' ');
      head += typeName(s.type);
      head.resize(std::max<std::size_t>(head.size() + 1, 44), ' ');
      // An empty default prints as "unset", matching the text rule that set-but-empty counts as
      // set.
      head += s.def.empty() ? "unset" : "default " + std::string(s.def);
      out += head + "\n      " + std::string(s.help) + "\n";
    }
  }
  return out;
}

std::string settingsMarkdown() {
  std::string out;
  for (const GroupText& g : kGroups) {
    if (!out.empty()) out += "\n";
    out += "**" + std::string(g.title) + "**\n\n";
    out += "| Variable | Default | Meaning |\n|---|---|---|\n";
    for (const Setting& s : kSettings) {
      if (s.group != g.group) continue;
      // The default is shown in backticks, with defNote after it, giving for example `268435456`
      // (256 MiB).
      std::string def = s.def.empty() ? "unset" : "`" + std::string(s.def) + "`";
      if (!s.defNote.empty()) def += " (" + std::string(s.defNote) + ")";
      out += "| `" + std::string(s.name) + "` | " + def + " | " + std::string(s.doc) + " |\n";
    }
  }
  return out;
}

std::string settingsDefaultFile() {
  std::string out =
      "# Settings of tapwire-mcp, read by its systemd unit (EnvironmentFile=). Each line is\n"
      "# NAME=value; a line starting with # is ignored, and a setting left out takes its\n"
      "# default. Every setting is listed below, commented out, with its default. Note that a\n"
      "# setting set to nothing (NAME=) counts as set: MCP_JAEGER_ADDR= turns the trace tools\n"
      "# off.\n"
      "# After a change: systemctl restart tapwire-mcp\n"
      "# Each setting is described by `tapwire-mcp --help` and in\n"
      "# /usr/share/doc/tapwire-mcp/operations.md (Settings).\n"
      "# This file is made by `tapwire-mcp --settings-default-file`.\n";
  for (const GroupText& g : kGroups) {
    out += "\n";
    // The section line is written only when fileTitle is set; the preamble follows it.
    if (!g.fileTitle.empty()) out += "# --- " + std::string(g.fileTitle) + " ---\n";
    commentLines(out, g.filePreamble);
    for (const Setting& s : kSettings) {
      if (s.group != g.group) continue;
      commentLines(out, s.help);
      // Only a setting with a packageValue is written active. Every other setting is commented out
      // with its example, or with its default when it has no example. An empty default leaves
      // "#NAME=", which would count as set if uncommented, as the file's header warns.
      if (!s.packageValue.empty())
        out += std::string(s.name) + "=" + std::string(s.packageValue) + "\n";
      else
        out += "#" + std::string(s.name) + "=" +
               std::string(s.example.empty() ? s.def : s.example) + "\n";
    }
  }
  return out;
}

}  // namespace tapwire
