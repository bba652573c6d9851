/*
 * Trades one-time link tokens for browser sessions. issue_link stores a random token with its time
 * of issue in the hub; auth removes that token when the browser presents it, stores a fresh
 * session id and redirects to "/" with the cookie, which has_session looks up on later requests.
 * Links and sessions have separate mutexes in the hub, and no function here holds both at once.
 */
#include "web/auth.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/crypto/random.h"
#include "platform/encoding.h"
#include "platform/http/url.h"
#include "web/hub.h"

namespace hostdesk::web {

namespace http = platform::http;

namespace {

constexpr std::size_t kTokenBytes = 32;

// Drops links kLinkLifetime old or older; the caller holds the links lock.
void drop_expired_locked(WebHub& h, platform::MonoTime now) {
  std::erase_if(h.links, [&](const PanelLink& l) { return now - l.created >= kLinkLifetime; });
}

}  // namespace

std::string random_token() {
  const auto bytes = platform::crypto::random_array<kTokenBytes>();
  return platform::hex_encode(bytes);
}

bool is_visible_header_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b < 0x7f);
  });
}

Result<std::string> issue_link() {
  auto& h = hub();
  const std::uint16_t port = h.port.load();
  // Turning the panel off stores port 0, so no link is stored without an address to open it at.
  if (port == 0) return fail(std::string(kBrowserOff));
  auto token = random_token();
  {
    const auto now = h.clock.load()->now_mono();
    std::lock_guard lock(h.links_mutex);
    drop_expired_locked(h, now);
    h.links.push_back(PanelLink{token, now});
  }
  return fmt::format("http://127.0.0.1:{}/api/auth?token={}", port, token);
}

http::Response redirect_home(std::optional<std::string> cookie) {
  auto r = http::bare(303);
  r.headers.add("Location", "/");
  // A value with a control character such as a line break is left out, and the redirect goes
  // without a cookie.
  if (cookie && is_visible_header_text(*cookie)) r.headers.add("Set-Cookie", std::move(*cookie));
  return r;
}

bool cookie_has_session(std::string_view value) {
  auto& sessions = hub().sessions;
  while (true) {
    const auto semi = value.find(';');
    std::string_view piece = value.substr(0, semi);
    const auto first = piece.find_first_not_of(" \t");
    piece = first == std::string_view::npos ? std::string_view{} : piece.substr(first);
    const auto last = piece.find_last_not_of(" \t");
    piece = piece.substr(0, last == std::string_view::npos ? 0 : last + 1);
    // The size test keeps the index below in range, and the '=' test rejects longer names such as
    // "cvhd_session2=x". An unknown id does not end the search, as a later pair may match.
    if (piece.size() > kSessionCookie.size() && piece.starts_with(kSessionCookie) &&
        piece[kSessionCookie.size()] == '=') {
      if (sessions.contains(std::string(piece.substr(kSessionCookie.size() + 1)))) return true;
    }
    if (semi == std::string_view::npos) return false;
    value.remove_prefix(semi + 1);
  }
}

bool has_session(const http::Headers& headers) {
  auto& h = hub();
  std::lock_guard lock(h.sessions_mutex);
  for (auto value : headers.get_all("Cookie")) {
    // Skips just this header value; later Cookie headers still count.
    if (!is_visible_header_text(value)) continue;
    if (cookie_has_session(value)) return true;
  }
  return false;
}

http::Response auth(const http::Request& req) {
  auto query = http::read_query(req.query, {{"token", true}});
  if (!query) return http::query_rejection(query.error());
  const std::string& token = query->at("token");
  auto& h = hub();
  bool found = false;
  {
    const auto now = h.clock.load()->now_mono();
    std::lock_guard lock(h.links_mutex);
    drop_expired_locked(h, now);
    // Finding and erasing under one lock makes the token single-use: of two requests with the same
    // token, one gets the session.
    found = std::erase_if(h.links, [&](const PanelLink& l) { return l.token == token; }) > 0;
  }
  if (found) {
    auto id = random_token();
    {
      std::lock_guard lock(h.sessions_mutex);
      h.sessions.insert(id);
    }
    return redirect_home(fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", kSessionCookie, id));
  }
  // A browser that is already signed in and reopens a used link goes home instead of seeing the
  // expired page.
  if (has_session(req.headers)) return redirect_home(std::nullopt);
  auto page = http::bare(403, std::string(kExpiredPage));
  page.headers.add("Content-Type", "text/html; charset=utf-8");
  return page;
}

}  // namespace hostdesk::web
