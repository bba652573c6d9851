// "State": playstate, ping and the forced-update handshake; the room position
// rule; the watchdog's periodic State lines and silence drop.

#include "logging/log.h"
#include "syncplay/room_server.h"
#include "syncplay/state_line.h"

namespace hostdesk::syncplay {

namespace {

constexpr std::string_view kLog = "syncplay::room";
// Up to this age a stored room position is only moved forward with the clock; beyond it
// room_snapshot picks a new reference client.
constexpr double kReferenceAge = 1.0;
constexpr double kRttWeight = 0.85;

double number_or_zero(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_number() ? it->get<double>() : 0.0;
}

// A JSON integer that is not negative.
std::optional<std::uint64_t> non_negative_integer(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  return json_unsigned(*it);
}

}  // namespace

// Works in a fixed order: handshake counters and ping are taken from any State line, then the gate
// on the server counter decides whether the play state counts at all. Fields that are missing or
// of the wrong type fall back to neutral values instead of failing.
void RoomServer::handle_state(ConnId id, const json& value, double now) {
  Client* client = find_client(id);
  if (client == nullptr) return;
  bool has_playstate = false;
  double position = 0.0;
  std::optional<bool> paused;
  bool do_seek = false;

  if (value.is_object()) {
    if (auto it = value.find("ignoringOnTheFly"); it != value.end() && it->is_object()) {
      // Only an echo of the current number clears the counter. After two forced updates it stands
      // at 2, so a late echo of 1 changes nothing and the client's play state stays ignored until
      // 2 comes back.
      if (auto server = non_negative_integer(*it, "server");
          server && *server == client->server_ignoring_on_the_fly) {
        client->server_ignoring_on_the_fly = 0;
      }
      if (auto c = non_negative_integer(*it, "client")) {
        // Just the low 32 bits are kept, so 4294967297 is stored as 1.
        client->client_ignoring_on_the_fly = static_cast<std::uint32_t>(*c & 0xFFFFFFFFu);
      }
    }
    if (auto it = value.find("playstate"); it != value.end()) {
      has_playstate = true;
      if (it->is_object()) {
        position = number_or_zero(*it, "position");
        if (auto p = it->find("paused"); p != it->end() && p->is_boolean()) paused = p->get<bool>();
        if (auto s = it->find("doSeek"); s != it->end() && s->is_boolean()) do_seek = s->get<bool>();
      }
    }
    if (auto it = value.find("ping"); it != value.end()) {
      if (!it->is_object()) {
        client->client_latency_calculation = 0.0;
        client->client_latency_arrival = now;
      } else {
        const double latency = number_or_zero(*it, "latencyCalculation");
        const double client_rtt = number_or_zero(*it, "clientRtt");
        client->client_latency_calculation = number_or_zero(*it, "clientLatencyCalculation");
        client->client_latency_arrival = now;
        if (latency != 0.0) {
          // Treats latencyCalculation as a time on this server's clock, the `now` that
          // state_message put into an earlier line, so the difference is the round trip.
          client->rtt = now - latency;
          if (client->rtt >= 0.0 && client_rtt >= 0.0) {
            // The first sample seeds the average, later ones weigh 15 percent. A first rtt of 0.2
            // gives average 0.2 and delay 0.1; a client_rtt of 0.15 adds the 0.05 difference,
            // making 0.15. A next rtt of 0.4 moves the average to 0.2 * 0.85 + 0.4 * 0.15 = 0.23.
            const double base = client->average_rtt == 0.0 ? client->rtt : client->average_rtt;
            client->average_rtt = base * kRttWeight + client->rtt * (1 - kRttWeight);
            client->forward_delay = client->average_rtt * 0.5;
            if (client_rtt < client->rtt) client->forward_delay += client->rtt - client_rtt;
          }
        }
      }
    }
  }

  // While a forced update is unanswered the client may still be reporting the state from before
  // it, so its play state is dropped. last_state_mono is not refreshed either, so a client that
  // keeps failing to echo the number reaches the silence limit in tick_slice.
  if (client->server_ignoring_on_the_fly != 0) return;
  Room* room = find_room(client->room);
  if (room == nullptr) return;
  client->last_update = now;
  client->last_state_mono = clock_.now_mono();

  const bool pause_change = paused && *paused != room->paused;
  const bool allowed = may_control(id);
  if (pause_change && allowed) {
    room->paused = *paused;
    room->set_by = client->username;
    bump_summaries();
  }
  // The report is forward_delay old on arrival, so a playing client is moved ahead by it: 100.0
  // with a delay of 0.15 becomes 100.15. A missing "paused" counts as playing here.
  if (has_playstate) client->position = position + (paused.value_or(false) ? 0.0 : client->forward_delay);
  if (!pause_change && !do_seek) return;

  if (allowed) {
    // Either condition that leads here needs a playstate, so the position was set just above. The
    // whole room takes it over, and the next snapshot compares members from this common point.
    const std::optional<double> p = client->position;
    room->position = p;
    if (!room->members.empty()) {
      room->set_by = client->username;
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
  // A client without control is put back with two forced lines: the first confirms its own pause
  // state under its own name, the second seeks it to the room's real state. The counter goes from
  // 0 to 2, so the client is heard again only after echoing 2. The snapshot comes first because it
  // can change the room's set_by, which the second line sends.
  const std::optional<double> p = room_snapshot(client->room, now);
  room = find_room(client->room);
  state_message(*client, p, paused.value_or(room->paused), false, client->username, now, true);
  state_message(*client, p, room->paused, true, room->set_by, now, true);
}

void RoomServer::state_message(Client& client, std::optional<double> position, bool paused, bool do_seek,
                               const std::optional<std::string>& set_by, double now, bool forced) {
  StateLineFields f;
  f.latency_calculation = now;
  f.server_rtt = client.rtt;
  if (client.client_latency_calculation != 0.0) {
    double echoed = client.client_latency_calculation;
    // Adds the time the value waited here, so the client does not count it as network delay. A
    // value of 50.0 that arrived at 10.0 and leaves at 10.3 goes out as 50.3, once, and is then
    // cleared.
    if (client.client_latency_arrival > 0.0) echoed += now - client.client_latency_arrival;
    f.client_latency_calculation = echoed;
    client.client_latency_calculation = 0.0;
  }
  f.do_seek = do_seek;
  f.paused = paused;
  f.position = position.value_or(0.0);
  f.set_by = &set_by;
  if (forced) ++client.server_ignoring_on_the_fly;  // unsigned: wraps at 2^32
  // Comes after the increment, so a forced line carries its new number. The client's number is
  // echoed once and cleared; the server's stays until handle_state sees it echoed, so periodic
  // lines repeat it.
  if (client.server_ignoring_on_the_fly != 0 || client.client_ignoring_on_the_fly != 0) {
    f.client_ignoring = client.client_ignoring_on_the_fly;
    f.server_ignoring = client.server_ignoring_on_the_fly;
    client.client_ignoring_on_the_fly = 0;
  }
  client.sender.push(OutFrame::line(encode_state_line(f)));
}

// Gives the room's position at `now`, or nothing when the room or a usable position is missing. It
// is not a pure read: with an old reference it rewrites the room's set_by, position and
// last_update.
std::optional<double> RoomServer::room_snapshot(std::string_view name, double now) {
  Room* room = find_room(name);
  if (room == nullptr) return std::nullopt;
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
      // Clients with both a position and a file win over the rest, and among them the one furthest
      // behind wins. With A at 120 without a file, B at 95 and C at 90 with files, C is chosen. If
      // none has both, the first client found stays.
      if ((!choice_full && c_full) || (choice_full && c_full && *current(*c) < *current(*choice))) choice = c;
    }
    if (choice == nullptr) return std::nullopt;
    room->set_by = choice->username;
    room->position = current(*choice);
    // Restarts the age, so calls within the next second build on this choice instead of picking
    // again.
    room->last_update = now;
    return room->position;
  }
  if (!room->position) return std::nullopt;
  return room->paused ? *room->position : *room->position + age;
}

// Handles at most `max` clients starting at `from` and returns the id to resume at, or nothing at
// the end. lower_bound lets a resume id that has since left fall through to the next client.
std::optional<ConnId> RoomServer::tick_slice(double now, ConnId from, std::size_t max,
                                             std::vector<ConnId>& silent) {
  const platform::MonoTime mono = clock_.now_mono();
  std::size_t done = 0;
  for (auto it = clients_.lower_bound(from); it != clients_.end(); ++it) {
    if (done == max) return it->first;
    ++done;
    auto& [id, client] = *it;
    const Room* room = find_room(client.room);
    if (room == nullptr) continue;
    const std::optional<double> p = room_snapshot(client.room, now);
    room = find_room(client.room);
    state_message(client, p, room->paused, false, room->set_by, now, false);
    // Measured on the monotonic clock, so a change of wall time drops nobody. The id is only
    // collected here, because removing the client would disturb the map being walked; drop_silent
    // does that afterwards.
    if (mono - client.last_state_mono > kClientSilenceLimit) {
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
    log::info(kLog, "Syncplay client timed out", {{"id", id}});
    remove_client(id);
    dropped = true;
  }
  return dropped;
}

bool RoomServer::tick(double now) {
  std::vector<ConnId> silent;
  // With the client count as the limit one slice reaches the end, so the returned resume id is not
  // needed.
  tick_slice(now, 0, clients_.size(), silent);
  return drop_silent(silent);
}

}  // namespace hostdesk::syncplay
