/*
 * Answers DNS-over-HTTPS JSON queries on two paths through one handler. Each query is logged
 * first, then served from the path's scripted replies while any remain, and after that from the
 * TXT store or the record table. Tests change these tables while the server runs, so mutex_ guards
 * them on both sides.
 */
#include "support/doh_stand_in.h"

#include <nlohmann/json.hpp>

#include "platform/http/url.h"
#include "platform/tls/context.h"

namespace hostdesk::test {

namespace http = platform::http;

namespace {

int type_number(const std::string& type) {
  if (type == "A" || type == "1") return 1;
  if (type == "AAAA" || type == "28") return 28;
  if (type == "TXT" || type == "16") return 16;
  return 0;
}

}  // namespace

DohStandIn::DohStandIn(IoThreads& io, const TestCa& ca, std::shared_ptr<TxtStore> txt) : txt_(std::move(txt)) {
  const auto leaf = ca.issue_localhost();
  auto tls = platform::tls::ServerContext::from_pem(leaf.chain_pem, leaf.key_pem);
  if (!tls) throw std::runtime_error(tls.error());
  http::Router r;
  auto handler = [this](http::Request& req) -> asio::awaitable<http::Response> { co_return answer(req); };
  r.get("/resolve", handler);
  r.get("/dns-query", handler);
  // The handler uses this object's mutex and tables. server_ is declared last and therefore
  // destroyed first, before they go.
  server_ = std::make_unique<LoopbackHttpServer>(io, std::move(r), *tls);
}

std::string DohStandIn::base() const { return server_->url(); }
std::string DohStandIn::resolve_url() const { return server_->url("/resolve"); }
std::string DohStandIn::dns_query_url() const { return server_->url("/dns-query"); }

void DohStandIn::set_records(const std::string& name, const std::string& type, std::vector<std::string> data) {
  std::lock_guard lock(mutex_);
  records_[{name, type}] = std::move(data);
}

void DohStandIn::script(const std::string& path, std::vector<Reply> replies) {
  std::lock_guard lock(mutex_);
  // Replaces replies of this path that are still waiting.
  script_[path] = std::move(replies);
}

void DohStandIn::set_cname_first(bool on) {
  std::lock_guard lock(mutex_);
  cname_first_ = on;
}

std::vector<DohStandIn::Query> DohStandIn::queries() const {
  std::lock_guard lock(mutex_);
  return queries_;
}

http::Response DohStandIn::answer(const http::Request& req) {
  std::map<std::string, std::string> q;
  // A repeated parameter keeps its first value; a query that does not parse is logged and answered
  // with an empty name and type.
  if (auto pairs = http::parse_form(req.query))
    for (const auto& [k, v] : *pairs) q.emplace(k, v);
  std::lock_guard lock(mutex_);
  queries_.push_back(Query{req.path, q["name"], q["type"]});
  // Each scripted reply is used once: after two replies, the third query falls through to the
  // records.
  if (auto& s = script_[req.path]; !s.empty()) {
    Reply r = std::move(s.front());
    s.erase(s.begin());
    return http::json(r.status, std::move(r.body));
  }
  const int type = type_number(q["type"]);
  nlohmann::json answers = nlohmann::json::array();
  if (cname_first_)
    answers.push_back({{"name", q["name"] + "."}, {"type", 5}, {"TTL", 300}, {"data", "alias.duckdns.org."}});
  std::vector<std::string> data;
  // When a store is present it alone decides TXT answers, and records_ is not consulted for them.
  // The value is wrapped in quotes, as TXT data is in DNS text form.
  if (type == 16 && txt_) {
    if (auto v = txt_->get(q["name"])) data.push_back("\"" + *v + "\"");
  } else if (auto it = records_.find({q["name"], q["type"]}); it != records_.end()) {
    data = it->second;
  }
  for (const auto& d : data) answers.push_back({{"name", q["name"] + "."}, {"type", type}, {"TTL", 300}, {"data", d}});
  // Status 3 is NXDOMAIN and 0 is success. The CNAME does not count as data, so a name without
  // records gets 3 even with an alias in its Answer.
  nlohmann::json doc = {{"Status", data.empty() ? 3 : 0}, {"Question", {{{"name", q["name"] + "."}, {"type", type}}}}};
  if (!answers.empty()) doc["Answer"] = answers;
  return http::json(200, doc.dump());
}

}  // namespace hostdesk::test
