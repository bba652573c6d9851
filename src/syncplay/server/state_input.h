#pragma once
// What a received "State" value asks for, read once into plain fields.
//
// Every logged-in client sends a State line every second, so the session
// reads the common shape of that line straight from its text
// (parse_state_line) instead of building a JSON tree; anything outside that
// shape (other keys, arrays, escapes, duplicate keys, numbers out of range)
// is left to the JSON parser and read_state, which give the same fields.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

namespace hostdesk::syncplay {

struct StateInput {
  // "ignoringOnTheFly" › "server" / "client", when non-negative JSON integers.
  std::optional<std::uint64_t> ack_server;
  std::optional<std::uint64_t> ack_client;
  // "playstate": present at all; then its members (defaults when missing or
  // of another type, or when "playstate" is not an object).
  bool has_playstate = false;
  double position = 0.0;
  std::optional<bool> paused;
  bool do_seek = false;
  // "ping": absent, present but not an object, or an object whose members
  // are read as numbers (0.0 when missing or not numbers).
  enum class Ping : std::uint8_t { absent, not_object, object };
  Ping ping = Ping::absent;
  double latency_calculation = 0.0;
  double client_rtt = 0.0;
  double client_latency_calculation = 0.0;

  bool operator==(const StateInput&) const = default;
};

// The fields of the value of a "State" key (any JSON value).
StateInput read_state(const nlohmann::json& value);

// A whole received line of exactly one top-level key "State" whose value is
// an object in the common shape, read without a JSON tree; nothing when the
// line is anything else (the caller then parses it as JSON). For every line
// it accepts, the result equals read_state of the parsed line's "State".
std::optional<StateInput> parse_state_line(std::string_view line);

}  // namespace hostdesk::syncplay
