// Building the status document. Each part is copied under its own short
// lock, in the order the header of app.h gives; nothing here waits on an
// asynchronous lock or on I/O other than the LAN address lookup, which runs
// with no lock held.

#include <algorithm>
#include <chrono>

#include "orchestrator/app.h"
#include "syncplay/devices/devices_store.h"
#include "syncplay/room/room_server.h"

namespace hostdesk::orchestrator {

namespace {

constexpr std::uint64_t kChunkBytes = 4 * 1024 * 1024;

// Sums the bytes of the finished chunks, counting the last one only up to the end of the file. For
// a 10 MiB file with all three chunks done this is 4 + 4 + 2 = 10 MiB; with only the last one done
// it is 2 MiB.
std::uint64_t cached_bytes(std::uint64_t size, const std::vector<bool>& done) {
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < done.size(); ++i) {
    if (!done[i]) continue;
    const std::uint64_t start = static_cast<std::uint64_t>(i) * kChunkBytes;
    // Flags past the end of the file add nothing; without this stop, size - start would wrap
    // around to a huge unsigned number.
    if (start >= size) break;
    total += std::min(kChunkBytes, size - start);
  }
  return total;
}

// Unicode lower case is what the interface shows as "the same name"; the
// device names are short, so a per-code-point fold over the common scripts
// is enough here.
std::string fold_case(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
      ++i;
      continue;
    }
    // The lead byte gives the length of the UTF-8 sequence; a stray byte counts as 1, so the loop
    // moves on even through invalid text.
    std::size_t n = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
    // Clips a sequence cut off at the end of the string, which keeps the read of s[i + 1] in
    // bounds: a final lone 0xC3 gets n = 1 and is copied as it is.
    if (i + n > s.size()) n = s.size() - i;
    std::uint32_t cp = 0;
    if (n == 2) cp = ((c & 0x1fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3fu);
    // Only two-byte sequences are decoded, which covers the ranges below. "É" is C3 89, giving cp
    // 0xC9, lower 0xE9, written back as C3 A9. Complete longer sequences keep cp at 0 and are
    // copied unchanged.
    std::uint32_t lower = cp;
    // Latin-1 and Latin Extended-A, Greek and Cyrillic capitals.
    if ((cp >= 0xc0 && cp <= 0xde && cp != 0xd7))
      lower = cp + 0x20;
    else if (cp >= 0x100 && cp <= 0x17f && cp % 2 == 0 && cp != 0x130)
      lower = cp + 1;
    else if (cp >= 0x391 && cp <= 0x3ab && cp != 0x3a2)
      lower = cp + 0x20;
    else if (cp >= 0x410 && cp <= 0x42f)
      lower = cp + 0x20;
    else if (cp >= 0x400 && cp <= 0x40f)
      lower = cp + 0x50;
    if (n == 2 && lower != cp && lower < 0x800) {
      out.push_back(static_cast<char>(0xc0 | (lower >> 6)));
      out.push_back(static_cast<char>(0x80 | (lower & 0x3f)));
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

// The caller must hold the room server's lock, since this reads its client table. Ids without a
// client are skipped, so the result can be shorter than `ids`.
std::vector<std::string> names_of(const syncplay::RoomServer& rs, const std::vector<syncplay::ConnId>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  const auto& clients = rs.clients();
  for (auto id : ids)
    if (auto it = clients.find(id); it != clients.end()) out.push_back(it->second.username);
  return out;
}

}  // namespace

// The reading is a copy the relay made under its own lock, so the strings can be moved out of it
// and the sorting needs no lock.
RelayStatus App::relay_status() const {
  RelayReading r = relay_->read(clock().now_mono());
  RelayStatus out;
  out.enabled = r.enabled;
  out.cache_bytes = r.cache_bytes;
  out.cache_limit_bytes = r.configured_limit;
  for (auto& e : r.entries) {
    // A cached file that nobody supplies or downloads is left out of the list, though the total in
    // cache_bytes is taken from the relay as reported.
    if (e.sources == 0 && e.readers == 0) continue;
    out.active.push_back({std::move(e.room), std::move(e.name), e.size, cached_bytes(e.size, e.chunks_done),
                          e.sources, e.readers, e.rate});
  }
  std::stable_sort(out.active.begin(), out.active.end(), [](const RelayTransfer& a, const RelayTransfer& b) {
    if (a.room != b.room) return a.room < b.room;
    return a.name < b.name;
  });
  return out;
}

// Pending requests come out newest first, approved devices by name without regard to case. Both
// sorts are stable, so entries that compare equal keep the order in which the registry returned
// them.
DeviceLists App::device_lists() const {
  DeviceLists out;
  for (auto& p : devices_->pending())
    out.pending.push_back({std::move(p.fingerprint), std::move(p.name), std::move(p.username),
                           std::move(p.ip), static_cast<std::int64_t>(p.requested_at), p.waiting});
  std::stable_sort(out.pending.begin(), out.pending.end(), [](const PendingEntry& a, const PendingEntry& b) {
    return a.requested_at > b.requested_at;
  });
  std::vector<std::pair<std::string, ApprovedEntry>> keyed;
  for (auto& d : devices_->devices()) {
    // The key has to be made before d.name is moved into the entry below. Storing it beside the
    // entry also means each name is folded once, not at every comparison.
    std::string key = fold_case(d.name);
    keyed.emplace_back(std::move(key),
                       ApprovedEntry{std::move(d.fingerprint), std::move(d.public_key), std::move(d.name),
                                     static_cast<std::int64_t>(d.approved_at),
                                     static_cast<std::int64_t>(d.last_seen), std::move(d.last_username)});
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [key, entry] : keyed) out.approved.push_back(std::move(entry));
  return out;
}

UpnpStatus App::upnp_status() const { return upnp_->status(); }
JellyfinStatus App::jellyfin_status() const { return jellyfin_->status.get(); }
PlexStatus App::plex_status() const { return plex_->status.get(); }

// Builds the addresses only for services that are switched on; those of the others stay unset.
// `https` says whether the Jellyfin HTTPS front is really serving, which snapshot() works out
// beforehand.
Addresses App::addresses(const config::Settings& s, bool https) const {
  Addresses a;
  a.lan_ip = options_.lan_ipv4();
  std::optional<std::string> cert_host;
  if (auto cert = certificates_->current()) cert_host = cert->host;
  const auto external = upnp_->status().external_ip;
  // The certificate's name is preferred to the router's external IP, because TLS clients check the
  // name they connect to. With neither known, the public addresses stay empty.
  a.public_host = cert_host ? cert_host : external;
  auto with_port = [](const std::string& prefix, const std::optional<std::string>& host, std::uint16_t port,
                      std::string_view suffix = {}) -> std::optional<std::string> {
    if (!host) return std::nullopt;
    return prefix + *host + ":" + std::to_string(port) + std::string(suffix);
  };
  if (s.syncplay.enabled) {
    a.syncplay_lan = with_port("", a.lan_ip, s.syncplay.port);
    a.syncplay_public = with_port("", a.public_host, s.syncplay.port);
  }
  if (s.plex.enabled) {
    a.plex_local = "http://localhost:" + std::to_string(s.plex.port) + "/web";
    a.plex_lan = with_port("http://", a.lan_ip, s.plex.port);
    a.plex_public = with_port("http://", upnp_->status().external_ip, s.plex.port);
  }
  if (s.jellyfin.enabled) {
    a.jellyfin_local = "http://localhost:" + std::to_string(s.jellyfin.http_port);
    a.jellyfin_lan = with_port("http://", a.lan_ip, s.jellyfin.http_port);
    if (cert_host && https) {
      a.jellyfin_public = with_port("https://", cert_host, s.jellyfin.https_port);
    } else {
      a.jellyfin_public = with_port("http://", a.public_host, s.jellyfin.http_port);
    }
  }
  return a;
}

// The parts are copied one after another, not under one common lock, so they may stem from
// slightly different moments. Only the settings are fixed for the whole build.
StateSnapshot App::snapshot(SnapshotTimings* timings) const {
  StateSnapshot snap;
  // 1. One settings copy for the whole build.
  snap.settings = settings();
  const config::Settings& s = snap.settings;

  // 2. The Syncplay server, the relay and the device registry.
  {
    // The slot's lock keeps the server from being stopped or replaced while it is read. It is
    // released before the address lookup and taken again for the voice part, so the server may be
    // gone by then.
    std::lock_guard slot(server_mutex_);
    if (server_) {
      auto rs = server_->room_server();
      snap.syncplay.running = true;
      snap.syncplay.port = server_->port();
      if (rs) {
        using Steady = std::chrono::steady_clock;
        // Two separate holds of the room lock are timed. t1 - t0 includes the wait for the lock,
        // while t3 - t2 starts once it is held; the longer one is reported. Without a room server,
        // `timings` is left untouched.
        auto t0 = Steady::now();
        {
          auto lock = rs->lock();
          snap.syncplay.users = rs->clients().size();
        }
        auto t1 = Steady::now();
        auto t2 = t1;
        {
          auto lock = rs->lock();
          t2 = Steady::now();
          snap.syncplay.rooms.reserve(rs->rooms().size());
          // The room table is ordered by name already (byte order).
          for (const auto& [name, room] : rs->rooms())
            snap.syncplay.rooms.push_back({name, names_of(*rs, room.members), room.paused, room.controlled,
                                           names_of(*rs, room.operators)});
        }
        auto t3 = Steady::now();
        if (timings) timings->room_lock_longest = std::max(t1 - t0, t3 - t2);
      }
      snap.syncplay.tls = certificates_->current().has_value();
    } else {
      // The start error is reported only while no server is in the slot, so an old failure does
      // not show beside a running server.
      std::shared_lock lock(syncplay_error_mutex_);
      snap.syncplay.error = syncplay_error_;
    }
    snap.relay = relay_status();
    snap.devices = device_lists();
  }

  // 3.-5. Certificates, forwards, Jellyfin.
  snap.tls = certificates_->status();
  snap.upnp = upnp_status();
  snap.jellyfin = jellyfin_status();
  snap.jellyfin.https = snap.jellyfin.phase == "running" && jellyfin_front_->running();
  // Jellyfin's own error takes precedence; the front's error only fills the gap.
  if (!snap.jellyfin.error) snap.jellyfin.error = jellyfin_front_->error();

  // 6. Addresses.
  snap.addresses = addresses(s, snap.jellyfin.https);

  // 7. Voice.
  snap.voice.setting_on = s.syncplay.voice;
  snap.voice.vanilla_mode = s.syncplay.vanilla_mode;
  {
    std::lock_guard slot(server_mutex_);
    if (server_) {
      VoiceView v = server_->voice();
      snap.voice.relay_up = v.relay_up;
      for (const auto& [room, seats] : v.seats_per_room) {
        // Empty rooms are not listed: seats of 3, 0 and 2 give two rooms and five active users.
        if (seats == 0) continue;
        snap.voice.rooms.push_back({room, seats});
        snap.voice.active_users += seats;
      }
    }
  }
  snap.voice.effective = snap.voice.setting_on && !snap.voice.vanilla_mode && snap.voice.relay_up;

  // 8. Jellyfin sharing.
  {
    std::lock_guard lock(jellyfin_share_mutex_);
    snap.jellyfin_share.active = jellyfin_upstream_.ports.get().has_value();
    // An error left from earlier is hidden once sharing is switched off or vanilla mode rules it
    // out.
    if (s.jellyfin.share_with_syncplay && !s.syncplay.vanilla_mode)
      snap.jellyfin_share.error = jellyfin_share_.error;
  }

  // 9. Plex and the Plex account.
  snap.plex = plex_status();
  snap.plex_account.signed_in = plex_token().has_value();
  {
    std::lock_guard lock(plex_link_mutex_);
    snap.plex_account.link = plex_link_;
  }
  {
    std::lock_guard lock(plex_ownership_mutex_);
    // The stored ownership answer belongs to one machine id. After a change of Plex server it is
    // ignored until it matches again, so it cannot be shown for the wrong server.
    if (plex_ownership_ && snap.plex.machine_id && *snap.plex.machine_id == plex_ownership_->machine_id &&
        s.plex.enabled)
      snap.plex_account.owns_server = plex_ownership_->owns;
  }
  {
    std::lock_guard lock(plex_account_error_mutex_);
    snap.plex_account.error = plex_account_error_;
  }

  // 10. Plex sharing.
  {
    std::lock_guard lock(plex_share_mutex_);
    const bool wanted = s.plex.enabled && s.plex.share_with_syncplay && !s.syncplay.vanilla_mode;
    // Open upstream ports count as active even when sharing is no longer wanted; the last applied
    // state counts only while it is.
    snap.plex_share.active = plex_upstream_.ports.get().has_value() ||
                             (wanted && plex_share_.applied.has_value() && plex_share_.applied->on);
    if (wanted) snap.plex_share.error = plex_share_.error;
  }

  // 11. Tokens and the update state.
  {
    // Only whether each token exists goes into the snapshot, not its value.
    std::shared_lock lock(tokens_mutex_);
    snap.duckdns_token_set = duckdns_token_.has_value();
    snap.jellyfin_signed_in = jellyfin_token_.has_value();
  }
  snap.update = updates_->status();
  return snap;
}

}  // namespace hostdesk::orchestrator
