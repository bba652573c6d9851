// The compact text form of the status document, written straight into the
// output buffer in declaration order: it is built after every change and for
// every state reply, so it avoids the tree of a JSON value. The value form
// (snapshot_json.cpp) carries the same members; tests hold the two together.

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "orchestrator/status.h"

namespace hostdesk::orchestrator {

namespace {

// Keeps no stack of open brackets: one flag, first_, tells whether the next item needs a comma.
// After open() writes {, key("a").boolean(true) adds "a":true and key("b") adds ,"b": with its
// comma. Calls must be balanced and each key followed by exactly one value, as nothing here checks
// it.
class Writer {
 public:
  // Keeps a reference and only appends, so the string must outlive the writer, and text already in
  // it stays.
  explicit Writer(std::string& out) : out_(out) {}

  // The comma comes first because the object may itself be a later element of an array; setting
  // the flag afterwards lets its first member go without one.
  void open() {
    comma();
    out_ += '{';
    first_ = true;
  }
  void close() {
    out_ += '}';
    // The closed object counts as an item of whatever encloses it, so the next sibling gets a
    // comma. This also holds for an empty object, where the flag was still true.
    first_ = false;
  }
  void open_array() {
    comma();
    out_ += '[';
    first_ = true;
  }
  void close_array() {
    out_ += ']';
    // Needed for an empty array above all: after [] the flag would still be true, and the next
    // member would follow with no comma.
    first_ = false;
  }
  // Member names are this program's own ASCII keys: no escaping needed.
  Writer& key(std::string_view k) {
    comma();
    out_ += '"';
    out_ += k;
    out_ += "\":";
    // The value after the colon calls comma() too, and this keeps it from writing one there.
    first_ = true;
    return *this;
  }
  void str(std::string_view s) {
    comma();
    escape(s);
  }
  void boolean(bool b) {
    comma();
    out_ += b ? "true" : "false";
  }
  // The two num overloads take exactly 64-bit types. A narrower integer converts equally well to
  // both, which makes the call ambiguous, so callers widen such a value first.
  void num(std::uint64_t v) {
    comma();
    fmt::format_to(std::back_inserter(out_), "{}", v);
  }
  void num(std::int64_t v) {
    comma();
    fmt::format_to(std::back_inserter(out_), "{}", v);
  }
  void null() {
    comma();
    out_ += "null";
  }
  // Takes text that is already JSON and adds it unescaped; it must be one complete value.
  void raw(std::string_view text) {
    comma();
    out_ += text;
  }

  // Chooses the output by the stored type at compile time, and writes null for an empty optional
  // so that the key before it still gets a value.
  template <class T>
  void opt(const std::optional<T>& v) {
    if (!v) return null();
    if constexpr (std::is_same_v<T, std::string>) {
      str(*v);
    } else if constexpr (std::is_same_v<T, bool>) {
      boolean(*v);
    } else if constexpr (std::is_signed_v<T>) {
      num(static_cast<std::int64_t>(*v));
    } else {
      // Narrow unsigned types are widened here, such as the 16-bit port and the 32-bit pid.
      num(static_cast<std::uint64_t>(*v));
    }
  }
  void strings(const std::vector<std::string>& list) {
    open_array();
    for (const auto& s : list) str(s);
    close_array();
  }

 private:
  // Every value and key passes through here. The first item after an opening bracket or a key only
  // clears the flag; later ones get a comma.
  void comma() {
    if (!first_) out_ += ',';
    first_ = false;
  }
  // RFC 8259 escapes, the same ones the JSON library writes.
  void escape(std::string_view s) {
    out_ += '"';
    for (const char ch : s) {
      // char may be signed, and then a UTF-8 byte such as 0xC3 would be negative, pass the test
      // for less than 0x20 and be escaped as a control character.
      const auto c = static_cast<unsigned char>(ch);
      switch (c) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '\b':
          out_ += "\\b";
          break;
        case '\f':
          out_ += "\\f";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\r':
          out_ += "\\r";
          break;
        case '\t':
          out_ += "\\t";
          break;
        default:
          if (c < 0x20) {
            fmt::format_to(std::back_inserter(out_), "\\u{:04x}", c);
          } else {
            // Bytes from 0x20 up are copied one by one, so a multi-byte UTF-8 character arrives
            // unchanged.
            out_ += ch;
          }
      }
    }
    out_ += '"';
  }

  std::string& out_;
  // Starts true so that the outermost bracket has no comma before it.
  bool first_ = true;
};

// Each write overload emits one complete object and leaves the writer ready for a sibling, so the
// caller only has to write the key first. Names and order must follow the build function for the
// same type in snapshot_json.cpp.
void write(Writer& w, const SyncplayStatus& s) {
  w.open();
  w.key("running").boolean(s.running);
  w.key("port").opt(s.port);
  w.key("error").opt(s.error);
  w.key("users").num(s.users);
  w.key("rooms").open_array();
  for (const auto& r : s.rooms) {
    // Separates the elements as well: the first room finds the flag set by open_array, the second
    // finds it cleared by close and gets a comma.
    w.open();
    w.key("name").str(r.name);
    w.key("users").strings(r.users);
    w.key("paused").boolean(r.paused);
    w.key("controlled").boolean(r.controlled);
    w.key("controllers").strings(r.controllers);
    w.close();
  }
  w.close_array();
  w.key("tls").boolean(s.tls);
  w.close();
}

void write(Writer& w, const RelayStatus& s) {
  w.open();
  w.key("enabled").boolean(s.enabled);
  w.key("cacheBytes").num(s.cache_bytes);
  w.key("cacheLimitBytes").num(s.cache_limit_bytes);
  w.key("active").open_array();
  for (const auto& t : s.active) {
    w.open();
    w.key("room").str(t.room);
    w.key("name").str(t.name);
    w.key("size").num(t.size);
    w.key("cachedBytes").num(t.cached_bytes);
    w.key("sources").num(t.sources);
    w.key("readers").num(t.readers);
    w.key("rate").num(t.rate);
    w.close();
  }
  w.close_array();
  w.close();
}

void write(Writer& w, const DeviceLists& s) {
  w.open();
  w.key("pending").open_array();
  for (const auto& p : s.pending) {
    w.open();
    w.key("fingerprint").str(p.fingerprint);
    w.key("name").str(p.name);
    w.key("username").str(p.username);
    w.key("ip").str(p.ip);
    // A signed 64-bit value, so the signed overload is chosen and a negative time would keep its
    // minus sign.
    w.key("requestedAt").num(p.requested_at);
    w.key("connected").boolean(p.connected);
    w.close();
  }
  w.close_array();
  w.key("approved").open_array();
  for (const auto& a : s.approved) {
    w.open();
    w.key("fingerprint").str(a.fingerprint);
    w.key("publicKey").str(a.public_key);
    w.key("name").str(a.name);
    w.key("approvedAt").num(a.approved_at);
    w.key("lastSeen").num(a.last_seen);
    w.key("lastUsername").str(a.last_username);
    w.close();
  }
  w.close_array();
  w.close();
}

void write(Writer& w, const JellyfinStatus& s) {
  w.open();
  w.key("phase").str(s.phase);
  w.key("installedVersion").opt(s.installed_version);
  w.key("pinnedVersion").str(s.pinned_version);
  // The key is written inside the condition, because a key written without a value would break the
  // JSON. An unset progress therefore leaves no trace.
  if (s.progress) {
    w.key("progress").open();
    w.key("downloaded").num(s.progress->downloaded);
    w.key("total").num(s.progress->total);
    w.key("stage").str(s.progress->stage);
    w.close();
  }
  w.key("error").opt(s.error);
  w.key("pid").opt(s.pid);
  w.key("https").boolean(s.https);
  w.key("wizardCompleted").opt(s.wizard_completed);
  w.key("serverName").opt(s.server_name);
  w.key("serverId").opt(s.server_id);
  w.close();
}

void write(Writer& w, const TlsStatus& s) {
  w.open();
  w.key("phase").str(s.phase);
  w.key("host").opt(s.host);
  w.key("notAfter").opt(s.not_after);
  w.key("renewAt").opt(s.renew_at);
  w.key("staging").boolean(s.staging);
  w.key("error").opt(s.error);
  w.key("duckdnsIp").opt(s.duckdns_ip);
  w.key("duckdnsIpv6").opt(s.duckdns_ipv6);
  w.key("lanHost").opt(s.lan_host);
  w.key("lanIp").opt(s.lan_ip);
  w.close();
}

void write(Writer& w, const UpnpStatus& s) {
  w.open();
  w.key("active").boolean(s.active);
  w.key("gateway").opt(s.gateway);
  w.key("localIp").opt(s.local_ip);
  w.key("externalIp").opt(s.external_ip);
  w.key("doubleNat").boolean(s.double_nat);
  w.key("mappings").open_array();
  for (const auto& m : s.mappings) {
    w.open();
    w.key("protocol").str(m.protocol);
    // Widened by hand because the 16-bit port matches neither num overload exactly; braces allow
    // only a conversion that can't lose value.
    w.key("port").num(std::uint64_t{m.port});
    w.key("label").str(m.label);
    w.key("state").str(m.state);
    w.key("error").opt(m.error);
    w.close();
  }
  w.close_array();
  w.key("error").opt(s.error);
  w.close();
}

// Every member is optional but every key is written, so the set of keys stays the same and an
// unknown address reads null.
void write(Writer& w, const Addresses& s) {
  w.open();
  w.key("lanIp").opt(s.lan_ip);
  w.key("publicHost").opt(s.public_host);
  w.key("syncplayLan").opt(s.syncplay_lan);
  w.key("syncplayPublic").opt(s.syncplay_public);
  w.key("jellyfinLocal").opt(s.jellyfin_local);
  w.key("jellyfinLan").opt(s.jellyfin_lan);
  w.key("jellyfinPublic").opt(s.jellyfin_public);
  w.key("plexLocal").opt(s.plex_local);
  w.key("plexLan").opt(s.plex_lan);
  w.key("plexPublic").opt(s.plex_public);
  w.close();
}

void write(Writer& w, const UpdateStatus& s) {
  w.open();
  w.key("phase").str(s.phase);
  w.key("version").opt(s.version);
  w.key("notes").opt(s.notes);
  w.key("downloaded").num(s.downloaded);
  w.key("total").opt(s.total);
  w.key("error").opt(s.error);
  w.key("lastCheck").opt(s.last_check);
  w.key("unattended").boolean(s.unattended);
  w.key("supported").boolean(s.supported);
  w.key("managedBy").opt(s.managed_by);
  w.close();
}

void write(Writer& w, const ShareStatus& s) {
  w.open();
  w.key("active").boolean(s.active);
  w.key("error").opt(s.error);
  w.close();
}

void write(Writer& w, const PlexStatus& s) {
  w.open();
  w.key("phase").str(s.phase);
  w.key("installed").opt(s.installed);
  w.key("version").opt(s.version);
  w.key("machineId").opt(s.machine_id);
  w.key("serverName").opt(s.server_name);
  w.close();
}

void write(Writer& w, const PlexAccountStatus& s) {
  w.open();
  w.key("signedIn").boolean(s.signed_in);
  // Both branches write the key, so the member is there with or without a link, matching the value
  // form.
  if (s.link) {
    w.key("link").open();
    w.key("code").str(s.link->code);
    w.key("expiresAt").num(s.link->expires_at);
    w.close();
  } else {
    w.key("link").null();
  }
  w.key("ownsServer").opt(s.owns_server);
  w.key("error").opt(s.error);
  w.close();
}

void write(Writer& w, const VoiceStatus& s) {
  w.open();
  w.key("effective").boolean(s.effective);
  w.key("settingOn").boolean(s.setting_on);
  w.key("vanillaMode").boolean(s.vanilla_mode);
  w.key("relayUp").boolean(s.relay_up);
  w.key("activeUsers").num(s.active_users);
  w.key("rooms").open_array();
  for (const auto& r : s.rooms) {
    w.open();
    w.key("room").str(r.room);
    w.key("users").num(r.users);
    w.close();
  }
  w.close_array();
  w.close();
}

}  // namespace

// Appends one document to the caller's string without clearing it, so a caller that reuses a
// buffer must empty it first. The members must stay in the order of document() in
// snapshot_json.cpp.
void StateSnapshot::write_json(std::string& out) const {
  Writer w(out);
  w.open();
  w.key("version").str(kAppVersion);
  w.key("syncplayVersion").str(kSyncplayProtocolVersion);
  // A text that is not UTF-8 is written with replacement characters rather
  // than failing the whole document.
  w.key("settings")
      .raw(config::to_json(settings).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  w.key("duckdnsTokenSet").boolean(duckdns_token_set);
  w.key("jellyfinSignedIn").boolean(jellyfin_signed_in);
  // The key is an argument, so it is written before the body of write runs; the returned reference
  // hands over the same writer with its comma flag.
  write(w.key("syncplay"), syncplay);
  write(w.key("relay"), relay);
  write(w.key("devices"), devices);
  write(w.key("jellyfin"), jellyfin);
  write(w.key("tls"), tls);
  write(w.key("upnp"), upnp);
  write(w.key("addresses"), addresses);
  write(w.key("update"), update);
  write(w.key("jellyfinShare"), jellyfin_share);
  write(w.key("plex"), plex);
  write(w.key("plexAccount"), plex_account);
  write(w.key("plexShare"), plex_share);
  write(w.key("voice"), voice);
  w.close();
}

// Starts from an empty string, so the result holds the document and nothing else.
std::string StateSnapshot::json_text() const {
  std::string out;
  write_json(out);
  return out;
}

}  // namespace hostdesk::orchestrator
