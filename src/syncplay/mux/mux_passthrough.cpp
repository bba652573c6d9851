// Every path no route matches goes to the local media server: Plex when the
// request carries one of its markers and both servers are shared, else the
// only (or Jellyfin) one.

#include <array>

#include "syncplay/mux/mux.h"

namespace hostdesk::syncplay::mux {
namespace {

constexpr std::array<std::string_view, 7> kPlexPaths = {"/identity", "/library", "/:",    "/photo",
                                                        "/hubs",     "/video",   "/media"};

bool lower_starts_with(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  return http::iequals(s.substr(0, prefix.size()), prefix);
}

}  // namespace

// Tries header names, then query keys, then the path; the first hit decides. Header and key
// matches ignore case, path matches don't.
bool has_plex_marker(const http::Request& req) {
  for (const auto& [name, value] : req.headers.fields())
    if (lower_starts_with(name, "x-plex-")) return true;
  std::string_view q = req.query;
  while (!q.empty()) {
    auto amp = q.find('&');
    auto param = q.substr(0, amp);
    // Without a "=" the whole parameter is the key, so a bare X-Plex-Token counts as well; the
    // value is not looked at.
    auto key = param.substr(0, param.find('='));
    if (http::iequals(key, "X-Plex-Token")) return true;
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  std::string_view path = req.path;
  for (auto p : kPlexPaths) {
    if (path == p) return true;
    // The next character must be a slash: "/library/x" matches, "/libraryx" does not.
    if (path.size() > p.size() && path.starts_with(p) && path[p.size()] == '/') return true;
  }
  return false;
}

boost::asio::awaitable<http::Response> media_passthrough(const MuxState& state, http::Request& req) {
  // A service counts only when it has a port right now; a null entry, no port function or an empty
  // port all mean absent.
  auto available = [](const std::shared_ptr<const net::proxy::Upstream>& u) {
    return u && u->port && u->port().has_value();
  };
  const bool jellyfin = available(state.services.jellyfin);
  const bool plex = available(state.services.plex);
  if (!jellyfin && !plex) co_return text_response(404, kNotFound);
  const net::proxy::Upstream* chosen = nullptr;
  if (jellyfin && plex)
    chosen = has_plex_marker(req) ? state.services.plex.get() : state.services.jellyfin.get();
  else
    chosen = jellyfin ? state.services.jellyfin.get() : state.services.plex.get();
  // `chosen` is borrowed from `state`, which must therefore outlive the whole forward; the
  // fallback route's lambda holds it.
  co_return co_await net::proxy::forward(*chosen, req, req.meta.peer.address(), req.meta.tls);
}

}  // namespace hostdesk::syncplay::mux
