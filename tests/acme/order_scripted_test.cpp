// The order flow against the scripted authority, on a stepped clock.
#include "acme_fixture.h"
#include "net/acme/order.h"
#include "support/acme_stand_in.h"
#include "support/doh_stand_in.h"
#include "support/duckdns_stand_in.h"
#include "tls/issuer.h"

namespace hostdesk::test {
namespace {

using namespace std::chrono_literals;
using net::acme::Account;
using Authz = AcmeStandIn::Authz;
using State = AcmeStandIn::OrderState;
using Chall = AcmeStandIn::Challenge;

// The problem document behind the scripted failures, sent as the body of a 500 answer or placed
// inside a challenge or an order. Each way it must come out as the same text, which the table
// below keeps in problem.
constexpr const char* kProblem = R"({"type":"urn:ietf:params:acme:error:serverInternal","detail":"boom"})";

class ScriptedOrder : public ::testing::Test {
 protected:
  // log_lines() is later searched by text, so lines left by an earlier test in the same process
  // have to go first.
  void SetUp() override { logging::app_log().clear(); }

  net::acme::OrderEnvironment env() {
    net::acme::OrderEnvironment e;
    e.clock = &clock_;
    e.duckdns = net::acme::DuckDnsService{&clock_, duck_.base(), ca_file_.string()};
    e.doh = {{doh_.base(), ca_file_.string()}, {doh_.base(), ca_file_.string()}};
    return e;
  }

  // Registers at whichever authority_ is set at the moment of the call. A failure is thrown
  // because a gtest ASSERT cannot be used in a function that returns a value.
  Account account() {
    auto http = net::acme::acme_http_client(ca_file_.string());
    auto created = run_task(io_, Account::create(*http, clock_, authority_->directory_url(), {}));
    if (!created) throw std::runtime_error(created.error());
    return created->first;
  }

  // One whole order flow; the error (or "" on success) and the stepped time.
  std::pair<std::string, std::chrono::nanoseconds> run(const tls::CertificateJob& job) {
    Account a = account();
    auto order = run_task(io_, a.new_order(tls::certificate_names(job)));
    if (!order) return {"new order: " + order.error(), {}};
    auto e = env();
    const std::string host = tls::host_name(job.target);
    // The lambda captures nothing and takes its arguments by value. Parameters are copied into the
    // coroutine's frame and live as long as it does, whereas a capture would stay in the lambda
    // object and a reference would depend on its source.
    auto task = [](Account a, net::acme::OrderHandle o, tls::CertificateJob j, std::string h,
                   net::acme::OrderEnvironment e) -> boost::asio::awaitable<Result<net::acme::IssuedChain>> {
      co_return co_await net::acme::run_order(a, o, j, h, nullptr, e);
    };
    auto [result, took] = run_stepped(io_, clock_, task(a, *order, job, host, e));
    return {result ? std::string() : result.error(), took};
  }

  // Call it after replacing authority_ and before run(). Refreshes walk through the states in
  // order and the last one is repeated: in the poll test a single st("pending") answers seven
  // refreshes.
  void script(std::vector<Authz> authz, std::string created, std::vector<State> states) {
    authority_->set_authorizations(std::move(authz));
    authority_->set_order(std::move(created), std::move(states));
  }

  // Outlives the I/O threads: a task they end last may still leave the clock.
  platform::ManualClock clock_;
  IoThreads io_;
  TestCa ca_;
  Sandbox box_{false};
  std::filesystem::path ca_file_ = ca_.write_cert(box_.root());
  std::unique_ptr<AcmeStandIn> authority_ = std::make_unique<AcmeStandIn>(io_, ca_);
  DuckDnsStandIn duck_{io_, ca_};
  DohStandIn doh_{io_, ca_, duck_.txt()};
  tls::CertificateJob job_ = duck_job(box_.path("acme"), "me", "melan");
};

// The certificate flag says whether the state carries a certificate URL, so st("valid") is an
// issued order with nothing to download. The error is a problem document as JSON text, and a
// retry_after left out differs from an empty one.
State st(std::string status, bool certificate = false, std::string error = {},
         std::optional<std::string> retry_after = std::nullopt) {
  State s;
  s.status = std::move(status);
  s.certificate = certificate;
  s.error = std::move(error);
  s.retry_after = std::move(retry_after);
  return s;
}
Chall ch(std::string type, std::string token = "tok", std::string status = "pending",
         std::string error = {}) {
  Chall c;
  c.type = std::move(type);
  c.token = std::move(token);
  c.status = std::move(status);
  c.error = std::move(error);
  return c;
}

Authz az(std::string status, std::string type, std::string value,
         std::vector<Chall> challenges = {ch("dns-01")}) {
  Authz a;
  a.status = std::move(status);
  a.id_type = std::move(type);
  a.id_value = std::move(value);
  a.challenges = std::move(challenges);
  return a;
}
Authz pending(std::string name, std::vector<Chall> challenges = {ch("dns-01")}) {
  return az("pending", "dns", std::move(name), std::move(challenges));
}
// The inner challenge is valid too, so the flow has nothing to publish or report for this name and
// goes straight on to the order.
Authz valid(std::string name) { return az("valid", "dns", std::move(name), {ch("dns-01", "t", "valid")}); }

TEST_F(ScriptedOrder, FailuresEndTheFlowWithTheirText) {
  const std::string duck_hint = net::acme::validation_hint(job_.target, "me.duckdns.org");
  const std::string problem = "API error: boom (urn:ietf:params:acme:error:serverInternal)";
  const std::string sub_error =
      R"({"type":"urn:ietf:params:acme:error:unauthorized","detail":"no TXT","subproblems":[{"type":"urn:ietf:params:acme:error:dns","detail":"NXDOMAIN"}]})";
  // An empty fail_path fails no path, and a row that leaves out duckdns_calls expects none. Only
  // "ready fails" gives a number: its TXT record is set before the challenge is reported, so one
  // DuckDNS call precedes the failure.
  const struct Case {
    const char* name;
    std::vector<Authz> authz;
    std::string created = "pending";
    std::vector<State> states;
    std::string fail_path;
    std::string expected;
    std::size_t duckdns_calls = 0;
  } cases[] = {
      {"expired",
       {az("expired", "dns", "me.duckdns.org")},
       "pending",
       {},
       "",
       "authorization for me.duckdns.org is Expired"},
      {"deactivated second",
       {valid("me.duckdns.org"), az("deactivated", "dns", "melan.duckdns.org")},
       "pending",
       {},
       "",
       "authorization for me.duckdns.org is Deactivated"},
      {"revoked",
       {az("revoked", "dns", "me.duckdns.org")},
       "pending",
       {},
       "",
       "authorization for me.duckdns.org is Revoked"},
      {"invalid",
       {az("invalid", "dns", "me.duckdns.org")},
       "pending",
       {},
       "",
       "authorization for me.duckdns.org is Invalid"},
      {"ip identifier",
       {az("pending", "ip", "10.0.0.1")},
       "pending",
       {},
       "",
       "unexpected identifier ip 10.0.0.1"},
      {"not ours",
       {pending("other.duckdns.org")},
       "pending",
       {},
       "",
       "other.duckdns.org isn't one of this server's DuckDNS names"},
      {"no dns-01",
       {pending("me.duckdns.org", {ch("http-01")})},
       "pending",
       {},
       "",
       "no DNS-01 challenge offered for me.duckdns.org"},
      {"fetch fails",
       {pending("me.duckdns.org")},
       "pending",
       {},
       "/authz/0",
       "fetch authorization: " + problem},
      {"ready fails",
       {pending("me.duckdns.org")},
       "pending",
       {},
       "/chall/0-0",
       "challenge ready: " + problem,
       1},
      {"invalid order, no reasons",
       {valid("me.duckdns.org")},
       "pending",
       {st("invalid")},
       "",
       "validation failed (Invalid). " + duck_hint},
      {"invalid order with reasons",
       {az("valid", "dns", "me.duckdns.org",
           {ch("dns-01", "t", "invalid", sub_error), ch("http-01", "u", "invalid", kProblem)})},
       "pending",
       {st("invalid")},
       "",
       "validation failed (Invalid): API error: no TXT (urn:ietf:params:acme:error:unauthorized): 1 "
       "subproblems: "
       "API error: NXDOMAIN (urn:ietf:params:acme:error:dns); " +
           problem + ". " + duck_hint},
      {"error document on refresh",
       {valid("me.duckdns.org")},
       "pending",
       {st("pending", false, kProblem)},
       "",
       "validation failed: " + problem + ". " + duck_hint},
      {"refresh fails",
       {valid("me.duckdns.org")},
       "pending",
       {},
       "/order",
       "validation failed: " + problem + ". " + duck_hint},
      {"finalize fails",
       {valid("me.duckdns.org")},
       "pending",
       {st("ready")},
       "/finalize",
       "finalize: " + problem},
      {"no certificate URL",
       {valid("me.duckdns.org")},
       "pending",
       {st("ready"), st("valid")},
       "",
       "download certificate: no certificate URL found"},
      {"invalid after finalize",
       {valid("me.duckdns.org")},
       "pending",
       {st("ready"), st("processing"), st("invalid")},
       "",
       "download certificate: invalid order state"},
      {"download fails",
       {valid("me.duckdns.org")},
       "pending",
       {st("ready"), st("valid", true)},
       "/cert",
       "download certificate: " + problem},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new authority forgets the last case's script and fail_path. duck_ lives through the whole
    // table, so its calls are counted as a difference.
    authority_ = std::make_unique<AcmeStandIn>(io_, ca_);
    script(c.authz, c.created, c.states);
    if (!c.fail_path.empty()) authority_->fail_path(c.fail_path, {500, kProblem});
    const auto before = duck_.request_count();
    auto [error, took] = run(job_);
    EXPECT_EQ(error, c.expected);
    EXPECT_EQ(duck_.request_count() - before, c.duckdns_calls);
  }
}

TEST_F(ScriptedOrder, PollLimitsOnTheSteppedClock) {
  const std::string hint = net::acme::validation_hint(job_.target, "me.duckdns.org");
  const std::string timed_out = "validation failed: timed out waiting for an order update. " + hint;
  // Always pending: waits 0.25, 0.5, ... 32 s, then the next one (64 s)
  // would pass the 120 s limit.
  script({valid("me.duckdns.org")}, "pending", {st("pending")});
  // Eight waits, from 0.25 s doubling up to 32 s, add up to 63.75 s; a ninth would bring 127.75 s.
  // Seven refreshes against eight waits show that the 32 s wait ends in the timeout and not in
  // another request.
  auto [error, took] = run(job_);
  EXPECT_EQ(error, timed_out);
  EXPECT_TRUE(stepped_near(took, 63750ms)) << took.count();
  EXPECT_EQ(authority_->count("/order"), 7u);  // refreshed after 0.25 ... 16 s

  // A Retry-After in the future is waited for instead, the delay kept.
  authority_ = std::make_unique<AcmeStandIn>(io_, ca_);
  // Without the header the second wait would be 0.5 s and the total 1 s; with it the total is 7.5
  // s. Only one 0.25 s is left for the download, so processing must already be passed at the first
  // refresh there.
  script({valid("me.duckdns.org")}, "pending",
         {st("pending", false, {}, "7"), st("ready"), st("processing"), st("valid", true)});
  authority_->set_certificate("-----BEGIN CERTIFICATE-----\n");
  auto [ok, waited] = run(job_);
  EXPECT_EQ(ok, "");
  // 0.25 s, then the 7 s asked for; then the download's first 0.25 s.
  EXPECT_TRUE(stepped_near(waited, 250ms + 7s + 250ms)) << waited.count();

  // A Retry-After past the limit ends the poll at once.
  authority_ = std::make_unique<AcmeStandIn>(io_, ca_);
  script({valid("me.duckdns.org")}, "pending", {st("pending", false, {}, "200")});
  auto [late, short_wait] = run(job_);
  EXPECT_EQ(late, timed_out);
  EXPECT_TRUE(stepped_near(short_wait, 250ms)) << short_wait.count();
  // The same on the download poll, with its own wording.
  authority_ = std::make_unique<AcmeStandIn>(io_, ca_);
  // The ready state ends the first poll after 0.25 s, then processing repeats until the download
  // poll gives up after 63.75 s. The sum of 64 s shows that the download has a limit and delays of
  // its own, and its error carries no validation hint.
  script({valid("me.duckdns.org")}, "pending", {st("ready"), st("processing")});
  auto [stuck, stuck_took] = run(job_);
  EXPECT_EQ(stuck, "download certificate: timed out waiting for an order update");
  EXPECT_TRUE(stepped_near(stuck_took, 250ms + 63750ms)) << stuck_took.count();
}

TEST_F(ScriptedOrder, CertificateThatIsNotUtf8) {
  script({valid("me.duckdns.org")}, "pending", {st("ready"), st("valid", true)});
  // The length is the two raw bytes plus the ten characters of -----BEGIN. 0xff can't occur in
  // UTF-8, so the text is invalid from its first byte.
  authority_->set_certificate(std::string("\xff\xfe-----BEGIN", 12));
  EXPECT_EQ(run(job_).first, "download certificate: unable to decode certificate as UTF-8");
}

TEST_F(ScriptedOrder, TwoDuckDnsNamesOneAfterTheOther) {
  // The authority writes the first identifier in other letter case.
  script({pending("ME.DuckDNS.org", {ch("dns-01", "tok-a")}),
          pending("melan.duckdns.org", {ch("dns-01", "tok-b")})},
         "pending", {st("ready"), st("valid", true)});
  authority_->set_certificate("-----BEGIN CERTIFICATE-----\n");
  auto [error, took] = run(job_);
  ASSERT_EQ(error, "");
  // Each name with its own token; the second TXT only after the first
  // challenge was reported ready.
  ASSERT_EQ(duck_.request_count(), 2u);
  // Matching the job's names ignores letter case: ME.DuckDNS.org goes to DuckDNS as the configured
  // me, while the log and the look-up keep the authority's spelling.
  EXPECT_EQ(duck_.query_value(0, "domains"), "me");
  EXPECT_EQ(duck_.query_value(0, "token"), "tok-main-0123456789");
  EXPECT_EQ(duck_.query_value(1, "domains"), "melan");
  EXPECT_EQ(duck_.query_value(1, "token"), "tok-lan-0123456789");
  std::vector<std::string> posts;
  for (const auto& l : authority_->log())
    if (l.path.starts_with("/chall/")) posts.push_back(l.path);
  EXPECT_EQ(posts, (std::vector<std::string>{"/chall/0-0", "/chall/1-0"}));
  const auto lines = log_lines();
  std::vector<std::string> steps;
  // Keeps the log's order. One name after the other gives set, visible, set, visible; publishing
  // both first would put the two set lines side by side and fail on steps[1].
  for (const auto& l : lines)
    if (l.starts_with("DuckDNS TXT record set") || l.starts_with("ACME TXT record visible"))
      steps.push_back(l);
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_TRUE(steps[0].starts_with("DuckDNS TXT record set name=ME.DuckDNS.org")) << steps[0];
  EXPECT_TRUE(steps[1].find("_acme-challenge.ME.DuckDNS.org") != std::string::npos) << steps[1];
  EXPECT_TRUE(steps[2].starts_with("DuckDNS TXT record set name=melan.duckdns.org")) << steps[2];
  // Seen at once, then 10 s for each name before its challenge is ready.
  EXPECT_TRUE(stepped_near(took, 10s + 10s + 250ms + 250ms)) << took.count();
  // The finalize named both identifiers; the DNS-over-HTTPS look-ups asked
  // for the challenge names.
  ASSERT_GE(doh_.queries().size(), 2u);
  EXPECT_EQ(doh_.queries()[0].name, "_acme-challenge.ME.DuckDNS.org");
  EXPECT_EQ(doh_.queries()[0].type, "TXT");
}

TEST_F(ScriptedOrder, ValidAuthorizationsAnswerNoChallenge) {
  script({valid("me.duckdns.org"), valid("melan.duckdns.org")}, "pending", {st("ready"), st("valid", true)});
  authority_->set_certificate("-----BEGIN CERTIFICATE-----\n");
  EXPECT_EQ(run(job_).first, "");
  EXPECT_EQ(duck_.request_count(), 0u);
  EXPECT_EQ(authority_->count("/chall/0-0") + authority_->count("/chall/1-0"), 0u);
  EXPECT_EQ(authority_->count("/finalize"), 1u);
}

TEST_F(ScriptedOrder, BadNonceIsRetriedOnceWithTheFailedAnswersNonce) {
  authority_->reject_nonces(1);
  auto http = net::acme::acme_http_client(ca_file_.string());
  auto created = run_task(io_, Account::create(*http, clock_, authority_->directory_url(), {}));
  ASSERT_TRUE(created) << created.error();
  const auto log = authority_->log();
  const auto nonces = authority_->issued_nonces();
  // Each logged request gave out one nonce, so with equal sizes nonces[i] is the one sent back
  // with the answer to log[i]. The check on the retry rests on this pairing.
  ASSERT_EQ(log.size(), nonces.size());
  std::vector<std::size_t> acct;
  for (std::size_t i = 0; i < log.size(); ++i)
    if (log[i].path == "/acct") acct.push_back(i);
  ASSERT_EQ(acct.size(), 2u);
  // The refusal of the first /acct post brought a fresh nonce with it, and the retry must use that
  // one instead of fetching another.
  EXPECT_EQ(log[acct[1]].nonce, nonces[acct[0]]);
  EXPECT_NE(log[acct[0]].nonce, log[acct[1]].nonce);

  // Refused twice: the second refusal is the error.
  authority_->reject_nonces(2);
  auto refused = run_task(io_, Account::create(*http, clock_, authority_->directory_url(), {}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "API error: JWS has an invalid anti-replay nonce (urn:ietf:params:acme:error:badNonce)");
}

TEST(OrderHints, NameTheHost) {
  const auto duck = duck_job("/x", "me");
  const auto own = own_job("/x", "media.corvanith.test");
  const auto d = net::acme::validation_hint(duck.target, "me.duckdns.org");
  const auto o = net::acme::validation_hint(own.target, "media.corvanith.test");
  // Counts overlapping matches as well, since the search resumes one character after each hit.
  const auto count = [](const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  // The DuckDNS hint names the host once, within the TXT record's name; the other names it twice,
  // first in the address to reach.
  EXPECT_EQ(count(d, "me.duckdns.org"), 1u);
  EXPECT_EQ(count(o, "media.corvanith.test"), 2u);
  EXPECT_TRUE(d.starts_with("Let's Encrypt must see the TXT record _acme-challenge.me.duckdns.org ")) << d;
  EXPECT_TRUE(o.starts_with("Let's Encrypt must reach http://media.corvanith.test/ on port 80.")) << o;
}

}  // namespace
}  // namespace hostdesk::test
