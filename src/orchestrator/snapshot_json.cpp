// The JSON value forms of the status document. One builder per part, written
// once over the JSON type: nlohmann::json keeps the members in ascending byte
// order of the key (the browser panel's replies); nlohmann::ordered_json keeps
// them in declaration order, the tree the text writer (snapshot_text.cpp)
// must match.

#include <nlohmann/json.hpp>

#include "orchestrator/status.h"

namespace hostdesk::orchestrator {

namespace {

using Ordered = nlohmann::ordered_json;
using Sorted = nlohmann::json;

// An empty optional becomes JSON null, so the member assigned from it stays in the document. An
// optional that holds 0, false or an empty text is not empty and keeps that value: a port of 0
// gives 0, no port gives null.
template <class J, class T>
J opt(const std::optional<T>& v) {
  if (!v) return J(nullptr);
  // Parentheses matter here: with braces the JSON type may take the value as an initializer list
  // and build a one-element array.
  return J(*v);
}

// Starts from an explicit array because a default-made JSON value is null: without it an empty
// list would come out as null instead of [].
template <class J>
J strings(const std::vector<std::string>& list) {
  J out = J::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

// J appears only in the return type, so it can't be deduced and callers must name it, while the
// argument's type picks the overload. For Ordered the sequence of assignments is the member order
// of the output, so it has to match the matching code in snapshot_text.cpp; for Sorted it has no
// effect.
template <class J>
J build(const RoomSummary& r) {
  J j = J::object();
  j["name"] = r.name;
  j["users"] = strings<J>(r.users);
  j["paused"] = r.paused;
  j["controlled"] = r.controlled;
  j["controllers"] = strings<J>(r.controllers);
  return j;
}

template <class J>
J build(const SyncplayStatus& s) {
  J j = J::object();
  j["running"] = s.running;
  j["port"] = opt<J>(s.port);
  j["error"] = opt<J>(s.error);
  j["users"] = s.users;
  J rooms = J::array();
  // Resolves to the RoomSummary builder, which has to be declared above this point because the
  // argument's type does not depend on J.
  for (const auto& r : s.rooms) rooms.push_back(build<J>(r));
  // Moves the finished array into the object; a plain assignment would copy every room's subtree.
  j["rooms"] = std::move(rooms);
  j["tls"] = s.tls;
  return j;
}

// One object per running transfer is collected in a local array, which is attached only when
// complete. With no transfers the member is still there, as [].
template <class J>
J build(const RelayStatus& s) {
  J j = J::object();
  j["enabled"] = s.enabled;
  j["cacheBytes"] = s.cache_bytes;
  j["cacheLimitBytes"] = s.cache_limit_bytes;
  J active = J::array();
  for (const auto& t : s.active) {
    // Made anew on each pass, since the move at the end of the loop body gives the element's
    // contents away.
    J e = J::object();
    e["room"] = t.room;
    e["name"] = t.name;
    e["size"] = t.size;
    e["cachedBytes"] = t.cached_bytes;
    e["sources"] = t.sources;
    e["readers"] = t.readers;
    e["rate"] = t.rate;
    active.push_back(std::move(e));
  }
  j["active"] = std::move(active);
  return j;
}

// Both lists are built before the object that holds them. Their place in the declaration-order
// tree comes from the two assignments at the end, not from which loop runs first.
template <class J>
J build(const DeviceLists& s) {
  J pending = J::array();
  for (const auto& p : s.pending) {
    J e = J::object();
    e["fingerprint"] = p.fingerprint;
    e["name"] = p.name;
    e["username"] = p.username;
    e["ip"] = p.ip;
    e["requestedAt"] = p.requested_at;
    e["connected"] = p.connected;
    pending.push_back(std::move(e));
  }
  J approved = J::array();
  for (const auto& a : s.approved) {
    J e = J::object();
    e["fingerprint"] = a.fingerprint;
    e["publicKey"] = a.public_key;
    e["name"] = a.name;
    e["approvedAt"] = a.approved_at;
    e["lastSeen"] = a.last_seen;
    e["lastUsername"] = a.last_username;
    approved.push_back(std::move(e));
  }
  J j = J::object();
  j["pending"] = std::move(pending);
  j["approved"] = std::move(approved);
  return j;
}

template <class J>
J build(const JellyfinStatus& s) {
  J j = J::object();
  j["phase"] = s.phase;
  j["installedVersion"] = opt<J>(s.installed_version);
  j["pinnedVersion"] = s.pinned_version;
  // Unlike the optionals that go through opt, an unset progress leaves the member out altogether.
  // The text writer makes the same choice, and the two must change together, or one form would
  // have a member the other lacks.
  if (s.progress) {
    J p = J::object();
    p["downloaded"] = s.progress->downloaded;
    p["total"] = s.progress->total;
    p["stage"] = s.progress->stage;
    j["progress"] = std::move(p);
  }
  j["error"] = opt<J>(s.error);
  j["pid"] = opt<J>(s.pid);
  j["https"] = s.https;
  j["wizardCompleted"] = opt<J>(s.wizard_completed);
  j["serverName"] = opt<J>(s.server_name);
  j["serverId"] = opt<J>(s.server_id);
  return j;
}

// The optional times stay plain signed integers, and null marks one that is not set; no date
// formatting happens here.
template <class J>
J build(const TlsStatus& s) {
  J j = J::object();
  j["phase"] = s.phase;
  j["host"] = opt<J>(s.host);
  j["notAfter"] = opt<J>(s.not_after);
  j["renewAt"] = opt<J>(s.renew_at);
  j["staging"] = s.staging;
  j["error"] = opt<J>(s.error);
  j["duckdnsIp"] = opt<J>(s.duckdns_ip);
  j["duckdnsIpv6"] = opt<J>(s.duckdns_ipv6);
  j["lanHost"] = opt<J>(s.lan_host);
  j["lanIp"] = opt<J>(s.lan_ip);
  return j;
}

template <class J>
J build(const UpnpStatus& s) {
  J j = J::object();
  j["active"] = s.active;
  j["gateway"] = opt<J>(s.gateway);
  j["localIp"] = opt<J>(s.local_ip);
  j["externalIp"] = opt<J>(s.external_ip);
  j["doubleNat"] = s.double_nat;
  J maps = J::array();
  for (const auto& m : s.mappings) {
    J e = J::object();
    e["protocol"] = m.protocol;
    e["port"] = m.port;
    e["label"] = m.label;
    e["state"] = m.state;
    // A mapping has its own error, separate from the one for the whole part assigned after the
    // list.
    e["error"] = opt<J>(m.error);
    maps.push_back(std::move(e));
  }
  j["mappings"] = std::move(maps);
  j["error"] = opt<J>(s.error);
  return j;
}

template <class J>
J build(const Addresses& s) {
  J j = J::object();
  j["lanIp"] = opt<J>(s.lan_ip);
  j["publicHost"] = opt<J>(s.public_host);
  j["syncplayLan"] = opt<J>(s.syncplay_lan);
  j["syncplayPublic"] = opt<J>(s.syncplay_public);
  j["jellyfinLocal"] = opt<J>(s.jellyfin_local);
  j["jellyfinLan"] = opt<J>(s.jellyfin_lan);
  j["jellyfinPublic"] = opt<J>(s.jellyfin_public);
  j["plexLocal"] = opt<J>(s.plex_local);
  j["plexLan"] = opt<J>(s.plex_lan);
  j["plexPublic"] = opt<J>(s.plex_public);
  return j;
}

// The downloaded count is a plain number, 0 by default or not, while the total may be null: a
// reader must handle a count with no total to set it against.
template <class J>
J build(const UpdateStatus& s) {
  J j = J::object();
  j["phase"] = s.phase;
  j["version"] = opt<J>(s.version);
  j["notes"] = opt<J>(s.notes);
  j["downloaded"] = s.downloaded;
  j["total"] = opt<J>(s.total);
  j["error"] = opt<J>(s.error);
  j["lastCheck"] = opt<J>(s.last_check);
  j["unattended"] = s.unattended;
  j["supported"] = s.supported;
  j["managedBy"] = opt<J>(s.managed_by);
  return j;
}

template <class J>
J build(const ShareStatus& s) {
  J j = J::object();
  j["active"] = s.active;
  j["error"] = opt<J>(s.error);
  return j;
}

// The installed flag has three states in the output: null when it is not set, otherwise true or
// false.
template <class J>
J build(const PlexStatus& s) {
  J j = J::object();
  j["phase"] = s.phase;
  j["installed"] = opt<J>(s.installed);
  j["version"] = opt<J>(s.version);
  j["machineId"] = opt<J>(s.machine_id);
  j["serverName"] = opt<J>(s.server_name);
  return j;
}

template <class J>
J build(const PlexAccountStatus& s) {
  J j = J::object();
  j["signedIn"] = s.signed_in;
  // The link member is present either way, as an object or as null. This differs from the Jellyfin
  // progress, which disappears when unset, so a reader can't treat the two alike.
  if (s.link) {
    J l = J::object();
    l["code"] = s.link->code;
    l["expiresAt"] = s.link->expires_at;
    j["link"] = std::move(l);
  } else {
    j["link"] = nullptr;
  }
  j["ownsServer"] = opt<J>(s.owns_server);
  j["error"] = opt<J>(s.error);
  return j;
}

// Each room entry carries a number of users, not their names as the Syncplay rooms do, although
// both members are called "users".
template <class J>
J build(const VoiceStatus& s) {
  J j = J::object();
  j["effective"] = s.effective;
  j["settingOn"] = s.setting_on;
  j["vanillaMode"] = s.vanilla_mode;
  j["relayUp"] = s.relay_up;
  j["activeUsers"] = s.active_users;
  J rooms = J::array();
  for (const auto& r : s.rooms) {
    J e = J::object();
    e["room"] = r.room;
    e["users"] = r.users;
    rooms.push_back(std::move(e));
  }
  j["rooms"] = std::move(rooms);
  return j;
}

// The settings writer gives declaration order; the value form re-keys it.
Sorted sorted(const Ordered& v) {
  // Recurses so that nested objects are re-keyed too: {"b":1,"a":{"d":2,"c":3}} becomes
  // {"a":{"c":3,"d":2},"b":1}.
  if (v.is_object()) {
    Sorted out = Sorted::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = sorted(it.value());
    return out;
  }
  // Array elements keep their order; only objects found inside them are re-keyed.
  if (v.is_array()) {
    Sorted out = Sorted::array();
    for (const auto& e : v) out.push_back(sorted(e));
    return out;
  }
  // Each kind of number is read with its own type. Passing integers through double would round
  // large ones: 9007199254740993 would turn into 9007199254740992.
  switch (v.type()) {
    case Ordered::value_t::string:
      return Sorted(v.get_ref<const std::string&>());
    case Ordered::value_t::boolean:
      return Sorted(v.get<bool>());
    case Ordered::value_t::number_unsigned:
      return Sorted(v.get<std::uint64_t>());
    case Ordered::value_t::number_integer:
      return Sorted(v.get<std::int64_t>());
    case Ordered::value_t::number_float:
      return Sorted(v.get<double>());
    // Covers null itself, and turns a kind not listed above into null as well.
    default:
      return Sorted(nullptr);
  }
}

// The choice is made at compile time, so the declaration-order form returns the settings tree
// directly and skips the re-keying pass.
template <class J>
J settings_json(const config::Settings& s) {
  if constexpr (std::is_same_v<J, Ordered>) {
    return config::to_json(s);
  } else {
    return sorted(config::to_json(s));
  }
}

// Assembles the whole document from the part builders, all of which must be declared above it. The
// same assignments give two layouts: the Ordered tree begins with "version", the Sorted one with
// "addresses". A new part needs its line here and at the same position in write_json.
template <class J>
J document(const StateSnapshot& s) {
  J j = J::object();
  j["version"] = kAppVersion;
  j["syncplayVersion"] = kSyncplayProtocolVersion;
  j["settings"] = settings_json<J>(s.settings);
  j["duckdnsTokenSet"] = s.duckdns_token_set;
  j["jellyfinSignedIn"] = s.jellyfin_signed_in;
  j["syncplay"] = build<J>(s.syncplay);
  j["relay"] = build<J>(s.relay);
  j["devices"] = build<J>(s.devices);
  j["jellyfin"] = build<J>(s.jellyfin);
  j["tls"] = build<J>(s.tls);
  j["upnp"] = build<J>(s.upnp);
  j["addresses"] = build<J>(s.addresses);
  j["update"] = build<J>(s.update);
  // Shares its builder with "plexShare" below, as both are of type ShareStatus; a member added to
  // that builder shows up in both.
  j["jellyfinShare"] = build<J>(s.jellyfin_share);
  j["plex"] = build<J>(s.plex);
  j["plexAccount"] = build<J>(s.plex_account);
  j["plexShare"] = build<J>(s.plex_share);
  j["voice"] = build<J>(s.voice);
  return j;
}

}  // namespace

// The declaration-order tree, for tests that hold the text writer to it.
nlohmann::ordered_json declared_value(const StateSnapshot& s) { return document<Ordered>(s); }

nlohmann::json StateSnapshot::to_value() const { return document<Sorted>(*this); }

// These overloads give callers outside this file one part without building the whole document. The
// result equals the member that document puts under the part's key, because both come from the
// same builder.
nlohmann::json to_value(const SyncplayStatus& s) { return build<Sorted>(s); }
nlohmann::json to_value(const RelayStatus& s) { return build<Sorted>(s); }
nlohmann::json to_value(const DeviceLists& s) { return build<Sorted>(s); }
nlohmann::json to_value(const JellyfinStatus& s) { return build<Sorted>(s); }
nlohmann::json to_value(const TlsStatus& s) { return build<Sorted>(s); }
nlohmann::json to_value(const UpnpStatus& s) { return build<Sorted>(s); }
nlohmann::json to_value(const Addresses& s) { return build<Sorted>(s); }
nlohmann::json to_value(const UpdateStatus& s) { return build<Sorted>(s); }
nlohmann::json to_value(const ShareStatus& s) { return build<Sorted>(s); }
nlohmann::json to_value(const PlexStatus& s) { return build<Sorted>(s); }
nlohmann::json to_value(const PlexAccountStatus& s) { return build<Sorted>(s); }
nlohmann::json to_value(const VoiceStatus& s) { return build<Sorted>(s); }

}  // namespace hostdesk::orchestrator
