#pragma once
// JSON for typed records. Two value types, one per output order:
//   Json        = nlohmann::json          members in ascending byte order of keys
//   OrderedJson = nlohmann::ordered_json  members in insertion (declaration) order
// Reading is strict: one document with only white space around it, valid
// UTF-8, nesting depth at most kMaxDepth, integers and floats kept apart, and
// duplicate keys either rejected or resolved to the last occurrence. Typed
// field access lives in platform/json_reader.h.
//
// Writing: compact (no white space) or pretty (two spaces per level, ": "
// between key and value, "[]"/"{}" for empty containers, no final newline).
// Floats are written in their shortest round-trip form with ".0" on whole
// numbers (0.0), non-finite floats as null; invalid UTF-8 in a text is
// written as U+FFFD. Writers never throw.
//
// Outside input should be parsed as Json: inserting into an OrderedJson
// object is linear in its size.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace hostdesk::platform::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

inline constexpr int kMaxDepth = 64;

struct ParseOptions {
  // When false a repeated key keeps its last occurrence.
  bool reject_duplicate_keys = false;
  // Arrays and objects nested deeper than this are an error.
  int max_depth = kMaxDepth;
};

Result<Json> parse(std::string_view text, ParseOptions options = {});
Result<OrderedJson> parse_ordered(std::string_view text, ParseOptions options = {});

std::string dump(const Json& value);
std::string dump(const OrderedJson& value);
std::string dump_pretty(const Json& value);
std::string dump_pretty(const OrderedJson& value);

}  // namespace hostdesk::platform::json
