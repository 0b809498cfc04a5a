#pragma once

// The store's wire forms, private to promclient: the number texts of answers and the decoding
// of the JSON answer envelope and its data. Requests write their numbers with lib/base/numfmt.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/promclient/client.hpp"
#include "lib/base/error.hpp"

namespace tapwire::promclient {

// A sample value as the store writes it ("1.5", "NaN", "+Inf", "-Inf", "1e+21").
base::Result<double> parseSampleValue(std::string_view text);

// A timestamp in decimal Unix seconds ("1435781451.781") as milliseconds; digits past the
// millisecond are dropped.
base::Result<std::int64_t> parseTimestampMillis(std::string_view text);

// What the answer envelope says. The data member is located in the body, not copied.
struct Envelope {
  std::string status;  // "success", "error", or "" when absent
  std::string errorType;
  std::string error;
  bool hasData = false;
  std::size_t dataOffset = 0;
  std::size_t dataSize = 0;
};

enum class ResultKind { Scalar, Vector, Matrix };

// The name of a result kind as Go's %T prints the client model's type ("*model.Scalar").
std::string_view goTypeName(ResultKind kind);

struct QueryData {
  ResultKind kind = ResultKind::Vector;
  std::vector<InstantSample> vector;  // also a scalar's one value, without labels
  std::vector<RangeSeries> matrix;
};

// Decoder reads one answer: first its envelope, then the data the envelope located. It holds
// a JSON parser whose buffers serve both steps; one Decoder per call, not shared.
class Decoder {
 public:
  Decoder();
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Reads the envelope of body. The body's capacity may grow: the parser reads ahead past
  // the end of the text. withQueryData reads the data of a query answer in the same pass
  // when the answer is in the store's plain form, for queryData to hand over; results and
  // errors are the same as without.
  base::Result<Envelope> envelope(std::string& body, bool withQueryData = false);

  // Decode the data that envelope() located in the same body.
  base::Result<QueryData> queryData(const std::string& body, const Envelope& env);
  base::Result<std::vector<std::string>> labelValues(const std::string& body, const Envelope& env);
  base::Result<std::vector<LabelSet>> series(const std::string& body, const Envelope& env);
  base::Result<std::map<std::string, std::vector<MetadataEntry>>> metadata(const std::string& body,
                                                                           const Envelope& env);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace tapwire::promclient
