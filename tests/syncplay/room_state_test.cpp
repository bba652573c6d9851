// "State": ping bookkeeping, positions, forced updates with the
// ignoringOnTheFly handshake, refusals in managed rooms, the room position
// rule and the watchdog's tick.

#include "room_fixture.h"
#include "syncplay/managed/managed.h"

namespace hostdesk::syncplay::test {
namespace {

class StateTest : public RoomTest {
 protected:
  bool state(TestConn& c, const json& value) { return send(c, json{{"State", value}}); }
  static json playstate(double position, std::optional<bool> paused, bool seek = false) {
    json p = {{"position", position}};
    if (paused) p["paused"] = *paused;
    if (seek) p["doSeek"] = true;
    return {{"playstate", p}};
  }
};

TEST_F(StateTest, PingBookkeeping) {
  TestConn& a = login("alice", "r");
  // First RTT 0.2 with clientRtt 0.1; then 0.4 with clientRtt 0.5.
  state(a, {{"ping", {{"latencyCalculation", now - 0.2}, {"clientRtt", 0.1}}}});
  EXPECT_NEAR(client(a).rtt, 0.2, 1e-6);
  EXPECT_NEAR(client(a).average_rtt, 0.2, 1e-6);
  EXPECT_NEAR(client(a).forward_delay, 0.2, 1e-6);
  state(a, {{"ping", {{"latencyCalculation", now - 0.4}, {"clientRtt", 0.5}}}});
  EXPECT_NEAR(client(a).average_rtt, 0.23, 1e-6);
  EXPECT_NEAR(client(a).forward_delay, 0.115, 1e-6);
  // A time in the future: negative RTT reported, averages untouched.
  state(a, {{"ping", {{"latencyCalculation", now + 1.0}}}});
  EXPECT_NEAR(client(a).rtt, -1.0, 1e-6);
  EXPECT_NEAR(client(a).average_rtt, 0.23, 1e-6);
  // latencyCalculation 0 or missing: only the echo value changes.
  state(a, {{"ping", {{"clientLatencyCalculation", 42.0}}}});
  EXPECT_NEAR(client(a).rtt, -1.0, 1e-6);
  EXPECT_EQ(client(a).client_latency_calculation, 42.0);
  EXPECT_TRUE(a.lines().empty());  // no playstate change: nothing is sent

  // The echo goes out once, grown by the time it waited here.
  advance(0.5);
  server.tick(now);
  auto first = a.only("State");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_NEAR(first[0]["State"]["ping"]["clientLatencyCalculation"].get<double>(), 42.5, 1e-6);
  EXPECT_NEAR(first[0]["State"]["ping"]["serverRtt"].get<double>(), -1.0, 1e-6);
  server.tick(now);
  EXPECT_FALSE(a.only("State")[0]["State"]["ping"].contains("clientLatencyCalculation"));
}

TEST_F(StateTest, WatchdogStateLineExactBytes) {
  TestConn& a = login("alice", "r");
  server.tick(now);
  EXPECT_EQ(a.lines(), std::vector<std::string>{
                           R"({"State":{"ping":{"latencyCalculation":1700000000.0,"serverRtt":0.0},)"
                           R"("playstate":{"doSeek":false,"paused":true,"position":0.0,"setBy":null}}})"});
}

TEST_F(StateTest, PositionsIncludeTheForwardDelayWhilePlaying) {
  TestConn& a = login("alice", "r");
  state(a, {{"ping", {{"latencyCalculation", now - 0.2}, {"clientRtt", 0.1}}}});  // forward delay 0.2
  const double delay = client(a).forward_delay;
  // Each State acknowledges the forced updates the previous one caused.
  auto report = [&](double pos, std::optional<bool> paused) {
    json v = playstate(pos, paused);
    v["ignoringOnTheFly"] = {{"server", client(a).server_ignoring_on_the_fly}};
    state(a, v);
    return *client(a).position;
  };
  EXPECT_NEAR(report(10, false), 10 + delay, 1e-9);
  EXPECT_NEAR(report(10, true), 10.0, 1e-9);
  EXPECT_NEAR(report(10, std::nullopt), 10 + delay, 1e-9);
  EXPECT_NEAR(delay, 0.2, 1e-6);
}

TEST_F(StateTest, ForcedUpdateAndTheIgnoringHandshake) {
  TestConn& a = login("alice", "r");
  TestConn& b = login("bob", "r");
  state(a, playstate(30, false));  // unpause: a forced update for the room
  EXPECT_FALSE(room("r").paused);
  EXPECT_EQ(room("r").set_by, "alice");
  const std::string want =
      R"({"State":{"ignoringOnTheFly":{"server":1},"ping":{"latencyCalculation":1700000000.0,"serverRtt":0.0},)"
      R"("playstate":{"doSeek":false,"paused":false,"position":30.0,"setBy":"alice"}}})";
  EXPECT_EQ(a.lines(), std::vector<std::string>{want});
  EXPECT_EQ(b.lines(), std::vector<std::string>{want});
  EXPECT_EQ(*client(b).position, 30.0);

  // Until bob echoes the counter, his states are ignored and do not renew him.
  advance(5);
  state(b, playstate(99, true));
  EXPECT_TRUE(room("r").paused == false);
  EXPECT_EQ(*client(b).position, 30.0);
  state(b, {{"ignoringOnTheFly", {{"server", 2}}}, {"playstate", playstate(99, true)["playstate"]}});
  EXPECT_EQ(client(b).server_ignoring_on_the_fly, 1u);  // a wrong value does not acknowledge
  state(b, {{"ignoringOnTheFly", {{"server", 1}, {"client", 7}}},
            {"playstate", playstate(31, false)["playstate"]}});
  EXPECT_EQ(client(b).server_ignoring_on_the_fly, 0u);
  EXPECT_NEAR(*client(b).position, 31.0, 1e-9);
  // The client's own counter is echoed once.
  server.tick(now);
  auto echoed = b.only("State");
  ASSERT_FALSE(echoed.empty());
  EXPECT_EQ(echoed.back()["State"]["ignoringOnTheFly"].dump(), R"({"client":7})");
  server.tick(now);
  EXPECT_FALSE(b.only("State").back()["State"].contains("ignoringOnTheFly"));
}

TEST_F(StateTest, SeekReachesEveryMember) {
  TestConn& a = login("alice", "r");
  TestConn& b = login("bob", "r");
  state(a, {{"ignoringOnTheFly", {{"server", 0}}},
            {"playstate", {{"position", 50}, {"paused", true}, {"doSeek", true}}}});
  for (TestConn* c : {&a, &b}) {
    const auto got = c->only("State");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["State"]["playstate"]["doSeek"], true);
    EXPECT_EQ(got[0]["State"]["playstate"]["setBy"], "alice");
    EXPECT_EQ(client(*c).server_ignoring_on_the_fly, 1u);
  }
  EXPECT_EQ(room("r").position, 50.0);
}

TEST_F(StateTest, ManagedRoomRefusalPair) {
  configure([](RoomConfig& c) { c.room_salt = "SALTSALTSA"; });
  const std::string name = controlled_room_name("movie", "AB-123-456", "SALTSALTSA");
  TestConn& op = login("op", name);
  TestConn& guest = login("guest", name);
  send(op, json{{"Set", {{"controllerAuth", {{"password", "AB-123-456"}}}}}});
  state(op, playstate(20, false));  // operator starts playback
  state(op, {{"ignoringOnTheFly", {{"server", 1}}}});
  state(guest, {{"ignoringOnTheFly", {{"server", 1}}}});
  drain_all();

  state(guest, playstate(5, true));  // the guest tries to pause
  EXPECT_FALSE(room(name).paused);
  const auto got = guest.only("State");
  ASSERT_EQ(got.size(), 2u);
  const json& first = got[0]["State"]["playstate"];
  const json& second = got[1]["State"]["playstate"];
  EXPECT_EQ(first["paused"], true);
  EXPECT_EQ(first["doSeek"], false);
  EXPECT_EQ(first["setBy"], "guest");
  EXPECT_EQ(second["paused"], false);
  EXPECT_EQ(second["doSeek"], true);
  EXPECT_EQ(second["setBy"], "op");
  EXPECT_EQ(first["position"], second["position"]);
  EXPECT_EQ(got[1]["State"]["ignoringOnTheFly"]["server"], 2);
  EXPECT_TRUE(op.lines().empty());
}

TEST_F(StateTest, RoomPositionRule) {
  TestConn& a = login("alice", "r");
  TestConn& b = login("bob", "r");
  // Playing; alice at 100 with a file, bob at 40 without one.
  send(a, json{{"Set", {{"file", {{"name", "f"}}}}}});
  state(a, playstate(100, false));
  state(a, {{"ignoringOnTheFly", {{"server", 1}}}, {"playstate", playstate(100, false)["playstate"]}});
  state(b, {{"ignoringOnTheFly", {{"server", 1}}}, {"playstate", playstate(40, false)["playstate"]}});
  // Within a second the room runs on its own position.
  advance(0.5);
  EXPECT_NEAR(*server.room_snapshot("r", now), 100.5, 1e-6);
  // Older than a second: the candidate with position and file wins over a smaller one without a file.
  advance(1.0);
  EXPECT_NEAR(*server.room_snapshot("r", now), 101.5, 1e-6);
  EXPECT_EQ(room("r").set_by, "alice");
  // Both with files: the smaller current position wins.
  send(b, json{{"Set", {{"file", {{"name", "f"}}}}}});
  advance(2.0);
  EXPECT_NEAR(*server.room_snapshot("r", now), 43.5, 1e-6);
  EXPECT_EQ(room("r").set_by, "bob");
  // A paused room does not advance.
  state(b, playstate(43.5, true));
  advance(10);
  EXPECT_NEAR(*server.room_snapshot("r", now), 43.5, 1e-6);
  EXPECT_FALSE(server.room_snapshot("nowhere", now).has_value());
}

TEST_F(StateTest, ManagedRoomWithoutOperatorsKeepsItsOwnPosition) {
  configure([](RoomConfig& c) { c.room_salt = "SALTSALTSA"; });
  const std::string name = controlled_room_name("movie", "AB-123-456", "SALTSALTSA");
  TestConn& g = login("guest", name);
  state(g, playstate(500, false));
  advance(5);
  EXPECT_NEAR(*server.room_snapshot(name, now), 0.0, 1e-9);  // paused at 0, nobody may move it
}

TEST_F(StateTest, WatchdogDropsSilentClients) {
  TestConn& a = login("alice", "r");
  TestConn& b = login("bob", "r");
  TestConn& c = login("carol", "r");
  advance(12.5);
  state(c, playstate(0, true));
  EXPECT_FALSE(server.tick(now));  // exactly 12.5 s: kept
  drain_all();
  advance(0.001);
  EXPECT_TRUE(server.tick(now));
  EXPECT_FALSE(server.has_client(a.id));
  EXPECT_FALSE(server.has_client(b.id));
  EXPECT_TRUE(server.has_client(c.id));
  // The dropped get that tick's State, then the close.
  EXPECT_EQ(a.lines().size(), 1u);
  EXPECT_TRUE(a.closed);
  // The others hear each departure.
  const auto left = c.only("Set");
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].dump(), R"({"Set":{"user":{"alice":{"event":{"left":true},"room":{"name":"r"}}}}})");
}

TEST_F(StateTest, SlicedPassSendsWhatOneWholeTickSends) {
  TestConn& a = login("alice", "r1");
  TestConn& b = login("bob", "r1");
  TestConn& c = login("carol", "r2");
  TestConn& d = login("dave", "r3");
  state(a, playstate(10, false));
  state(c, playstate(3, true, true));
  advance(2);  // old enough for the room rule to pick a reference again
  drain_all();
  const std::vector<TestConn*> all = {&a, &b, &c, &d};
  server.tick(now);
  std::vector<std::vector<std::string>> whole;
  for (TestConn* t : all) whole.push_back(t->lines());

  // One client per slice, at the same moment: the same bytes to everyone.
  std::vector<ConnId> silent;
  std::optional<ConnId> next = 0;
  int slices = 0;
  while (next) {
    next = server.tick_slice(now, *next, 1, silent);
    ++slices;
  }
  EXPECT_EQ(slices, 4);
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i]->lines(), whole[i]) << i;

  // A client that leaves between slices is skipped; a later login is served.
  next = server.tick_slice(now, 0, 1, silent);
  ASSERT_EQ(next, b.id);
  EXPECT_EQ(a.only("State").size(), 1u);
  server.remove_client(b.id);
  TestConn& e = login("erin", "r3");
  while (next) next = server.tick_slice(now, *next, 1, silent);
  EXPECT_TRUE(b.only("State").empty());
  EXPECT_EQ(c.only("State").size(), 1u);
  EXPECT_EQ(e.only("State").size(), 1u);

  // The silent are closed in their slice and removed at the end of the pass,
  // only when still there.
  advance(13);
  state(e, playstate(0, true));
  drain_all();
  silent.clear();
  next = 0;
  while (next) next = server.tick_slice(now, *next, 2, silent);
  EXPECT_EQ(silent, (std::vector<ConnId>{a.id, c.id, d.id}));
  EXPECT_TRUE(server.has_client(a.id));
  server.remove_client(c.id);
  EXPECT_TRUE(server.drop_silent(silent));
  EXPECT_FALSE(server.has_client(a.id));
  EXPECT_FALSE(server.has_client(d.id));
  EXPECT_TRUE(server.has_client(e.id));
  d.lines();
  EXPECT_TRUE(d.closed);
  EXPECT_FALSE(server.drop_silent(silent));
}

TEST_F(StateTest, SilenceIsMeasuredOnTheMonotonicClock) {
  TestConn& a = login("alice", "r");
  // The wall clock jumps an hour ahead: nobody has been silent for an hour.
  clock.set_wall(clock.now_wall() + std::chrono::hours(1));
  EXPECT_FALSE(server.tick(now + 3600));
  EXPECT_TRUE(server.has_client(a.id));
  // A client that keeps sending but never acknowledges is dropped 12.5 s after its last applied State.
  TestConn& b = login("bob", "r");
  state(a, playstate(1, false));  // forces everyone; bob never acknowledges
  for (int i = 0; i < 13; ++i) {
    advance(1);
    state(a, {{"ignoringOnTheFly", {{"server", client(a).server_ignoring_on_the_fly}}},
              {"playstate", playstate(1, false)["playstate"]}});
    state(b, playstate(1, false));
    server.tick(now);
  }
  EXPECT_TRUE(server.has_client(a.id));
  EXPECT_FALSE(server.has_client(b.id));
}

TEST_F(StateTest, MalformedStatesFallBack) {
  TestConn& a = login("alice", "r");
  for (const char* v : {R"("x")", R"({"playstate":"x"})", R"({"playstate":{"position":"x","paused":"y"}})",
                        R"({"ping":"x"})", R"({"ignoringOnTheFly":{"server":-1,"client":1.5}})"}) {
    EXPECT_TRUE(state(a, json::parse(v))) << v;
  }
  EXPECT_EQ(*client(a).position, 0.0);
  EXPECT_TRUE(room("r").paused);
  EXPECT_TRUE(a.lines().empty());
}

}  // namespace
}  // namespace hostdesk::syncplay::test
