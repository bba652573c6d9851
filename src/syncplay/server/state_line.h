#pragma once
// The State line the server sends most often (every client, every second),
// written straight into its bytes instead of through a JSON value tree. The
// bytes are exactly those encode_line gives for the same value.

#include <cstdint>
#include <optional>
#include <string>

namespace hostdesk::syncplay {

struct StateLineFields {
  // "ignoringOnTheFly": present when either counter is set; 0 leaves it out.
  std::uint32_t client_ignoring = 0;
  std::uint32_t server_ignoring = 0;
  // "ping"
  std::optional<double> client_latency_calculation;
  double latency_calculation = 0.0;
  double server_rtt = 0.0;
  // "playstate"
  bool do_seek = false;
  bool paused = true;
  double position = 0.0;
  const std::optional<std::string>* set_by = nullptr;  // no name: JSON null
};

// {"State":{...}} followed by CR LF.
std::string encode_state_line(const StateLineFields& f);

}  // namespace hostdesk::syncplay
