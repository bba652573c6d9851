/*
 * Answers GET /update on a loopback HTTPS server from state kept in memory. A request passes from
 * the route to answer(), which logs it, then takes the next scripted reply or works one out from
 * the query. Address updates change held_, while TXT updates go to the shared TxtStore, which has
 * its own mutex and can pass changes on. mutex_ guards the log, script, clock and addresses, so a
 * test may read them while the server runs.
 */
#include "support/duckdns_stand_in.h"

#include "platform/tls/context.h"

namespace hostdesk::test {

namespace http = platform::http;

namespace {
// DNS names compare without regard to ASCII case.
std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}
}  // namespace

void TxtStore::set(const std::string& host, std::string value) {
  Forward forward;
  {
    std::lock_guard lock(mutex_);
    values_[lower(host)] = value;
    // Copied under the lock but called after it is released, so a callback may use the store again
    // without deadlock.
    forward = forward_;
  }
  if (forward) forward(host, value);
}
void TxtStore::clear(const std::string& host) {
  Forward forward;
  {
    std::lock_guard lock(mutex_);
    values_.erase(lower(host));
    forward = forward_;
  }
  if (forward) forward(host, std::nullopt);
}
void TxtStore::set_forward(Forward forward) {
  std::lock_guard lock(mutex_);
  forward_ = std::move(forward);
}
std::optional<std::string> TxtStore::get(const std::string& host) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(lower(host));
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

DuckDnsStandIn::DuckDnsStandIn(IoThreads& io, const TestCa& ca) {
  const auto leaf = ca.issue_localhost();
  auto tls = platform::tls::ServerContext::from_pem(leaf.chain_pem, leaf.key_pem);
  if (!tls) throw std::runtime_error(tls.error());
  http::Router r;
  r.get("/update", [this, stopping = stopping_](http::Request& req) -> asio::awaitable<http::Response> {
    http::Response res = answer(req);
    // Held without an answer until the client gives up or the stand-in stops.
    if (res.status == 0) co_return co_await hold_unanswered(stopping);
    co_return res;
  });
  server_ = std::make_unique<LoopbackHttpServer>(io, std::move(r), *tls);
}

DuckDnsStandIn::~DuckDnsStandIn() {
  *stopping_ = true;
  // The flag is raised before the server goes, so that requests still held unanswered can end.
  server_.reset();
}

std::string DuckDnsStandIn::base() const { return server_->url(); }

void DuckDnsStandIn::script(std::vector<Reply> replies) {
  std::lock_guard lock(mutex_);
  script_ = std::move(replies);
}

std::vector<http::Pairs> DuckDnsStandIn::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t DuckDnsStandIn::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

void DuckDnsStandIn::set_clock(const platform::Clock* clock) {
  std::lock_guard lock(mutex_);
  clock_ = clock;
}

std::int64_t DuckDnsStandIn::seconds_first_to_last() const {
  std::lock_guard lock(mutex_);
  // Only requests that came while a clock was set have a stamp. Part seconds are cut off, so 2.9 s
  // gives 2.
  if (times_.size() < 2) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(times_.back() - times_.front()).count();
}

std::optional<std::string> DuckDnsStandIn::query_value(std::size_t i, const std::string& key) const {
  std::lock_guard lock(mutex_);
  if (i >= requests_.size()) return std::nullopt;
  for (const auto& [k, v] : requests_[i])
    if (k == key) return v;
  return std::nullopt;
}

void DuckDnsStandIn::set_addresses(const std::string& domain, std::string ip, std::string ipv6) {
  std::lock_guard lock(mutex_);
  held_[domain] = Held{std::move(ip), std::move(ipv6)};
}

http::Response DuckDnsStandIn::answer(const http::Request& req) {
  auto pairs = http::parse_form(req.query);
  std::lock_guard lock(mutex_);
  // A query that can't be parsed is logged as an empty entry, which keeps the count and the
  // indexes in step with the requests.
  requests_.push_back(pairs ? *pairs : http::Pairs{});
  if (clock_ != nullptr) times_.push_back(clock_->now_mono());
  if (!script_.empty()) {
    Reply r = std::move(script_.front());
    script_.erase(script_.begin());
    // Status 0 is never sent; it tells the route to hold the request.
    if (r.hang) return http::bare(0);
    return http::text(r.status, std::move(r.body));
  }
  std::map<std::string, std::string> q;
  if (pairs)
    for (const auto& [k, v] : *pairs) q.emplace(k, v);
  // A missing key reads as empty here, so a request without domains or token gets "KO", still with
  // status 200.
  const std::string domain = q["domains"];
  if (domain.empty() || q["token"].empty()) return http::text(200, "KO");
  if (q.contains("txt")) {
    // domains=home gives "_acme-challenge.home.duckdns.org". mutex_ is held during the store call,
    // so a forward callback must not call this class's locking methods.
    const std::string host = "_acme-challenge." + domain + ".duckdns.org";
    if (q["clear"] == "true") {
      txt_->clear(host);
    } else {
      txt_->set(host, q["txt"]);
    }
    return http::text(200, "OK\n\n\nUPDATED");
  }
  Held& held = held_[domain];
  const Held before = held;
  // An ip that is present but empty clears the address; only an absent one falls back to the
  // peer's. An absent ipv6 keeps the old value. Sending the same addresses twice gives UPDATED,
  // then NOCHANGE.
  held.ip = q.contains("ip") ? q["ip"] : req.meta.peer.address().to_string();
  if (q.contains("ipv6")) held.ipv6 = q["ipv6"];
  const bool changed = before.ip != held.ip || before.ipv6 != held.ipv6;
  return http::text(200, "OK\n" + held.ip + "\n" + held.ipv6 + "\n" + (changed ? "UPDATED" : "NOCHANGE"));
}

}  // namespace hostdesk::test
