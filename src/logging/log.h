#pragma once
// The structured log API every module uses:
//   log::info("syncplay::room", "user joined", {{"user", name}, {"room", room}});
// `target` is the module path without the "corvanithhostdesk_lib::" prefix;
// the sinks add it. Field values are turned into text here.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

namespace hostdesk::log {

enum class Level : std::uint8_t { trace, debug, info, warn, error };

// Prefix of this program's own targets, as the filter and the sinks see them.
inline constexpr std::string_view kTargetPrefix = "corvanithhostdesk_lib::";

struct Field {
  std::string_view name;
  std::string value;

  Field(std::string_view n, std::string v) : name(n), value(std::move(v)) {}
  Field(std::string_view n, std::string_view v) : name(n), value(v) {}
  Field(std::string_view n, const char* v) : name(n), value(v) {}
  template <class T>
    requires(std::is_arithmetic_v<T>)
  Field(std::string_view n, T v) : name(n), value(fmt::to_string(v)) {}
};

using Fields = std::initializer_list<Field>;

// True when an event of this level and target passes the filter; lets hot
// paths skip building fields.
bool enabled(Level level, std::string_view target);

// Writes one event of this program (target without the prefix).
void write(Level level, std::string_view target, std::string_view message, Fields fields = {});

inline void trace(std::string_view t, std::string_view m, Fields f = {}) { write(Level::trace, t, m, f); }
inline void debug(std::string_view t, std::string_view m, Fields f = {}) { write(Level::debug, t, m, f); }
inline void info(std::string_view t, std::string_view m, Fields f = {}) { write(Level::info, t, m, f); }
inline void warn(std::string_view t, std::string_view m, Fields f = {}) { write(Level::warn, t, m, f); }
inline void error(std::string_view t, std::string_view m, Fields f = {}) { write(Level::error, t, m, f); }

}  // namespace hostdesk::log
