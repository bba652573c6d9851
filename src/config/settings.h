#pragma once
// The persistent configuration: six sections, written to "settings.json".
// Every value is plain data; the application object owns the current record
// and everyone else works on a copy.
//
// JSON forms: `to_json` gives the members in declaration order (the file, the
// window's status events); `nlohmann::json(to_json(s))` gives them in
// ascending key order (the browser panel's replies). `Settings::deserialize`
// is the strict reading used for the file and for the `settings` argument of
// update_settings.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace hostdesk::config {

// The voice service application id clients use for voice chat (19 digits).
inline constexpr std::string_view kDefaultDiscordAppId = "1318457326094520351";
// Host of the viewer's web client; its HTTPS origin is the one default web origin.
inline constexpr std::string_view kViewerOriginHost = "view.corvanith.app";

enum class AccessMode : std::uint8_t { open, password_only, password, approved };
enum class TlsProvider : std::uint8_t { duck_dns, domain };

// The JSON texts of the enumerations ("open", "passwordOnly", ...).
std::string_view to_string(AccessMode m);
std::string_view to_string(TlsProvider p);
std::optional<AccessMode> access_mode_from(std::string_view text);
std::optional<TlsProvider> tls_provider_from(std::string_view text);

// The origins allowed to reach the Syncplay port from a browser by default:
// only the viewer's own HTTPS origin.
std::vector<std::string> default_web_origins();

struct SyncplaySettings {
  bool enabled = false;
  std::uint16_t port = 8999;
  AccessMode access = AccessMode::open;
  std::string password;
  bool auto_approve_password = true;
  std::string motd;
  bool isolate_rooms = false;
  bool disable_chat = false;
  bool disable_ready = false;
  std::uint32_t max_chat_message_length = 150;
  std::uint32_t max_username_length = 150;
  bool upnp = false;
  bool vanilla_mode = false;
  bool file_relay = true;
  std::string discord_app_id{kDefaultDiscordAppId};
  bool voice = true;
  std::uint32_t voice_max_participants = 8;
  std::uint32_t voice_max_bitrate = 32000;
  std::uint32_t voice_max_packet_bytes = 1200;
  std::uint32_t voice_activity_per_sec = 5;
  bool voice_diagnostics = true;
  bool voice_fec = true;
  bool voice_dtx = true;
  std::uint32_t relay_cache_gb = 10;
  bool managed_rooms = true;
  std::vector<std::string> web_origins = default_web_origins();

  bool operator==(const SyncplaySettings&) const = default;
};

struct JellyfinSettings {
  bool enabled = false;
  std::uint16_t http_port = 8096;
  std::uint16_t https_port = 8920;
  bool upnp = false;
  bool setup_complete = false;
  std::optional<std::string> admin_user;
  std::optional<std::string> admin_user_id;
  std::string device_id;
  bool share_with_syncplay = false;
  std::optional<std::string> guest_user_id;
  std::vector<std::string> keep_sorted;

  bool operator==(const JellyfinSettings&) const = default;
};

struct PlexInvite {
  std::string plex_user_id;
  std::string username;
  std::string syncplay_name;
  std::string share_id;
  std::uint64_t at = 0;  // seconds since the Unix epoch

  bool operator==(const PlexInvite&) const = default;
};

struct PlexSettings {
  bool enabled = false;
  std::uint16_t port = 32400;
  bool upnp = false;
  std::string client_id;
  std::optional<std::string> account_user;
  std::optional<std::string> machine_id;
  bool share_with_syncplay = false;
  // No value: every section is shared; an empty list: none.
  std::optional<std::vector<std::string>> shared_sections;
  std::vector<PlexInvite> invited;
  std::optional<std::string> saved_custom_connections;

  bool operator==(const PlexSettings&) const = default;
};

struct TlsSettings {
  bool enabled = false;
  TlsProvider provider = TlsProvider::duck_dns;
  std::string duckdns_domain;
  std::string own_domain;
  std::string email;
  bool staging = false;
  bool ipv6 = true;
  std::string lan_domain;

  bool operator==(const TlsSettings&) const = default;
};

struct BrowserSettings {
  bool enabled = true;

  bool operator==(const BrowserSettings&) const = default;
};

struct UpdateSettings {
  bool auto_ = false;  // JSON key "auto"
  // Any u32 is kept; the update loop and the library refresh treat values
  // outside kUpdateIntervals as 30.
  std::uint32_t interval_minutes = 30;

  bool operator==(const UpdateSettings&) const = default;
};

// The update check periods that take effect.
inline constexpr std::uint32_t kUpdateIntervals[] = {15, 30, 60, 120, 360, 720, 1440};
// The period used when the stored one is not among them.
inline constexpr std::uint32_t kDefaultUpdateInterval = 30;

// The period that takes effect for a stored `intervalMinutes`.
constexpr std::uint32_t effective_update_interval(std::uint32_t minutes) {
  for (std::uint32_t m : kUpdateIntervals) {
    if (m == minutes) return m;
  }
  return kDefaultUpdateInterval;
}

struct Settings {
  SyncplaySettings syncplay;
  JellyfinSettings jellyfin;
  PlexSettings plex;
  TlsSettings tls;
  BrowserSettings browser;
  UpdateSettings updates;

  bool operator==(const Settings&) const = default;

  // Maps a parsed document to a record: missing keys take their defaults,
  // unknown keys are skipped, every present value must have exactly its
  // type and width. The error names the first offending key.
  static Result<Settings> deserialize(const nlohmann::json& doc);
  static Result<Settings> deserialize(const nlohmann::ordered_json& doc);
};

// Every member, in declaration order.
nlohmann::ordered_json to_json(const Settings& s);
nlohmann::ordered_json to_json(const PlexInvite& invite);

// The text of "settings.json": two-space pretty JSON, every key in
// declaration order, no final line break.
std::string settings_file_text(const Settings& s);

}  // namespace hostdesk::config
