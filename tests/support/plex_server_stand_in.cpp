/*
 * Simulates a Plex server for tests. A request is reduced to a route name, logged, and then
 * answered from the scripted replies for that route while some remain, or else by answer(), which
 * reads and changes the library table and preferences. The script and log share one mutex and the
 * server's own state has another, so tests may change either while requests are being served.
 * Scripted replies come before the token check, so they are given whatever token the request
 * carries.
 */
#include "support/plex_server_stand_in.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/http/url.h"

namespace hostdesk::test {

namespace http = platform::http;
using nlohmann::json;

platform::http::Pairs LoggedRequest::pairs() const {
  // A query that cannot be parsed gives an empty list, so it looks the same as a request without
  // one.
  auto p = http::parse_form(query);
  return p ? *p : http::Pairs{};
}

void StandInScript::script(const std::string& route, std::vector<StandInReply> replies) {
  std::lock_guard lock(mutex_);
  // Assignment replaces replies still waiting for the route instead of adding to them.
  scripts_[route] = std::move(replies);
}

std::optional<StandInReply> StandInScript::next(const std::string& route) {
  std::lock_guard lock(mutex_);
  auto it = scripts_.find(route);
  // A used-up list counts as no script. With two replies queued, the first two requests take them
  // in order and the third gets the normal answer.
  if (it == scripts_.end() || it->second.empty()) return std::nullopt;
  StandInReply r = std::move(it->second.front());
  it->second.erase(it->second.begin());
  return r;
}

void StandInScript::log(const http::Request& req, const std::string& route) {
  std::lock_guard lock(mutex_);
  // log_ and routes_ grow together under one lock, so entry i in both describes the same request.
  log_.push_back({req.method, req.path, req.query, req.headers, req.body});
  routes_.push_back(route);
}

std::vector<LoggedRequest> StandInScript::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::size_t StandInScript::count(const std::string& route) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  // Compares route names, not raw paths: deletes of sections 1 and 2 both count under "DELETE
  // /library/sections/{key}".
  for (const auto& r : routes_) n += r == route;
  return n;
}

void StandInScript::clear_log() {
  std::lock_guard lock(mutex_);
  log_.clear();
  routes_.clear();
}

asio::awaitable<http::Response> hang_until(std::shared_ptr<bool> stopping) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // 600 waits of 100 ms give the one-minute limit; the flag is looked at between waits.
  for (int i = 0; i < 600 && !*stopping; ++i) {
    timer.expires_after(std::chrono::milliseconds(100));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return http::bare(503);
}

namespace {

std::string route_of(const http::Request& req) {
  std::string path = req.path;
  constexpr std::string_view kSections = "/library/sections/";
  // "/library/sections/7" becomes "/library/sections/{key}", so one script entry covers every
  // library. The refresh-all path shares the prefix and must keep its own name.
  if (path.starts_with(kSections) && path != "/library/sections/all/refresh") path = "/library/sections/{key}";
  return req.method + " " + path;
}

std::vector<std::string> all_of(const http::Pairs& pairs, std::string_view key) {
  std::vector<std::string> out;
  for (const auto& [k, v] : pairs)
    if (k == key) out.push_back(v);
  return out;
}

std::string first_of(const http::Pairs& pairs, std::string_view key) {
  auto all = all_of(pairs, key);
  return all.empty() ? std::string() : all.front();
}

http::Response container(json mc) { return http::json(200, json{{"MediaContainer", std::move(mc)}}.dump()); }

}  // namespace

PlexServerStandIn::PlexServerStandIn(IoThreads& io) {
  http::Router r;
  r.fallback([this, stopping = stopping_](http::Request& req) -> asio::awaitable<http::Response> {
    const std::string route = route_of(req);
    // Logged before any answer is chosen, so hung and scripted requests are counted too.
    script_.log(req, route);
    if (auto scripted = script_.next(route)) {
      if (scripted->hang) co_return co_await hang_until(stopping);
      co_return http::bare(scripted->status, scripted->body);
    }
    co_return answer(req, route);
  });
  server_ = std::make_unique<LoopbackHttpServer>(io, std::move(r));
}

PlexServerStandIn::~PlexServerStandIn() {
  *stopping_ = true;
  // The flag is raised first so that held requests can finish. The handler uses this object, so
  // the server goes while the other members still exist.
  server_.reset();
}

void PlexServerStandIn::set_identity(json c) {
  std::lock_guard lock(mutex_);
  identity_ = std::move(c);
}
void PlexServerStandIn::set_friendly_name(std::string name) {
  std::lock_guard lock(mutex_);
  friendly_name_ = std::move(name);
}
void PlexServerStandIn::require_token(std::optional<std::string> token) {
  std::lock_guard lock(mutex_);
  token_ = std::move(token);
}
void PlexServerStandIn::set_libraries(std::vector<Library> libraries) {
  std::lock_guard lock(mutex_);
  libraries_ = std::move(libraries);
}
std::vector<PlexServerStandIn::Library> PlexServerStandIn::libraries() const {
  std::lock_guard lock(mutex_);
  return libraries_;
}
void PlexServerStandIn::set_custom_connections(std::optional<std::string> value) {
  std::lock_guard lock(mutex_);
  custom_connections_ = std::move(value);
}
std::optional<std::string> PlexServerStandIn::custom_connections() const {
  std::lock_guard lock(mutex_);
  return custom_connections_;
}

http::Response PlexServerStandIn::answer(const http::Request& req, const std::string& route) {
  const auto pairs = http::parse_form(req.query).value_or(http::Pairs{});
  std::lock_guard lock(mutex_);
  // Identity is answered ahead of the token check, so it works without a token.
  if (route == "GET /identity") return container(identity_);
  if (token_ && req.headers.get("X-Plex-Token") != std::optional<std::string_view>(*token_)) return http::bare(401);
  if (route == "GET /") return container({{"friendlyName", friendly_name_}});
  if (route == "GET /library/sections") {
    // Starts as an array so that an empty table is sent as [] and not as null.
    json dirs = json::array();
    for (const auto& l : libraries_) {
      json locs = json::array();
      for (const auto& p : l.locations) locs.push_back({{"path", p}});
      dirs.push_back({{"key", l.key},
                      {"title", l.title},
                      {"type", l.type},
                      {"agent", l.agent},
                      {"scanner", l.scanner},
                      {"language", l.language},
                      {"Location", locs}});
    }
    return container({{"Directory", dirs}});
  }
  if (route == "POST /library/sections") {
    // Values follow the field order of Library. Keys count up from 100, so the first library added
    // gets "100". A missing parameter becomes an empty string, and each repeated "location" adds a
    // folder.
    libraries_.push_back({std::to_string(next_key_++), first_of(pairs, "name"), first_of(pairs, "type"),
                          first_of(pairs, "agent"), first_of(pairs, "scanner"), first_of(pairs, "language"),
                          all_of(pairs, "location")});
    return http::bare(200);
  }
  if (route == "DELETE /library/sections/{key}" || route == "PUT /library/sections/{key}") {
    const auto key = http::percent_decode(std::string_view(req.path).substr(std::string_view("/library/sections/").size()));
    // A key that fails to decode matches no library and so ends in the 404 below.
    auto it = std::find_if(libraries_.begin(), libraries_.end(), [&](const Library& l) { return key && l.key == *key; });
    if (it == libraries_.end()) return http::bare(404);
    if (req.method == "DELETE") {
      libraries_.erase(it);
    } else {
      // Only the folders change, and they are replaced as a whole: a PUT without "location" leaves
      // the library with none.
      it->locations = all_of(pairs, "location");
    }
    return http::bare(200);
  }
  if (route == "GET /library/sections/all/refresh") return http::bare(200);
  if (route == "GET /:/prefs") {
    json settings = json::array({{{"id", "FriendlyName"}, {"value", friendly_name_}}});
    if (custom_connections_) settings.push_back({{"id", "customConnections"}, {"value", *custom_connections_}});
    return container({{"Setting", settings}});
  }
  if (route == "PUT /:/prefs") {
    // Other preferences are accepted but not stored. If customConnections is repeated, the last
    // value stays.
    for (const auto& [k, v] : pairs)
      if (k == "customConnections") custom_connections_ = v;
    return http::bare(200);
  }
  return http::bare(404);
}

}  // namespace hostdesk::test
