// Sign-in links, sessions and cookies, driven through the handlers without
// sockets, with the link clock stepped by hand.

#include <gtest/gtest.h>

#include <regex>

#include "platform/clock.h"
#include "platform/http/message.h"
#include "web/auth.h"
#include "web/hub.h"

namespace web = hostdesk::web;
namespace http = hostdesk::platform::http;
using namespace std::chrono_literals;

namespace {

// The cases call web::issue_link, web::auth and web::has_session directly on the one shared
// web::hub(), so its clock, port, links and sessions have to be put back between them. A typical
// case issues a link, cuts the token out of its address, passes it to web::auth and reads the
// session cookie from the answer. Time moves only when a case advances clock_.
class Links : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& h = web::hub();
    h.clock.store(&clock_);
    // A port other than 0 makes issue_link treat the panel as listening, though no socket is
    // opened here.
    h.port.store(8097);
    std::lock_guard a(h.links_mutex);
    h.links.clear();
  }
  void TearDown() override {
    auto& h = web::hub();
    // clock_ is destroyed with the fixture, so the hub must not go on pointing at it.
    h.clock.store(&hostdesk::platform::system_clock());
    h.port.store(0);
    // Both guards last to the end of the function: links_mutex is still held when sessions_mutex
    // is taken.
    std::lock_guard a(h.links_mutex);
    h.links.clear();
    std::lock_guard b(h.sessions_mutex);
    h.sessions.clear();
  }

  // Takes everything after "token=" (six characters), so the token has to be the last parameter of
  // the address.
  static std::string token_of(const std::string& url) { return url.substr(url.find("token=") + 6); }

  // The token goes into the query unescaped, which suits hex digits. Without a cookie the request
  // has no Cookie header, like a browser that never signed in.
  static http::Response sign_in(const std::string& token, const std::string& cookie = {}) {
    http::Request req;
    req.query = "token=" + token;
    if (!cookie.empty()) req.headers.add("Cookie", cookie);
    return web::auth(req);
  }

  // Keeps the name=value piece before the first semicolon, the form a Cookie header sends back. An
  // answer without Set-Cookie gives an empty string.
  static std::string cookie_of(const http::Response& r) {
    auto v = std::string(r.headers.get("Set-Cookie").value_or(""));
    return v.substr(0, v.find(';'));
  }

  hostdesk::platform::ManualClock clock_;
};

TEST_F(Links, TokensAreSixtyFourLowerCaseHexDigitsAndDiffer) {
  const auto a = web::random_token();
  const auto b = web::random_token();
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{64}"))) << a;
  EXPECT_NE(a, b);
}

TEST_F(Links, IssuedAddressCarriesThePortAndToken) {
  web::hub().port.store(40123);
  auto url = web::issue_link();
  ASSERT_TRUE(url);
  EXPECT_TRUE(
      std::regex_match(*url, std::regex("http://127\\.0\\.0\\.1:40123/api/auth\\?token=[0-9a-f]{64}")))
      << *url;
}

TEST_F(Links, IssuingWhileThePanelDoesNotListenFails) {
  web::hub().port.store(0);
  auto url = web::issue_link();
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error(), "Browser access is turned off. Turn it on in the Dashboard.");
  // A refused call must not leave a link behind.
  EXPECT_TRUE(web::hub().links.empty());
}

TEST_F(Links, LinkAgeDecidesAndEachLinkSignsInOnce) {
  struct Case {
    std::chrono::seconds age;
    bool accepted;
  };
  // A link works while it is younger than 120 s: 119 s is accepted, 120 s is not. The clock is not
  // reset between cases, but each issues its own link, so the age counts from there.
  for (const Case c : {Case{0s, true}, Case{119s, true}, Case{120s, false}, Case{600s, false}}) {
    SCOPED_TRACE(c.age.count());
    const auto token = token_of(*web::issue_link());
    clock_.advance(c.age);
    auto first = sign_in(token);
    if (c.accepted) {
      EXPECT_EQ(first.status, 303u);
      EXPECT_EQ(first.headers.get("Location").value_or(""), "/");
      const auto set = std::string(first.headers.get("Set-Cookie").value_or(""));
      EXPECT_TRUE(
          std::regex_match(set, std::regex("cvhd_session=[0-9a-f]{64}; Path=/; HttpOnly; SameSite=Strict")))
          << set;
      EXPECT_TRUE(first.body.empty());
    } else {
      EXPECT_EQ(first.status, 403u);
    }
    // The second use (another browser, no cookie) always gets the page.
    auto second = sign_in(token);
    EXPECT_EQ(second.status, 403u);
  }
}

TEST_F(Links, ExpiredPageIsTheFixedDocument) {
  auto r = sign_in("never-issued");
  EXPECT_EQ(r.status, 403u);
  EXPECT_EQ(r.headers.get("Content-Type").value_or(""), "text/html; charset=utf-8");
  // The length is checked apart from the constant, so an edit to kExpiredPage that changes its
  // size fails here too.
  EXPECT_EQ(r.body.size(), 285u);
  EXPECT_EQ(r.body, web::kExpiredPage);
  EXPECT_TRUE(r.body.starts_with("<!doctype html><meta charset=utf-8><title>CorvanithHostdesk</title>"));
}

TEST_F(Links, SignedInBrowserReloadingAnOldLinkLandsOnThePanel) {
  const auto token = token_of(*web::issue_link());
  const auto cookie = cookie_of(sign_in(token));
  // The first sign-in used up the link, so this 303 rests on the session cookie alone, found here
  // behind another cookie. No second cookie is set.
  auto again = sign_in(token, "theme=dark; " + cookie);
  EXPECT_EQ(again.status, 303u);
  EXPECT_FALSE(again.headers.has("Set-Cookie"));
}

TEST_F(Links, MissingOrRepeatedTokenIsTheToolkitsQueryRejection) {
  // Two queries without a token and one with two. Their 400 differs from the 403 that an unknown
  // token gets.
  for (const std::string query : {"", "other=1", "token=a&token=b"}) {
    http::Request req;
    req.query = query;
    auto r = web::auth(req);
    EXPECT_EQ(r.status, 400u) << query;
    EXPECT_TRUE(r.body.starts_with("Failed to deserialize query string")) << r.body;
  }
  // An empty token is just an unknown one.
  EXPECT_EQ(sign_in("").status, 403u);
}

TEST_F(Links, IssuingDropsExpiredLinksAndKeepsOrder) {
  (void)web::issue_link();
  clock_.advance(100s);
  const auto a = token_of(*web::issue_link());
  const auto b = token_of(*web::issue_link());
  clock_.advance(20s);  // the first is now 120 s old
  (void)web::issue_link();
  auto& links = web::hub().links;
  // Four links were issued. The last call dropped the first, which had reached the limit; a and b
  // are 20 s old and stay ahead of the new one.
  ASSERT_EQ(links.size(), 3u);
  EXPECT_EQ(links[0].token, a);
  EXPECT_EQ(links[1].token, b);
}

TEST_F(Links, CookieHeadersThatAdmitAndThatDoNot) {
  const auto token = token_of(*web::issue_link());
  // The bare id, so that the cases below can put their own names, spaces and endings around it.
  const auto id = cookie_of(sign_in(token)).substr(std::string("cvhd_session=").size());
  struct Case {
    std::vector<std::string> cookies;
    bool admitted;
  };
  // The name must match exactly, case included. Spaces and tabs around a pair are ignored, but a
  // space beside the equals sign is not. A stale session does not hide a valid one after it, and a
  // header holding a bad byte does not stop the next header from admitting.
  const std::vector<Case> cases = {
      {{"cvhd_session=" + id}, true},
      {{"theme=dark; cvhd_session=" + id + "; lang=en"}, true},
      {{"theme=dark;   cvhd_session=" + id + "  ;lang=en"}, true},
      {{"\tcvhd_session=" + id + "\t"}, true},
      {{"cvhd_session=stale; cvhd_session=" + id}, true},
      {{"theme=dark", "cvhd_session=" + id}, true},
      {{"cvhd_session = " + id}, false},
      {{"cvhd_session =" + id}, false},
      {{"CVHD_SESSION=" + id}, false},
      {{"cvhd_session=" + id + "x"}, false},
      {{"xcvhd_session=" + id}, false},
      {{"cvhd_session"}, false},
      {{"cvhd_session=" + id + "\x01"}, false},
      {{"bad\x7f", "cvhd_session=" + id}, true},
      {{}, false},
  };
  for (const auto& c : cases) {
    http::Headers headers;
    std::string shown;
    for (const auto& v : c.cookies) {
      headers.add("Cookie", v);
      shown += v + " | ";
    }
    EXPECT_EQ(web::has_session(headers), c.admitted) << shown;
  }
}

}  // namespace
