/*
 * Keeps the published Plex status in step with the local server. probe_task follows the wanted
 * port, runs one cycle per round and sleeps for the pause that cycle returns, unless a wake-up or
 * a port change cuts it short. Each cycle reads the client id and token afresh from the shared
 * state and hands its result to publish.
 */
#include "plex/probe.h"


#include "platform/runtime/awaitable_operators.h"
#include "plex/client.h"
#include "platform/runtime/timer.h"

namespace hostdesk::plex {

namespace json = platform::json;
using namespace hostdesk::platform::awaitable_operators;
using orchestrator::PlexState;
using orchestrator::PlexStatus;

namespace {

std::optional<std::string> non_empty(std::string s) {
  if (s.empty()) return std::nullopt;
  return s;
}

bool server_file_present(const std::filesystem::path& file) {
  std::error_code ec;
  return std::filesystem::exists(file, ec) && !ec;
}

// Returns a reference into `doc`, which must outlive it; the static empty object serves when there
// is no container.
const json::Json& container_of(const json::Json& doc) {
  static const json::Json kEmpty = json::Json::object();
  if (doc.is_object())
    if (auto it = doc.find("MediaContainer"); it != doc.end()) return *it;
  return kEmpty;
}

// One cycle while Plex is on; the pause before the next one.
platform::Task<std::chrono::seconds> cycle(PlexState& state, const ProbeEnv& env, std::uint16_t port) {
  std::string client_id;
  std::optional<std::string> token;
  {
    // Copied and unlocked before the first co_await, so the mutex is not held while a request is
    // pending.
    std::lock_guard lock(state.mutex);
    client_id = state.client_id;
    token = state.token;
  }
  const auto anonymous = api::local_client(port, client_id, std::nullopt, env.request_timeout);
  auto identity = co_await api::get_json(anonymous, api::request(anonymous, "GET", "/identity"), "server info");
  if (identity) {
    const json::Json& mc = container_of(*identity);
    const bool claimed = is_claimed(mc);
    std::optional<std::string> name;
    if (token && claimed) {
      const auto named = api::local_client(port, client_id, token, env.request_timeout);
      auto root = co_await api::get_json(named, api::request(named, "GET", "/"), "server name");
      // A failed name request does not fail the cycle; the last published name stands in below.
      if (root) name = non_empty(api::json_peer_text(container_of(*root), "friendlyName"));
    }
    PlexStatus next;
    next.phase = claimed ? "running" : "unclaimed";
    next.installed = true;
    next.version = non_empty(api::json_peer_text(mc, "version"));
    // An id that cannot stand in a path is no machine id.
    if (auto id = api::json_text_field(mc, "machineIdentifier"); api::usable_id(id))
      next.machine_id = std::move(id);
    next.server_name = name ? name : state.status.get().server_name;
    publish(state, std::move(next));
    co_return kAnsweringPeriod;
  }
  // Starts from the last status, so the machine id and server name outlive a stopped server.
  PlexStatus next = state.status.get();
  if (env.snap)
    next.installed = std::nullopt;
  else
    next.installed = server_file_present(env.server_file);
  // With the snap, `installed` is none, which does not equal false, so the phase is "notRunning".
  next.phase = next.installed == false ? "notInstalled" : "notRunning";
  next.version = std::nullopt;
  publish(state, std::move(next));
  co_return kSilentPeriod;
}

}  // namespace

// Anything else is unclaimed, a missing member, 1.0 and "True" included.
bool is_claimed(const json::Json& mc) {
  if (!mc.is_object()) return false;
  auto it = mc.find("claimed");
  if (it == mc.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number_integer() || it->is_number_unsigned()) return *it == 1;
  if (it->is_string()) return *it == "1" || *it == "true";
  return false;
}

void publish(PlexState& state, PlexStatus next) {
  bool differs = false;
  state.status.modify([&](PlexStatus& current) {
    differs = current != next;
    current = std::move(next);
  });
  // Called after modify has returned, so the hook does not run inside the status update.
  if (differs && state.changed) state.changed();
}

platform::Task<void> probe_task(std::shared_ptr<PlexState> state, ProbeEnv env) {
  auto rx = state->wanted_port.subscribe();
  for (;;) {
    const std::optional<std::uint16_t> port = rx.get();
    if (!port) {
      publish(*state, PlexStatus{});
      if (!co_await rx.changed()) co_return;
      continue;
    }
    // This cycle answers any wake-up that came before it (one while Plex
    // was off included).
    (void)state->wake.try_consume();
    const auto pause = co_await cycle(*state, env, *port);
    auto woke = co_await (platform::sleep_for(*env.clock, pause) || state->wake.wait() || rx.changed());
    // Index 2 is rx.changed(); false from it means the watch closed. The timer and the wake-up
    // just start the next cycle.
    if (woke.index() == 2 && !std::get<2>(woke)) co_return;
  }
}

}  // namespace hostdesk::plex
