#pragma once
// Both Plex stand-ins and a real App in a scratch home pointed at them: the
// local server's port in the settings, the account service's root and
// trust file in the endpoint table, no probe (tests set the status).

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <memory>

#include "orchestrator/app.h"
#include "paths/app_dirs.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/sync.h"
#include "support/offline_app_options.h"
#include "support/plex_account_stand_in.h"
#include "support/plex_server_stand_in.h"
#include "support/sandbox.h"
#include "support/test_ca.h"
#include "support/wait_for.h"

namespace hostdesk::test {

class PlexFixture : public ::testing::Test {
 protected:
  orchestrator::AppOptions app_options() {
    auto o = offline_app_options(runtime_.executor());
    o.endpoints.plex_account = account_.endpoint();
    o.spawn_plex_probe = [](std::shared_ptr<orchestrator::PlexState>) {};
    o.clock = clock_;
    return o;
  }

  void make_app() {
    app_ = orchestrator::App::create(paths::app_dirs().value(),
                                     [this] {
                                       ++changes_;
                                       notify_->notify();
                                     },
                                     app_options());
  }

  // Plex on at the stand-in's port, running and claimed, linked with `token`.
  void make_linked_app(std::string token = "tok-approved") {
    make_app();
    ASSERT_TRUE(app_->modify_settings([&](config::Settings& s) {
      s.plex.enabled = true;
      s.plex.port = plex_.port();
    }));
    orchestrator::PlexStatus st;
    st.phase = "running";
    st.installed = true;
    st.machine_id = "machine-1";
    app_->plex()->status.set(st);
    app_->set_plex_token(std::move(token));
  }

  // Waits until a task sleeps on the stepped clock, then steps it.
  void step(std::chrono::seconds d) {
    ASSERT_TRUE(wait_for([&] { return manual_.listener_count() > 0; }));
    manual_.advance(d);
  }
  bool asleep() {
    return wait_for([&] { return manual_.listener_count() > 0; });
  }

  template <class T>
  T run(platform::Task<T> task) {
    auto f = boost::asio::co_spawn(runtime_.executor(), std::move(task), boost::asio::use_future);
    if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) throw std::runtime_error("task hung");
    return f.get();
  }

  // Outlives the runtime: a task that ends last may still read it.
  platform::ManualClock manual_;
  Sandbox sandbox_;
  TestCa ca_;
  std::filesystem::path ca_file_ = ca_.write_cert(sandbox_.root());
  IoThreads io_{2};
  PlexServerStandIn plex_{io_};
  PlexAccountStandIn account_{io_, ca_, ca_file_};
  const platform::Clock* clock_ = &platform::system_clock();
  std::atomic<int> changes_{0};
  // Poked by the change hook too, for a status watcher a test starts.
  std::shared_ptr<platform::Notify> notify_ = std::make_shared<platform::Notify>();
  platform::Runtime runtime_{2};
  std::shared_ptr<orchestrator::App> app_;
};

}  // namespace hostdesk::test
