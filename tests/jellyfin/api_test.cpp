// The Jellyfin API client, sign-in and public facts against a loopback HTTP
// server: the Authorization header, the device name rules, every failure
// text with its status, and the reply readings.
#include "jellyfin/api.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <cstdlib>
#include <mutex>

#include "jellyfin/server_info.h"
#include "support/http_test_server.h"
#include "support/scoped_env.h"

namespace hostdesk::jellyfin::api {
namespace {

namespace http = platform::http;
namespace asio = boost::asio;

// A scripted Jellyfin: every request is answered with the current status
// and body; the last request's head and body are kept.
class ScriptedJellyfin {
 public:
  ScriptedJellyfin() : server_(io_, make_router()) {}
  void answer(unsigned status, std::string body) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
  }
  std::string last(std::string_view what) const {
    std::lock_guard lock(mutex_);
    if (what == "auth") return auth_;
    if (what == "body") return request_body_;
    return path_;
  }
  std::uint16_t port() const { return server_.port(); }
  test::IoThreads& io() { return io_; }

 private:
  http::Router make_router() {
    http::Router r;
    r.any("/{*rest}", [this](http::Request& req) -> asio::awaitable<http::Response> {
      std::lock_guard lock(mutex_);
      auth_ = std::string(req.headers.get("Authorization").value_or(""));
      request_body_ = req.body;
      path_ = req.method + " " + req.target;
      co_return http::bare(status_, body_);
    });
    return r;
  }
  mutable std::mutex mutex_;
  unsigned status_ = 200;
  std::string body_ = "{}";
  std::string auth_, request_body_, path_;
  test::IoThreads io_;
  test::LoopbackHttpServer server_;
};

// COMPUTERNAME and HOSTNAME as a case gives them (none = unset).
class NameEnv {
 public:
  NameEnv(std::optional<std::string> computer, std::optional<std::string> host)
      : env_({{"COMPUTERNAME", computer.value_or("")}, {"HOSTNAME", host.value_or("")}}) {
    if (!computer) ::unsetenv("COMPUTERNAME");
    if (!host) ::unsetenv("HOSTNAME");
  }

 private:
  test::ScopedEnv env_;
};

TEST(JellyfinDeviceName, FollowsComputerNameThenHostName) {
  struct Case {
    std::optional<std::string> computer, host;
    std::string want;
  };
  const Case cases[] = {
      {"studio", "media-pc", "studio"},
      {"", "media-pc", "CorvanithHostdesk"},  // set but empty: HOSTNAME is not asked
      {std::nullopt, "media-pc", "media-pc"},
      {std::nullopt, "", "CorvanithHostdesk"},
      {std::nullopt, std::nullopt, "CorvanithHostdesk"},
      {std::string("\xff\xfe"), "media-pc", "media-pc"},  // not UTF-8: the next one
  };
  for (const auto& c : cases) {
    NameEnv env(c.computer, c.host);
    EXPECT_EQ(device_name(), c.want) << c.computer.value_or("<unset>") << " / " << c.host.value_or("<unset>");
  }
}

TEST(JellyfinApiClient, SendsTheAuthorizationHeaderWithQuotesRemoved) {
  ScriptedJellyfin jf;
  NameEnv env(std::nullopt, "a\"b");
  for (const auto& token : {std::optional<std::string>{}, std::optional<std::string>{"t\"ok"}}) {
    JellyfinApi api(jf.port(), "dev\"id", token);
    EXPECT_EQ(api.base_url(), "http://127.0.0.1:" + std::to_string(jf.port()));
    auto req = api.request("GET", "/Items?x=1");
    std::string action = "library";
    auto r = jf.io().run(api.send(std::move(req), std::move(action)));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(jf.last("path"), "GET /Items?x=1");
    std::string want =
        R"(MediaBrowser Client="CorvanithHostdesk", Device="ab", DeviceId="devid", Version="2.1.3")";
    if (token) want += R"(, Token="tok")";
    EXPECT_EQ(jf.last("auth"), want);
  }
}

TEST(JellyfinApiClient, FailuresNameTheActionAndCarryTheStatus) {
  ScriptedJellyfin jf;
  struct Case {
    unsigned status;
    std::string body;
    std::string action;
    std::string want;
  };
  const std::string b300(300, 'x');
  const std::string b301(301, 'x');
  const Case cases[] = {
      {500, "  boom\n", "libraries", "libraries: 500 Internal Server Error: boom"},
      {404, b301, "library", "library: 404 Not Found"},
      {404, b300, "library", "library: 404 Not Found: " + b300},
      {404, "   ", "library", "library: 404 Not Found"},
      {401, "who are you", "users", "users: not signed in to Jellyfin (401)"},
      {403, "no", "delete", "delete: not allowed (403)"},
      {599, "", "rescan", "rescan: 599 <unknown status code>"},
      {400, std::string("\xff", 1), "user", "user: 400 Bad Request"},
  };
  JellyfinApi api(jf.port(), "d", std::nullopt);
  for (const auto& c : cases) {
    jf.answer(c.status, c.body);
    auto req = api.request("POST", "/x");
    std::string action = c.action;
    auto r = jf.io().run(api.send(std::move(req), std::move(action)));
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().text, c.want);
    EXPECT_EQ(r.error().status, static_cast<long>(c.status));
  }
}

TEST(JellyfinApiClient, AReplyPastTheBoundIsTooLargeAndNamesTheAction) {
  ScriptedJellyfin jf;
  struct Case {
    unsigned status;
    std::size_t size;
    std::string action;
    std::optional<std::string> want;  // none: the body comes back whole
  };
  const Case cases[] = {
      {200, kMaxReplyBytes, "libraries", std::nullopt},
      {200, kMaxReplyBytes + 1, "libraries", "libraries: reply too large"},
      {200, kMaxReplyBytes + 1, "artwork", "artwork: reply too large"},
      // A refusal stays a refusal, whatever its size.
      {500, kMaxReplyBytes + 1, "library", "library: 500 Internal Server Error"},
  };
  JellyfinApi api(jf.port(), "d", "tok");
  for (const auto& c : cases) {
    jf.answer(c.status, std::string(c.size, 'j'));
    auto req = api.request("GET", "/Items");
    std::string action = c.action;
    auto r = jf.io().run(api.send(std::move(req), std::move(action)));
    if (!c.want) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(r->body.size(), c.size);
      continue;
    }
    ASSERT_FALSE(r) << c.size;
    EXPECT_EQ(r.error().text, *c.want);
    EXPECT_EQ(r.error().status, static_cast<long>(c.status));
  }
}

TEST(JellyfinApiClient, NoAnswerIsNotReachableWithoutAStatus) {
  test::IoThreads io;
  // A port nobody listens on, and a server that accepts but never answers.
  boost::asio::ip::tcp::acceptor silent(io.context(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  silent.listen();
  boost::asio::ip::tcp::acceptor closed(io.context(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto closed_port = closed.local_endpoint().port();
  closed.close();
  for (const auto port : {closed_port, silent.local_endpoint().port()}) {
    JellyfinApi api(port, "d", std::nullopt, std::chrono::milliseconds(500));
    auto req = api.request("GET", "/System/Info/Public");
    std::string action = "server info";
    auto r = io.run(api.send(std::move(req), std::move(action)));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text.starts_with("server info: Jellyfin is not reachable (")) << r.error().text;
    EXPECT_EQ(r.error().status, std::nullopt);
  }
}

TEST(JellyfinSignIn, ReadsTheReplyAndTakesOnlyA401AsAWrongPassword) {
  ScriptedJellyfin jf;
  JellyfinApi api(jf.port(), "d", std::nullopt);
  auto sign_in = [&] { return jf.io().run(authenticate_by_name(api, " admin", "p w ")); };

  jf.answer(200, R"({"AccessToken":"tok","User":{"Id":"u1"}})");
  auto ok = sign_in();
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(*ok, (SignIn{"tok", "u1", " admin"}));
  EXPECT_EQ(jf.last("path"), "POST /Users/AuthenticateByName");
  EXPECT_EQ(jf.last("body"), R"({"Pw":"p w ","Username":" admin"})");

  jf.answer(200, R"({"AccessToken":"","User":{"Id":5,"Name":"Admin"}})");
  ok = sign_in();
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (SignIn{"", "", "Admin"}));

  struct Case {
    unsigned status;
    std::string body;
    std::string want;
  };
  const Case failures[] = {
      {200, R"({"AccessToken":5})", "sign in: no access token in reply"},
      {200, R"([1])", "sign in: no access token in reply"},
      {401, "", std::string(kWrongPassword)},
      // A 401 inside another answer's body is not a wrong password.
      {500, "401", "sign in: 500 Internal Server Error: 401"},
      {403, "", "sign in: not allowed (403)"},
  };
  for (const auto& c : failures) {
    jf.answer(c.status, c.body);
    auto r = sign_in();
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().text, c.want);
    EXPECT_EQ(r.error().status, static_cast<long>(c.status));
    EXPECT_EQ(r.error().text.find("(401)"), std::string::npos);
  }
  jf.answer(200, "not json");
  auto bad = sign_in();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text.starts_with("error decoding response body: ")) << bad.error().text;
}

TEST(JellyfinPublicInfo, ReadsExactKeysWithDefaults) {
  struct Case {
    std::string body;
    std::optional<PublicInfo> want;  // none: invalid
  };
  const Case cases[] = {
      {R"({"Version":"12.1"})", PublicInfo{"", "12.1", "", false}},
      {R"({"ServerName":"den","Version":"12.1","Id":"abc","StartupWizardCompleted":true,"Extra":[1]})",
       PublicInfo{"den", "12.1", "abc", true}},
      {R"({"serverName":"den"})", PublicInfo{}},
      {R"({"StartupWizardCompleted":"yes"})", std::nullopt},
      {R"({"ServerName":null})", std::nullopt},
      {R"({"Id":"a","Id":"b"})", std::nullopt},
      {R"([])", std::nullopt},
      {R"({"Version":)", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_public_info(c.body);
    if (c.want) {
      ASSERT_TRUE(r) << c.body << ": " << r.error().text;
      EXPECT_EQ(*r, *c.want) << c.body;
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_TRUE(r.error().text.starts_with("error decoding response body: ")) << r.error().text;
    }
  }
  ScriptedJellyfin jf;
  JellyfinApi api(jf.port(), "d", std::nullopt);
  jf.answer(200, R"({"ServerName":"den","Id":""})");
  auto r = jf.io().run(public_info(api));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->server_name, "den");
  EXPECT_EQ(jf.last("path"), "GET /System/Info/Public");
  jf.answer(502, "");
  r = jf.io().run(public_info(api));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "server info: 502 Bad Gateway");
}

}  // namespace
}  // namespace hostdesk::jellyfin::api
