// The ACME client's bounds: a request the authority never answers ends at
// the client's time-out, and an answer holds at most kMaxDocumentBytes.
#include "acme_fixture.h"
#include "net/acme/client.h"
#include "support/acme_stand_in.h"

namespace hostdesk::test {
namespace {

using namespace std::chrono_literals;
using net::acme::Account;
using net::acme::kMaxDocumentBytes;

class ClientBounds : public ::testing::Test {
 protected:
  // Outlives the I/O threads: a task they end last may still leave the clock.
  platform::ManualClock clock_;
  IoThreads io_;
  TestCa ca_;
  Sandbox box_{false};
  std::filesystem::path ca_file_ = ca_.write_cert(box_.root());
};

TEST_F(ClientBounds, UnansweredRequestsEndAtTheTimeOut) {
  // The program's client gives every request 30 s.
  auto program = net::acme::acme_http_client(ca_file_.string());
  ASSERT_TRUE(program) << program.error();
  EXPECT_EQ((*program)->config().timeout, std::chrono::milliseconds(30s));

  // The same bound, shortened, on each kind of request: the directory GET,
  // the nonce HEAD and a signed POST. Unbounded, each would wait for the
  // stand-in's 503 a minute later.
  const struct {
    const char* path;
    std::string context;  // what the failure text names first
  } cases[] = {
      {"/dir", "directory {dir}: "},
      {"/nonce", "new nonce: "},
      {"/acct", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    AcmeStandIn authority(io_, ca_);
    authority.fail_path(c.path, {0, ""});
    auto http = net::acme::acme_http_client(ca_file_.string(), 400ms);
    ASSERT_TRUE(http) << http.error();
    auto created = run_task(io_, Account::create(*http, clock_, authority.directory_url(), {}));
    ASSERT_FALSE(created);
    std::string context = c.context;
    if (auto at = context.find("{dir}"); at != std::string::npos)
      context.replace(at, 5, authority.directory_url());
    EXPECT_TRUE(created.error().starts_with(context + "Timeout was reached: Operation timed out after "))
        << created.error();
    EXPECT_EQ(authority.count(c.path), 1u);
  }
}

TEST_F(ClientBounds, AnswersUpToOneMebibyte) {
  AcmeStandIn authority(io_, ca_);
  auto http = net::acme::acme_http_client(ca_file_.string());
  ASSERT_TRUE(http) << http.error();
  auto created = run_task(io_, Account::create(*http, clock_, authority.directory_url(), {}));
  ASSERT_TRUE(created) << created.error();
  Account account = created->first;
  const std::string too_large = "the ACME server's answer is longer than 1048576 bytes";
  const struct {
    const char* name;
    std::size_t size;
    bool failing_answer;  // a 500 whose body is this long
    std::string error;    // empty: read whole
  } cases[] = {
      {"exactly the bound", kMaxDocumentBytes, false, ""},
      {"one byte over", kMaxDocumentBytes + 1, false, too_large},
      {"a failing answer one byte over", kMaxDocumentBytes + 1, true, too_large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body(c.size, 'a');
    body.replace(0, 27, "-----BEGIN CERTIFICATE-----");
    body.back() = '\n';
    if (c.failing_answer)
      authority.fail_path("/cert", {500, body});
    else
      authority.set_certificate(body);
    auto got = run_task(io_, account.download(authority.url("/cert")));
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->size(), c.size);
      EXPECT_EQ(*got, body);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace hostdesk::test
