// The apply sequence: the one place where the saved settings become running
// services. The network step derives each service's wanted state from one
// copy of the settings and lets each service decide whether anything
// changes; it never fails and always ends with the change hook.

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <system_error>

#include "logging/log.h"
#include "orchestrator/app.h"
#include "orchestrator/domain_names.h"
#include "syncplay/devices/devices_store.h"
#include "syncplay/mux/mux.h"
#include "syncplay/room/room_server.h"

namespace hostdesk::orchestrator {

namespace {

// The open mode leaves the switch by break and shares the final return, so a mode added to the
// settings needs its own case here or it ends as open.
syncplay::AccessMode room_access(config::AccessMode m) {
  switch (m) {
    case config::AccessMode::password_only:
      return syncplay::AccessMode::password_only;
    case config::AccessMode::password:
      return syncplay::AccessMode::password;
    case config::AccessMode::approved:
      return syncplay::AccessMode::approved;
    case config::AccessMode::open:
      break;
  }
  return syncplay::AccessMode::open;
}

// The lower bound is applied first and the upper one last: with bounds 1 and 32, 0 becomes 1 and
// 40 becomes 32.
template <class T>
T clamp(T v, T lo, T hi) {
  return std::min(std::max(v, lo), hi);
}

}  // namespace

// Builds the room's whole configuration from one settings copy, for a fresh start and for an
// in-place change alike. The salt comes in separately because it is not part of the settings.
syncplay::RoomConfig syncplay_server_config(const std::string& room_salt, const config::Settings& settings) {
  const auto& s = settings.syncplay;
  syncplay::RoomConfig c;
  // A password saved earlier may still be in the settings under the approved or open mode; the
  // room then gets an empty one.
  const bool needs_password =
      s.access == config::AccessMode::password_only || s.access == config::AccessMode::password;
  c.password = needs_password ? s.password : std::string();
  c.motd = s.motd;
  c.room_salt = room_salt;
  // An origin that cannot be normalized is skipped, and the rest of the list still applies.
  for (const auto& o : s.web_origins)
    if (auto n = syncplay::mux::normalize_origin(o)) c.web_origins.push_back(std::move(*n));
  c.max_chat_message_length = s.max_chat_message_length;
  c.max_username_length = s.max_username_length;
  c.auto_approve_password = s.auto_approve_password;
  c.isolate_rooms = s.isolate_rooms;
  c.disable_chat = s.disable_chat;
  c.disable_ready = s.disable_ready;
  c.vanilla_mode = s.vanilla_mode;
  c.managed_rooms = s.managed_rooms;
  // The same condition sets the relay's own switch in apply_network; change both together or the
  // room and the relay disagree.
  c.file_relay = s.file_relay && !s.vanilla_mode;
  c.access = room_access(s.access);
  return c;
}

// Changes a running server without a restart. The room lock covers only apply_settings and is
// released before the relay switch and run_effects, which comes last so that it follows both
// changes.
void apply_syncplay_config(RunningServer& server, const syncplay::RoomConfig& config) {
  if (auto rooms = server.room_server()) {
    auto lock = rooms->lock();
    rooms->apply_settings(config);
  }
  server.set_file_relay(config.file_relay);
  server.run_effects();
}

// Numbers out of range are pulled to the nearest bound instead of being refused: 0 seats become 1,
// and a bitrate of 200000 becomes 128000.
VoiceLimits voice_limits(const config::SyncplaySettings& s) {
  VoiceLimits v;
  v.app_id = s.discord_app_id;
  v.seats = clamp<std::uint32_t>(s.voice_max_participants, 1, 32);
  v.bitrate = clamp<std::uint32_t>(s.voice_max_bitrate, 6000, 128000);
  v.packet_bytes = clamp<std::uint32_t>(s.voice_max_packet_bytes, 56, 1200);
  v.activity_per_sec = clamp<std::uint32_t>(s.voice_activity_per_sec, 1, 30);
  v.diagnostics = s.voice_diagnostics;
  v.fec = s.voice_fec;
  v.dtx = s.voice_dtx;
  return v;
}

// Derives the full set of router forwards, keyed by label, so that apply_forwards can compare it
// with the previous set as a whole. A service counts only when both it and its upnp switch are on.
WantedForwards wanted_forwards_for(const config::Settings& s, bool front_wanted) {
  WantedForwards w;
  if (s.syncplay.enabled && s.syncplay.upnp) w["Syncplay"] = {"TCP", s.syncplay.port};
  if (s.jellyfin.enabled && s.jellyfin.upnp) {
    w["Jellyfin HTTP"] = {"TCP", s.jellyfin.http_port};
    if (front_wanted) w["Jellyfin HTTPS"] = {"TCP", s.jellyfin.https_port};
  }
  if (s.plex.enabled && s.plex.upnp) w["Plex"] = {"TCP", s.plex.port};
  // Must stay last, since it looks at what was added above: port 80 is forwarded only beside
  // another forward. Syncplay alone with an own domain gives two entries; with no service
  // forwarded the map stays empty.
  if (s.tls.enabled && s.tls.provider == config::TlsProvider::domain && !w.empty())
    w["Certificate (HTTP)"] = {"TCP", 80};
  return w;
}

// Two empty values also count as equal. The comparison and the set are separate steps, so callers
// must keep others from writing in between; apply_jellyfin_run holds its mutex for this.
void send_if_changed(platform::Watch<std::optional<JellyfinRunConfig>>& channel,
                     std::optional<JellyfinRunConfig> value) {
  if (channel.get() == value) return;
  channel.set(std::move(value));
}

// The sharing steps run after the network step has released apply_lock_, so they start from the
// services' new state and do not hold up another network step.
platform::Task<void> App::apply() {
  co_await apply_network();
  co_await sync_jellyfin_sharing();
  co_await sync_plex_sharing();
}

// Overlapping calls queue on apply_lock_ and run one at a time. Once the program is stopping, a
// queued call returns before it touches a service.
platform::Task<void> App::apply_network() {
  auto guard = co_await apply_lock_.lock();
  if (stopping()) co_return;
  // Copied after the lock is taken, so a call that waited works from the newest settings, and
  // every step below sees the same values.
  const config::Settings s = settings();

  apply_relay_limits(s);
  (void)apply_certificates(s);
  // Comes before apply_voice, which acts on whichever server is in the slot by then.
  apply_syncplay_server(s);
  // The relay's switch follows the settings even while no server runs.
  relay_->set_enabled(s.syncplay.file_relay && !s.syncplay.vanilla_mode);
  apply_voice(s);
  // Needs apply_certificates to have run, as it reads the current certificate. Its result decides
  // whether the HTTPS port is forwarded.
  const bool front_wanted = apply_front(s);
  apply_jellyfin_run(s);
  apply_plex(s);
  apply_forwards(s, front_wanted);
  changed();
}

void App::apply_relay_limits(const config::Settings& s) {
  // Widened to 64 bits before the shift from GiB to bytes: 4 GiB is 4294967296, one more than 32
  // bits can hold.
  const std::uint64_t configured = std::uint64_t{s.syncplay.relay_cache_gb} << 30;
  std::uint64_t effective = configured;
  if (auto free = options_.free_disk_space(relay_->cache_dir())) {
    // The cache's own bytes count as free: they are what eviction gives back.
    const std::uint64_t used = relay_->read(clock().now_mono()).cache_bytes;
    const std::uint64_t avail = *free + used;
    // The comparison keeps the unsigned subtraction from wrapping when less than the reserve is
    // left; the limit is then 0. With 50 GiB configured, 10 free and 5 in the cache, the limit is
    // 15 GiB less the reserve. If the free space is unknown, the configured size stands.
    effective = std::min(configured, avail > kRelayDiskReserve ? avail - kRelayDiskReserve : 0);
  }
  relay_->set_limits(configured, effective);
}

// With TLS on, exactly one of plan and incomplete gets a value; with TLS off, both stay empty. The
// domain is checked before the token, so the message names the first missing entry.
std::optional<std::string> App::apply_certificates(const config::Settings& s) {
  const auto token = duckdns_token();
  std::optional<TlsPlan> plan;
  std::optional<std::string> incomplete;
  const auto& t = s.tls;
  if (t.enabled) {
    TlsPlan p;
    p.email = t.email.empty() ? std::nullopt : std::optional<std::string>(t.email);
    p.staging = t.staging;
    p.ipv6 = t.ipv6;
    if (t.provider == config::TlsProvider::duck_dns) {
      if (t.duckdns_domain.empty()) {
        incomplete = "Enter your DuckDNS domain";
      } else if (!token) {
        incomplete = "Enter your DuckDNS token";
      } else if (auto creds = duckdns_credentials(t.duckdns_domain, *token); !creds) {
        incomplete = creds.error();
      } else {
        tls::DuckDnsNames names{std::move(*creds), std::nullopt};
        // A LAN name that is not a DuckDNS name is left out without a word.
        if (!t.lan_domain.empty())
          if (auto lan = duckdns_credentials(t.lan_domain, *token)) names.lan = std::move(*lan);
        p.target = std::move(names);
        plan = std::move(p);
      }
    } else if (t.own_domain.empty()) {
      incomplete = "Enter your domain";
    } else if (auto domain = tls::validate_domain(t.own_domain); !domain) {
      incomplete = domain.error();
    } else {
      p.target = tls::OwnDomain{std::move(*domain)};
      plan = std::move(p);
    }
  }
  // Reached in every case, so that switching TLS off or leaving an entry blank also gets through
  // to the certificate side.
  certificates_->reconcile(plan, incomplete);
  return incomplete;
}

// The hooks that need App hold it weakly: App owns the server, and a strong reference back would
// keep both alive for good.
ServerStartContext App::server_start_context() const {
  ServerStartContext ctx;
  ctx.change_hook = change_hook_;
  ctx.device_store = devices_;
  ctx.certificates = certificates_->cell();
  ctx.relay = relay_->syncplay_side();
  ctx.set_file_relay = [relay = relay_](bool on) { relay->set_enabled(on); };
  // Which server the relay was linked to, so that a late stop of an old
  // server cannot unlink the relay from its successor.
  auto linked = std::make_shared<std::weak_ptr<syncplay::RoomServer>>();
  ctx.attach_relay = [relay = relay_, linked,
                      ex = options_.executor](std::weak_ptr<syncplay::RoomServer> rs) {
    *linked = rs;
    relay->attach_server(std::move(rs), ex);
  };
  ctx.detach_relay = [relay = relay_, linked] { relay->detach_server(*linked); };
  ctx.mount_relay = [relay = relay_](platform::http::Router& router, std::weak_ptr<syncplay::RoomServer> rs) {
    relay->mount_routes(router, std::move(rs));
  };
  // Both always installed: the room logic refuses while nothing is
  // announced, and the hooks check the sharing state again.
  const std::weak_ptr<App> self = std::const_pointer_cast<App>(shared_from_this());
  ctx.plex_invite = plex_invite_hook(self);
  ctx.quick_connect = quick_connect_hook(self);
  // Looked up on each call, so a server that keeps running sees a later port change; once App is
  // gone there is no port.
  ctx.jellyfin_port = [self]() -> std::optional<std::uint16_t> {
    auto app = self.lock();
    return app ? app->jellyfin_upstream().ports.get() : std::nullopt;
  };
  return ctx;
}

// Ends in one of three ways: no server, the running one reconfigured, or a new one started. A move
// from port 9000 to 9001 stops the old server first and then starts another.
void App::apply_syncplay_server(const config::Settings& s) {
  const bool wanted = s.syncplay.enabled;
  const std::uint16_t port = s.syncplay.port;
  const auto config = syncplay_server_config(room_salt(), s);
  {
    std::lock_guard lock(server_mutex_);
    if (server_ && (!wanted || server_->port() != port)) {
      auto old = std::move(server_);
      old->stop();
    }
    if (server_) {
      // Same port: the configuration is replaced in place; clients stay.
      apply_syncplay_config(*server_, config);
      return;
    }
  }
  if (!wanted) {
    std::unique_lock lock(syncplay_error_mutex_);
    syncplay_error_.reset();
    return;
  }
  // Runs without server_mutex_, so the slot and the stopping flag have to be checked again before
  // the new server is stored.
  auto started = options_.start_server(port, config, server_start_context());
  if (!started) {
    log::error(kTarget, started.error(), {{"port", port}, {"error", started.error()}});
    std::unique_lock lock(syncplay_error_mutex_);
    // The slot stays empty after a failed start, so the next apply tries again.
    syncplay_error_ = started.error();
    return;
  }
  {
    std::lock_guard lock(server_mutex_);
    if (stopping()) {
      // The shutdown emptied the slot meanwhile; this server must not outlive it.
      (*started)->stop();
      return;
    }
    if (server_) server_->stop();
    server_ = std::move(*started);
  }
  std::unique_lock lock(syncplay_error_mutex_);
  syncplay_error_.reset();
}

void App::apply_voice(const config::Settings& s) {
  RunningServer* server = nullptr;
  // Held through the call below, so the server cannot be taken out of the slot and stopped
  // meanwhile.
  std::lock_guard lock(server_mutex_);
  server = server_.get();
  if (server == nullptr) return;
  const bool wanted = s.syncplay.voice && !s.syncplay.vanilla_mode;
  server->apply_voice(wanted, voice_limits(s.syncplay));
}

bool App::apply_front(const config::Settings& s) {
  std::optional<CertificateInfo> cert;
  if (s.tls.enabled) cert = certificates_->current();
  {
    std::lock_guard lock(applied_cert_mutex_);
    // Recorded even when Jellyfin is off: react_to_change compares against it, and a stale value
    // would make it apply again each time.
    applied_cert_ = cert ? std::optional<std::string>(cert->fingerprint) : std::nullopt;
  }
  const bool wanted = cert.has_value() && s.jellyfin.enabled;
  std::error_code ec;
  // The error_code form does not throw, so a file that is missing or cannot be deleted does not
  // end the apply.
  std::filesystem::remove(jellyfin_->folder / "https.pfx", ec);
  jellyfin_front_->apply(wanted, s.jellyfin.https_port, s.jellyfin.http_port);
  return wanted;
}

void App::apply_jellyfin_run(const config::Settings& s) {
  std::optional<JellyfinRunConfig> run;
  if (s.jellyfin.enabled) run = JellyfinRunConfig{s.jellyfin.http_port, s.jellyfin.https_port};
  std::lock_guard lock(jellyfin_run_mutex_);
  // Checked under the mutex, before the session or the wanted configuration is touched.
  if (stopping()) return;
  // The context names the new port before the supervisor hears of it, so a
  // stop for a port change finds the old server by its signals.
  if (run) {
    const auto token = jellyfin_token();
    set_jellyfin_session(
        token ? std::optional(jellyfin::api::JellyfinApi(run->http_port, s.jellyfin.device_id, token))
              : std::nullopt);
  }
  send_if_changed(jellyfin_->wanted, std::move(run));
}

// Port and token are announced separately: a new token on the same port only wakes the waiting
// side, and an unchanged pair does neither.
void App::apply_plex(const config::Settings& s) {
  bool token_changed = false;
  {
    const auto token = plex_token();
    std::lock_guard lock(plex_->mutex);
    plex_->client_id = s.plex.client_id;
    token_changed = plex_->token != token;
    plex_->token = token;
  }
  const std::optional<std::uint16_t> port =
      s.plex.enabled ? std::optional<std::uint16_t>(s.plex.port) : std::nullopt;
  if (plex_->wanted_port.get() != port) plex_->wanted_port.set(port);
  if (token_changed) plex_->wake.notify();
}

void App::apply_forwards(const config::Settings& s, bool front_wanted) {
  WantedForwards next = wanted_forwards_for(s, front_wanted);
  bool differ = false;
  {
    std::lock_guard lock(wanted_forwards_mutex_);
    differ = next != wanted_forwards_;
    // Stored before the pass is spawned, because refresh_upnp reads the set from here. The pass is
    // detached, so the apply does not wait for the router.
    wanted_forwards_ = next;
  }
  if (!differ || !options_.executor) return;
  boost::asio::co_spawn(
      options_.executor, [self = shared_from_this()]() { return self->refresh_upnp(); },
      boost::asio::detached);
}

platform::Task<void> App::refresh_upnp() {
  {
    auto guard = co_await upnp_->pass_lock().lock();
    if (stopping()) co_return;
    // Read after the lock: a pass spawned by an older apply that gets the
    // lock last still brings the router to the newest set.
    co_await upnp_->reconcile(wanted_forwards(), false);
  }
  changed();
}

// If the certificate goes from fingerprint A to B, the full apply runs and apply_front records B;
// the next call finds them equal and only syncs the sharing. With TLS off both sides are empty
// once that has been applied.
platform::Task<void> App::react_to_change() {
  const bool tls_on = settings().tls.enabled;
  std::optional<std::string> current;
  if (tls_on)
    if (auto cert = certificates_->current()) current = cert->fingerprint;
  if (current == applied_cert()) {
    co_await sync_jellyfin_sharing();
    co_await sync_plex_sharing();
    co_return;
  }
  log::info(kTarget, "certificate changed, updating services");
  co_await apply();
}

}  // namespace hostdesk::orchestrator
