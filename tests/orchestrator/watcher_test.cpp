// The status watcher on a stepped clock: bursts settle into one cycle, a new
// certificate runs the whole apply once.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app_fixture.h"
#include "orchestrator/status_watcher.h"
#include "support/syncplay_test_server.h"
#include "support/wait_for.h"
#include "test_services.h"

namespace hostdesk::test {
namespace {

using namespace std::chrono_literals;

class WatcherTest : public AppFixture {
 protected:
  void SetUp() override {
    auto o = options();
    o.clock = &clock_;
    app_ = orchestrator::App::create(dirs(), orchestrator::change_hook_for(changes_), std::move(o));
    orchestrator::WatcherOutputs out;
    out.emit_status = [this](const std::string& text) {
      last_ = text;
      ++cycles_;
    };
    out.update_tray = [this](const orchestrator::StateSnapshot&) { ++trays_; };
    spawn(orchestrator::status_watcher(app_, changes_, out));
  }

  // Steps the clock while waiting, so the watcher's settle delay passes.
  bool cycles_reach(int n) {
    return wait_for([&] {
      clock_.advance(50ms);
      return cycles_.load() >= n;
    });
  }
  // Steps the clock until the count has not moved for a good while (many
  // settle delays on the clock, a few hundred ms of real time), bounded.
  int settled_cycles() {
    int quiet = 0;
    int last = cycles_.load();
    for (int i = 0; i < 5000 && quiet < 100; ++i) {
      clock_.advance(50ms);
      std::this_thread::sleep_for(2ms);
      const int now = cycles_.load();
      quiet = now == last ? quiet + 1 : 0;
      last = now;
    }
    return last;
  }

  std::shared_ptr<platform::Notify> changes_ = std::make_shared<platform::Notify>();
  std::shared_ptr<orchestrator::App> app_;
  std::atomic<int> cycles_{0};
  std::atomic<int> trays_{0};
  std::string last_;
};

TEST_F(WatcherTest, BurstOfChangesGivesOneOrTwoCycles) {
  EXPECT_EQ(settled_cycles(), 0);  // nothing before the first change
  for (int i = 0; i < 1000; ++i) app_->changed();
  ASSERT_TRUE(cycles_reach(1));
  const int cycles = settled_cycles();
  EXPECT_GE(cycles, 1);
  EXPECT_LE(cycles, 2);
  EXPECT_EQ(trays_.load(), cycles);
  EXPECT_EQ(nlohmann::json::parse(last_)["version"], "2.1.3");

  // A later change is one more cycle.
  app_->changed();
  ASSERT_TRUE(cycles_reach(cycles + 1));
  EXPECT_EQ(settled_cycles(), cycles + 1);
  EXPECT_EQ(trays_.load(), cycles + 1);
}

TEST_F(WatcherTest, NewCertificateRunsTheWholeApplyOnce) {
  auto s = app_->settings();
  s.tls.enabled = true;
  // A certificate for the configured host stays in the cell through applies.
  s.tls.provider = config::TlsProvider::domain;
  s.tls.own_domain = "me.example.com";
  ASSERT_TRUE(app_->save_settings(s));
  const auto changed_line = "certificate changed, updating services";
  const auto before = log_count(changed_line);

  // No certificate and none recorded: only the sharing syncs run.
  app_->changed();
  ASSERT_TRUE(cycles_reach(1));
  settled_cycles();
  EXPECT_EQ(log_count(changed_line), before);
  EXPECT_EQ(app_->applied_cert(), std::nullopt);

  app_->certificates()->cell()->replace(fake_certificate("me.example.com", "fp-1"));
  const int at = cycles_.load();
  app_->changed();
  ASSERT_TRUE(cycles_reach(at + 1));
  // The apply's own change hook brings one more cycle, which finds the
  // identities equal again.
  settled_cycles();
  EXPECT_EQ(log_count(changed_line), before + 1);
  EXPECT_EQ(app_->applied_cert(), "fp-1");
  EXPECT_TRUE(nlohmann::json::parse(last_)["addresses"]["publicHost"] == "me.example.com");

  app_->certificates()->cell()->replace(fake_certificate("me.example.com", "fp-2"));
  app_->changed();
  ASSERT_TRUE(wait_for([&] {
    clock_.advance(50ms);
    return app_->applied_cert() == std::optional<std::string>("fp-2");
  }));
  settled_cycles();
  EXPECT_EQ(log_count(changed_line), before + 2);
}

}  // namespace
}  // namespace hostdesk::test
