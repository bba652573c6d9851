// The application's set-up seam as the program runs it: the voice switch
// of the command line, and quit_app through the real dispatch ending the
// process with code 0 after the shutdown sequence.

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <cstdio>
#include <cstdlib>

#include "command_fixture.h"
#include "lib/shell_setup.h"
#include "logging/app_log.h"
#include "orchestrator/app_builder.h"

namespace hostdesk::test {
namespace {

namespace fs = std::filesystem;

class VoiceSwitchAtStart : public CommandFixture {};

// Start-up goes on with the switch in force even when "settings.json" cannot
// be written; the file then keeps what it had.
TEST_F(VoiceSwitchAtStart, HoldsInMemoryWhenTheFileCannotBeWritten) {
  const struct {
    lib::VoiceSwitch given;
    bool writable;
    bool voice;
  } cases[] = {
      {lib::VoiceSwitch::on, true, true},
      {lib::VoiceSwitch::on, false, true},
      {lib::VoiceSwitch::off, false, false},
  };
  for (const auto& c : cases) {
    const fs::path file = config_file("settings.json");
    std::error_code ec;
    fs::remove_all(file, ec);
    ASSERT_TRUE(app_->modify_settings([&](config::Settings& s) { s.syncplay.voice = !c.voice; }));
    if (!c.writable) {
      // A folder in the file's place stops the rename (also as root).
      fs::remove(file);
      fs::create_directories(file / "x");
    }
    orchestrator::apply_voice_switch(*app_, c.given);
    EXPECT_EQ(app_->settings().syncplay.voice, c.voice);
    if (c.writable) {
      EXPECT_EQ(Sandbox::read(file).find("\"voice\": true") != std::string::npos, c.voice);
    }
  }
  bool warned = false;
  for (const auto& e : logging::app_log().snapshot())
    warned |= e.message.find("voice switch") != std::string::npos;
  EXPECT_TRUE(warned);
}

// The whole program's set-up on the headless shell in a child process: two
// quit_app calls are answered null, the shutdown sequence runs once and the
// process ends with code 0.
void run_program_and_quit() {
  int code = 99;
  {
    Sandbox home;
    platform::Runtime runtime{2};
    lib::EntryContext entry;
    entry.argv = {"corvanithhostdesk", "--minimized"};
    entry.minimized = true;
    entry.runtime = &runtime;
    commands::Dispatcher dispatcher(
        [ex = runtime.executor()](std::function<void()> t) { boost::asio::post(ex, std::move(t)); });
    tray::Actions actions;
    // Blocking tray work on the runtime's pool, as the program's entry sets it.
    actions.run_blocking = [ex = runtime.blocking_executor()](std::function<void()> t) {
      boost::asio::post(ex, std::move(t));
    };
    platform::shell::HeadlessShell shell;
    auto handlers = lib::make_handlers(dispatcher, actions, true, orchestrator::make_app_builder(entry));
    auto first = shell.invoke({"quit_app", nlohmann::json::object()});
    auto second = shell.invoke({"quit_app", nlohmann::json::object()});
    code = shell.run(handlers);
    lib::detach_log_sink(shell);
    // The runtime's tasks hold the shell: they end before it does.
    runtime.shutdown();
    for (auto* f : {&first, &second}) {
      const auto [ok, text] = f->get();
      std::fprintf(stderr, "quit_app %s %s\n", ok ? "replied" : "rejected", text.c_str());
    }
  }
  std::exit(code);
}

TEST(QuitApp, RunsTheShutdownAndTheProcessExitsZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_program_and_quit(), ::testing::ExitedWithCode(0),
              "quit_app replied null\nquit_app replied null");
}

}  // namespace
}  // namespace hostdesk::test
