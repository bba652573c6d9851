/*
 * Turns parsed JSON values into C++ values without coercion and reports each mismatch as text. The
 * as_ functions check the stored type of one value and pass mismatches to invalid_type(), which
 * words them through describe(). BasicReader adds the object level: a getter goes through read(),
 * which finds the key, runs the converter and appends the member's path to its error. Getters with
 * a fallback or an optional result first test whether the key is there. A reader holds a pointer
 * into the document and its own path, and get_object() hands a longer path to the child.
 */
#include "platform/json_reader.h"

#include <fmt/format.h>

#include <limits>

namespace hostdesk::platform::json {

namespace {

// Goes through dump() rather than fmt so that a whole number such as 5.0 keeps its fraction in an
// error text and cannot be mistaken for an integer.
template <class J>
std::string float_text(const J& v) {
  // The writer's own float form (shortest round trip, ".0" on whole numbers).
  return dump(Json(v.template get<double>()));
}

// Range-checks in the 64-bit type the value is stored in and narrows only afterwards, so no value
// is cut down silently. A number outside the range is an "invalid value"; anything not stored as
// an integer is an "invalid type".
template <class Int, class J>
Result<Int> as_int(const J& v, std::string_view expected) {
  // Must come before the signed test: is_number_integer() is also true for unsigned values, and
  // reading one above the int64 maximum as signed would turn it negative.
  if (v.is_number_unsigned()) {
    const auto n = v.template get<std::uint64_t>();
    // The maximum of a signed Int is positive, so widening it to 64 unsigned bits loses nothing.
    // For u8, 255 passes and 256 fails; for i32 the last good value is 2147483647.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
      return fail(fmt::format("invalid value: integer `{}`, expected {}", n, expected));
    return static_cast<Int>(n);
  }
  // The parser stores negative numbers this way, and a value built in code from a signed integer
  // lands here even when it is not negative, so both ends need checking.
  if (v.is_number_integer()) {
    const auto n = v.template get<std::int64_t>();
    if constexpr (std::is_unsigned_v<Int>) {
      // Has to precede the cast below: -1 would become 18446744073709551615, which is within range
      // for u64 and would be accepted.
      if (n < 0) return fail(fmt::format("invalid value: integer `{}`, expected {}", n, expected));
      if (static_cast<std::uint64_t>(n) > std::numeric_limits<Int>::max())
        return fail(fmt::format("invalid value: integer `{}`, expected {}", n, expected));
    } else {
      // Both sides are signed here, so they compare directly. For i32, -2147483648 passes and
      // -2147483649 fails; for i64 neither bound can be crossed.
      if (n < std::numeric_limits<Int>::min() || n > std::numeric_limits<Int>::max())
        return fail(fmt::format("invalid value: integer `{}`, expected {}", n, expected));
    }
    return static_cast<Int>(n);
  }
  // Floats end here too, even whole ones: 8999.0 is stored as a float, so it is a type mismatch
  // and not a range error.
  return fail(invalid_type(v, expected));
}

}  // namespace

// Scalars are shown with their value, containers only by kind, so an error text does not grow with
// the size of a nested array or object.
template <class J>
std::string describe(const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", v.template get<bool>());
    case nlohmann::json::value_t::number_integer:
      return fmt::format("integer `{}`", v.template get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.template get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", float_text(v));
    case nlohmann::json::value_t::string:
      // Dumping the text as JSON supplies the surrounding quotes and escapes quotes and control
      // characters, so a line break in the value cannot split the message.
      return fmt::format("string {}", dump(Json(v.template get<std::string>())));
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    // Reached by the library's remaining kinds, binary and discarded values.
    default:
      return "value";
  }
}

template <class J>
std::string invalid_type(const J& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

template <class J>
Result<bool> as_bool(const J& v) {
  if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
  return v.template get<bool>();
}
template <class J>
Result<std::uint8_t> as_u8(const J& v) {
  return as_int<std::uint8_t>(v, "u8");
}
template <class J>
Result<std::uint16_t> as_u16(const J& v) {
  return as_int<std::uint16_t>(v, "u16");
}
template <class J>
Result<std::uint32_t> as_u32(const J& v) {
  return as_int<std::uint32_t>(v, "u32");
}
template <class J>
Result<std::uint64_t> as_u64(const J& v) {
  return as_int<std::uint64_t>(v, "u64");
}
template <class J>
Result<std::int32_t> as_i32(const J& v) {
  return as_int<std::int32_t>(v, "i32");
}
template <class J>
Result<std::int64_t> as_i64(const J& v) {
  return as_int<std::int64_t>(v, "i64");
}

// Integers are accepted as well, but a double holds them exactly only up to 2^53; 9007199254740993
// comes back as 9007199254740992. Booleans are not numbers to the library and fail.
template <class J>
Result<double> as_f64(const J& v) {
  if (!v.is_number()) return fail(invalid_type(v, "f64"));
  return v.template get<double>();
}

template <class J>
Result<std::string> as_string(const J& v) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  return v.template get<std::string>();
}

template <class J>
Result<std::optional<std::string>> as_opt_string(const J& v) {
  if (v.is_null()) return std::optional<std::string>();
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  return std::optional<std::string>(v.template get<std::string>());
}

// All or nothing: the first element that is not a string fails the whole list. The error describes
// that element but not its index, and a reader adds only the path of the list. An empty array
// gives an empty list.
template <class J>
Result<std::vector<std::string>> as_string_list(const J& v) {
  if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    if (!e.is_string()) return fail(invalid_type(e, "a string"));
    out.push_back(e.template get<std::string>());
  }
  return out;
}

// Adds the location itself because no read() is around it to do so. With an empty path the text
// ends after the description.
template <class J>
Result<BasicReader<J>> BasicReader<J>::of(const J& value, std::string path) {
  if (!value.is_object()) {
    std::string text = invalid_type(value, "a map");
    if (!path.empty()) text += fmt::format(" at `{}`", path);
    return fail(std::move(text));
  }
  return BasicReader(value, std::move(path));
}

// The pointer refers to the element inside the document, so it lasts only as long as that element
// stays in place. A member holding null is found and gives a valid pointer.
template <class J>
const J* BasicReader<J>::find(std::string_view key) const {
  const auto it = object_->find(key);
  return it == object_->end() ? nullptr : &*it;
}

template <class J>
bool BasicReader<J>::has(std::string_view key) const {
  return find(key) != nullptr;
}

// An empty path marks the root: port stays "port" there and becomes "syncplay.port" under
// syncplay.
template <class J>
std::string BasicReader<J>::path_of(std::string_view key) const {
  return path_.empty() ? std::string(key) : fmt::format("{}.{}", path_, key);
}

template <class J>
std::string BasicReader<J>::locate(std::string_view text, std::string_view key) const {
  return fmt::format("{} at `{}`", text, path_of(key));
}

// A missing key is located by its parent, since the message already names the key: "missing field
// `port` at `syncplay`". A failed conversion is located by the member itself, "at
// `syncplay.port`". Converters must therefore return their text without a location.
template <class J>
template <class T, class F>
Result<T> BasicReader<J>::read(std::string_view key, F convert) const {
  const J* v = find(key);
  if (!v) {
    std::string text = fmt::format("missing field `{}`", key);
    if (!path_.empty()) text += fmt::format(" at `{}`", path_);
    return fail(std::move(text));
  }
  Result<T> r = convert(*v);
  if (!r) return fail(locate(r.error(), key));
  return r;
}

// Only absence selects the fallback. A present member of the wrong type, null included, goes
// through read() and fails instead of being hidden by the default.
template <class J>
template <class T, class F>
Result<T> BasicReader<J>::read_or(std::string_view key, T fallback, F convert) const {
  if (!has(key)) return fallback;
  return read<T>(key, convert);
}

// Defines the required getter and the fallback getter of one type together, so both use the same
// converter. T must be the type that conv returns inside its Result.
#define HOSTDESK_JSON_FIELD(T, name, conv)                                              \
  template <class J>                                                                    \
  Result<T> BasicReader<J>::name(std::string_view key) const {                          \
    return read<T>(key, [](const J& v) { return conv<J>(v); });                         \
  }                                                                                     \
  template <class J>                                                                    \
  Result<T> BasicReader<J>::name(std::string_view key, T fallback) const {              \
    return read_or<T>(key, std::move(fallback), [](const J& v) { return conv<J>(v); }); \
  }

HOSTDESK_JSON_FIELD(bool, get_bool, as_bool)
HOSTDESK_JSON_FIELD(std::uint8_t, get_u8, as_u8)
HOSTDESK_JSON_FIELD(std::uint16_t, get_u16, as_u16)
HOSTDESK_JSON_FIELD(std::uint32_t, get_u32, as_u32)
HOSTDESK_JSON_FIELD(std::uint64_t, get_u64, as_u64)
HOSTDESK_JSON_FIELD(std::int32_t, get_i32, as_i32)
HOSTDESK_JSON_FIELD(std::int64_t, get_i64, as_i64)
HOSTDESK_JSON_FIELD(double, get_f64, as_f64)
HOSTDESK_JSON_FIELD(std::string, get_string, as_string)
HOSTDESK_JSON_FIELD(std::vector<std::string>, get_string_list, as_string_list)
#undef HOSTDESK_JSON_FIELD

template <class J>
Result<std::optional<std::string>> BasicReader<J>::get_opt_string(std::string_view key) const {
  if (!has(key)) return std::optional<std::string>();
  return read<std::optional<std::string>>(key, [](const J& v) { return as_opt_string<J>(v); });
}

// Checks the type itself instead of calling of(), which would add the location a second time after
// read(). The child keeps the full path, so errors deeper down read like "a.b.c".
template <class J>
Result<BasicReader<J>> BasicReader<J>::get_object(std::string_view key) const {
  const std::string child = path_of(key);
  return read<BasicReader>(key, [&](const J& v) -> Result<BasicReader> {
    if (!v.is_object()) return fail(invalid_type(v, "a map"));
    return BasicReader(v, child);
  });
}

template <class J>
Result<std::optional<BasicReader<J>>> BasicReader<J>::get_opt_object(std::string_view key) const {
  if (!has(key)) return std::optional<BasicReader>();
  auto r = get_object(key);
  // The error already carries its location; it is only wrapped again because the two Result types
  // differ.
  if (!r) return fail(r.error());
  return std::optional<BasicReader>(std::move(*r));
}

// On success the pointer is never null and refers to the array inside the document; nothing is
// copied.
template <class J>
Result<const J*> BasicReader<J>::get_array(std::string_view key) const {
  return read<const J*>(key, [](const J& v) -> Result<const J*> {
    if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
    return &v;
  });
}

// The template bodies live in this source file, so other sources can link only against the types
// instantiated here. A new free function template needs its own line in this list; the getters
// come with the class.
#define HOSTDESK_JSON_INSTANTIATE(J)                                      \
  template std::string describe<J>(const J&);                             \
  template std::string invalid_type<J>(const J&, std::string_view);       \
  template Result<bool> as_bool<J>(const J&);                             \
  template Result<std::uint8_t> as_u8<J>(const J&);                       \
  template Result<std::uint16_t> as_u16<J>(const J&);                     \
  template Result<std::uint32_t> as_u32<J>(const J&);                     \
  template Result<std::uint64_t> as_u64<J>(const J&);                     \
  template Result<std::int32_t> as_i32<J>(const J&);                      \
  template Result<std::int64_t> as_i64<J>(const J&);                      \
  template Result<double> as_f64<J>(const J&);                            \
  template Result<std::string> as_string<J>(const J&);                    \
  template Result<std::optional<std::string>> as_opt_string<J>(const J&); \
  template Result<std::vector<std::string>> as_string_list<J>(const J&);  \
  template class BasicReader<J>;

HOSTDESK_JSON_INSTANTIATE(Json)
HOSTDESK_JSON_INSTANTIATE(OrderedJson)
#undef HOSTDESK_JSON_INSTANTIATE

}  // namespace hostdesk::platform::json
