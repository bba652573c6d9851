#pragma once
// Typed, exact reading of parsed JSON into records. No conversion happens: an
// integer field takes only a JSON integer within its width (8999.0, "8999"
// and -1 are errors for a u16), a text only a string, and null only where a
// field is optional. Failure texts are the reader's descriptions:
//   invalid type: string "x", expected u16
//   invalid value: integer `70000`, expected u16
//   missing field `port`
// A Reader adds where the fault is, e.g. " at `syncplay.port`".
//
//   auto r = json::Reader::of(doc);             // Result<Reader>
//   auto port = r->get_u16("port", 8999);       // missing key -> 8999
//   auto name = r->get_string("name");          // missing key -> error
//
// Readers refer to the value they were made from; keep it alive.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/result.h"

namespace hostdesk::platform::json {

// How a value is named in mismatch texts: null, boolean `true`, integer `5`,
// floating point `1.5`, string "x", sequence, map.
template <class J>
std::string describe(const J& value);

// "invalid type: {describe(value)}, expected {expected}".
template <class J>
std::string invalid_type(const J& value, std::string_view expected);

// Exact conversions of one value.
template <class J>
Result<bool> as_bool(const J& v);
template <class J>
Result<std::uint8_t> as_u8(const J& v);
template <class J>
Result<std::uint16_t> as_u16(const J& v);
template <class J>
Result<std::uint32_t> as_u32(const J& v);
template <class J>
Result<std::uint64_t> as_u64(const J& v);
template <class J>
Result<std::int32_t> as_i32(const J& v);
template <class J>
Result<std::int64_t> as_i64(const J& v);
// Any JSON number (integer or float) as a double.
template <class J>
Result<double> as_f64(const J& v);
template <class J>
Result<std::string> as_string(const J& v);
// null gives nullopt.
template <class J>
Result<std::optional<std::string>> as_opt_string(const J& v);
template <class J>
Result<std::vector<std::string>> as_string_list(const J& v);

template <class J>
class BasicReader {
 public:
  // Fails unless `value` is an object. `path` names it in failure texts.
  static Result<BasicReader> of(const J& value, std::string path = {});

  const J& value() const { return *object_; }
  const std::string& path() const { return path_; }
  bool has(std::string_view key) const;
  // nullptr when the key is missing.
  const J* find(std::string_view key) const;
  // The path of a member, for failure texts of the caller's own checks.
  std::string path_of(std::string_view key) const;
  // Appends " at `path`" to a description (nothing at the top level).
  std::string locate(std::string_view text, std::string_view key) const;

  // Required: a missing key is "missing field `key`".
  Result<bool> get_bool(std::string_view key) const;
  Result<std::uint8_t> get_u8(std::string_view key) const;
  Result<std::uint16_t> get_u16(std::string_view key) const;
  Result<std::uint32_t> get_u32(std::string_view key) const;
  Result<std::uint64_t> get_u64(std::string_view key) const;
  Result<std::int32_t> get_i32(std::string_view key) const;
  Result<std::int64_t> get_i64(std::string_view key) const;
  Result<double> get_f64(std::string_view key) const;
  Result<std::string> get_string(std::string_view key) const;
  Result<std::vector<std::string>> get_string_list(std::string_view key) const;
  Result<BasicReader> get_object(std::string_view key) const;
  // The array itself; iterate it and read elements with of()/as_*().
  Result<const J*> get_array(std::string_view key) const;

  // With a fallback: only a missing key takes it; null is still an error.
  Result<bool> get_bool(std::string_view key, bool fallback) const;
  Result<std::uint8_t> get_u8(std::string_view key, std::uint8_t fallback) const;
  Result<std::uint16_t> get_u16(std::string_view key, std::uint16_t fallback) const;
  Result<std::uint32_t> get_u32(std::string_view key, std::uint32_t fallback) const;
  Result<std::uint64_t> get_u64(std::string_view key, std::uint64_t fallback) const;
  Result<std::int32_t> get_i32(std::string_view key, std::int32_t fallback) const;
  Result<std::int64_t> get_i64(std::string_view key, std::int64_t fallback) const;
  Result<double> get_f64(std::string_view key, double fallback) const;
  Result<std::string> get_string(std::string_view key, std::string fallback) const;
  Result<std::vector<std::string>> get_string_list(std::string_view key,
                                                   std::vector<std::string> fallback) const;

  // Optional text: missing or null gives nullopt.
  Result<std::optional<std::string>> get_opt_string(std::string_view key) const;
  // Optional object: missing gives nullopt; null is an error.
  Result<std::optional<BasicReader>> get_opt_object(std::string_view key) const;

 private:
  BasicReader(const J& v, std::string path) : object_(&v), path_(std::move(path)) {}
  template <class T, class F>
  Result<T> read(std::string_view key, F convert) const;
  template <class T, class F>
  Result<T> read_or(std::string_view key, T fallback, F convert) const;

  const J* object_;
  std::string path_;
};

using Reader = BasicReader<Json>;
using OrderedReader = BasicReader<OrderedJson>;

}  // namespace hostdesk::platform::json
