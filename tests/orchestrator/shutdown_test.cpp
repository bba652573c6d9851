// The shutdown sequence with short limits, and the stop signals.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <csignal>
#include <future>

#include "app_fixture.h"
#include "orchestrator/stop_signals.h"
#include "platform/runtime/timer.h"
#include "support/room_test_client.h"
#include "support/syncplay_test_server.h"
#include "support/wait_for.h"
#include "test_services.h"

namespace hostdesk::test {
namespace {

using namespace std::chrono_literals;

class ShutdownTest : public AppFixture {
 protected:
  std::shared_ptr<orchestrator::App> make() {
    auto o = options();
    o.clock = &clock_;
    o.upnp = upnp_;
    o.start_server = [this](std::uint16_t port, syncplay::RoomConfig, const orchestrator::ServerStartContext&)
        -> Result<std::unique_ptr<orchestrator::RunningServer>> {
      auto s = std::make_unique<RoomOnlyServer>(port, clock_);
      rooms_ = s->room_server();
      return std::unique_ptr<orchestrator::RunningServer>(std::move(s));
    };
    auto app = make_app(std::move(o));
    auto s = app->settings();
    s.syncplay.enabled = true;
    EXPECT_TRUE(app->save_settings(s));
    run(app->apply());
    return app;
  }

  // What happened, in order.
  std::vector<std::string> events_;
  std::mutex events_mutex_;
  void note(std::string e) {
    std::lock_guard lock(events_mutex_);
    events_.push_back(std::move(e));
  }
  orchestrator::ShutdownHost host() {
    return {[this] { note("hide"); }, [this] { note("finish"); }};
  }
  std::vector<std::string> events() {
    std::lock_guard lock(events_mutex_);
    return events_;
  }

  std::shared_ptr<RecordingForwarding> upnp_ = std::make_shared<RecordingForwarding>();
  std::shared_ptr<syncplay::RoomServer> rooms_;
};

TEST_F(ShutdownTest, StopsInOrderAndOnlyOnce) {
  auto app = make();
  ASSERT_TRUE(app->syncplay_port());
  RoomTestClient alice;
  ASSERT_TRUE(alice.login(*rooms_, 1, "alice", "lobby", false));
  // Jellyfin was running; its supervisor stops it when asked.
  app->jellyfin()->status.modify([](auto& st) { st.phase = "running"; });
  app->jellyfin()->wanted.set(orchestrator::JellyfinRunConfig{});
  auto jf = app->jellyfin();
  boost::asio::co_spawn(
      runtime_.executor(),
      [jf]() -> platform::Task<void> {
        auto rx = jf->wanted.subscribe();
        while (rx.get().has_value()) co_await rx.changed();
        jf->status.modify([](auto& st) { st.phase = "stopping"; });
        jf->status.modify([](auto& st) { st.phase = "off"; });
      },
      boost::asio::detached);

  run(app->shutdown(host(), {}));
  EXPECT_EQ(events(), (std::vector<std::string>{"hide", "finish"}));
  EXPECT_TRUE(app->stopping());
  EXPECT_FALSE(app->syncplay_port());
  EXPECT_EQ(alice.take().back(), "<close>");
  EXPECT_EQ(app->jellyfin()->status.get().phase, "off");
  ASSERT_EQ(upnp_->count(), 1u);
  EXPECT_TRUE(upnp_->passes()[0].wanted.empty());

  // A second request does nothing more.
  run(app->shutdown(host(), {}));
  EXPECT_EQ(events().size(), 2u);
  EXPECT_EQ(upnp_->count(), 1u);
  // A late apply starts nothing again.
  run(app->apply());
  EXPECT_FALSE(app->syncplay_port());
  EXPECT_FALSE(app->jellyfin()->wanted.get().has_value());
}

TEST_F(ShutdownTest, SlowServicesEndAtTheOverallLimit) {
  auto app = make();
  // Jellyfin never stops and the router never answers.
  app->jellyfin()->status.modify([](auto& st) { st.phase = "running"; });
  upnp_->block_ = std::make_shared<platform::Notify>();
  std::atomic<bool> done{false};
  boost::asio::co_spawn(
      runtime_.executor(),
      [&]() -> platform::Task<void> {
        co_await app->shutdown(host(),
                               {std::chrono::milliseconds(25'000), std::chrono::milliseconds(20'000)});
        done = true;
      },
      boost::asio::detached);
  ASSERT_TRUE(wait_for([&] { return upnp_->count() == 1; }));
  EXPECT_FALSE(app->syncplay_port());
  EXPECT_EQ(events(), std::vector<std::string>{"hide"});
  clock_.advance(20s);  // Jellyfin's wait ends; the router still holds the step
  for (int i = 0; i < 20; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(done.load());
  ASSERT_TRUE(wait_for([&] {
    clock_.advance(1s);
    return done.load();
  }));
  EXPECT_EQ(events(), (std::vector<std::string>{"hide", "finish"}));
}

TEST_F(ShutdownTest, ApplyUnderWayWhenTheShutdownStartsLeavesNothingRunning) {
  // A server start that waits until the test lets it finish.
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> starting{false};
  auto o = options();
  o.clock = &clock_;
  o.upnp = upnp_;
  o.start_server =
      [&](std::uint16_t port, syncplay::RoomConfig,
          const orchestrator::ServerStartContext&) -> Result<std::unique_ptr<orchestrator::RunningServer>> {
    starting = true;
    released.wait();
    auto s = std::make_unique<RoomOnlyServer>(port, clock_);
    rooms_ = s->room_server();
    return std::unique_ptr<orchestrator::RunningServer>(std::move(s));
  };
  auto app = make_app(std::move(o));
  ASSERT_TRUE(app->modify_settings([](config::Settings& s) {
    s.syncplay.enabled = true;
    s.syncplay.upnp = true;
    s.jellyfin.enabled = true;
  }));
  std::atomic<bool> applied{false};
  boost::asio::co_spawn(
      runtime_.executor(),
      [&]() -> platform::Task<void> {
        co_await app->apply();
        applied = true;
      },
      boost::asio::detached);
  ASSERT_TRUE(wait_for([&] { return starting.load(); }));

  // The apply holds no settings lock while it works.
  EXPECT_TRUE(app->modify_settings([](config::Settings& s) { s.syncplay.motd = "during apply"; }));

  std::atomic<bool> done{false};
  boost::asio::co_spawn(
      runtime_.executor(),
      [&]() -> platform::Task<void> {
        co_await app->shutdown(host(), {});
        done = true;
      },
      boost::asio::detached);
  ASSERT_TRUE(wait_for([&] { return done.load(); }));
  release.set_value();
  ASSERT_TRUE(wait_for([&] { return applied.load(); }));

  // The server the late apply started was stopped at once, Jellyfin was not
  // asked for again, and no forward was added after the removal pass.
  EXPECT_FALSE(app->syncplay_port());
  ASSERT_TRUE(rooms_);
  EXPECT_FALSE(app->jellyfin()->wanted.get().has_value());
  for (int i = 0; i < 20; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(upnp_->count(), 1u);
  EXPECT_TRUE(upnp_->passes()[0].wanted.empty());
  EXPECT_EQ(app->settings().syncplay.motd, "during apply");
}

TEST(StopSignals, EachStopSignalAsksForShutdown) {
  platform::Runtime rt(1);
  std::atomic<int> asked{0};
  std::vector<int> seen;
  std::mutex m;
  {
    orchestrator::StopSignals signals(rt.executor(), [&](int sig) {
      std::lock_guard lock(m);
      seen.push_back(sig);
      ++asked;
    });
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
      const int before = asked.load();
      ASSERT_EQ(std::raise(sig), 0);
      ASSERT_TRUE(wait_for([&] { return asked.load() == before + 1; }));
    }
  }
  EXPECT_EQ(seen, (std::vector<int>{SIGTERM, SIGINT, SIGHUP}));
}

}  // namespace
}  // namespace hostdesk::test
