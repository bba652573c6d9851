#pragma once
// What the Syncplay side asks of the file relay. The relay implements these
// operations; each takes the relay's own lock for the whole call and returns
// without waiting. Never call them with the RoomServer lock held (the relay
// takes the RoomServer lock itself only to deliver its notices, after
// releasing its own).

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "syncplay/room/room_types.h"

namespace hostdesk::syncplay {
class RoomServer;
}

namespace hostdesk::relay {

// One queued line for extension clients: {"Corvanith":{<name>:<value>}}.
struct ClientNotice {
  syncplay::ConnId conn = 0;
  std::string name;
  nlohmann::json value;
};
struct RoomNotice {
  std::string room;
  std::string name;
  nlohmann::json value;
};
using RelayNotice = std::variant<ClientNotice, RoomNotice>;

class Relay {
 public:
  virtual ~Relay() = default;

  // A client with a session joined a room: a move from another room first
  // withdraws it from every file it offered there; while the relay is on the
  // client is sent the room's file list.
  virtual void room_joined(syncplay::ConnId conn, std::string_view room) = 0;
  // A client's session ended: it stops being a source and its uploads end.
  virtual void connection_left(syncplay::ConnId conn) = 0;
  // The client's complete list of offered files in its room (at most 200);
  // files it no longer lists are withdrawn; the room gets the new list.
  virtual void offer_files(syncplay::ConnId conn, std::string_view room,
                           const std::vector<syncplay::FileOffer>& offers) = 0;
  // The connection is no longer a source of the file; its uploads of it end.
  virtual void remove_source(std::string_view file_id, syncplay::ConnId conn) = 0;
  // The seeder reports that it could not upload; other connections' uploads
  // and unknown ids are ignored.
  virtual void upload_failed(syncplay::ConnId conn, std::string_view upload_id, std::string_view error) = 0;
  // The file list last sent to the room, if any.
  virtual std::optional<nlohmann::json> sent_lists(std::string_view room) const = 0;

  // The notices queued so far, in order, leaving none.
  virtual std::vector<RelayNotice> take_notices() = 0;
  // Wakes the relay's coordinator task (a wake-up given while it is busy is kept).
  virtual void wake_coordinator() = 0;
  // The running Syncplay server the relay is attached to, if it still exists.
  virtual std::shared_ptr<syncplay::RoomServer> room_server() const = 0;
  // Connection ids restart with each server: drops every record keyed by one
  // (members, sessions, uploads, sources, notices, cool-downs, readers, lists).
  virtual void reset_sessions() {}
};

// A relay that does nothing: what the Syncplay server talks to while the
// application runs without a file relay.
class NoopRelay final : public Relay {
 public:
  void room_joined(syncplay::ConnId, std::string_view) override {}
  void connection_left(syncplay::ConnId) override {}
  void offer_files(syncplay::ConnId, std::string_view, const std::vector<syncplay::FileOffer>&) override {}
  void remove_source(std::string_view, syncplay::ConnId) override {}
  void upload_failed(syncplay::ConnId, std::string_view, std::string_view) override {}
  std::optional<nlohmann::json> sent_lists(std::string_view) const override { return std::nullopt; }
  std::vector<RelayNotice> take_notices() override { return {}; }
  void wake_coordinator() override {}
  std::shared_ptr<syncplay::RoomServer> room_server() const override { return nullptr; }
};

}  // namespace hostdesk::relay
