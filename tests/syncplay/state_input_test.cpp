// Reading a received State: the text reader of the common line must give
// exactly what the JSON route gives, and must leave every other shape to it.

#include "syncplay/server/state_input.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "room_fixture.h"

namespace hostdesk::syncplay {
namespace {

using json = nlohmann::json;

struct Case {
  const char* line;
  bool read_from_text;  // the text reader takes it (otherwise the JSON route does)
};

const Case kCases[] = {
    // What clients send every second.
    {R"({"State": {"ping": {"latencyCalculation": 1700000000.5, "clientLatencyCalculation": 1700000000.25,)"
     R"( "clientRtt": 0.0125}, "playstate": {"position": 12.5, "paused": false, "doSeek": false}}})",
     true},
    {R"({"State":{"ignoringOnTheFly":{"server":3,"client":2},"ping":{"clientLatencyCalculation":1.5,)"
     R"("clientRtt":0,"latencyCalculation":0},"playstate":{"doSeek":true,"paused":true,"position":10}}})",
     true},
    {"{\"State\" :\t{ \"playstate\" : { \"position\" : -3 ,\r\n\"paused\":true } } }", true},
    {R"({"State":{})", false},
    {R"({"State":{}})", true},
    // Numbers of every form and members of other types fall back to defaults.
    {R"({"State":{"playstate":{"position":1.5e3,"paused":"yes","doSeek":1}}})", true},
    {R"({"State":{"playstate":{"position":-0,"paused":null,"doSeek":"true"}}})", true},
    {R"({"State":{"playstate":{"position":null}}})", true},
    {R"({"State":{"playstate":{"position":2E-2,"setBy":"bob"}}})", true},
    {R"({"State":{"playstate":{"position":-0.5e+1,"setBy":null}}})", true},
    {R"({"State":{"playstate":"x","ping":5}})", true},
    {R"({"State":{"playstate":true,"ping":null}})", true},
    {R"({"State":{"ping":{"latencyCalculation":true,"clientRtt":"0.1","clientLatencyCalculation":7}}})",
     true},
    {R"({"State":{"ignoringOnTheFly":{"server":-1,"client":1.0}}})", true},
    {R"({"State":{"ignoringOnTheFly":{"server":18446744073709551615,"client":4294967297}}})", true},
    {R"({"State":{"ignoringOnTheFly":7}})", true},
    {R"({"State":{"somethingNew":1,"playstate":{"position":1,"extra":false}}})", true},
    // Left to the JSON route.
    {R"({"State":{"ignoringOnTheFly":{"server":18446744073709551616}}})", false},
    {R"({"State":{"playstate":{"position":-9223372036854775809}}})", false},
    {R"({"State":{"playstate":{"position":1e400}}})", false},
    {R"({"State":{"playstate":{"position":1,"position":2}}})", false},
    {R"({"State":{"ping":{"clientRtt":1},"ping":{"clientRtt":2}}})", false},
    {R"({"State":{"playstate":{"setBy":"b\u00f6b","position":3}}})", false},
    {R"({"State":{"ping":[]}})", false},
    {R"({"State":{"ping":{"x":{}}}})", false},
    {R"({"State":{"somethingNew":[1]}})", false},
    {R"({"State":[]})", false},
    {R"({"State":{},"Chat":"hi"})", false},
    {R"({"Chat":"hi","State":{}})", false},
    {R"({"State":{"playstate":{"position":01}}})", false},
    {R"({"State":{"playstate":{"position":.5}}})", false},
    {R"({"State":{"playstate":{"position":1.}}})", false},
    {R"({"State":{"playstate":{"paused":tru}}})", false},
    {R"({"State":{"ping":{"latencyCalculation":}}})", false},
    {R"({"State":{"playstate":{"position":1}}} x)", false},
    {"{\"State\":{\"playstate\":{\"paused\":\xC2\xA0true}}}", false},
};

TEST(StateInput, TheTextReaderAgreesWithTheJsonRouteOrLeavesTheLineToIt) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    const auto fast = parse_state_line(c.line);
    EXPECT_EQ(fast.has_value(), c.read_from_text);
    if (!fast) continue;
    const json parsed = json::parse(c.line);
    EXPECT_EQ(*fast, read_state(parsed.at("State")));
  }
}

TEST(StateInput, FieldsOfTheJsonRoute) {
  // A few values spelled out, so both routes are not merely equal but right.
  const StateInput a = read_state(json::parse(
      R"({"ignoringOnTheFly":{"server":3,"client":-2},"ping":{"latencyCalculation":5,"clientRtt":0.25},)"
      R"("playstate":{"position":10,"paused":true,"doSeek":true}})"));
  EXPECT_EQ(a.ack_server, 3u);
  EXPECT_FALSE(a.ack_client.has_value());
  EXPECT_EQ(a.ping, StateInput::Ping::object);
  EXPECT_EQ(a.latency_calculation, 5.0);
  EXPECT_EQ(a.client_rtt, 0.25);
  EXPECT_EQ(a.client_latency_calculation, 0.0);
  EXPECT_TRUE(a.has_playstate);
  EXPECT_EQ(a.position, 10.0);
  EXPECT_EQ(a.paused, true);
  EXPECT_TRUE(a.do_seek);

  const StateInput b = read_state(json::parse(R"({"playstate":[1],"ping":"x"})"));
  EXPECT_TRUE(b.has_playstate);
  EXPECT_EQ(b.position, 0.0);
  EXPECT_FALSE(b.paused.has_value());
  EXPECT_EQ(b.ping, StateInput::Ping::not_object);

  EXPECT_EQ(read_state(json::array()), StateInput{});
  // Of duplicate keys the parser keeps the last.
  EXPECT_EQ(read_state(json::parse(R"({"playstate":{"position":1,"position":2}})")).position, 2.0);
}

class StateLineTest : public test::RoomTest {};

TEST_F(StateLineTest, ALineReadFromTextIsHandledAsTheSameMessage) {
  // Two identical rooms; one gets each State as a JSON message, the other
  // through the text reader: every byte sent back must be the same.
  platform::ManualClock clock2;
  RoomServer twin(clock2);
  std::vector<std::unique_ptr<test::TestConn>> twins;
  for (const char* user : {"alice", "bob"}) {
    login(user, "r");
    auto c = std::make_unique<test::TestConn>();
    c->id = twins.size() + 1;
    ASSERT_TRUE(twin.handle_hello(c->id, hello(user, "r"), c->queue.sender, std::nullopt, now, "192.0.2.1"));
    twins.push_back(std::move(c));
  }
  drain_all();
  for (auto& c : twins) c->lines();
  const char* lines[] = {
      R"({"State":{"ping":{"latencyCalculation":1699999999.8,"clientRtt":0.1},"playstate":{"position":5,"paused":true}}})",
      R"({"State":{"playstate":{"position":6.5,"paused":false}}})",  // unpause: forced to both
      R"({"State":{"ignoringOnTheFly":{"server":1},"playstate":{"position":7,"paused":false,"doSeek":true}}})",
      R"({"State":{"ping":{"clientLatencyCalculation":1699999999.9},"ignoringOnTheFly":{"server":2}}})",
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    auto in = parse_state_line(line);
    ASSERT_TRUE(in.has_value());
    EXPECT_TRUE(send(*conns.at(1), line));
    EXPECT_TRUE(twin.handle_state_line(1, *in, now));
    for (ConnId id : {ConnId{1}, ConnId{2}}) EXPECT_EQ(conns.at(id)->lines(), twins[id - 1]->lines());
    advance(0.25);
    clock2.advance(std::chrono::milliseconds(250));
  }
  // A client that is gone: the session is told to end, as by handle_message.
  EXPECT_FALSE(twin.handle_state_line(99, StateInput{}, now));
}

}  // namespace
}  // namespace hostdesk::syncplay
