#pragma once

// The plain form of query answers, private to promclient: the form the store writes for
// almost every answer, read straight from the text in one pass.

#include <optional>
#include <string>

#include "internal/platform/promclient/wire.hpp"

namespace tapwire::promclient {

struct PlainAnswer {
  Envelope env;  // its data members are not set: the data is read already
  QueryData data;
};

// Reads a query answer in the plain form: an envelope of "status", "errorType", "error",
// "data", "warnings" and "infos"; data holding "resultType" before "result"; a vector of
// samples of "metric" and "value", or a matrix of series of "metric" and "values"; label
// sets and sample pairs as the store writes them; texts without escapes; JSON spaces
// anywhere. Gives nothing for any other text, valid or not, which must then be read the
// careful way: that reading names the fault of an invalid answer, and gives the same result
// as this one for every answer this one reads. body must have SIMDJSON_PADDING bytes of
// capacity past its end.
std::optional<PlainAnswer> readPlainAnswer(const std::string& body);

}  // namespace tapwire::promclient
