// The MyAnimeList proxy against a loopback stand-in of its token endpoint
// and API.

#include "syncplay/mux/mux_mal.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "mux_fixture.h"
#include "support/mal_stand_in.h"

namespace hostdesk::syncplay::test_mux {
namespace {

using nlohmann::json;

class MalProxyTest : public MuxServer {
 protected:
  void SetUp() override {
    // The callback edits the options the server starts with. The manual clock makes the rate limit
    // windows move only when a test advances it.
    start([this](mux::MuxOptions& m) {
      m.mal.token_url = mal_.token_url();
      m.mal.api_base = mal_.api_base();
      m.mal.blocking_executor = pool_.executor();
      m.mal.clock = &clock_;
    });
  }
  // Each line in extra must end with CRLF itself. When declared is set, it replaces the body's
  // size in Content-Length and the body stays unsent.
  test::RawResponse call(const std::string& method, const std::string& path, std::string body = {},
                         std::string extra = {}, bool with_origin = true,
                         std::optional<std::size_t> declared = std::nullopt) {
    std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", method, path, host());
    if (with_origin) req += fmt::format("Origin: {}\r\n", kAllowedOrigin);
    req += extra;
    req += fmt::format("Content-Length: {}\r\n\r\n", declared.value_or(body.size()));
    // A declared length over the bound is refused before the body is sent.
    return test::raw_request(port(), declared ? req : req + body);
  }
  json upstream(const test::RawResponse& r) {
    EXPECT_EQ(r.status, 200u) << r.head << r.body;
    // Exceptions are off: text that is not JSON gives a discarded value, and the comparisons that
    // follow fail instead of the parse throwing.
    return json::parse(r.body, nullptr, false);
  }

  test::IoThreads pool_{2};
  test::IoThreads mal_io_{1};
  // Declared after mal_io_ because it is built on it and must be destroyed first.
  test::MalStandIn mal_{mal_io_};
};

TEST_F(MalProxyTest, TokenRequestPassesTheFormOnly) {
  auto j = upstream(call("POST", "/corvanith/mal/token", "grant_type=refresh_token&x=1",
                         "Authorization: Bearer secret\r\nContent-Type: text/plain\r\n"));
  EXPECT_EQ(j["method"], "POST");
  EXPECT_EQ(j["target"], "/v1/oauth2/token");
  EXPECT_EQ(j["body"], "grant_type=refresh_token&x=1");
  // The client said text/plain, so the proxy sets this type itself and does not copy the client's.
  EXPECT_EQ(j["headers"].value("Content-Type", ""), "application/x-www-form-urlencoded");
  EXPECT_FALSE(j["headers"].contains("Authorization"));
  EXPECT_EQ(j["headers"].value("User-Agent", ""), "CorvanithHostdesk/2.1.3");
}

// The path is rebuilt under /v2: %2f arrives as %2F, c%2e as "c." and a doubled slash as one. %3F
// and %23 stay escaped, since bare they would start a query or a fragment. The query is left as it
// came, so "a,b%2Cc" keeps both its bare and its escaped comma.
TEST_F(MalProxyTest, ApiRequestsKeepTheirPathQueryAndHeaders) {
  struct Row {
    std::string path;
    std::string target;  // what the stand-in receives
  } rows[] = {
      {"/corvanith/mal/api/users/@me/animelist?fields=a,b%2Cc&limit=5",
       "/v2/users/@me/animelist?fields=a,b%2Cc&limit=5"},
      {"/corvanith/mal/api/anime%3Fq=1", "/v2/anime%3Fq=1"},
      {"/corvanith/mal/api/anime%23frag", "/v2/anime%23frag"},
      // An escaped slash stays inside its segment.
      {"/corvanith/mal/api/a%2Fb", "/v2/a%2Fb"},
      {"/corvanith/mal/api/x/a%2f%2Fb/c", "/v2/x/a%2F%2Fb/c"},
      {"/corvanith/mal/api/a%20b/..x/c%2e", "/v2/a%20b/..x/c."},
      {"/corvanith/mal/api//anime", "/v2/anime"},
  };
  for (const auto& row : rows) {
    auto j = upstream(
        call("GET", row.path, "", "Authorization: Bearer t\r\nX-MAL-CLIENT-ID: cid\r\nX-Other: no\r\n"));
    EXPECT_EQ(j["target"], row.target) << row.path;
    // JSON keys are case-sensitive, so both spellings of the header name are tried.
    EXPECT_EQ(j["headers"].value("authorization", j["headers"].value("Authorization", "")), "Bearer t");
    EXPECT_FALSE(j["headers"].contains("X-Other"));
  }
  auto j = upstream(call("PATCH", "/corvanith/mal/api/anime/1/my_list_status", "status=watching",
                         "Content-Type: application/x-www-form-urlencoded\r\n"));
  EXPECT_EQ(j["method"], "PATCH");
  EXPECT_EQ(j["body"], "status=watching");
}

TEST_F(MalProxyTest, RefusalsAndErrors) {
  struct Row {
    const char* name;
    std::string method, path;
    // Size of the body in bytes, used both to build it and, above 1024, as a declared length.
    std::size_t declared;
    bool origin;
    unsigned status;
    std::string text;
  } rows[] = {
      {"no origin", "GET", "/corvanith/mal/api/anime", 0, false, 403,
       "Only the CorvanithView web app may use this"},
      {"token no origin", "POST", "/corvanith/mal/token", 3, false, 403,
       "Only the CorvanithView web app may use this"},
      {"dot dot", "GET", "/corvanith/mal/api/a/%2e%2e/b", 0, true, 400, "Bad path"},
      {"backslash", "GET", "/corvanith/mal/api/a%5Cb", 0, true, 400, "Bad path"},
      {"escaped slash dot dot", "GET", "/corvanith/mal/api/a%2F..%2Fb", 0, true, 400, "Bad path"},
      {"api body too large", "PUT", "/corvanith/mal/api/x", 4 * 1024 * 1024 + 1, true, 413,
       "Request too large"},
      {"token body too large", "POST", "/corvanith/mal/token", 16 * 1024 + 1, true, 413, "Request too large"},
      {"answer too large", "GET", "/corvanith/mal/api/huge", 0, true, 502,
       "MyAnimeList's answer is too large"},
  };
  for (const auto& row : rows) {
    // The 3-byte token row really sends "bbb". The rows with 16385 and 4194305 bytes send only
    // their head, so their 413 must come from the length alone.
    auto r = call(row.method, row.path, std::string(row.declared, 'b'), "", row.origin,
                  row.declared > 1024 ? std::optional<std::size_t>(row.declared) : std::nullopt);
    EXPECT_EQ(r.status, row.status) << row.name;
    EXPECT_EQ(r.body, row.text) << row.name;
    EXPECT_FALSE(r.headers.has("Content-Type")) << row.name;
  }
  // The upstream's head arrived, its body broke off.
  auto broken = call("GET", "/corvanith/mal/api/broken");
  EXPECT_EQ(broken.status, 502u);
  EXPECT_TRUE(broken.body.starts_with("MyAnimeList's answer: ")) << broken.body;
  EXPECT_GT(broken.body.size(), std::string_view("MyAnimeList's answer: ").size()) << "with the reason";
  EXPECT_EQ(broken.body.find("127.0.0.1"), std::string::npos) << "the URL is left out: " << broken.body;
  EXPECT_FALSE(broken.headers.has("Content-Type")) << "nothing of the broken answer is passed on";
  // The bound is inclusive: these 4194304 bytes pass, while the table row with one byte more is
  // refused.
  auto r = call("PUT", "/corvanith/mal/api/empty", std::string(4 * 1024 * 1024, 'b'));
  EXPECT_EQ(r.status, 204u) << "a body of exactly 4 MiB is forwarded";
  r = call("GET", "/corvanith/mal/api/empty");
  EXPECT_EQ(r.status, 204u);
  EXPECT_FALSE(r.headers.has("Content-Type"));
}

TEST_F(MalProxyTest, RateLimitsPerAddressAndKind) {
  // The clock stands still, so all ten requests fall into the same window and the eleventh is one
  // too many.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(call("POST", "/corvanith/mal/token", "a").status, 200u) << i;
  auto r = call("POST", "/corvanith/mal/token", "a");
  EXPECT_EQ(r.status, 429u);
  EXPECT_EQ(r.body, "Too many MyAnimeList requests; try again in a minute");
  // The API is counted apart; refusals (403) do not count.
  EXPECT_EQ(call("GET", "/corvanith/mal/api/x", "", "", false).status, 403u);
  // Had the 403 above been counted, the last of these sixty would already get 429.
  for (int i = 0; i < 60; ++i) ASSERT_EQ(call("GET", "/corvanith/mal/api/x").status, 200u) << i;
  EXPECT_EQ(call("GET", "/corvanith/mal/api/x").status, 429u);
  // After 59 seconds the requests made at 0 still count; one second later both kinds are free
  // again. The refused attempt at 59 does not start the wait anew.
  clock_.advance(std::chrono::seconds(59));
  EXPECT_EQ(call("POST", "/corvanith/mal/token", "a").status, 429u);
  clock_.advance(std::chrono::seconds(1));
  EXPECT_EQ(call("POST", "/corvanith/mal/token", "a").status, 200u);
  EXPECT_EQ(call("GET", "/corvanith/mal/api/x").status, 200u);
}

TEST(MalReply, UnreachableUpstreamTextLeavesTheUrlOut) {
  // The second argument is cut out of the error text, which leaves "Could not connect to :
  // refused".
  auto r =
      mux::mal_reply(std::unexpected(std::string("Could not connect to http://127.0.0.1:9/v2/x: refused")),
                     "http://127.0.0.1:9/v2/x");
  EXPECT_EQ(r.status, 502u);
  EXPECT_EQ(r.body, "MyAnimeList didn't answer: Could not connect to : refused");
  platform::http::ClientResponse odd;
  // Not a valid three-digit HTTP status, so it becomes a 502 and is not passed on.
  odd.status = 1000;
  odd.body = "b";
  EXPECT_EQ(mux::mal_reply(odd, "").status, 502u);
}

}  // namespace
}  // namespace hostdesk::syncplay::test_mux
