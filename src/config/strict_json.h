#pragma once
// Strict reading of a JSON document from a file this program owns.

#include <nlohmann/json.hpp>
#include <string_view>

#include "platform/result.h"

namespace hostdesk::config {

// Deepest nesting of arrays and objects accepted.
inline constexpr int kMaxJsonDepth = 64;

// Parses exactly one JSON document: white space may surround it, anything
// else after it, a byte-order mark before it, comments, invalid UTF-8 or
// nesting deeper than kMaxJsonDepth are errors. A key repeated in one object
// keeps its last value. The error says what and where, without quoting the
// document's content.
Result<nlohmann::json> parse_strict_json(std::string_view text);

}  // namespace hostdesk::config
