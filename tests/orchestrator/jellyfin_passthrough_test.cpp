// The media pass-through on App's Syncplay port while Jellyfin is shared:
// a request reaches the stand-in Jellyfin with the forwarding headers
// describing the real client, and is refused once sharing stops; the
// status's jellyfinShare follows.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "jellyfin_share_fixture.h"

namespace hostdesk::test {
namespace {

using namespace std::chrono_literals;

struct HttpAnswer {
  int status = 0;
  std::string body;
};

class JellyfinPassThroughTest : public JellyfinShareFixture {
 protected:
  // One request on a connection of its own to the Syncplay port.
  HttpAnswer get(const std::string& target, const std::string& extra_headers = "") {
    LineClient c(syncplay_port);
    EXPECT_TRUE(c.connected());
    EXPECT_TRUE(c.send("GET " + target + " HTTP/1.1\r\nHost: media.example:8999\r\n" + extra_headers +
                       "Connection: close\r\n\r\n"));
    std::string all;
    EXPECT_TRUE(c.wait_closed(10s, &all));
    HttpAnswer a;
    if (all.rfind("HTTP/1.1 ", 0) == 0) a.status = std::stoi(all.substr(9, 3));
    const auto end = all.find("\r\n\r\n");
    if (end != std::string::npos) a.body = all.substr(end + 4);
    return a;
  }
  // The header lines of an echoed request head: lower-case name to values.
  static std::multimap<std::string, std::string> headers_of(const std::string& head) {
    std::multimap<std::string, std::string> out;
    std::istringstream in(head);
    std::string line;
    std::getline(in, line);  // the request line
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char ch) { return std::tolower(ch); });
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      out.emplace(name, value);
    }
    return out;
  }
  static std::vector<std::string> values(const std::multimap<std::string, std::string>& h,
                                         const std::string& name) {
    std::vector<std::string> out;
    for (auto [it, end] = h.equal_range(name); it != end; ++it) out.push_back(it->second);
    return out;
  }
};

TEST_F(JellyfinPassThroughTest, RequestsReachJellyfinOnlyWhileItIsShared) {
  start_fake();
  make_running_app();
  start_syncplay();
  sync();
  auto snap = app->snapshot();
  EXPECT_TRUE(snap.jellyfin_share.active);
  EXPECT_EQ(snap.jellyfin_share.error, std::nullopt);

  const auto shared =
      get("/web/index.html?x=1",
          "X-Forwarded-For: 192.0.2.1\r\nX-Real-IP: 192.0.2.2\r\nForwarded: for=192.0.2.3\r\n");
  ASSERT_EQ(shared.status, 200) << shared.body;
  EXPECT_TRUE(shared.body.starts_with("GET /web/index.html?x=1 HTTP/1.1\r\n")) << shared.body;
  const auto h = headers_of(shared.body);
  EXPECT_EQ(values(h, "host"), std::vector<std::string>{"127.0.0.1:" + std::to_string(port)});
  EXPECT_EQ(values(h, "x-forwarded-for"), std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(values(h, "x-forwarded-proto"), std::vector<std::string>{"http"});
  EXPECT_EQ(values(h, "x-forwarded-host"), std::vector<std::string>{"media.example:8999"});
  EXPECT_TRUE(values(h, "x-real-ip").empty());
  EXPECT_TRUE(values(h, "forwarded").empty());

  change([](config::Settings& s) { s.jellyfin.share_with_syncplay = false; });
  sync();
  const auto off = get("/web/index.html");
  EXPECT_EQ(off.status, 404);
  EXPECT_EQ(off.body, "Not found");
  EXPECT_FALSE(app->snapshot().jellyfin_share.active);

  // Turned on again while Jellyfin fails: nothing passes and the error
  // shows, until a later pass succeeds.
  ASSERT_TRUE(fake->script(answer_once("GET /Users", 500, "boom")));
  change([](config::Settings& s) { s.jellyfin.share_with_syncplay = true; });
  sync();
  snap = app->snapshot();
  EXPECT_FALSE(snap.jellyfin_share.active);
  EXPECT_EQ(snap.jellyfin_share.error, "users: 500 Internal Server Error: boom");
  EXPECT_EQ(get("/web/index.html").status, 404);

  clock_.advance(30s);
  sync();
  snap = app->snapshot();
  EXPECT_TRUE(snap.jellyfin_share.active);
  EXPECT_EQ(snap.jellyfin_share.error, std::nullopt);
  EXPECT_EQ(get("/web/index.html").status, 200);

  // Jellyfin stopping ends the pass-through at the next pass.
  set_phase("stopping");
  sync();
  EXPECT_FALSE(app->snapshot().jellyfin_share.active);
  EXPECT_EQ(get("/web/index.html").status, 404);
}

}  // namespace
}  // namespace hostdesk::test
