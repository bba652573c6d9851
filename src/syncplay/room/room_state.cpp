// "State": playstate, ping and the forced-update handshake; the room position
// rule; the watchdog's periodic State lines and silence drop.

#include <algorithm>

#include "logging/log.h"
#include "syncplay/room/room_server.h"
#include "syncplay/server/state_input.h"
#include "syncplay/server/state_line.h"

namespace hostdesk::syncplay {

namespace {

constexpr std::string_view kLog = "syncplay::room";
// Seconds a stored room position stays the reference; once it is older, snapshot_of reads the
// members again.
constexpr double kReferenceAge = 1.0;
constexpr double kRttWeight = 0.85;

}  // namespace

void RoomServer::handle_state(ConnId id, const json& value, double now) {
  if (Client* client = find_client(id)) apply_state(id, *client, read_state(value), now);
}

bool RoomServer::handle_state_line(ConnId id, const StateInput& in, double now) {
  // The same steps as handle_message for an object holding only "State"
  // (which never removes a client).
  Client* client = find_client(id);
  if (client == nullptr) return false;
  apply_state(id, *client, in, now);
  return true;
}

// Order matters: acknowledgements and ping are taken in first, since they apply even when the
// playstate is then ignored.
void RoomServer::apply_state(ConnId id, Client& client_ref, const StateInput& in, double now) {
  Client* client = &client_ref;
  const bool has_playstate = in.has_playstate;
  const double position = in.position;
  const std::optional<bool> paused = in.paused;
  const bool do_seek = in.do_seek;

  // Only the latest forced number clears the counter: after two forced lines it is 2, so a late
  // acknowledgement of 1 changes nothing.
  if (in.ack_server && *in.ack_server == client->server_ignoring_on_the_fly)
    client->server_ignoring_on_the_fly = 0;
  if (in.ack_client)
    client->client_ignoring_on_the_fly = static_cast<std::uint32_t>(*in.ack_client & 0xFFFFFFFFu);
  if (in.ping == StateInput::Ping::not_object) {
    client->client_latency_calculation = 0.0;
    client->client_latency_arrival = now;
  } else if (in.ping == StateInput::Ping::object) {
    const double latency = in.latency_calculation;
    const double client_rtt = in.client_rtt;
    client->client_latency_calculation = in.client_latency_calculation;
    client->client_latency_arrival = now;
    if (latency != 0.0) {
      client->rtt = now - latency;
      if (client->rtt >= 0.0 && client_rtt >= 0.0) {
        // The first sample seeds the average. Later, an average of 0.100, rtt 0.200 and client_rtt
        // 0.150 give 0.115; half of that plus the 0.050 difference makes a forward delay of 0.1075
        // s.
        const double base = client->average_rtt == 0.0 ? client->rtt : client->average_rtt;
        client->average_rtt = base * kRttWeight + client->rtt * (1 - kRttWeight);
        client->forward_delay = client->average_rtt * 0.5;
        if (client_rtt < client->rtt) client->forward_delay += client->rtt - client_rtt;
      }
    }
  }

  // Until the client acknowledges the last forced line, its playstate may predate that line and
  // would undo it. The stamps below stay untouched too, so such States do not hold off the silence
  // time-out.
  if (client->server_ignoring_on_the_fly != 0) return;
  Room* room = room_of(*client);
  if (room == nullptr) return;
  client->last_update = now;
  client->last_state_mono = clock_.now_mono();

  const bool pause_change = paused && *paused != room->paused;
  // may_control, with the client and its room at hand.
  const bool allowed = !room->controlled ||
                       std::find(room->operators.begin(), room->operators.end(), id) != room->operators.end();
  if (pause_change && allowed) {
    room->paused = *paused;
    room->set_by = client->username;
    bump_summaries();
  }
  // Stored even for a client without control. While playing, the travel time is added: 100.0 with
  // a delay of 0.05 becomes 100.05.
  if (has_playstate) client->position = position + (paused.value_or(false) ? 0.0 : client->forward_delay);
  if (!pause_change && !do_seek) return;

  if (allowed) {
    const std::optional<double> p = client->position;
    room->position = p;
    if (!room->members.empty()) {
      room->set_by = client->username;
      // Every member takes the new position; otherwise the next snapshot could pick one still
      // holding its place from before the seek.
      for (const ConnId m : room->members) {
        if (Client* c = find_client(m)) c->position = p;
      }
    }
    const std::string setter = client->username;
    const std::vector<ConnId> members = room->members;
    for (const ConnId m : members) {
      if (Client* c = find_client(m)) state_message(*c, p, room->paused, do_seek, setter, now, true);
    }
    return;
  }
  const std::optional<double> p = room_snapshot(client->room, now);
  room = find_room(client->room);
  // Two forced lines answer a refused change: the first repeats the client's own pause value under
  // its name, the second seeks it back to the room's state. The counter rises by two, so only
  // acknowledging the second clears it.
  state_message(*client, p, paused.value_or(room->paused), false, client->username, now, true);
  state_message(*client, p, room->paused, true, room->set_by, now, true);
}

void RoomServer::state_message(Client& client, std::optional<double> position, bool paused, bool do_seek,
                               const std::optional<std::string>& set_by, double now, bool forced) {
  StateLineFields f;
  f.latency_calculation = now;
  f.server_rtt = client.rtt;
  // Zero means nothing to echo. The time spent waiting here is added, so it does not look like
  // network delay: 500.0 received at 1000.0 and answered at 1000.3 goes out as 500.3.
  if (client.client_latency_calculation != 0.0) {
    double echoed = client.client_latency_calculation;
    if (client.client_latency_arrival > 0.0) echoed += now - client.client_latency_arrival;
    f.client_latency_calculation = echoed;
    client.client_latency_calculation = 0.0;
  }
  f.do_seek = do_seek;
  f.paused = paused;
  f.position = position.value_or(0.0);
  f.set_by = &set_by;
  if (forced) ++client.server_ignoring_on_the_fly;  // unsigned: wraps at 2^32
  // The client's number is sent once and cleared; the server's repeats in each line until it is
  // acknowledged.
  if (client.server_ignoring_on_the_fly != 0 || client.client_ignoring_on_the_fly != 0) {
    f.client_ignoring = client.client_ignoring_on_the_fly;
    f.server_ignoring = client.server_ignoring_on_the_fly;
    client.client_ignoring_on_the_fly = 0;
  }
  client.sender.push(OutFrame::line(encode_state_line(f)));
}

std::optional<double> RoomServer::room_snapshot(std::string_view name, double now) {
  Room* room = find_room(name);
  if (room == nullptr) return std::nullopt;
  return snapshot_of(*room, now);
}

// Not a plain read: a stale reference is replaced, and set_by with it. A controlled room consults
// its operators alone, and with none present runs on from the stored position.
std::optional<double> RoomServer::snapshot_of(Room& room_ref, double now) {
  Room* room = &room_ref;
  const double age = now - room->last_update;
  const std::vector<ConnId>& candidates = room->controlled ? room->operators : room->members;
  if (age > kReferenceAge && !candidates.empty()) {
    auto current = [&](const Client& c) -> std::optional<double> {
      if (!c.position) return std::nullopt;
      return room->paused ? *c.position : *c.position + (now - c.last_update);
    };
    const Client* choice = nullptr;
    for (const ConnId id : candidates) {
      const Client* c = find_client(id);
      if (c == nullptr) continue;
      if (choice == nullptr) {
        choice = c;
        continue;
      }
      const bool choice_full = choice->position && choice->file;
      const bool c_full = c->position && c->file;
      // Among clients with both a position and a file the one furthest behind wins: 118.5 beats
      // 120.0. One lacking either never displaces another, and a tie keeps the earlier candidate.
      if ((!choice_full && c_full) || (choice_full && c_full && *current(*c) < *current(*choice))) choice = c;
    }
    if (choice == nullptr) return std::nullopt;
    room->set_by = choice->username;
    room->position = current(*choice);
    // Makes the age 0 for further calls with the same `now`, so one tick gives a room's members
    // the same position without searching again.
    room->last_update = now;
    return room->position;
  }
  if (!room->position) return std::nullopt;
  return room->paused ? *room->position : *room->position + age;
}

std::optional<ConnId> RoomServer::tick_slice(double now, ConnId from, std::size_t max,
                                             std::vector<ConnId>& silent) {
  const platform::MonoTime mono = clock_.now_mono();
  std::size_t done = 0;
  // Resuming by id rather than by iterator lets clients come and go between slices; if `from` has
  // left, the next higher id follows.
  for (auto it = clients_.lower_bound(from); it != clients_.end(); ++it) {
    if (done == max) return it->first;
    ++done;
    auto& [id, client] = *it;
    Room* room = room_of(client);
    if (room == nullptr) continue;
    const std::optional<double> p = snapshot_of(*room, now);
    state_message(client, p, room->paused, false, room->set_by, now, false);
    // Only collected here: removing the client now would erase from the map this loop is walking.
    if (mono - client.last_state_mono > kClientSilenceLimit) {
      // Logged here: the closed connection may end, and leave, before the
      // drop below runs (the room lock is let go between slices).
      log::info(kLog, "Syncplay client timed out", {{"id", id}});
      client.sender.send_close();
      silent.push_back(id);
    }
  }
  return std::nullopt;
}

bool RoomServer::drop_silent(const std::vector<ConnId>& silent) {
  bool dropped = false;
  for (const ConnId id : silent) {
    if (!clients_.contains(id)) continue;  // left between two slices
    remove_client(id);
    dropped = true;
  }
  return dropped;
}

bool RoomServer::tick(double now) {
  std::vector<ConnId> silent;
  // Ids are never 0 and the limit is the whole map, so one slice reaches the end and its result
  // can be ignored.
  tick_slice(now, 0, clients_.size(), silent);
  return drop_silent(silent);
}

}  // namespace hostdesk::syncplay
