// The Syncplay port over real sockets: framing, what a connection may send
// before login, the time limits before login and the silence drop, with the
// clock stepped.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include "support/line_client.h"
#include "support/syncplay_test_server.h"
#include "support/wait_for.h"
#include "syncplay/room/room_server.h"

namespace hostdesk::syncplay {
namespace {

using namespace std::chrono_literals;
using test::LineClient;
using test::SyncplayTestServer;
using json = nlohmann::json;

using test::hello;

// Sends each byte as its own segment.
void send_bytewise(LineClient& c, const std::string& bytes) {
  for (char ch : bytes) ASSERT_TRUE(c.send(std::string(1, ch)));
}

std::string voice_frame(std::size_t n) {
  std::string f = {'\x1e', static_cast<char>(n >> 8), static_cast<char>(n & 0xff)};
  return f + std::string(n, 'v');
}

// Reads lines until the Hello reply; true when it came.
bool logged_in(LineClient& c) { return c.read_line_containing("\"Hello\"", 5s).has_value(); }

TEST(ServerFraming, LineEndsBlankLinesAndSplitWrites) {
  SyncplayTestServer server;
  ASSERT_TRUE(server.started()) << server.error();
  struct Case {
    const char* name;
    std::string user;
    std::string bytes;
  };
  std::vector<Case> cases;
  for (const char* mode : {"", "b"}) {
    const std::string m = mode;
    cases.push_back({"LF", "a" + m, hello("a" + m) + "\n"});
    cases.push_back({"CR LF", "b" + m, hello("b" + m) + "\r\n"});
    cases.push_back({"blank lines first", "c" + m, " \t\r\n\n\r\n" + hello("c" + m) + "\n"});
    cases.push_back({"spaces around", "d" + m, "   " + hello("d" + m) + "  \r\n"});
    cases.push_back({"Hello and List in one write", "e" + m, hello("e" + m) + "\r\n{\"List\":null}\r\n"});
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const bool bytewise = i >= cases.size() / 2;
    {
      SCOPED_TRACE(std::string(c.name) + (bytewise ? " (one byte at a time)" : ""));
      LineClient client(server.port());
      ASSERT_TRUE(client.connected());
      if (bytewise)
        send_bytewise(client, c.bytes);
      else
        ASSERT_TRUE(client.send(c.bytes));
      auto line = client.read_line_containing("\"Hello\"");
      ASSERT_TRUE(line);
      EXPECT_TRUE(line->ends_with("}\r\n")) << *line;  // compact JSON, CR LF
      EXPECT_EQ(json::parse(*line)["Hello"]["username"], c.user);
      if (std::string_view(c.name).starts_with("Hello and List")) {
        EXPECT_TRUE(client.read_line_containing("\"List\""));
      }
    }
  }
}

TEST(ServerFraming, AFinalLineWithoutLineEndBeforeTheEnd) {
  SyncplayTestServer server;
  LineClient c(server.port());
  ASSERT_TRUE(c.send(hello("alice")));
  ::shutdown(c.fd(), SHUT_WR);
  std::string rest;
  ASSERT_TRUE(c.wait_closed(5s, &rest));
  EXPECT_NE(rest.find("\"Hello\""), std::string::npos) << rest;
  EXPECT_TRUE(test::wait_for([&] { return server.client_count() == 0; }));
}

TEST(ServerFraming, BadInputClosesTheConnection) {
  SyncplayTestServer server;
  struct Case {
    const char* name;
    std::string before_login;  // sent first
    bool login_first;          // log in before sending `bytes`
    std::string bytes;
    const char* log;  // expected log message start, or empty
  };
  const std::string long_line(65537, 'x');
  const Case cases[] = {
      {"line of 65537 bytes without LF", "", false, long_line, ""},
      {"line of 65537 bytes after login", "", true, long_line,
       "voice relay error on the Syncplay connection"},
      {"invalid UTF-8 after login", "", true, "{\"a\":\"\xff\"}\n",
       "voice relay error on the Syncplay connection"},
      {"array before login", "", false, "[1,2]\n", ""},
      {"array after login", "", true, "[1,2]\n", "Syncplay connection sent a line that is not a JSON object"},
      {"text after login", "", true, "hello\n", "Syncplay connection sent a line that is not a JSON object"},
      {"lower-case HTTP method", "", false, "get / HTTP/1.1\r\n\r\n", ""},
      {"voice frame first", "", false, voice_frame(56),
       "voice relay received a frame where a Syncplay JSON message was required"},
      {"voice frame too short after login", "", true, voice_frame(55),
       "voice relay error on the Syncplay connection"},
      {"message before Hello", "{\"TLS\":{\"startTLS\":\"send\"}}\n", false, "{\"List\":null}\n", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t logged_before = c.log[0] ? test::log_count(c.log) : 0;
    LineClient client(server.port());
    if (!c.before_login.empty()) {
      ASSERT_TRUE(client.send(c.before_login));
    }
    if (c.login_first) {
      ASSERT_TRUE(client.send_line(hello("u" + std::to_string(n++))));
      ASSERT_TRUE(logged_in(client));
    }
    client.send(c.bytes);
    std::string rest;
    ASSERT_TRUE(client.wait_closed(5s, &rest));
    if (std::string_view(c.name) == "message before Hello") {
      EXPECT_NE(rest.find("You must be known to server before sending this command"), std::string::npos)
          << rest;
    } else if (!c.login_first) {
      EXPECT_EQ(rest.find("Error"), std::string::npos) << rest;
    }
    if (c.log[0]) {
      EXPECT_EQ(test::log_count(c.log), logged_before + 1);
    }
  }
  EXPECT_TRUE(test::wait_for([&] { return server.client_count() == 0; }));
}

TEST(ServerFraming, TlsLinesWithoutACertificateAreRefusedAndTheSessionGoesOn) {
  SyncplayTestServer server;
  LineClient c(server.port());
  // The first line asks for the upgrade: "false", and the plain session starts.
  ASSERT_TRUE(c.send_line(R"({"TLS":{"startTLS":"send"}})"));
  EXPECT_EQ(c.read_line(), "{\"TLS\":{\"startTLS\":\"false\"}}\r\n");
  // Later TLS lines, with or without a Hello in them, get the same answer;
  // the Hello in such a line is ignored.
  ASSERT_TRUE(c.send_line(R"({"Hello":{"username":"x","room":{"name":"r"}},"TLS":{"startTLS":"send"}})"));
  EXPECT_EQ(c.read_line(), "{\"TLS\":{\"startTLS\":\"false\"}}\r\n");
  ASSERT_TRUE(c.send_line(hello("alice")));
  ASSERT_TRUE(logged_in(c));
  ASSERT_TRUE(c.send_line(R"({"TLS":{"startTLS":"send"}})"));
  EXPECT_TRUE(c.read_line_containing("{\"TLS\":{\"startTLS\":\"false\"}}"));
  EXPECT_EQ(server.client_count(), 1u);
}

TEST(ServerFraming, FloodsBeforeLoginAndWhileVoiceIsOffAreLoggedOnceAndCounted) {
  SyncplayTestServer server;
  const std::string early = "voice relay received a frame before login on the Syncplay connection";
  const std::string off =
      "voice relay received a frame but voice is disabled (voice disabled on this server)";
  const auto early0 = test::log_count(early);
  const auto off0 = test::log_count(off);
  LineClient c(server.port());
  ASSERT_TRUE(c.send_line(R"({"TLS":{"startTLS":"send"}})"));
  ASSERT_TRUE(c.read_line());
  std::string frames;
  for (int i = 0; i < 50; ++i) frames += voice_frame(60);
  ASSERT_TRUE(c.send(frames));
  ASSERT_TRUE(c.send_line(hello("alice")));  // the login still goes through
  ASSERT_TRUE(logged_in(c));
  ASSERT_TRUE(c.send(frames));
  ASSERT_TRUE(c.send_line(R"({"List":null})"));
  ASSERT_TRUE(c.read_line_containing("\"List\""));
  EXPECT_EQ(test::log_count(early), early0 + 1);
  EXPECT_EQ(test::log_count(off), off0 + 1);
  c.close();
  ASSERT_TRUE(test::wait_for([&] { return test::log_count(off + " (repeated)") > 0; }));
  const auto repeated = test::log_messages_starting(early + " (repeated)");
  ASSERT_FALSE(repeated.empty());
  EXPECT_NE(repeated.back().find("count=49"), std::string::npos) << repeated.back();
  EXPECT_NE(test::log_messages_starting(off + " (repeated)").back().find("count=49"), std::string::npos);
}

TEST(ServerTimeLimits, SilentConnectionsAndMissingHellosAreClosed) {
  SyncplayTestServer server;
  // Nothing at all: closed 15 s after the accept, without a word.
  LineClient silent(server.port());
  // A Syncplay line but never a Hello: closed 30 s after the accept.
  LineClient no_hello(server.port());
  ASSERT_TRUE(no_hello.send_line(R"({"TLS":{"startTLS":"send"}})"));
  ASSERT_TRUE(no_hello.read_line());
  // A client that logs in in time stays.
  LineClient ok(server.port());
  ASSERT_TRUE(ok.send_line(hello("alice")));
  ASSERT_TRUE(logged_in(ok));

  server.clock().advance(14s);
  EXPECT_FALSE(silent.wait_closed(600ms));
  server.clock().advance(2s);
  std::string rest;
  EXPECT_TRUE(silent.wait_closed(5s, &rest));
  EXPECT_EQ(rest, "");
  EXPECT_FALSE(no_hello.wait_closed(600ms));
  const auto before = test::log_count("Syncplay connection closed: no Hello within the time limit");
  server.clock().advance(15s);  // 31 s after the accept
  EXPECT_TRUE(no_hello.wait_closed(5s, &rest));
  EXPECT_EQ(rest, "");
  EXPECT_EQ(test::log_count("Syncplay connection closed: no Hello within the time limit"), before + 1);
  // The logged-in client is past the Hello limit but not the silence rule's
  // concern yet... it has sent no State for 31 s, so the watchdog drops it.
  EXPECT_TRUE(ok.wait_closed(5s));
}

TEST(ServerTimeLimits, SilenceDropUsesTheMonotonicClock) {
  SyncplayTestServer server;
  LineClient a(server.port());
  ASSERT_TRUE(a.send_line(hello("alice")));
  ASSERT_TRUE(logged_in(a));
  LineClient b(server.port());
  ASSERT_TRUE(b.send_line(hello("bob")));
  ASSERT_TRUE(logged_in(b));
  const int changes = server.changes();

  // The wall clock jumps an hour ahead (a user fixing the system time): nobody
  // has been silent, nobody is dropped.
  server.clock().set_wall(server.clock().now_wall() + std::chrono::hours(1));
  ASSERT_TRUE(a.read_line_containing("\"State\""));
  EXPECT_EQ(server.client_count(), 2u);

  // 12 s of real silence: still there, still getting State lines.
  server.clock().advance(12s);
  ASSERT_TRUE(a.read_line_containing("\"State\""));
  EXPECT_EQ(server.client_count(), 2u);
  // bob keeps talking; alice does not.
  ASSERT_TRUE(b.send_line(
      R"({"State":{"playstate":{"position":0.0,"paused":true},"ping":{"clientRtt":0,"clientLatencyCalculation":1.0}}})"));
  // Lines are handled in order: once the List answer is back, bob's State has
  // been seen, so stepping the clock cannot race it.
  ASSERT_TRUE(b.send_line(R"({"List":null})"));
  ASSERT_TRUE(b.read_line_containing("\"List\""));
  server.clock().advance(1s);
  // alice gets the tick's State line, then the connection closes.
  std::string rest;
  ASSERT_TRUE(a.wait_closed(5s, &rest));
  EXPECT_NE(rest.find("\"State\""), std::string::npos);
  EXPECT_TRUE(b.read_line_containing("\"left\":true"));
  EXPECT_EQ(server.client_count(), 1u);
  // The time-out line is written by the connection's own task as it ends.
  EXPECT_TRUE(test::wait_for([] { return test::log_count("Syncplay client timed out") >= 1; }));
  EXPECT_TRUE(test::wait_for([&] { return server.changes() > changes; }));
}

}  // namespace
}  // namespace hostdesk::syncplay
