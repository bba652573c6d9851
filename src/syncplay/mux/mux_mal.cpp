/*
 * Relays token and API requests to the MyAnimeList endpoints and turns each outcome into a reply.
 * Both routes first run the guard, which checks the Origin and then the rate limit, and only then
 * read the body, so a refused caller costs no buffering. One client, made by the proxy, sends the
 * requests of both routes, and mal_reply maps what comes back. The API route also checks the path
 * and encodes it anew before building the URL.
 */
#include "syncplay/mux/mux_mal.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/http/url.h"

namespace hostdesk::syncplay::mux {
namespace {

bool path_char(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string without(std::string text, std::string_view url) {
  // An empty needle is found at 0 every time and erases nothing, so the loop below would never
  // end.
  if (url.empty()) return text;
  // Searches from the start after each cut, as the joined sides can form the needle again: cutting
  // "ab" from "aabb" leaves "ab", which the next pass removes.
  for (auto at = text.find(url); at != std::string::npos; at = text.find(url)) text.erase(at, url.size());
  return text;
}

// Reads the streamed body up to `limit`; nothing when it is longer or fails.
boost::asio::awaitable<std::optional<std::string>> read_body(http::Request& req, std::size_t limit) {
  std::string body;
  if (!req.body_reader) co_return body;
  if (auto len = req.body_reader->content_length(); len && *len > limit) co_return std::nullopt;
  char buf[16 * 1024];
  for (;;) {
    auto got = co_await req.body_reader->read(boost::asio::buffer(buf));
    if (!got) co_return std::nullopt;
    if (*got == 0) break;
    // Also covers a body with no declared length. Tested before the append, so exactly `limit`
    // bytes pass and no more are kept.
    if (body.size() + *got > limit) co_return std::nullopt;
    body.append(buf, *got);
  }
  co_return body;
}

http::Response too_large() {
  auto r = text_response(413, kMalTooLarge);
  r.close = true;  // the rest of the body is not read
  return r;
}

}  // namespace

platform::http::ClientConfig& http_client_builder(platform::http::ClientConfig& config) {
  config.user_agent = std::string(kUserAgent);
  return config;
}

MalProxy::MalProxy(MalEndpoints endpoints) : endpoints_(std::move(endpoints)) {
  platform::http::ClientConfig cfg;
  http_client_builder(cfg);
  cfg.connect_timeout = std::chrono::seconds(15);
  cfg.timeout = std::chrono::seconds(30);
  cfg.blocking_executor = endpoints_.blocking_executor;
  auto c = platform::http::Client::create(cfg);
  if (!c) {
    platform::http::ClientConfig plain;
    plain.blocking_executor = endpoints_.blocking_executor;
    c = platform::http::Client::create(plain);
  }
  if (!c) std::abort();  // not even a default client: nothing can work
  client_ = *c;
}

// A sliding window for each address and kind, so token and API calls are counted apart. After ten
// token calls at 0 s, one at 59 s is refused; at 60 s the old entries expire and it is admitted.
bool MalProxy::admit(const boost::asio::ip::address& client, MalKind kind) {
  const std::size_t limit = kind == MalKind::token ? kMalTokenLimit : kMalApiLimit;
  const auto now = endpoints_.clock->now_mono();
  auto old = [&](platform::MonoTime t) { return now - t >= kMalWindow; };
  std::lock_guard lock(mutex_);
  // The sweep covers the whole map, not just this caller, so addresses that stop calling don't
  // pile up.
  for (auto it = recent_.begin(); it != recent_.end();) {
    if (it->second.empty() || old(it->second.back()))
      it = recent_.erase(it);
    else
      ++it;
  }
  auto& q = recent_[{client.to_string(), kind}];
  while (!q.empty() && old(q.front())) q.pop_front();
  if (q.size() >= limit) return false;
  q.push_back(now);
  return true;
}

// The Origin comes first, so a refused page doesn't use up the address's slots. A request without
// an Origin is refused too.
std::optional<http::Response> mal_guard(const std::weak_ptr<RoomServer>& room_server, MalProxy& mal,
                                        const http::Headers& headers, const boost::asio::ip::address& client,
                                        MalKind kind) {
  auto origin = headers.get("Origin");
  if (!origin || !is_header_text(*origin) || !origin_allowed(room_server, *origin))
    return text_response(403, kMalOriginRefused);
  if (!mal.admit(client, kind)) return text_response(429, kMalTooMany);
  return std::nullopt;
}

// An upstream status such as 401 passes through unchanged. 502 stands in for no answer, a failed
// or oversized body, or a status outside 100 to 999. The URL is cut from error texts.
http::Response mal_reply(const Result<platform::http::ClientResponse>& outcome, std::string_view url) {
  if (!outcome) return text_response(502, "MyAnimeList didn't answer: " + without(outcome.error(), url));
  const auto& a = *outcome;
  if (a.body_error) return text_response(502, std::string(kMalAnswerFailed) + without(*a.body_error, url));
  if (a.too_large) return text_response(502, kMalAnswerTooLarge);
  http::Response r =
      http::bare(a.status >= 100 && a.status <= 999 ? static_cast<unsigned>(a.status) : 502, a.body);
  if (auto ct = a.headers.get("Content-Type")) r.headers.add("Content-Type", std::string(*ct));
  return r;
}

// Only a whole piece counts: "a/../b" is refused, while "a..b" passes.
bool mal_path_allowed(std::string_view decoded) {
  if (decoded.find('\\') != std::string_view::npos) return false;
  for (std::size_t start = 0;;) {
    auto slash = decoded.find('/', start);
    if (decoded.substr(start, slash == std::string_view::npos ? decoded.npos : slash - start) == "..")
      return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Splits at "/" before decoding, which keeps the segment borders: "a%2fb/c%41" becomes "a%2Fb/cA".
// Decoding first would turn the escaped slash into a real one.
std::optional<std::string> mal_upstream_path(std::string_view raw) {
  std::string out;
  for (std::size_t start = 0;;) {
    auto slash = raw.find('/', start);
    auto seg = platform::http::percent_decode(
        raw.substr(start, slash == std::string_view::npos ? raw.npos : slash - start));
    if (!seg) return std::nullopt;
    for (char ch : *seg) {
      // Plain char may be signed; the cast makes byte 0xC3 come out as %C3, not as a negative
      // number.
      const auto c = static_cast<unsigned char>(ch);
      if (path_char(c))
        out.push_back(ch);
      else
        out += fmt::format("%{:02X}", c);
    }
    if (slash == std::string_view::npos) return out;
    out.push_back('/');
    start = slash + 1;
  }
}

void mount_mal_routes(http::Router& r, const StatePtr& state) {
  r.post("/corvanith/mal/token",
         [state](http::Request& req) -> boost::asio::awaitable<http::Response> {
           if (auto refusal = mal_guard(state->room_server, *state->mal, req.headers, req.meta.peer.address(),
                                        MalKind::token))
             co_return std::move(*refusal);
           auto body = co_await read_body(req, kMalTokenBodyLimit);
           if (!body) co_return too_large();
           const auto& ep = state->mal->endpoints();
           auto up = platform::http::ClientRequest::post(ep.token_url);
           up.header("Content-Type", "application/x-www-form-urlencoded");
           up.body = std::move(*body);
           up.max_body = kMalBodyLimit;
           up.keep_failed_answer = true;
           auto outcome = co_await state->mal->client().send(std::move(up));
           co_return mal_reply(outcome, ep.token_url);
         },
         {.body = http::BodyMode::stream});
  r.any("/corvanith/mal/api/{*path}",
        [state](http::Request& req) -> boost::asio::awaitable<http::Response> {
          if (auto refusal = mal_guard(state->room_server, *state->mal, req.headers, req.meta.peer.address(),
                                       MalKind::api))
            co_return std::move(*refusal);
          // The route matched, so the path starts with the prefix.
          std::string_view raw = req.path;
          raw.remove_prefix(std::min(raw.size(), kMalApiPrefix.size()));
          auto path = mal_upstream_path(raw);
          if (!mal_path_allowed(req.param("path")) || !path) co_return text_response(400, kMalBadPath);
          std::string_view p = *path;
          while (!p.empty() && p.front() == '/') p.remove_prefix(1);
          // Slashes are trimmed on both sides of the join, so exactly one stands between base and
          // path.
          std::string base = state->mal->endpoints().api_base;
          while (!base.empty() && base.back() == '/') base.pop_back();
          std::string url = base + "/" + std::string(p);
          // Looks for the "?" itself, so a query that is present but empty still keeps its "?".
          if (req.target.find('?') != std::string::npos) url += "?" + req.query;
          auto body = co_await read_body(req, kMalBodyLimit);
          if (!body) co_return too_large();
          auto up = platform::http::ClientRequest::make(req.method, url);
          // Of the caller's headers only these three are copied; Cookie and Origin, for example,
          // are not.
          for (const char* name : {"authorization", "x-mal-client-id", "content-type"})
            if (auto v = req.headers.get(name)) up.header(name, std::string(*v));
          up.body = std::move(*body);
          up.max_body = kMalBodyLimit;
          up.keep_failed_answer = true;
          auto outcome = co_await state->mal->client().send(std::move(up));
          co_return mal_reply(outcome, url);
        },
        {.body = http::BodyMode::stream});
}

}  // namespace hostdesk::syncplay::mux
