/*
 * Serves a small imitation of the Plex account API over loopback HTTPS. Each request is reduced to
 * a route name, logged, and then answered from the script if one is waiting for that route,
 * otherwise by answer() from the state the setters hold. One mutex guards that state, because a
 * test changes it while server threads read it. Pins, polls and shares change as requests come in,
 * so the order of requests matters.
 */
#include "support/plex_account_stand_in.h"

#include "platform/tls/context.h"

namespace hostdesk::test {

namespace http = platform::http;
using nlohmann::json;

namespace {

std::vector<std::string> segments(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    // Drops the leading slash, which the path must have. "/api/v2/pins/7000" gives api, v2, pins,
    // 7000; a trailing slash adds an empty last part.
    path.remove_prefix(1);
    auto end = path.find('/');
    out.emplace_back(path.substr(0, end));
    if (end == std::string_view::npos) break;
    path.remove_prefix(end);
  }
  return out;
}

std::string route_of(const http::Request& req) {
  // Ids are replaced so that scripts and counts need not know them: "GET /api/v2/pins/7000"
  // becomes "GET /api/v2/pins/{id}". The number of parts is compared first, which keeps the
  // indexing in range. Other paths stay as they are.
  auto s = segments(req.path);
  std::string p = req.path;
  if (s.size() == 4 && s[0] == "api" && s[1] == "v2" && s[2] == "pins") p = "/api/v2/pins/{id}";
  if (s.size() == 3 && s[0] == "api" && s[1] == "servers") p = "/api/servers/{id}";
  if (s.size() == 5 && s[0] == "api" && s[1] == "servers" && s[3] == "shared_servers")
    p = "/api/servers/{id}/shared_servers/{id}";
  if (s.size() == 4 && s[0] == "api" && s[1] == "v2" && s[2] == "shared_servers") p = "/api/v2/shared_servers/{id}";
  return req.method + " " + p;
}

}  // namespace

PlexAccountStandIn::PlexAccountStandIn(IoThreads& io, const TestCa& ca, std::filesystem::path ca_file)
    : ca_file_(std::move(ca_file)) {
  const auto leaf = ca.issue({"localhost"}, {"127.0.0.1"});
  auto tls = platform::tls::ServerContext::from_pem(leaf.chain_pem, leaf.key_pem);
  if (!tls) throw std::runtime_error(tls.error());
  http::Router r;
  r.fallback([this, stopping = stopping_](http::Request& req) -> asio::awaitable<http::Response> {
    const std::string route = route_of(req);
    // Logged before the script is asked, so scripted and held requests are counted too.
    script_.log(req, route);
    // A scripted answer bypasses answer(), so it creates no pin, counts no poll and changes no
    // share.
    if (auto scripted = script_.next(route)) {
      if (scripted->hang) co_return co_await hang_until(stopping);
      co_return http::bare(scripted->status, scripted->body);
    }
    co_return answer(req, route);
  });
  server_ = std::make_unique<LoopbackHttpServer>(io, std::move(r), *tls);
}

PlexAccountStandIn::~PlexAccountStandIn() {
  *stopping_ = true;
  // The flag is set first so that held requests can finish, and the server goes before the members
  // its handler uses.
  server_.reset();
}

std::string PlexAccountStandIn::base() const { return "https://127.0.0.1:" + std::to_string(server_->port()); }

void PlexAccountStandIn::set_pin(json expires_in, int polls, std::string token) {
  std::lock_guard lock(mutex_);
  expires_in_ = std::move(expires_in);
  // Applies to pins already handed out as well, since answer() compares their poll counts with the
  // current value.
  approve_after_ = polls;
  approved_token_ = std::move(token);
}
void PlexAccountStandIn::set_user(json user) {
  std::lock_guard lock(mutex_);
  user_ = std::move(user);
}
void PlexAccountStandIn::set_resources(json resources) {
  std::lock_guard lock(mutex_);
  resources_ = std::move(resources);
}
void PlexAccountStandIn::set_server_xml(std::string xml) {
  std::lock_guard lock(mutex_);
  server_xml_ = std::move(xml);
}
void PlexAccountStandIn::set_invite_answer(json answer) {
  std::lock_guard lock(mutex_);
  invite_answer_ = std::move(answer);
}
void PlexAccountStandIn::set_shares(std::set<std::string> shares) {
  std::lock_guard lock(mutex_);
  shares_ = std::move(shares);
}
std::set<std::string> PlexAccountStandIn::shares() const {
  std::lock_guard lock(mutex_);
  return shares_;
}

http::Response PlexAccountStandIn::answer(const http::Request& req, const std::string& route) {
  std::lock_guard lock(mutex_);
  const auto token = req.headers.get("X-Plex-Token");
  const auto unauthorized = [] { return http::json(401, R"({"errors":[{"code":1001,"message":"User could not be authenticated"}]})"); };
  if (route == "POST /api/v2/pins") {
    const std::uint64_t id = next_pin_++;
    polls_[id] = 0;
    json pin = {{"id", id}, {"code", "CODE" + std::to_string(id)}, {"authToken", nullptr}};
    if (!expires_in_.is_null()) pin["expiresIn"] = expires_in_;
    return http::json(201, pin.dump());
  }
  if (route == "GET /api/v2/pins/{id}") {
    const std::uint64_t id = std::stoull(segments(req.path)[3]);
    auto it = polls_.find(id);
    if (it == polls_.end()) return http::json(404, R"({"errors":[{"code":1020,"message":"Code not found or expired"}]})");
    ++it->second;
    // The current poll is already counted. With 2, the first poll gets a null token and the second
    // the real one; 0 and 1 both approve on the first poll, and a negative value never does.
    const bool approved = approve_after_ >= 0 && it->second >= approve_after_;
    json pin = {{"id", id}, {"code", "CODE" + std::to_string(id)}, {"expiresIn", 1800},
                {"authToken", approved ? json(approved_token_) : json(nullptr)}};
    return http::json(200, pin.dump());
  }
  // The pin routes above need no token, as a client has none until its pin is approved. From here
  // on only the current approved token passes, so set_pin() with another token shuts out the
  // earlier one.
  if (!token || *token != approved_token_) return unauthorized();
  if (route == "GET /api/v2/user") return http::json(200, user_.dump());
  if (route == "GET /api/v2/resources") return http::json(200, resources_.dump());
  if (route == "GET /api/servers/{id}") {
    http::Response res = http::bare(200, server_xml_);
    res.headers.set("Content-Type", "application/xml");
    return res;
  }
  if (route == "POST /api/v2/shared_servers") {
    // The request body is not read: the new share takes its id from the prepared answer. By
    // default that is 9001, so a later DELETE of 9001 gets 200 and a second one 404.
    shares_.insert(invite_answer_.value("id", std::string()));
    return http::json(201, invite_answer_.dump());
  }
  // Accepts whatever ids the path holds and leaves the shares unchanged; a test checks such a
  // request through the log.
  if (route == "PUT /api/servers/{id}/shared_servers/{id}") return http::bare(200);
  if (route == "DELETE /api/v2/shared_servers/{id}") {
    auto id = http::percent_decode(segments(req.path)[3]).value_or("");
    if (shares_.erase(id) == 0) return http::bare(404);
    return http::bare(200);
  }
  return http::bare(404);
}

}  // namespace hostdesk::test
