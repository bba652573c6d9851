// The connection session over a real socket: what the login line may carry,
// when the status watcher is woken, and refusals.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/line_client.h"
#include "support/syncplay_test_server.h"
#include "support/wait_for.h"
#include "syncplay/room/room_server.h"

namespace hostdesk::syncplay {
namespace {

using namespace std::chrono_literals;
using test::LineClient;
using json = nlohmann::json;

// Builds only the value under the Hello key, so a test can add members such as password or
// features, or put other keys beside Hello, before dumping the line.
json hello_value(const std::string& user, const std::string& room = "r") {
  return {{"username", user}, {"room", {{"name", room}}}, {"version", "1.6.9"}};
}

TEST(Session, LoginLineExtrasAreDispatchedAfterTheLogin) {
  test::SyncplayTestServer server;
  LineClient c(server.port());
  ASSERT_TRUE(c.send_line(json{{"Hello", hello_value("alice")}, {"List", nullptr}}.dump()));
  EXPECT_TRUE(c.read_line_containing("\"Hello\""));
  EXPECT_TRUE(c.read_line_containing("\"List\""));
}

TEST(Session, TheWatcherWakesOnlyForVisibleChanges) {
  test::SyncplayTestServer server;
  LineClient c(server.port());
  ASSERT_TRUE(c.send_line(json{{"Hello", hello_value("alice")}}.dump()));
  ASSERT_TRUE(c.read_line_containing("\"Hello\""));
  // The change count may rise after the Hello reply has reached the client. Taking the baseline
  // without this wait could count the login itself as a later change.
  ASSERT_TRUE(test::wait_for([&] { return server.changes() >= 1; }));
  const int after_login = server.changes();

  // A State that changes nothing visible and a List wake nobody.
  ASSERT_TRUE(
      c.send_line(R"({"State":{"playstate":{"position":1.0,"paused":true},"ping":{"clientRtt":0}}})"));
  // Lines are handled in order, so the List answer shows that the State before it has been
  // processed. Only then does an unchanged count prove anything.
  ASSERT_TRUE(c.send_line(R"({"List":null})"));
  ASSERT_TRUE(c.read_line_containing("\"List\""));
  EXPECT_EQ(server.changes(), after_login);

  // Moving to another room does.
  ASSERT_TRUE(c.send_line(R"({"Set":{"room":{"name":"other"}}})"));
  ASSERT_TRUE(c.send_line(R"({"List":null})"));
  ASSERT_TRUE(c.read_line_containing("\"List\""));
  // Exactly one more than the baseline: the room move counts once and the List behind it adds
  // nothing.
  EXPECT_EQ(server.changes(), after_login + 1);

  // The end of a logged-in connection does too.
  c.close();
  // One for the room move plus one for the disconnect. With the socket closed there is no reply to
  // wait for, so the count is polled.
  EXPECT_TRUE(test::wait_for([&] { return server.changes() == after_login + 2; }));
}

TEST(Session, RefusedHellosGetTheTextAndAClose) {
  test::SyncplayTestServer server([](ServerStartOptions& o) {
    o.config.access = AccessMode::password_only;
    o.config.password = "secret";
  });
  struct Case {
    json hello;
    const char* text;
  };
  json wrong = hello_value("bob");
  wrong["password"] = "nope";
  const Case cases[] = {
      {hello_value("alice"), "Password required"},
      {wrong, "Wrong password supplied"},
  };
  // Each case needs its own connection, because a refusal ends with the server closing it.
  for (const auto& c : cases) {
    LineClient client(server.port());
    ASSERT_TRUE(client.send_line(json{{"Hello", c.hello}}.dump()));
    std::string rest;
    ASSERT_TRUE(client.wait_closed(5s, &rest));
    const json want = {{"Error", {{"message", c.text}}}};
    // Compares everything received up to the close, so a Hello reply or a second line would fail
    // too. For alice the whole output is {"Error":{"message":"Password required"}} and CR LF.
    EXPECT_EQ(rest, want.dump() + "\r\n");
  }
  EXPECT_EQ(server.client_count(), 0u);
  // A refused login is no visible change, so the count stays at its starting value.
  EXPECT_EQ(server.changes(), 0);
}

TEST(Session, ApprovedModeWithoutADeviceStoreFailsTheHandshake) {
  test::SyncplayTestServer server([](ServerStartOptions& o) { o.config.access = AccessMode::approved; });
  LineClient client(server.port());
  json h = hello_value("alice");
  h["features"] = {{"corvanith", {{"protocol", 1}}}};
  ASSERT_TRUE(client.send_line(json{{"Hello", h}}.dump()));
  std::string rest;
  ASSERT_TRUE(client.wait_closed(5s, &rest));
  // Checks only that an Error line arrives before the close, leaving its wording open.
  EXPECT_NE(rest.find("\"Error\""), std::string::npos) << rest;
  EXPECT_EQ(server.client_count(), 0u);
}

}  // namespace
}  // namespace hostdesk::syncplay
