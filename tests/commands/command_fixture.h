#pragma once
// A real App in a scratch home with a runtime of its own, the command bodies
// registered on a dispatcher, and a call helper that waits for the answer.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "commands/app_commands.h"
#include "orchestrator/app.h"
#include "orchestrator/off_services.h"
#include "paths/app_dirs.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/headless.h"
#include "support/offline_app_options.h"
#include "support/sandbox.h"

namespace hostdesk::test {

inline std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

struct Answer {
  bool ok = false;
  std::string text;
  nlohmann::json json() const { return ok ? nlohmann::json::parse(text) : nlohmann::json(); }
};

// Invokes a command and waits (bounded) for its answer; a command not
// answered in time counts as a failure with an empty text.
inline Answer call_command(const commands::Dispatcher& dispatcher, const std::string& name,
                           nlohmann::json args = nlohmann::json::object()) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  dispatcher.invoke({name, std::move(args)}, commands::Reply([promise](bool ok, std::string text) {
                      promise->set_value({ok, std::move(text)});
                    }));
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << name << " was not answered";
    return {};
  }
  return future.get();
}

class CommandFixture : public ::testing::Test {
 protected:
  void SetUp() override { build(); }

  orchestrator::AppOptions options() {
    auto o = test::offline_app_options(runtime_.executor());
    o.managed_by = managed_by_;
    return o;
  }

  void build() {
    app_ = orchestrator::App::create(
        paths::app_dirs().value(), [this] { ++changes_; }, options());
    dispatcher_ = std::make_unique<commands::Dispatcher>(
        [ex = runtime_.executor()](std::function<void()> t) { boost::asio::post(ex, std::move(t)); });
    commands::add_app_commands(*dispatcher_, app_, runtime_.executor(), shell_, hooks_);
  }

  Answer call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    return call_command(*dispatcher_, name, std::move(args));
  }

  // Saves a changed settings record and applies it (the running server follows).
  void configure(const std::function<void(config::Settings&)>& change) {
    auto s = app_->settings();
    change(s);
    ASSERT_TRUE(app_->save_settings(s));
    run(app_->apply());
  }

  void run(platform::Task<void> task) {
    auto f = boost::asio::co_spawn(runtime_.executor(), std::move(task), boost::asio::use_future);
    ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    f.get();
  }

  std::filesystem::path config_file(const std::string& name) const { return app_->config_dir() / name; }

  Sandbox sandbox_;
  platform::Runtime runtime_{2};
  platform::shell::HeadlessShell shell_;
  std::optional<std::string> managed_by_;
  commands::SettingsHooks hooks_;
  std::atomic<int> changes_{0};
  std::shared_ptr<orchestrator::App> app_;
  std::unique_ptr<commands::Dispatcher> dispatcher_;
};

}  // namespace hostdesk::test
