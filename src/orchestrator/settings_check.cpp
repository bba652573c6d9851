/*
 * Turns a settings record from the user into one that may be saved. App::update_settings calls
 * keep_maintained_fields first and check_settings second, both under settings_write_mutex_, so the
 * current record cannot change between the copy and the save. check_settings works on its own copy
 * and stops at the first broken rule, so a rejected record changes nothing, and the order of the
 * checks decides which message the user sees.
 */
#include "orchestrator/settings_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "commands/tls_commands.h"
#include "orchestrator/domain_names.h"

namespace hostdesk::orchestrator {

namespace {

// Only the lower bound needs a test: the ports are 16-bit, so 65535 cannot be exceeded.
constexpr std::uint16_t kLowestPort = 1024;

// Both ends are included: a relay cache of 1 or 2000 GB passes, 0 or 2001 does not.
template <class T>
bool within(T v, T lo, T hi) {
  return v >= lo && v <= hi;
}

}  // namespace

// Whatever the sender put in these fields is overwritten. A newly added field that the program
// maintains itself must be copied here too, or saving an older copy of the page would reset it.
void keep_maintained_fields(config::Settings& s, const config::Settings& current) {
  s.jellyfin.setup_complete = current.jellyfin.setup_complete;
  s.jellyfin.admin_user = current.jellyfin.admin_user;
  s.jellyfin.admin_user_id = current.jellyfin.admin_user_id;
  s.jellyfin.device_id = current.jellyfin.device_id;
  s.jellyfin.guest_user_id = current.jellyfin.guest_user_id;
  s.plex.client_id = current.plex.client_id;
  s.plex.account_user = current.plex.account_user;
  s.plex.machine_id = current.plex.machine_id;
  s.plex.invited = current.plex.invited;
  s.plex.saved_custom_connections = current.plex.saved_custom_connections;
}

Result<config::Settings> check_settings(config::Settings s) {
  // Normalise.
  s.tls.duckdns_domain = trim_unicode(s.tls.duckdns_domain);
  s.updates.interval_minutes = config::effective_update_interval(s.updates.interval_minutes);
  s.tls.own_domain = trim_unicode(s.tls.own_domain);
  if (!s.tls.own_domain.empty()) {
    auto checked = tls::validate_domain(s.tls.own_domain);
    if (!checked) return fail(checked.error());
    // Tested on the validated name, not on the raw input, and that validated form is also what
    // gets saved.
    if (checked->size() >= kDuckDnsSuffix.size() && checked->ends_with(kDuckDnsSuffix))
      return fail("That's a DuckDNS name: choose DuckDNS instead, so no port is needed");
    s.tls.own_domain = std::move(*checked);
  }
  s.tls.lan_domain = trim_unicode(s.tls.lan_domain);
  s.tls.email = trim_unicode(s.tls.email);

  // Ports.
  std::vector<std::pair<std::string_view, std::uint16_t>> ports{{"Syncplay", s.syncplay.port},
                                                                {"Jellyfin HTTP", s.jellyfin.http_port},
                                                                {"Jellyfin HTTPS", s.jellyfin.https_port}};
  // Plex's port counts only while Plex is on; the Jellyfin ports are checked even when Jellyfin is
  // off.
  if (s.plex.enabled) ports.emplace_back("Plex", s.plex.port);
  for (const auto& [label, port] : ports)
    if (port < kLowestPort) return fail(fmt::format("{} port must be between 1024 and 65535", label));
  // Compares each pair once, the earlier label first: Jellyfin HTTP and Plex both on 8096 give
  // "Jellyfin HTTP and Plex need different ports".
  for (std::size_t i = 0; i < ports.size(); ++i)
    for (std::size_t j = i + 1; j < ports.size(); ++j)
      if (ports[i].second == ports[j].second)
        return fail(fmt::format("{} and {} need different ports", ports[i].first, ports[j].first));

  const auto& sp = s.syncplay;
  if (sp.max_chat_message_length < 1 || sp.max_username_length < 1)
    return fail("length limits must be at least 1");
  if (!within<std::uint32_t>(sp.relay_cache_gb, 1, 2000))
    return fail("the relay cache must be between 1 and 2000 GB");
  if (!within<std::uint32_t>(sp.voice_max_participants, 1, 32))
    return fail(fmt::format("voice seats per room must be between {} and {}", 1, 32));
  if (!within<std::uint32_t>(sp.voice_max_bitrate, 6000, 128000))
    return fail(fmt::format("voice bitrate must be between {} and {} bits per second", 6000, 128000));
  if (!within<std::uint32_t>(sp.voice_max_packet_bytes, 56, 1200))
    return fail(fmt::format("voice packet limit must be between {} and {} bytes", 56, 1200));
  if (!within<std::uint32_t>(sp.voice_activity_per_sec, 1, 30))
    return fail(fmt::format("voice speaking updates must be between {} and {} per second", 1, 30));

  using config::AccessMode;
  if ((sp.access == AccessMode::password_only || sp.access == AccessMode::password) && sp.password.empty())
    return fail("Enter a Syncplay password, or choose who can join another way");
  if (sp.access == AccessMode::approved && sp.vanilla_mode)
    return fail("Approved devices only needs vanilla Syncplay mode off");

  if (!s.tls.duckdns_domain.empty()) {
    auto sub = commands::duckdns_subdomain(s.tls.duckdns_domain);
    if (!sub) return fail(sub.error());
  }
  if (!s.tls.lan_domain.empty()) {
    auto lan = commands::duckdns_subdomain(s.tls.lan_domain);
    if (!lan) return fail("LAN name: " + lan.error());
    // When the main name yields no subdomain there is nothing to clash with, so the LAN name
    // passes on its own.
    auto main = commands::duckdns_subdomain(s.tls.duckdns_domain);
    if (main && *main == *lan) return fail("The LAN name must be a second DuckDNS name, not the same one");
  }
  return s;
}

}  // namespace hostdesk::orchestrator
