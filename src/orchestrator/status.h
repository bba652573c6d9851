#pragma once
// The status document every user interface renders, and the records of its
// parts. Each part is a plain copy taken under its owner's short lock; the
// document is built by App::snapshot (snapshot.cpp) and written by the two
// writers of snapshot_json.cpp.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/settings.h"
#include "platform/version.h"
#include "updates/update_state.h"

namespace hostdesk::orchestrator {

inline constexpr std::string_view kAppVersion = platform::kProgramVersion;
inline constexpr std::string_view kSyncplayProtocolVersion = "1.7.6";

struct RoomSummary {
  std::string name;
  std::vector<std::string> users;
  bool paused = false;
  bool controlled = false;
  std::vector<std::string> controllers;
};

struct SyncplayStatus {
  bool running = false;
  std::optional<std::uint16_t> port;
  std::optional<std::string> error;
  std::uint64_t users = 0;
  std::vector<RoomSummary> rooms;
  bool tls = false;
};

struct RelayTransfer {
  std::string room;
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t cached_bytes = 0;
  std::uint64_t sources = 0;
  std::uint64_t readers = 0;
  std::uint64_t rate = 0;
};

struct RelayStatus {
  bool enabled = false;
  std::uint64_t cache_bytes = 0;
  std::uint64_t cache_limit_bytes = 0;
  std::vector<RelayTransfer> active;
};

struct PendingEntry {
  std::string fingerprint;
  std::string name;
  std::string username;
  std::string ip;
  std::int64_t requested_at = 0;
  bool connected = false;
};

struct ApprovedEntry {
  std::string fingerprint;
  std::string public_key;
  std::string name;
  std::int64_t approved_at = 0;
  std::int64_t last_seen = 0;
  std::string last_username;
};

struct DeviceLists {
  std::vector<PendingEntry> pending;
  std::vector<ApprovedEntry> approved;
};

struct InstallProgress {
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  std::string stage;  // "download", "extract", "installing"
  bool operator==(const InstallProgress&) const = default;
};

// The Jellyfin hosting status as the supervisor publishes it, and as the
// snapshot shows it (with `https` and the error fallback filled in there).
struct JellyfinStatus {
  std::string phase = "off";
  std::optional<std::string> installed_version;
  std::string pinned_version;
  std::optional<InstallProgress> progress;
  std::optional<std::string> error;
  std::optional<std::uint32_t> pid;
  bool https = false;
  std::optional<bool> wizard_completed;
  std::optional<std::string> server_name;
  std::optional<std::string> server_id;
  bool operator==(const JellyfinStatus&) const = default;
};

struct TlsStatus {
  std::string phase = "off";
  std::optional<std::string> host;
  std::optional<std::int64_t> not_after;
  std::optional<std::int64_t> renew_at;
  bool staging = false;
  std::optional<std::string> error;
  std::optional<std::string> duckdns_ip;
  std::optional<std::string> duckdns_ipv6;
  std::optional<std::string> lan_host;
  std::optional<std::string> lan_ip;
  bool operator==(const TlsStatus&) const = default;
};

struct UpnpMapping {
  std::string protocol;  // "TCP" or "UDP"
  std::uint16_t port = 0;
  std::string label;
  std::string state;
  std::optional<std::string> error;
  bool operator==(const UpnpMapping&) const = default;
};

struct UpnpStatus {
  bool active = false;
  std::optional<std::string> gateway;
  std::optional<std::string> local_ip;
  std::optional<std::string> external_ip;
  bool double_nat = false;
  std::vector<UpnpMapping> mappings;
  std::optional<std::string> error;
  bool operator==(const UpnpStatus&) const = default;
};

struct Addresses {
  std::optional<std::string> lan_ip;
  std::optional<std::string> public_host;
  std::optional<std::string> syncplay_lan;
  std::optional<std::string> syncplay_public;
  std::optional<std::string> jellyfin_local;
  std::optional<std::string> jellyfin_lan;
  std::optional<std::string> jellyfin_public;
  std::optional<std::string> plex_local;
  std::optional<std::string> plex_lan;
  std::optional<std::string> plex_public;
  bool operator==(const Addresses&) const = default;
};

struct ShareStatus {
  bool active = false;
  std::optional<std::string> error;
};

struct PlexStatus {
  std::string phase = "off";
  std::optional<bool> installed;
  std::optional<std::string> version;
  std::optional<std::string> machine_id;
  std::optional<std::string> server_name;
  bool operator==(const PlexStatus&) const = default;
};

struct PlexLink {
  std::string code;
  std::uint64_t expires_at = 0;  // seconds since the Unix epoch
  bool operator==(const PlexLink&) const = default;
};

struct PlexAccountStatus {
  bool signed_in = false;
  std::optional<PlexLink> link;
  std::optional<bool> owns_server;
  std::optional<std::string> error;
};

struct VoiceRoomCount {
  std::string room;
  std::uint64_t users = 0;
};

struct VoiceStatus {
  bool effective = false;
  bool setting_on = false;
  bool vanilla_mode = false;
  bool relay_up = false;
  std::uint64_t active_users = 0;
  std::vector<VoiceRoomCount> rooms;
};

using UpdateStatus = updates::UpdateStatus;

struct StateSnapshot {
  config::Settings settings;
  bool duckdns_token_set = false;
  bool jellyfin_signed_in = false;
  SyncplayStatus syncplay;
  RelayStatus relay;
  DeviceLists devices;
  JellyfinStatus jellyfin;
  TlsStatus tls;
  UpnpStatus upnp;
  Addresses addresses;
  UpdateStatus update;
  ShareStatus jellyfin_share;
  PlexStatus plex;
  PlexAccountStatus plex_account;
  ShareStatus plex_share;
  VoiceStatus voice;

  // Compact JSON text, members in declaration order at every level: the
  // "status" events and the window's replies.
  void write_json(std::string& out) const;
  std::string json_text() const;
  // The same members and values, every object's members in ascending byte
  // order of the key: the browser panel's replies.
  nlohmann::json to_value() const;
};

// The declaration-order tree of the document (what write_json writes).
nlohmann::ordered_json declared_value(const StateSnapshot& s);

// Per-part value builders (ascending key order), one member each.
nlohmann::json to_value(const SyncplayStatus& s);
nlohmann::json to_value(const RelayStatus& s);
nlohmann::json to_value(const DeviceLists& s);
nlohmann::json to_value(const JellyfinStatus& s);
nlohmann::json to_value(const TlsStatus& s);
nlohmann::json to_value(const UpnpStatus& s);
nlohmann::json to_value(const Addresses& s);
nlohmann::json to_value(const UpdateStatus& s);
nlohmann::json to_value(const ShareStatus& s);
nlohmann::json to_value(const PlexStatus& s);
nlohmann::json to_value(const PlexAccountStatus& s);
nlohmann::json to_value(const VoiceStatus& s);

}  // namespace hostdesk::orchestrator
