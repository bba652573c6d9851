#pragma once
// The structured log API every module uses:
//   log::info("syncplay::room", "user joined", {{"user", name}, {"room", room}});
// `target` is the module path without the "corvanithhostdesk_lib::" prefix;
// the sinks add it. Field values are turned into text here.
//
// Every event that passes the filter (logging/filter.h) is written to the
// console with registered secrets replaced by "<redacted>" (logging/redaction.h)
// and kept in the in-app log ring (logging/app_log.h). Nothing needs setting
// up first: until logging::init runs, the default filter and standard error
// are used.

#include <fmt/format.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

namespace hostdesk::log {

enum class Level : std::uint8_t { trace, debug, info, warn, error };

// Prefix of this program's own targets, as the filter and the sinks see them.
inline constexpr std::string_view kTargetPrefix = "corvanithhostdesk_lib::";

namespace detail {
// Shortest round-trip form, with ".0" for whole numbers ("1.0", "0.1").
std::string float_text(double v);
}  // namespace detail

struct Field {
  std::string_view name;
  std::string value;

  Field(std::string_view n, std::string v) : name(n), value(std::move(v)) {}
  Field(std::string_view n, std::string_view v) : name(n), value(v) {}
  Field(std::string_view n, const char* v) : name(n), value(v) {}
  template <class T>
  requires(std::is_arithmetic_v<T>) Field(std::string_view n, T v) : name(n) {
    if constexpr (std::is_floating_point_v<T>) {
      value = detail::float_text(static_cast<double>(v));
    } else {
      value = fmt::to_string(v);
    }
  }
};

using Fields = std::initializer_list<Field>;

// A text shown in double quotes with escapes, for values where blanks or an
// empty text must stay visible: {{"name", log::quoted(name)}}.
std::string quoted(std::string_view text);

// True when an event of this level and target passes the filter; lets hot
// paths skip building fields.
bool enabled(Level level, std::string_view target);

// Writes one event of this program (target without the prefix).
void write(Level level, std::string_view target, std::string_view message, Fields fields = {});

// Writes one event of another component (a library, the toolkit): `target`
// is taken as it is, without the prefix. The in-app log keeps such events
// only at warn and error.
void write_external(Level level, std::string_view target, std::string_view message, Fields fields = {});

inline void trace(std::string_view t, std::string_view m, Fields f = {}) { write(Level::trace, t, m, f); }
inline void debug(std::string_view t, std::string_view m, Fields f = {}) { write(Level::debug, t, m, f); }
inline void info(std::string_view t, std::string_view m, Fields f = {}) { write(Level::info, t, m, f); }
inline void warn(std::string_view t, std::string_view m, Fields f = {}) { write(Level::warn, t, m, f); }
inline void error(std::string_view t, std::string_view m, Fields f = {}) { write(Level::error, t, m, f); }

// "trace", "debug", "info", "warn", "error".
std::string_view level_name(Level level);

}  // namespace hostdesk::log
