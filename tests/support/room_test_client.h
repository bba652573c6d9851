#pragma once
// A logged-in client of a RoomServer without a socket: its outbound queue is
// read directly, so tests see exactly the lines the room logic queued.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "syncplay/server/outbound.h"
#include "syncplay/room/room_server.h"

namespace hostdesk::test {

class RoomTestClient {
 public:
  // Logs in through handle_hello (the caller holds no lock); `extension`
  // announces the extension protocol. False when the Hello was refused.
  bool login(syncplay::RoomServer& server, syncplay::ConnId id, std::string_view username,
             std::string_view room, bool extension, std::optional<std::string> device = std::nullopt);

  // Every line queued since the last call, parsed; "close" frames appear as
  // the string "<close>".
  std::vector<nlohmann::json> take();
  // The raw lines (CR LF included) queued since the last call; frames that
  // are not lines are skipped.
  std::vector<std::string> take_raw();
  // The values of {"Corvanith":{<name>:<value>}} lines among take().
  std::vector<nlohmann::json> take_ext(std::string_view name);

  const syncplay::OutboundSender& sender() const { return queue_.sender; }

 private:
  syncplay::OutboundQueue queue_ = syncplay::OutboundQueue::make("test");
};

}  // namespace hostdesk::test
