#include "net/acme/client.h"

#include <fmt/format.h>

#include <mutex>

#include "net/acme/jws.h"
#include "platform/crypto/x509.h"
#include "platform/encoding.h"
#include "platform/utf8.h"
#include "platform/version.h"

namespace hostdesk::net::acme {

namespace {

using platform::http::ClientRequest;
using platform::http::ClientResponse;
using platform::json::OrderedJson;

struct Reply {
  long status = 0;
  platform::http::Headers headers;
  std::string body;
};

std::string too_large_text() {
  return fmt::format("the ACME server's answer is longer than {} bytes", kMaxDocumentBytes);
}

// A failed answer's text: its problem document, else its status.
std::string answer_error(const Reply& r) {
  if (auto p = parse_problem(r.body)) return render_problem(*p);
  return fmt::format("the ACME server answered HTTP {}", r.status);
}

bool is_bad_nonce(const Reply& r) {
  if (r.status != 400) return false;
  auto p = parse_problem(r.body);
  return p && p->type == kBadNonce;
}

platform::Task<Result<Reply>> send(const platform::http::Client& http, ClientRequest req) {
  req.max_body = kMaxDocumentBytes;
  req.follow_redirects = false;
  auto res = co_await http.send(std::move(req));
  if (!res) co_return fail(res.error());
  if (res->too_large) co_return fail(too_large_text());
  co_return Reply{res->status, std::move(res->headers), std::move(res->body)};
}

Result<platform::crypto::PrivateKey> key_of(const AccountCredentials& c) {
  auto der = platform::base64url_decode(c.key_pkcs8);
  if (!der) return fail("account key: " + der.error());
  auto key = platform::crypto::PrivateKey::from_pkcs8_der(*der);
  if (!key) return fail("account key: " + key.error());
  if (!key->is_p256()) return fail("account key: not an ECDSA P-256 key");
  return key;
}

platform::Task<Result<Directory>> fetch_directory(const platform::http::Client& http,
                                                  const std::string& url) {
  auto req = ClientRequest::get(url);
  auto reply = co_await send(http, std::move(req));
  if (!reply) co_return fail("directory " + url + ": " + reply.error());
  if (reply->status < 200 || reply->status > 299)
    co_return fail("directory " + url + ": " + answer_error(*reply));
  co_return parse_directory(reply->body);
}

}  // namespace

struct Account::State {
  std::shared_ptr<platform::http::Client> http;
  const platform::Clock* clock = nullptr;
  Directory directory;
  platform::crypto::PrivateKey key;
  std::string kid;  // empty until the account exists

  std::mutex nonce_mutex;
  std::optional<std::string> nonce;

  // The type of the last refusal's problem document (one task at a time).
  std::optional<std::string> last_problem_type;
  bool restored = false;

  State(std::shared_ptr<platform::http::Client> h, const platform::Clock& c, Directory d,
        platform::crypto::PrivateKey k)
      : http(std::move(h)), clock(&c), directory(std::move(d)), key(std::move(k)) {}

  void keep_nonce(const Reply& r) {
    if (auto n = r.headers.get("Replay-Nonce"); n && !n->empty()) {
      std::lock_guard lock(nonce_mutex);
      nonce = std::string(*n);
    }
  }

  // When the answer asks the client to wait before asking again.
  std::optional<platform::MonoTime> retry_after(const Reply& r) const {
    auto value = r.headers.get("Retry-After");
    if (!value) return std::nullopt;
    auto wait = parse_retry_after(*value, clock->now_wall());
    if (!wait) return std::nullopt;
    return clock->now_mono() + *wait;
  }

  platform::Task<Result<std::string>> take_nonce() {
    {
      std::lock_guard lock(nonce_mutex);
      if (nonce) {
        std::string n = std::move(*nonce);
        nonce.reset();
        co_return n;
      }
    }
    auto req = ClientRequest::make("HEAD", directory.new_nonce);
    auto reply = co_await send(*http, std::move(req));
    if (!reply) co_return fail("new nonce: " + reply.error());
    if (reply->status < 200 || reply->status > 299) co_return fail("new nonce: " + answer_error(*reply));
    auto n = reply->headers.get("Replay-Nonce");
    if (!n || n->empty()) co_return fail("new nonce: the ACME server sent no Replay-Nonce");
    co_return std::string(*n);
  }

  // One signed POST; a badNonce answer is retried once with the nonce that
  // answer carried. Non-2xx answers fail with their problem.
  platform::Task<Result<Reply>> post(const std::string& url, std::optional<std::string> payload,
                                     std::optional<std::string> accept = std::nullopt) {
    for (int attempt = 0;; ++attempt) {
      auto n = co_await take_nonce();
      if (!n) co_return fail(n.error());
      const std::optional<std::string> key_id = kid.empty() ? std::nullopt : std::optional<std::string>(kid);
      auto body = sign_jws(key, key_id, *n, url, payload);
      if (!body) co_return fail(body.error());
      auto req = ClientRequest::post(url);
      req.body = std::move(*body);
      req.header("Content-Type", "application/jose+json");
      if (accept) req.header("Accept", *accept);
      auto reply = co_await send(*http, std::move(req));
      if (!reply) co_return fail(reply.error());
      keep_nonce(*reply);
      if (reply->status >= 200 && reply->status <= 299) co_return std::move(*reply);
      if (attempt == 0 && is_bad_nonce(*reply)) continue;
      auto problem = parse_problem(reply->body);
      last_problem_type = problem ? problem->type : std::nullopt;
      co_return fail(answer_error(*reply));
    }
  }
};

Result<std::shared_ptr<platform::http::Client>> acme_http_client(const std::optional<std::string>& ca_file,
                                                                 std::chrono::milliseconds timeout) {
  platform::http::ClientConfig cfg;
  cfg.user_agent = std::string(platform::kProgramUserAgent);
  cfg.ca_file = ca_file;
  cfg.timeout = timeout;
  cfg.follow_redirects = false;
  return platform::http::Client::create(cfg);
}

platform::Task<Result<std::pair<Account, AccountCredentials>>> Account::create(
    std::shared_ptr<platform::http::Client> http, const platform::Clock& clock, std::string directory_url,
    std::vector<std::string> contact) {
  auto directory = co_await fetch_directory(*http, directory_url);
  if (!directory) co_return fail(directory.error());
  auto key = platform::crypto::PrivateKey::generate_p256();
  if (!key) co_return fail(key.error());
  auto state = std::make_shared<State>(std::move(http), clock, *directory, *key);
  OrderedJson payload = OrderedJson::object();
  payload["contact"] = contact;
  payload["termsOfServiceAgreed"] = true;
  const std::string url = state->directory.new_account;
  auto reply = co_await state->post(url, platform::json::dump(payload));
  if (!reply) co_return fail(reply.error());
  auto location = reply->headers.get("Location");
  if (!location || location->empty()) co_return fail("the ACME server sent no account URL");
  auto account = parse_account(reply->body);
  if (!account) co_return fail(account.error());
  if (account->status != "valid") co_return fail("the new account is " + account->status);
  state->kid = std::string(*location);
  const auto der = state->key.to_pkcs8_der();
  AccountCredentials credentials{state->kid, platform::base64url_encode(der), directory_url,
                                 state->directory};
  co_return std::pair{Account(std::move(state)), std::move(credentials)};
}

platform::Task<Result<Account>> Account::restore(std::shared_ptr<platform::http::Client> http,
                                                 const platform::Clock& clock,
                                                 const AccountCredentials& credentials) {
  auto key = key_of(credentials);
  if (!key) co_return fail(key.error());
  Directory directory;
  if (credentials.directory) {
    auto fetched = co_await fetch_directory(*http, *credentials.directory);
    if (!fetched) co_return fail(fetched.error());
    directory = std::move(*fetched);
  } else if (credentials.urls) {
    directory = *credentials.urls;
  } else {
    co_return fail("the record names no directory");
  }
  auto state = std::make_shared<State>(std::move(http), clock, std::move(directory), std::move(*key));
  state->kid = credentials.id;
  state->restored = true;
  co_return Account(std::move(state));
}

platform::Task<Result<std::string>> Account::status() {
  auto reply = co_await state_->post(state_->kid, std::nullopt);
  if (!reply) co_return fail(reply.error());
  auto account = parse_account(reply->body);
  if (!account) co_return fail(account.error());
  co_return std::move(account->status);
}

std::optional<std::string> Account::last_problem_type() const { return state_->last_problem_type; }
bool Account::restored() const { return state_->restored; }

const std::string& Account::id() const { return state_->kid; }
const Directory& Account::directory() const { return state_->directory; }
std::string Account::thumbprint() const { return jwk_thumbprint(state_->key.public_key()); }

platform::Task<Result<OrderHandle>> Account::new_order(const std::vector<std::string>& names) {
  OrderedJson identifiers = OrderedJson::array();
  for (const auto& n : names) {
    OrderedJson id = OrderedJson::object();
    id["type"] = "dns";
    id["value"] = n;
    identifiers.push_back(std::move(id));
  }
  OrderedJson payload = OrderedJson::object();
  payload["identifiers"] = std::move(identifiers);
  auto reply = co_await state_->post(state_->directory.new_order, platform::json::dump(payload));
  if (!reply) co_return fail(reply.error());
  auto location = reply->headers.get("Location");
  if (!location || location->empty()) co_return fail("the ACME server sent no order URL");
  auto order = parse_order(reply->body);
  if (!order) co_return fail(order.error());
  co_return OrderHandle{std::string(*location), std::move(*order), std::nullopt};
}

platform::Task<Result<Authorization>> Account::authorization(const std::string& url) {
  auto reply = co_await state_->post(url, std::nullopt);
  if (!reply) co_return fail(reply.error());
  co_return parse_authorization(reply->body);
}

platform::Task<Result<void>> Account::challenge_ready(const std::string& url) {
  auto reply = co_await state_->post(url, std::string("{}"));
  if (!reply) co_return fail(reply.error());
  co_return Result<void>{};
}

platform::Task<Result<void>> Account::refresh(OrderHandle& handle) {
  auto reply = co_await state_->post(handle.url, std::nullopt);
  if (!reply) co_return fail(reply.error());
  auto order = parse_order(reply->body);
  if (!order) co_return fail(order.error());
  handle.order = std::move(*order);
  handle.retry_after = state_->retry_after(*reply);
  co_return Result<void>{};
}

platform::Task<Result<std::string>> Account::finalize(OrderHandle& handle,
                                                      const std::vector<std::string>& names) {
  auto key = platform::crypto::PrivateKey::generate_p256();
  if (!key) co_return fail(key.error());
  auto csr = platform::crypto::build_csr_der_without_subject(*key, names);
  if (!csr) co_return fail(csr.error());
  OrderedJson payload = OrderedJson::object();
  payload["csr"] = platform::base64url_encode(*csr);
  auto reply = co_await state_->post(handle.order.finalize, platform::json::dump(payload));
  if (!reply) co_return fail(reply.error());
  auto order = parse_order(reply->body);
  if (!order) co_return fail(order.error());
  handle.order = std::move(*order);
  handle.retry_after = state_->retry_after(*reply);
  co_return key->to_pem();
}

platform::Task<Result<std::string>> Account::download(const std::string& url) {
  auto reply = co_await state_->post(url, std::nullopt, std::string("application/pem-certificate-chain"));
  if (!reply) co_return fail(reply.error());
  if (!platform::is_valid_utf8(reply->body)) co_return fail("unable to decode certificate as UTF-8");
  co_return std::move(reply->body);
}

}  // namespace hostdesk::net::acme
