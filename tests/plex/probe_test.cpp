// The probe on a stepped clock against the server stand-in: every phase,
// the claimed readings, the name request only with a token, the periods,
// the wake-ups, the snap channel and the server file, and the initial
// status as the snapshot writes it.
#include "plex/probe.h"

#include <gtest/gtest.h>

#include "plex/plex_fixture.h"

namespace hostdesk::plex {
namespace {

using nlohmann::json;
using orchestrator::PlexState;
using orchestrator::PlexStatus;
using test::wait_for;

class PlexProbeTest : public test::PlexFixture {
 protected:
  void SetUp() override {
    // Set before the task starts, so the hook is never written while the probe could be calling
    // it.
    state_->changed = [this] { ++published_; };
    state_->client_id = "client-1";
    // Tests use only the file's presence or absence, so empty content will do.
    server_file_ = sandbox_.write("plexmediaserver/Plex Media Server", "");
  }
  // Closing wanted_port makes the probe return. The wait for done_ matters because the task uses
  // manual_ and a hook that captures this. A test that never called start() has no task to set
  // done_, hence started_.
  void TearDown() override {
    state_->wanted_port.close();
    if (started_) {
      EXPECT_TRUE(wait_for([&] { return done_->load(); }));
    }
  }

  void start(bool snap = false) {
    started_ = true;
    ProbeEnv env;
    env.clock = &manual_;
    env.snap = snap;
    env.server_file = server_file_;
    env.request_timeout = std::chrono::seconds(5);
    // The lambda captures nothing and takes all it needs as parameters, which live in the
    // coroutine frame. Captures would die with the temporary lambda while the detached task was
    // still running.
    boost::asio::co_spawn(
        runtime_.executor(),
        [](std::shared_ptr<PlexState> s, ProbeEnv e, std::shared_ptr<std::atomic<bool>> done) -> platform::Task<void> {
          co_await probe_task(std::move(s), std::move(e));
          *done = true;
        }(state_, env, done_),
        boost::asio::detached);
  }
  void turn_on() { state_->wanted_port.set(plex_.port()); }
  // Polls, because the status is published from another thread. A phase that already holds passes
  // at once, so this proves a new round only when the phase is expected to change.
  bool phase_is(const std::string& phase) {
    return wait_for([&] { return state_->status.get().phase == phase; });
  }
  std::shared_ptr<PlexState> state_ = std::make_shared<PlexState>();
  std::shared_ptr<std::atomic<bool>> done_ = std::make_shared<std::atomic<bool>>(false);
  std::filesystem::path server_file_;
  std::atomic<int> published_{0};
  bool started_ = false;
};

TEST_F(PlexProbeTest, AnUnclaimedServerIsAskedOnlyWhoItIs) {
  plex_.set_identity({{"machineIdentifier", "m1"}, {"version", "1.40.0"}, {"claimed", false}});
  // No lock is needed before start(). The token is there to show that an unclaimed server is
  // neither sent it nor asked its name.
  state_->token = "tok";
  start();
  turn_on();
  ASSERT_TRUE(phase_is("unclaimed"));
  const auto st = state_->status.get();
  EXPECT_EQ(st, (PlexStatus{"unclaimed", true, "1.40.0", "m1", std::nullopt}));
  ASSERT_TRUE(asleep());
  EXPECT_EQ(plex_.count("GET /identity"), 1u);
  EXPECT_EQ(plex_.count("GET /"), 0u);
  EXPECT_FALSE(plex_.requests().at(0).headers.has("X-Plex-Token"));
}

// What the server tells of itself is bounded: its name and version are cut
// to the peer-text length, and a machine id that could not stand in a path
// is no machine id.
TEST_F(PlexProbeTest, TheServersOwnTextsAreBounded) {
  // 3 MiB stays under the reply bound of 4 MiB, so the reply arrives whole and only the cut to 200
  // characters is at work.
  const std::string long_text(3 << 20, 'v');
  plex_.set_identity({{"machineIdentifier", ".."}, {"version", long_text}, {"claimed", true}});
  plex_.set_friendly_name(long_text);
  state_->token = "tok";
  start();
  turn_on();
  ASSERT_TRUE(wait_for([&] { return state_->status.get().server_name.has_value(); }));
  const auto st = state_->status.get();
  EXPECT_EQ(st.phase, "running");
  EXPECT_EQ(st.version, std::string(200, 'v'));
  EXPECT_EQ(st.server_name, std::string(200, 'v'));
  EXPECT_EQ(st.machine_id, std::nullopt);
}

TEST_F(PlexProbeTest, ClaimedReadings) {
  // Just true, the integer 1 and the exact strings "1" and "true" count as claimed. 1.0 is stored
  // as a floating-point value and does not count, although it equals 1.
  const std::vector<std::pair<json, std::string>> cases = {
      {true, "running"},      {1, "running"},        {"1", "running"},    {"true", "running"},
      {"yes", "unclaimed"},   {2, "unclaimed"},      {false, "unclaimed"}, {nullptr, "unclaimed"},
      {"TRUE", "unclaimed"},  {1.0, "unclaimed"},
  };
  for (const auto& [claimed, phase] : cases) {
    json mc = {{"machineIdentifier", "m1"}};
    // A null case stands for a reply without the key, not for a JSON null.
    if (!claimed.is_null()) mc["claimed"] = claimed;
    EXPECT_EQ(is_claimed(mc) ? "running" : "unclaimed", phase) << claimed.dump();
  }
  EXPECT_FALSE(is_claimed(json::array()));

  // Over the wire, one case of each, woken between them.
  start();
  plex_.set_identity({{"machineIdentifier", "m1"}, {"claimed", "true"}});
  turn_on();
  ASSERT_TRUE(phase_is("running"));
  plex_.set_identity({{"machineIdentifier", "m1"}, {"claimed", "yes"}});
  ASSERT_TRUE(asleep());
  state_->wake.notify();
  ASSERT_TRUE(phase_is("unclaimed"));
}

TEST_F(PlexProbeTest, TheNameComesWithATokenAndATokenChangeWakesTheProbe) {
  plex_.set_identity({{"machineIdentifier", "m1"}, {"version", "1.2"}, {"claimed", true}});
  plex_.set_friendly_name("Den");
  start();
  turn_on();
  ASSERT_TRUE(phase_is("running"));
  ASSERT_TRUE(asleep());
  EXPECT_EQ(plex_.count("GET /"), 0u);
  EXPECT_EQ(state_->status.get().server_name, std::nullopt);

  {
    // The running probe shares the token, so the change is made under the mutex, which is released
    // before the wake-up.
    std::lock_guard lock(state_->mutex);
    state_->token = "tok";
  }
  state_->wake.notify();  // what the apply sequence does on a token change
  ASSERT_TRUE(wait_for([&] { return state_->status.get().server_name == "Den"; }));
  const auto logged = plex_.requests();
  EXPECT_EQ(logged.back().path, "/");
  EXPECT_EQ(logged.back().headers.get("X-Plex-Token"), "tok");

  // A failing or empty name keeps the one published.
  plex_.script().script("GET /", {{.status = 500}});
  ASSERT_TRUE(asleep());
  const int before = published_;
  state_->wake.notify();
  // Of the requests for the name, the first brought "Den", the second gets the scripted 500 and
  // the third an empty name.
  ASSERT_TRUE(wait_for([&] { return plex_.count("GET /") == 2u; }));
  plex_.set_friendly_name("");
  ASSERT_TRUE(asleep());
  state_->wake.notify();
  ASSERT_TRUE(wait_for([&] { return plex_.count("GET /") == 3u; }));
  // The third request is logged before its answer is handled; only the next sleep shows that it
  // had no effect on the status.
  ASSERT_TRUE(asleep());
  EXPECT_EQ(state_->status.get().server_name, "Den");
  EXPECT_EQ(published_, before) << "an unchanged status is not published";
}

TEST_F(PlexProbeTest, AStoppedServerKeepsItsIdentityAndTheFileTellsAMissingInstall) {
  plex_.set_identity({{"machineIdentifier", "m1"}, {"version", "1.2"}, {"claimed", true}});
  state_->token = "tok";
  start();
  turn_on();
  ASSERT_TRUE(wait_for([&] { return state_->status.get().server_name.has_value(); }));
  // Requests two to four for the identity take these replies in order; the first was answered
  // before the script was set.
  plex_.script().script("GET /identity", {{.status = 404}, {.status = 200, .body = "not json"}, {.status = 401}});
  // The last answer was good, so the next round is 30 seconds away; after a failed one it is 5.
  step(std::chrono::seconds(30));
  ASSERT_TRUE(phase_is("notRunning"));
  // The version goes when the server stops answering, while the machine id and name from the last
  // good round stay.
  EXPECT_EQ(state_->status.get(), (PlexStatus{"notRunning", true, std::nullopt, "m1", "Stand-in Plex"}));
  // Every unusable answer counts as not running; the file's absence as not installed.
  std::filesystem::remove(server_file_);
  step(std::chrono::seconds(5));
  ASSERT_TRUE(phase_is("notInstalled"));
  EXPECT_EQ(state_->status.get(), (PlexStatus{"notInstalled", false, std::nullopt, "m1", "Stand-in Plex"}));
  step(std::chrono::seconds(5));
  // The phase is already notInstalled and would match at once, so the request count is what shows
  // that the 401 round took place.
  ASSERT_TRUE(wait_for([&] { return plex_.count("GET /identity") == 4u; }));
  EXPECT_EQ(state_->status.get().phase, "notInstalled");
}

TEST_F(PlexProbeTest, UnderSnapASilentServerIsNotRunningWithInstallUnknown) {
  // Outside snap a missing file would give notInstalled. Under snap the phase stays notRunning and
  // installed is left empty.
  std::filesystem::remove(server_file_);
  plex_.script().script("GET /identity", {{.status = 503}});
  start(true);
  turn_on();
  ASSERT_TRUE(phase_is("notRunning"));
  EXPECT_EQ(state_->status.get(), (PlexStatus{"notRunning", std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
}

TEST_F(PlexProbeTest, PeriodsAreThirtySecondsAnsweringAndFiveSilent) {
  plex_.set_identity({{"claimed", false}});
  start();
  turn_on();
  ASSERT_TRUE(phase_is("unclaimed"));
  // 29 seconds leave the probe one short of its period, so the count stays at 1; the single second
  // added below makes 30 and brings the second request.
  step(std::chrono::seconds(29));
  ASSERT_TRUE(asleep());
  EXPECT_EQ(plex_.count("GET /identity"), 1u);
  manual_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(wait_for([&] { return plex_.count("GET /identity") == 2u; }));
  // The stand-in logs a request before it picks the answer: a script set
  // before the probe is back asleep could answer this request instead.
  ASSERT_TRUE(asleep());

  plex_.script().script("GET /identity", {{.status = 500}, {.status = 500}});
  step(std::chrono::seconds(30));
  ASSERT_TRUE(phase_is("notRunning"));
  // The same boundary for the short period: 4 seconds bring nothing, the fifth brings request
  // four.
  step(std::chrono::seconds(4));
  ASSERT_TRUE(asleep());
  EXPECT_EQ(plex_.count("GET /identity"), 3u);
  manual_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(wait_for([&] { return plex_.count("GET /identity") == 4u; }));
}

TEST_F(PlexProbeTest, OffPublishesTheInitialStatusAndAsksNothingUntilTheSettingChanges) {
  plex_.set_identity({{"machineIdentifier", "m1"}, {"claimed", true}});
  start();
  turn_on();
  ASSERT_TRUE(phase_is("running"));
  state_->wanted_port.set(std::nullopt);
  ASSERT_TRUE(phase_is("off"));
  // Unlike a stopped server, a switched-off one also loses its machine id.
  EXPECT_EQ(state_->status.get(), PlexStatus{});
  const auto asked = plex_.count("GET /identity");
  state_->wake.notify();
  manual_.advance(std::chrono::minutes(5));
  turn_on();  // the next change ends the wait
  ASSERT_TRUE(wait_for([&] { return plex_.count("GET /identity") == asked + 1; }));
  ASSERT_TRUE(asleep());
  // Had the wake-up or the five minutes caused a request, the count would now be above asked + 1.
  EXPECT_EQ(plex_.count("GET /identity"), asked + 1);
  EXPECT_EQ(asked, 1u);
}

TEST_F(PlexProbeTest, TheInitialStatusAsTheSnapshotWritesIt) {
  make_app();
  const std::string text = app_->snapshot().json_text();
  const auto at = text.find("\"plex\":{\"phase\"");
  ASSERT_NE(at, std::string::npos);
  // Cutting at the first closing brace works because the plex object holds no nested object; the +
  // 1 keeps the brace itself.
  EXPECT_EQ(text.substr(at, text.find('}', at) - at + 1),
            R"("plex":{"phase":"off","installed":null,"version":null,"machineId":null,"serverName":null})");
  PlexStatus a, b;
  b.server_name = "x";
  // Equality covers the name too, so a status that differs in nothing else still counts as
  // changed.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace hostdesk::plex
