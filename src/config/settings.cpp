/*
 * Translates the settings record to and from JSON. Reading starts from a default-built Settings
 * and lays the document's members over it: a missing key keeps its default, an unknown key is
 * ignored, and a wrong type fails the whole read. One error string, owned by deserialize_any, is
 * shared by pointer among the nested readers, so the first failure stops them all. Writing sets
 * the keys in a fixed order. A new setting needs a line in both directions, under the same key.
 */
#include "config/settings.h"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <utility>

namespace hostdesk::config {

namespace {

// These spellings serve reading, writing and the list of choices in error texts. They are stored
// in settings files, so changing one makes files with the old spelling fail to load.
constexpr std::array<std::pair<AccessMode, std::string_view>, 4> kAccessNames{{
    {AccessMode::open, "open"},
    {AccessMode::password_only, "passwordOnly"},
    {AccessMode::password, "password"},
    {AccessMode::approved, "approved"},
}};
constexpr std::array<std::pair<TlsProvider, std::string_view>, 2> kProviderNames{{
    {TlsProvider::duck_dns, "duckDns"},
    {TlsProvider::domain, "domain"},
}};

// Names a value's type for error texts. The order of tests matters, because nlohmann counts an
// unsigned number as an integer too: read from text, -3 gives "a negative integer", 3 gives "an
// integer" and 3.0 is caught by the float test.
template <class J>
std::string_view type_name(const J& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "a boolean";
  if (v.is_number_float()) return "a number with a fraction or exponent";
  if (v.is_number_integer() && !v.is_number_unsigned()) return "a negative integer";
  if (v.is_number()) return "an integer";
  if (v.is_string()) return "a string";
  if (v.is_array()) return "an array";
  if (v.is_object()) return "an object";
  return "a value";
}

// Reads the members of one JSON object into a record. The first failure is
// kept and every later read becomes a no-op, so the section readers stay a
// flat list of `field(...)` calls.
template <class J>
class ObjectReader {
 public:
  // `obj` and `error` are held by reference and pointer, so both must outlive the reader. An empty
  // path marks the document itself.
  ObjectReader(const J& obj, std::string path, std::string* error)
      : obj_(obj), path_(std::move(path)), error_(error) {}

  // An empty string means no failure so far, so an error text must never be empty.
  bool ok() const { return error_->empty(); }

  void field(std::string_view key, bool& out) {
    with(key, [&](const J& v, const std::string& at) {
      if (!v.is_boolean()) return mismatch(at, "a boolean", v);
      out = v.template get<bool>();
    });
  }

  // Serves the unsigned widths. The standard counts bool as unsigned too, hence the exclusion.
  template <class U>
  requires(std::is_unsigned_v<U> && !std::is_same_v<U, bool>) void field(std::string_view key, U& out) {
    with(key, [&](const J& v, const std::string& at) {
      // `digits` is the number of value bits, so a 16-bit field asks for "an unsigned 16-bit
      // integer".
      const auto name = fmt::format("an unsigned {}-bit integer", std::numeric_limits<U>::digits);
      std::uint64_t n = 0;
      if (v.is_number_unsigned()) {
        n = v.template get<std::uint64_t>();
      } else if (v.is_number_integer() && v.template get<std::int64_t>() == 0) {
        n = 0;  // "-0"
      } else {
        return mismatch(at, name, v);
      }
      // The value is compared at 64 bits before it is narrowed. For a 16-bit field 70000 is an
      // error here, where the bare cast would store 4464.
      if (n > std::numeric_limits<U>::max()) {
        return set_error(fmt::format("{}: {} is out of range for {}", at, n, name));
      }
      out = static_cast<U>(n);
    });
  }

  void field(std::string_view key, std::string& out) {
    with(key, [&](const J& v, const std::string& at) { read_string(v, at, out); });
  }

  void field(std::string_view key, std::optional<std::string>& out) {
    with(key, [&](const J& v, const std::string& at) {
      // null clears the value, unlike a missing key, which leaves the default.
      if (v.is_null()) {
        out.reset();
        return;
      }
      std::string s;
      if (read_string(v, at, s)) out = std::move(s);
    });
  }

  void field(std::string_view key, std::vector<std::string>& out) {
    with(key, [&](const J& v, const std::string& at) { read_strings(v, at, out); });
  }

  // Keeps null and [] apart: null leaves the list unset, while [] sets it to an empty list.
  void field(std::string_view key, std::optional<std::vector<std::string>>& out) {
    with(key, [&](const J& v, const std::string& at) {
      if (v.is_null()) {
        out.reset();
        return;
      }
      std::vector<std::string> list;
      if (read_strings(v, at, list)) out = std::move(list);
    });
  }

  void field(std::string_view key, AccessMode& out) { enum_field(key, out, kAccessNames); }
  void field(std::string_view key, TlsProvider& out) { enum_field(key, out, kProviderNames); }

  // A nested object or array handled by the caller; `fn(value, path)`.
  template <class Fn>
  void with(std::string_view key, Fn&& fn) {
    if (!ok()) return;
    auto it = obj_.find(key);
    if (it == obj_.end()) return;  // missing: the default stays
    // Builds the path shown in error texts: "port" inside "syncplay" becomes "syncplay.port", and
    // a top-level key stands alone.
    fn(*it, path_.empty() ? std::string(key) : fmt::format("{}.{}", path_, key));
  }

  void mismatch(const std::string& at, std::string_view expected, const J& got) {
    set_error(fmt::format("{}: expected {}, found {}", at, expected, type_name(got)));
  }
  void set_error(std::string text) {
    if (ok()) *error_ = std::move(text);
  }

 private:
  bool read_string(const J& v, const std::string& at, std::string& out) {
    if (!v.is_string()) {
      mismatch(at, "a string", v);
      return false;
    }
    out = v.template get<std::string>();
    return true;
  }

  // Gathers the strings in a local list and moves it to `out` only when each element was a string,
  // so a failure leaves `out` as it was. The error names the element, as in
  // "syncplay.webOrigins[1]".
  bool read_strings(const J& v, const std::string& at, std::vector<std::string>& out) {
    if (!v.is_array()) {
      mismatch(at, "an array of strings", v);
      return false;
    }
    std::vector<std::string> list;
    list.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (!read_string(v[i], fmt::format("{}[{}]", at, i), list.emplace_back())) return false;
    }
    out = std::move(list);
    return true;
  }

  // The match is exact, case included, so "passwordonly" isn't taken for "passwordOnly". An
  // unknown name is an error and doesn't fall back to the default.
  template <class E, std::size_t N>
  void enum_field(std::string_view key, E& out, const std::array<std::pair<E, std::string_view>, N>& names) {
    with(key, [&](const J& v, const std::string& at) {
      std::string s;
      if (!read_string(v, at, s)) return;
      for (const auto& [value, name] : names) {
        if (s == name) {
          out = value;
          return;
        }
      }
      // Built from the table, so a new row shows up in the message by itself. For the TLS provider
      // it reads "duckDns", "domain".
      std::string allowed;
      for (const auto& [value, name] : names)
        allowed += fmt::format("{}\"{}\"", allowed.empty() ? "" : ", ", name);
      set_error(fmt::format("{}: unknown value \"{}\", expected one of {}", at, s, allowed));
    });
  }

  const J& obj_;
  std::string path_;
  // The same string serves the enclosing and nested readers, which is how a failure deep inside
  // stops the outer ones.
  std::string* error_;
};

// Runs `fill` on the object under `key` of `parent`, which must be an object.
template <class J, class Fn>
void section(ObjectReader<J>& parent, std::string_view key, std::string* error, Fn&& fill) {
  // A missing section keeps its defaults, because `with` then never calls this. A section given as
  // null is an error, since null isn't an object.
  parent.with(key, [&](const J& v, const std::string& at) {
    if (!v.is_object()) return parent.mismatch(at, "an object", v);
    ObjectReader<J> r(v, at, error);
    fill(r);
  });
}

// The C++ type of each member picks the `field` overload and with it the JSON type and range
// accepted, so changing a member's type changes which existing files still load. Beyond that
// nothing is checked: a number passes if it fits its type.
template <class J>
void read_syncplay(ObjectReader<J>& r, SyncplaySettings& s) {
  r.field("enabled", s.enabled);
  r.field("port", s.port);
  r.field("access", s.access);
  r.field("password", s.password);
  r.field("autoApprovePassword", s.auto_approve_password);
  r.field("motd", s.motd);
  r.field("isolateRooms", s.isolate_rooms);
  r.field("disableChat", s.disable_chat);
  r.field("disableReady", s.disable_ready);
  r.field("maxChatMessageLength", s.max_chat_message_length);
  r.field("maxUsernameLength", s.max_username_length);
  r.field("upnp", s.upnp);
  r.field("vanillaMode", s.vanilla_mode);
  r.field("fileRelay", s.file_relay);
  r.field("discordAppId", s.discord_app_id);
  r.field("voice", s.voice);
  r.field("voiceMaxParticipants", s.voice_max_participants);
  r.field("voiceMaxBitrate", s.voice_max_bitrate);
  r.field("voiceMaxPacketBytes", s.voice_max_packet_bytes);
  r.field("voiceActivityPerSec", s.voice_activity_per_sec);
  r.field("voiceDiagnostics", s.voice_diagnostics);
  r.field("voiceFec", s.voice_fec);
  r.field("voiceDtx", s.voice_dtx);
  r.field("relayCacheGb", s.relay_cache_gb);
  r.field("managedRooms", s.managed_rooms);
  r.field("webOrigins", s.web_origins);
}

// The optional members accept null, which is what to_json writes for them while they are unset.
template <class J>
void read_jellyfin(ObjectReader<J>& r, JellyfinSettings& s) {
  r.field("enabled", s.enabled);
  r.field("httpPort", s.http_port);
  r.field("httpsPort", s.https_port);
  r.field("upnp", s.upnp);
  r.field("setupComplete", s.setup_complete);
  r.field("adminUser", s.admin_user);
  r.field("adminUserId", s.admin_user_id);
  r.field("deviceId", s.device_id);
  r.field("shareWithSyncplay", s.share_with_syncplay);
  r.field("guestUserId", s.guest_user_id);
  r.field("keepSorted", s.keep_sorted);
}

// Takes `error` as well as the reader, because each entry of "invited" needs a reader of its own
// that reports to the same string.
template <class J>
void read_plex(ObjectReader<J>& r, PlexSettings& s, std::string* error) {
  r.field("enabled", s.enabled);
  r.field("port", s.port);
  r.field("upnp", s.upnp);
  r.field("clientId", s.client_id);
  r.field("accountUser", s.account_user);
  r.field("machineId", s.machine_id);
  r.field("shareWithSyncplay", s.share_with_syncplay);
  r.field("sharedSections", s.shared_sections);
  r.with("invited", [&](const J& v, const std::string& at) {
    if (!v.is_array()) return r.mismatch(at, "an array of objects", v);
    std::vector<PlexInvite> list;
    // A bad entry sets the error string that `r` shares, so r.ok() turns false and the loop ends
    // there.
    for (std::size_t i = 0; i < v.size() && r.ok(); ++i) {
      const auto item_at = fmt::format("{}[{}]", at, i);
      if (!v[i].is_object()) return r.mismatch(item_at, "an object", v[i]);
      ObjectReader<J> ir(v[i], item_at, error);
      // The reference is good only until the next emplace_back, which may move the list's storage;
      // each pass takes a new one.
      PlexInvite& inv = list.emplace_back();
      ir.field("plexUserId", inv.plex_user_id);
      ir.field("username", inv.username);
      ir.field("syncplayName", inv.syncplay_name);
      ir.field("shareId", inv.share_id);
      ir.field("at", inv.at);
    }
    // Stored only when the whole list was read, so no partial list reaches the settings.
    if (r.ok()) s.invited = std::move(list);
  });
  r.field("savedCustomConnections", s.saved_custom_connections);
}

// The domain and email texts are taken as they stand; their form isn't checked here.
template <class J>
void read_tls(ObjectReader<J>& r, TlsSettings& s) {
  r.field("enabled", s.enabled);
  r.field("provider", s.provider);
  r.field("duckdnsDomain", s.duckdns_domain);
  r.field("ownDomain", s.own_domain);
  r.field("email", s.email);
  r.field("staging", s.staging);
  r.field("ipv6", s.ipv6);
  r.field("lanDomain", s.lan_domain);
}

// One body for both nlohmann document types. Members are found by key, so their order in the file
// doesn't matter. When a file has several faults, the one reported is the first in the order of
// the calls below, not the first in the file.
template <class J>
Result<Settings> deserialize_any(const J& doc) {
  std::string error;
  // Checked before a reader exists, because the readers look members up by key. An empty object
  // passes and gives the defaults.
  if (!doc.is_object()) return fail(fmt::format("settings: expected an object, found {}", type_name(doc)));
  Settings s;
  ObjectReader<J> root(doc, "", &error);
  section(root, "syncplay", &error, [&](ObjectReader<J>& r) { read_syncplay(r, s.syncplay); });
  section(root, "jellyfin", &error, [&](ObjectReader<J>& r) { read_jellyfin(r, s.jellyfin); });
  section(root, "plex", &error, [&](ObjectReader<J>& r) { read_plex(r, s.plex, &error); });
  section(root, "tls", &error, [&](ObjectReader<J>& r) { read_tls(r, s.tls); });
  section(root, "browser", &error, [&](ObjectReader<J>& r) { r.field("enabled", s.browser.enabled); });
  section(root, "updates", &error, [&](ObjectReader<J>& r) {
    // `auto` is a C++ keyword, hence the member's trailing underscore; the key has none.
    r.field("auto", s.updates.auto_);
    r.field("intervalMinutes", s.updates.interval_minutes);
  });
  // Partly filled settings are dropped here, so a caller gets a complete record or an error.
  if (!error.empty()) return fail(std::move(error));
  return s;
}

// Writes an unset value as null, which keeps it apart from an empty string when it is read back.
nlohmann::ordered_json optional_text(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// An empty list must stay an array, never null.
nlohmann::ordered_json text_list(const std::vector<std::string>& v) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& s : v) out.push_back(s);
  return out;
}

}  // namespace

// Finds the spelling in the table. The last return covers a value without a row and gives the same
// text as the first row.
std::string_view to_string(AccessMode m) {
  for (const auto& [value, name] : kAccessNames) {
    if (value == m) return name;
  }
  return "open";
}

// Works like the overload above, with the provider table's first spelling for a value without a
// row.
std::string_view to_string(TlsProvider p) {
  for (const auto& [value, name] : kProviderNames) {
    if (value == p) return name;
  }
  return "duckDns";
}

// Exact match only. An unknown text gives nullopt and leaves the decision to the caller, where
// enum_field would record an error.
std::optional<AccessMode> access_mode_from(std::string_view text) {
  for (const auto& [value, name] : kAccessNames) {
    if (name == text) return value;
  }
  return std::nullopt;
}

std::optional<TlsProvider> tls_provider_from(std::string_view text) {
  for (const auto& [value, name] : kProviderNames) {
    if (name == text) return value;
  }
  return std::nullopt;
}

std::vector<std::string> default_web_origins() { return {fmt::format("https://{}", kViewerOriginHost)}; }

// The template is local to this file, so these two overloads are how other code reaches it.
Result<Settings> Settings::deserialize(const nlohmann::json& doc) { return deserialize_any(doc); }
Result<Settings> Settings::deserialize(const nlohmann::ordered_json& doc) { return deserialize_any(doc); }

// ordered_json keeps the order of insertion, so the order of these lines is the order in the file.
nlohmann::ordered_json to_json(const PlexInvite& inv) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["plexUserId"] = inv.plex_user_id;
  j["username"] = inv.username;
  j["syncplayName"] = inv.syncplay_name;
  j["shareId"] = inv.share_id;
  j["at"] = inv.at;
  return j;
}

// Each key must be spelt as in the matching read function. With a different spelling the value
// would be saved under a name the next load ignores, and the setting would return to its default
// without an error.
nlohmann::ordered_json to_json(const Settings& s) {
  using OJ = nlohmann::ordered_json;
  OJ sp = OJ::object();
  const auto& y = s.syncplay;
  sp["enabled"] = y.enabled;
  sp["port"] = y.port;
  // Saved by name, not by number, so the order of the enumerators can change without affecting
  // existing files.
  sp["access"] = to_string(y.access);
  sp["password"] = y.password;
  sp["autoApprovePassword"] = y.auto_approve_password;
  sp["motd"] = y.motd;
  sp["isolateRooms"] = y.isolate_rooms;
  sp["disableChat"] = y.disable_chat;
  sp["disableReady"] = y.disable_ready;
  sp["maxChatMessageLength"] = y.max_chat_message_length;
  sp["maxUsernameLength"] = y.max_username_length;
  sp["upnp"] = y.upnp;
  sp["vanillaMode"] = y.vanilla_mode;
  sp["fileRelay"] = y.file_relay;
  sp["discordAppId"] = y.discord_app_id;
  sp["voice"] = y.voice;
  sp["voiceMaxParticipants"] = y.voice_max_participants;
  sp["voiceMaxBitrate"] = y.voice_max_bitrate;
  sp["voiceMaxPacketBytes"] = y.voice_max_packet_bytes;
  sp["voiceActivityPerSec"] = y.voice_activity_per_sec;
  sp["voiceDiagnostics"] = y.voice_diagnostics;
  sp["voiceFec"] = y.voice_fec;
  sp["voiceDtx"] = y.voice_dtx;
  sp["relayCacheGb"] = y.relay_cache_gb;
  sp["managedRooms"] = y.managed_rooms;
  sp["webOrigins"] = text_list(y.web_origins);

  OJ jf = OJ::object();
  const auto& f = s.jellyfin;
  jf["enabled"] = f.enabled;
  jf["httpPort"] = f.http_port;
  jf["httpsPort"] = f.https_port;
  jf["upnp"] = f.upnp;
  jf["setupComplete"] = f.setup_complete;
  jf["adminUser"] = optional_text(f.admin_user);
  jf["adminUserId"] = optional_text(f.admin_user_id);
  jf["deviceId"] = f.device_id;
  jf["shareWithSyncplay"] = f.share_with_syncplay;
  jf["guestUserId"] = optional_text(f.guest_user_id);
  jf["keepSorted"] = text_list(f.keep_sorted);

  OJ px = OJ::object();
  const auto& p = s.plex;
  px["enabled"] = p.enabled;
  px["port"] = p.port;
  px["upnp"] = p.upnp;
  px["clientId"] = p.client_id;
  px["accountUser"] = optional_text(p.account_user);
  px["machineId"] = optional_text(p.machine_id);
  px["shareWithSyncplay"] = p.share_with_syncplay;
  // Unset becomes null and an empty list becomes [], the two cases the optional-list `field` tells
  // apart when reading.
  px["sharedSections"] = p.shared_sections ? text_list(*p.shared_sections) : OJ(nullptr);
  OJ invited = OJ::array();
  for (const auto& inv : p.invited) invited.push_back(to_json(inv));
  px["invited"] = std::move(invited);
  px["savedCustomConnections"] = optional_text(p.saved_custom_connections);

  OJ tl = OJ::object();
  const auto& t = s.tls;
  tl["enabled"] = t.enabled;
  tl["provider"] = to_string(t.provider);
  tl["duckdnsDomain"] = t.duckdns_domain;
  tl["ownDomain"] = t.own_domain;
  tl["email"] = t.email;
  tl["staging"] = t.staging;
  tl["ipv6"] = t.ipv6;
  tl["lanDomain"] = t.lan_domain;

  OJ br = OJ::object();
  br["enabled"] = s.browser.enabled;

  OJ up = OJ::object();
  up["auto"] = s.updates.auto_;
  up["intervalMinutes"] = s.updates.interval_minutes;

  OJ doc = OJ::object();
  // The sections are moved into the document, so they must not be used below this point.
  doc["syncplay"] = std::move(sp);
  doc["jellyfin"] = std::move(jf);
  doc["plex"] = std::move(px);
  doc["tls"] = std::move(tl);
  doc["browser"] = std::move(br);
  doc["updates"] = std::move(up);
  return doc;
}

// dump() adds no line break at the end, so the text stops at the closing brace.
std::string settings_file_text(const Settings& s) {
  // nlohmann's pretty form is exactly the file's: two-space indent, ": ",
  // "[]" for empty lists, short escapes for \b \t \n \f \r, \u00xx in lower
  // case for the other control characters, UTF-8 unescaped. Invalid UTF-8
  // (never read from a file, but a caller could set it) becomes U+FFFD.
  return to_json(s).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace hostdesk::config
