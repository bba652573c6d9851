#pragma once
// An App whose self-updater talks to a loopback release site, on a stepped
// clock, with the update commands on a dispatcher and a program file of its
// own in the scratch folder (a small script that answers --help).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/command_fixture.h"
#include "logging/app_log.h"
#include "platform/clock.h"
#include "support/test_ca.h"
#include "support/update_feed_stand_in.h"
#include "support/wait_for.h"
#include "updates/self_update.h"
#include "updates/update_state.h"
#include "updates/updater.h"

namespace hostdesk::test {

// A program that answers --help with 0 and records how it was started.
inline std::string good_program(const std::string& tag) {
  return "#!/bin/sh\n# " + tag + "\nexit 0\n";
}
inline std::string failing_program() { return "#!/bin/sh\nexit 3\n"; }

class UpdateFixture : public CommandFixture {
 protected:
  void SetUp() override {
    logging::app_log().clear();
    program_ = sandbox_.write("bin/corvanithhostdesk", good_program("old"));
    std::filesystem::permissions(program_, std::filesystem::perms(0755));
    rebuild();
  }

  updates::UpdaterConfig updater_config() const {
    updates::UpdaterConfig c;
    c.feed = {site_.feed_url(), site_.ca_file()};
    c.public_key = site_.public_key();
    c.kind = "unknown";
    c.machine = updates::machine_name();
    c.current_version = std::string(platform::kProgramVersion);
    c.staging = sandbox_.path("app/data/updates");
    c.program = program_;
    c.stall_timeout = stall_timeout_;
    c.start_limit = std::chrono::seconds(5);
    return c;
  }

  // A new App (and dispatcher) with the fixture's options.
  void rebuild() {
    dispatcher_.reset();
    app_.reset();
    auto o = options();
    o.clock = app_on_stepped_clock_ ? &clock_ : &platform::system_clock();
    o.updater = updater_config();
    o.managed_by = managed_by_;
    app_ = orchestrator::App::create(
        paths::app_dirs().value(),
        [this] {
          ++changes_;
          if (on_change_) on_change_();
        },
        std::move(o));
    app_->updates()->set_shutdown_request([this] { ++shutdowns_; });
    dispatcher_ = std::make_unique<commands::Dispatcher>(
        [ex = runtime_.executor()](std::function<void()> t) { boost::asio::post(ex, std::move(t)); });
    commands::add_app_commands(*dispatcher_, app_, runtime_.executor(), shell_, hooks_);
  }

  nlohmann::json update_part() { return nlohmann::json::parse(app_->snapshot().json_text())["update"]; }

  static std::size_t log_count(std::string_view text) {
    std::size_t n = 0;
    for (const auto& e : logging::app_log().snapshot())
      if (e.message.find(text) != std::string::npos) ++n;
    return n;
  }

  template <class T>
  T run_on_runtime(platform::Task<T> task) {
    auto f = boost::asio::co_spawn(runtime_.executor(), std::move(task), boost::asio::use_future);
    if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) throw std::runtime_error("task did not end");
    return f.get();
  }

  std::string program_text() const { return Sandbox::read(program_); }

  // One stepped clock for the whole suite: tasks that sleep on it may end
  // after a test's members are gone.
  static platform::ManualClock& suite_clock() {
    static platform::ManualClock clock;
    return clock;
  }
  platform::ManualClock& clock_ = suite_clock();
  TestCa ca_;
  UpdateFeedStandIn site_{ca_, sandbox_.path("site")};
  std::filesystem::path program_;
  std::atomic<int> shutdowns_{0};
  // The download's stall limit (zero: none) of the next rebuild().
  std::chrono::milliseconds stall_timeout_{1000};
  // Off: the App (and its Syncplay server's time-outs) runs on the real clock.
  bool app_on_stepped_clock_ = true;
  // Called on every change the App reports (set before the calls start).
  std::function<void()> on_change_;
};

}  // namespace hostdesk::test
