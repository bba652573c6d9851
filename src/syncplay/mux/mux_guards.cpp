// The two guards around every request of the port: the vanilla guard (the
// port looks like a plain Syncplay server) and the origin guard (which web
// pages may use it, and their CORS answers).

#include <algorithm>
#include <cctype>

#include "syncplay/mux/mux.h"
#include "syncplay/room/room_server.h"

namespace hostdesk::syncplay::mux {
namespace {

constexpr std::string_view kAllowMethods = "GET, HEAD, PUT, POST, PATCH, DELETE, OPTIONS";
constexpr std::string_view kAllowHeaders =
    "Authorization, Range, Content-Type, X-Corvanith-Session, X-MAL-CLIENT-ID";
// Seconds for which a browser may reuse a preflight answer, here ten minutes.
constexpr std::string_view kMaxAge = "600";
constexpr std::string_view kExposeHeaders = "Content-Range, Accept-Ranges, Content-Length, Content-Type";

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Unicode white space as UTF-8 sequences, for trimming setting entries.
std::size_t white_at(std::string_view s, std::size_t i) {
  // Where char is signed, bytes from 0x80 up would be negative and fail the range tests, hence the
  // cast. The function returns the byte length of the white space at i, or 0 when there is none.
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  auto starts = [&](std::string_view seq) { return s.substr(i, seq.size()) == seq; };
  static constexpr std::string_view kMulti[] = {"\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80",
                                                "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                                                "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (auto seq : kMulti)
    if (starts(seq)) return seq.size();
  // Eleven spaces share these two lead bytes and differ only in the third, so a range test
  // replaces eleven table entries. The size check guards the read of that third byte.
  if (starts("\xE2\x80") && s.size() > i + 2) {
    const auto t = static_cast<unsigned char>(s[i + 2]);
    if (t >= 0x80 && t <= 0x8A) return 3;  // U+2000..U+200A
  }
  return 0;
}

std::string_view trim_unicode(std::string_view s) {
  for (;;) {
    if (s.empty()) return s;
    if (auto n = white_at(s, 0)) {
      s.remove_prefix(n);
      continue;
    }
    break;
  }
  for (;;) {
    if (s.empty()) return s;
    bool cut = false;
    // Walking backwards, the length of the last character is unknown, so each length is tried.
    // Only a sequence that reaches exactly to the end counts: for a trailing C2 A0, length 1 sees
    // the bare A0 and fails, length 2 matches and is cut.
    for (std::size_t len : {1u, 2u, 3u}) {
      if (s.size() < len) break;
      const std::size_t at = s.size() - len;
      if (white_at(s, at) == len) {
        s.remove_suffix(len);
        cut = true;
        break;
      }
    }
    if (!cut) return s;
  }
}

// A server that is gone counts as vanilla, so late requests get the plain 404 and no handler runs.
bool vanilla_or_gone(const std::weak_ptr<RoomServer>& weak) {
  auto rs = weak.lock();
  if (!rs) return true;
  auto lock = rs->lock();
  return rs->config().vanilla_mode;
}

bool starts_with_access_control(std::string_view name) {
  constexpr std::string_view kPrefix = "access-control-";
  if (name.size() < kPrefix.size()) return false;
  return iequal(name.substr(0, kPrefix.size()), kPrefix);
}

}  // namespace

bool is_true(std::optional<std::string_view> value) { return value && iequal(*value, "true"); }

bool is_header_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7E);
  });
}

std::optional<std::string> normalize_origin(std::string_view text) {
  std::string_view t = trim_unicode(text);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  std::string out(t);
  for (char& c : out) c = lower(c);
  std::string_view rest;
  if (out.starts_with("https://")) {
    rest = std::string_view(out).substr(8);
  } else if (out.starts_with("http://")) {
    rest = std::string_view(out).substr(7);
  } else {
    return std::nullopt;
  }
  if (rest.empty()) return std::nullopt;
  // Slash, "@" and "?" are not on the list, so a path, user name or query makes the text no
  // origin. Colon and brackets are let through for ports and IPv6 hosts; their placement is not
  // checked.
  for (char c : rest) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':' ||
                    c == '[' || c == ']';
    if (!ok) return std::nullopt;
  }
  return out;
}

bool origin_allowed(const std::weak_ptr<RoomServer>& weak, std::string_view origin) {
  auto rs = weak.lock();
  if (!rs) return false;
  auto lock = rs->lock();
  // Only the incoming origin is normalised, so the entries of web_origins must already be in
  // normal form to match. The comparison is exact: another scheme or port is another origin.
  auto normal = normalize_origin(origin);
  if (!normal) return false;
  const auto& list = rs->config().web_origins;
  return std::find(list.begin(), list.end(), *normal) != list.end();
}

http::Middleware vanilla_guard(StatePtr state) {
  return [state](http::Request& req, const http::Next& next) -> boost::asio::awaitable<http::Response> {
    // The mode is read anew for each request, so a change of vanilla_mode takes effect without
    // building the router again. The captured state belongs to the returned closure, which must
    // outlive the calls running in it.
    if (vanilla_or_gone(state->room_server)) {
      auto r = text_response(404, kNotFound);
      r.headers.set("Connection", "close");
      r.close = true;
      co_return r;
    }
    co_return co_await next(req);
  };
}

http::Middleware cors_guard(StatePtr state) {
  return [state](http::Request& req, const http::Next& next) -> boost::asio::awaitable<http::Response> {
    auto origin_header = req.headers.get("Origin");
    // Clients other than web pages usually send no Origin, and CORS does not concern them, so they
    // pass with their answer unchanged.
    if (!origin_header || !is_header_text(*origin_header)) co_return co_await next(req);
    // Copied because the header value is a view into the request, and the text is still needed
    // after next has run with that request.
    const std::string origin(*origin_header);

    std::optional<std::string_view> rest;
    if (origin.starts_with("https://"))
      rest = std::string_view(origin).substr(8);
    else if (origin.starts_with("http://"))
      rest = std::string_view(origin).substr(7);
    auto host = req.headers.get("Host");
    // A page served from this very host and port is same-origin and needs no CORS headers. Origin
    // carries a scheme and Host does not, so the scheme is cut off before comparing.
    if (rest && host && is_header_text(*host) && iequal(*rest, *host)) co_return co_await next(req);

    // Refusal comes before next, so a request from a page that is not allowed has no effect beyond
    // this answer.
    if (!origin_allowed(state->room_server, origin)) co_return text_response(403, kOriginRefused);

    // Preflights are answered here and do not reach the routes. An OPTIONS request without the
    // second header is an ordinary request and goes on.
    if (req.method == "OPTIONS" && req.headers.has("Access-Control-Request-Method")) {
      http::Response r = text_response(204, "");
      r.headers.add("Access-Control-Allow-Origin", origin);
      // The answer depends on the Origin header, so a cache must not hand it to a page from
      // another origin.
      r.headers.add("Vary", "Origin");
      r.headers.add("Access-Control-Allow-Methods", std::string(kAllowMethods));
      r.headers.add("Access-Control-Allow-Headers", std::string(kAllowHeaders));
      r.headers.add("Access-Control-Max-Age", std::string(kMaxAge));
      if (is_true(req.headers.get("access-control-request-private-network")))
        r.headers.add("access-control-allow-private-network", "true");
      co_return r;
    }

    http::Response r = co_await next(req);
    // Handlers, the media pass-through among them, may have set CORS headers of their own. They
    // are all dropped first, because browsers reject an answer with two
    // Access-Control-Allow-Origin values.
    http::Headers kept;
    for (const auto& [name, value] : r.headers.fields())
      if (!starts_with_access_control(name)) kept.add(name, value);
    r.headers = std::move(kept);
    // The origin is sent back exactly as received, not in its normal form, since the browser
    // compares it with its own spelling.
    r.headers.set("Access-Control-Allow-Origin", origin);
    // Added rather than set, so that a Vary value from the handler survives.
    r.headers.add("Vary", "Origin");
    r.headers.set("Access-Control-Expose-Headers", std::string(kExposeHeaders));
    // Lets allowed pages embed media from here even where the browser would block resources from
    // another origin.
    r.headers.set("cross-origin-resource-policy", "cross-origin");
    co_return r;
  };
}

}  // namespace hostdesk::syncplay::mux
