/*
 * Answers ACME requests from a script the test sets, over a loopback HTTPS server. One fallback
 * route passes each request to answer(), which logs it, issues a nonce and picks the reply by an
 * ordered chain of checks. The setters, the log readers and answer() share one mutex, so a test
 * may change the script while the server runs. A response status of 0 never goes out: it tells the
 * route to hold the request.
 */
#include "support/acme_stand_in.h"

#include "platform/encoding.h"
#include "platform/json.h"
#include "platform/tls/context.h"

namespace hostdesk::test {

namespace http = platform::http;
using platform::json::Json;

namespace {

// The nonce sits inside the signed body: the "protected" member is base64url text that decodes to
// another JSON object. A failure at any step gives an empty string, so a malformed request is
// still logged. The type checks come first because get would throw on a value that is not a
// string.
std::string nonce_of(const std::string& body) {
  auto doc = platform::json::parse(body);
  if (!doc || !doc->is_object() || !doc->contains("protected") || !(*doc)["protected"].is_string()) return {};
  auto header = platform::base64url_decode((*doc)["protected"].get<std::string>());
  if (!header) return {};
  auto h = platform::json::parse(platform::as_text(*header));
  if (!h || !h->is_object() || !h->contains("nonce") || !(*h)["nonce"].is_string()) return {};
  return (*h)["nonce"].get<std::string>();
}

}  // namespace

AcmeStandIn::AcmeStandIn(IoThreads& io, const TestCa& ca) {
  const auto leaf = ca.issue_localhost();
  auto tls = platform::tls::ServerContext::from_pem(leaf.chain_pem, leaf.key_pem);
  if (!tls) throw std::runtime_error(tls.error());
  http::Router r;
  // The handler holds its own share of the stop flag, so the flag does not depend on this object's
  // lifetime. The object itself is used only before the wait.
  r.fallback([this, stopping = stopping_](http::Request& req) -> asio::awaitable<http::Response> {
    http::Response res = answer(req);
    if (res.status == 0) co_return co_await hold_unanswered(stopping);
    co_return res;
  });
  server_ = std::make_unique<LoopbackHttpServer>(io, std::move(r), *tls);
}

// The flag is raised first so that held requests can end; then the server goes while the members
// its handler uses still exist.
AcmeStandIn::~AcmeStandIn() {
  *stopping_ = true;
  server_.reset();
}

std::string AcmeStandIn::url(const std::string& path) const { return server_->url(path); }
std::string AcmeStandIn::directory_url() const { return url("/dir"); }

void AcmeStandIn::set_authorizations(std::vector<Authz> authz) {
  std::lock_guard lock(mutex_);
  authz_ = std::move(authz);
}
void AcmeStandIn::set_order(std::string created_status, std::vector<OrderState> states) {
  std::lock_guard lock(mutex_);
  created_status_ = std::move(created_status);
  states_ = std::move(states);
  // A new script starts from its first state, however many the old one had used.
  next_state_ = 0;
}
void AcmeStandIn::set_certificate(std::string body) {
  std::lock_guard lock(mutex_);
  certificate_ = std::move(body);
}
void AcmeStandIn::reject_nonces(int n) {
  std::lock_guard lock(mutex_);
  reject_nonces_ = n;
}
void AcmeStandIn::set_account_status(std::string status) {
  std::lock_guard lock(mutex_);
  account_status_ = std::move(status);
}

// The path must match exactly, for example "/authz/0". A second call for the same path replaces
// the first.
void AcmeStandIn::fail_path(const std::string& path, Failure failure) {
  std::lock_guard lock(mutex_);
  failures_[path] = std::move(failure);
}
std::vector<AcmeStandIn::Logged> AcmeStandIn::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}
std::size_t AcmeStandIn::count(const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& l : log_) n += l.path == path;
  return n;
}
std::vector<std::string> AcmeStandIn::issued_nonces() const {
  std::lock_guard lock(mutex_);
  return nonces_;
}

// The caller must hold mutex_. The counter rises before use, so the first nonce is "nonce-1".
std::string AcmeStandIn::fresh_nonce() {
  std::string n = "nonce-" + std::to_string(++nonce_counter_);
  nonces_.push_back(n);
  return n;
}

// The caller must hold mutex_. The index in each authorization URL is the one answer() later
// parses back. A nonempty error must be valid JSON, or parse throws.
std::string AcmeStandIn::order_json(const OrderState& s) const {
  Json o;
  o["status"] = s.status;
  o["identifiers"] = Json::array();
  o["authorizations"] = Json::array();
  for (std::size_t i = 0; i < authz_.size(); ++i) {
    o["identifiers"].push_back({{"type", authz_[i].id_type}, {"value", authz_[i].id_value}});
    o["authorizations"].push_back(url("/authz/" + std::to_string(i)));
  }
  o["finalize"] = url("/finalize");
  if (s.certificate) o["certificate"] = url("/cert");
  if (!s.error.empty()) o["error"] = Json::parse(s.error);
  return o.dump();
}

http::Response AcmeStandIn::answer(const http::Request& req) {
  std::lock_guard lock(mutex_);
  const std::string& path = req.path;
  const bool is_post = req.method == "POST";
  log_.push_back({req.method, path, is_post ? nonce_of(req.body) : std::string()});
  http::Response res;
  // Set before any branch, so refusals and errors carry a fresh nonce too and the client can retry
  // with it.
  res.headers.set("Replay-Nonce", fresh_nonce());
  // Fills the shared response and returns a copy, so extra headers such as Location must be set
  // before the call.
  const auto reply = [&](unsigned status, std::string body, const char* type = "application/json") {
    res.status = status;
    res.body = std::move(body);
    res.headers.set("Content-Type", type);
    return res;
  };
  // Holding comes before all other replies, so it works for "/dir" as well and does not use up a
  // nonce refusal.
  if (auto f = failures_.find(path); f != failures_.end() && f->second.status == 0) return reply(0, "");
  if (path == "/dir") {
    Json d{{"newNonce", url("/nonce")},       {"newAccount", url("/acct")},
           {"newOrder", url("/new-order")},   {"revokeCert", url("/revoke")},
           {"keyChange", url("/key-change")}, {"meta", {{"termsOfService", "x"}}}};
    return reply(200, d.dump());
  }
  if (path == "/nonce") return reply(200, "");
  // After reject_nonces(2) the next two POSTs that get this far are refused and the third goes on.
  // This precedes the failure lookup, so a failing path is refused for its nonce first.
  if (is_post && reject_nonces_ > 0) {
    --reject_nonces_;
    return reply(
        400,
        R"({"type":"urn:ietf:params:acme:error:badNonce","detail":"JWS has an invalid anti-replay nonce"})",
        "application/problem+json");
  }
  // "/dir" and "/nonce" have been answered by now, so for them only a failure with status 0 takes
  // effect.
  if (auto f = failures_.find(path); f != failures_.end())
    return reply(f->second.status, f->second.body, "application/problem+json");
  if (path == "/acct") {
    res.headers.set("Location", url("/acct/1"));
    return reply(201, R"({"status":"valid"})");
  }
  if (path == "/acct/1") return reply(200, Json{{"status", account_status_}}.dump());
  if (path == "/new-order") {
    res.headers.set("Location", url("/order"));
    return reply(201, order_json({created_status_, false, {}, std::nullopt}));
  }
  if (path == "/order" || path == "/finalize") {
    OrderState s{created_status_, false, {}, std::nullopt};
    if (!states_.empty()) {
      // Refresh and finalize draw from one sequence. With two states, successive reads use index
      // 0, 1, 1 and so on, and a finalize call uses up one step.
      s = states_[std::min(next_state_, states_.size() - 1)];
      ++next_state_;
    }
    if (s.retry_after) res.headers.set("Retry-After", *s.retry_after);
    return reply(200, order_json(s));
  }
  if (path.starts_with("/authz/")) {
    // The prefix is seven characters long, so "/authz/12" gives 12. An index past the script gets
    // 404.
    const std::size_t i = std::stoul(path.substr(7));
    if (i >= authz_.size()) return reply(404, "");
    const Authz& a = authz_[i];
    Json j{{"status", a.status}, {"identifier", {{"type", a.id_type}, {"value", a.id_value}}}};
    j["challenges"] = Json::array();
    for (std::size_t c = 0; c < a.challenges.size(); ++c) {
      const auto& ch = a.challenges[c];
      Json cj{{"type", ch.type},
              {"url", url("/chall/" + std::to_string(i) + "-" + std::to_string(c))},
              {"token", ch.token},
              {"status", ch.status}};
      if (!ch.error.empty()) cj["error"] = Json::parse(ch.error);
      j["challenges"].push_back(cj);
    }
    return reply(200, j.dump());
  }
  // Accepting a challenge changes nothing: the authorization keeps its scripted status until the
  // test sets another.
  if (path.starts_with("/chall/")) return reply(200, R"({"type":"dns-01","url":"x","status":"processing"})");
  // The body is sent as raw bytes, not through JSON, so it need not be UTF-8.
  if (path == "/cert") return reply(200, certificate_, "application/pem-certificate-chain");
  return reply(404, "");
}

}  // namespace hostdesk::test
