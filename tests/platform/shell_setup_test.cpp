// The shell's set-up, window rules, run events and desktop commands, driven
// through the headless shell.

#include "lib/shell_setup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "commands/desktop.h"
#include "lib/run_events.h"
#include "logging/log.h"
#include "paths/instance_lock.h"
#include "platform/shell/headless.h"
#include "support/sandbox.h"
#include "support/scoped_env.h"
#include "support/wait_for.h"

namespace shell = hostdesk::platform::shell;
namespace lib = hostdesk::lib;
using hostdesk::test::Sandbox;
using hostdesk::test::ScopedEnv;
using hostdesk::test::wait_for;
using nlohmann::json;

namespace {

// A headless shell running the program's handlers on a thread of its own.
class Running {
 public:
  // Dispatcher tasks and blocking tray work both go through start(), so stop() can join them all.
  // The shell's loop gets a separate thread, and the constructor returns once set-up has run.
  explicit Running(bool minimized, lib::AppBuilder builder = {})
      : dispatcher_([this](std::function<void()> t) { start(std::move(t)); }) {
    actions_.run_blocking = [this](std::function<void()> t) { start(std::move(t)); };
    handlers_ = lib::make_handlers(dispatcher_, actions_, minimized, std::move(builder));
    auto setup = handlers_.setup;
    // Wraps the real set-up to tell the constructor when it has returned, whether it succeeded or
    // failed.
    handlers_.setup = [this, setup](shell::Shell& s) {
      auto r = setup(s);
      setup_done_ = true;
      return r;
    };
    // Keep the process-wide stop flags out of these tests: the loop ends by a restart.
    handlers_.on_run_event = [this](shell::Shell& s, shell::RunEvent& e) { lib::on_run_event(s, e, flags_); };
    thread_ = std::thread([this] { code_ = shell_.run(handlers_); });
    EXPECT_TRUE(wait_for([this] { return setup_done_.load(); }));
    // The flag is raised inside the handler, before it returns to the shell. An empty sync lets
    // the loop get past that point before a test goes on.
    shell_.sync([] {});
  }
  ~Running() { stop(); }

  // Can be called more than once: a second call finds no tasks and no running loop, and returns
  // the same code. The destructor relies on this after a test has called it.
  int stop() {
    // Background work first: it uses the shell.
    std::vector<std::thread> tasks;
    {
      // The list is swapped out under the lock and joined without it, so a task that calls start()
      // meanwhile does not wait on a lock held by its joiner.
      std::lock_guard lock(tasks_mutex_);
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t.join();
    if (thread_.joinable()) {
      // A plain exit request would be refused by the run event handler while the program is not
      // quitting; a restart cannot be refused.
      shell_.request_restart();
      thread_.join();
      // Logging is process-wide, so the sink has to go before shell_ is destroyed and before
      // another test logs.
      lib::detach_log_sink(shell_);
    }
    return code_;
  }

  // Sends a command as the page would. The first member tells success; the second is the value as
  // JSON text or the bare error message, so a false value comes back as the string "false".
  std::pair<bool, std::string> call(const std::string& cmd, json args = json::object()) {
    auto f = shell_.invoke(shell::Invoke{cmd, std::move(args)});
    EXPECT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready) << cmd;
    return f.get();
  }

  shell::HeadlessShell& shell() { return shell_; }
  // The tray pointer is null until set-up has made the tray, so this is for use after a successful
  // start.
  shell::HeadlessTray& tray() { return *shell_.headless_tray(); }

 private:
  void start(std::function<void()> task) {
    std::lock_guard lock(tasks_mutex_);
    tasks_.emplace_back(std::move(task));
  }

  // Guards tasks_, since tasks can be started from the loop's thread as well as from others.
  std::mutex tasks_mutex_;
  std::vector<std::thread> tasks_;
  shell::HeadlessShell shell_;
  hostdesk::commands::Dispatcher dispatcher_;
  hostdesk::tray::Actions actions_;
  // Stop flags for this shell alone, so one test's shutdown state does not reach the next.
  lib::RunFlags flags_;
  shell::Shell::Handlers handlers_;
  std::atomic<bool> setup_done_{false};
  std::thread thread_;
  // Written by the loop's thread and read after the join, so it needs no lock; -1 means the loop
  // has not returned.
  int code_ = -1;
};

}  // namespace

TEST(ShellSetup, BuildsTheTrayShowsTheWindowAndKeepsItAliveOnClose) {
  Sandbox box;
  ScopedEnv home("XDG_CONFIG_HOME", box.path("config"));
  Running app(false);
  auto& sh = app.shell();
  EXPECT_TRUE(sh.main_window_visible());
  EXPECT_EQ(app.tray().tooltip(), "CorvanithHostdesk");
  EXPECT_EQ(app.tray().entries().size(), 17u);
  EXPECT_NE(sh.state<hostdesk::tray::TrayMenu>(), nullptr);

  // True means the close was held back and the window hidden. A shell without the program's close
  // handler answers false, as the run event test below shows.
  EXPECT_TRUE(sh.request_close());
  EXPECT_FALSE(sh.main_window_visible());
  EXPECT_TRUE(sh.has_main_window()) << "closing hides the window, it is not destroyed";

  // The window is now both hidden and minimized, and the second launch has to undo both.
  sh.minimize();
  sh.second_launch({"corvanithhostdesk", "--minimized", "--voice"});
  EXPECT_TRUE(sh.main_window_visible()) << "a second launch brings the window up, whatever its switches";
  EXPECT_FALSE(sh.minimized());
  EXPECT_EQ(app.stop(), 0);
}

TEST(ShellSetup, MinimizedStartShowsOnlyTheTrayUntilOpen) {
  Sandbox box;
  ScopedEnv home("XDG_CONFIG_HOME", box.path("config"));
  Running app(true);
  EXPECT_FALSE(app.shell().main_window_visible());
  app.shell().sync([&] { app.tray().click("open"); });
  EXPECT_TRUE(app.shell().main_window_visible());
  // Closing hides the window again, so the tray icon is tested as a way back separately from the
  // menu entry.
  app.shell().request_close();
  app.shell().sync([&] { app.tray().click_icon(); });
  EXPECT_TRUE(app.shell().main_window_visible());
}

TEST(ShellSetup, AutostartMarkFollowsTheSystemState) {
  Sandbox box;
  ScopedEnv home("XDG_CONFIG_HOME", box.path("config"));
  // Registered by an earlier run: the mark turns on after the start-up sync.
  ASSERT_TRUE(hostdesk::platform::Autostart("corvanithhostdesk", "/x", {"--minimized"}).enable());
  // Each change, from the tray or a command, is announced once it has been made.
  std::atomic<int> announced{0};
  // Starts as true so that the first announcement, which follows a removal, has to turn it false.
  std::atomic<bool> registered_when_announced{true};
  const auto entry_path = box.path("config/autostart/corvanithhostdesk.desktop");
  // The builder runs during set-up and can still replace tray actions there; here it hooks the
  // announcement and adds no parts.
  Running app(true, [&](lib::SetupContext& ctx) -> hostdesk::Result<lib::AppParts> {
    ctx.tray_actions.autostart_changed = [&] {
      // Stored before the count goes up, so a test that has seen the new count also reads the
      // value from that announcement.
      registered_when_announced = std::filesystem::exists(entry_path);
      ++announced;
    };
    return lib::AppParts{};
  });
  EXPECT_TRUE(wait_for([&] { return app.tray().entry("autostart")->checked; }));
  // Reading the state at start-up moves the mark but is not a change, so nothing is announced.
  EXPECT_EQ(announced, 0);

  app.shell().sync([&] { app.tray().click("autostart"); });
  EXPECT_TRUE(wait_for([&] { return !app.tray().entry("autostart")->checked; }));
  EXPECT_TRUE(wait_for([&] { return announced == 1; }));
  EXPECT_FALSE(registered_when_announced);
  EXPECT_FALSE(std::filesystem::exists(entry_path));

  EXPECT_EQ(app.call("get_autostart"), std::make_pair(true, std::string("false")));
  EXPECT_EQ(app.call("set_autostart", {{"enabled", true}}), std::make_pair(true, std::string("true")));
  // No wait is needed, unlike after the tray click: the command's reply comes after the
  // announcement.
  EXPECT_EQ(announced, 2);
  EXPECT_TRUE(registered_when_announced);
  // Switching on what is already on succeeds and gives the same reply.
  EXPECT_EQ(app.call("set_autostart", {{"enabled", true}}), std::make_pair(true, std::string("true")));
  EXPECT_TRUE(wait_for([&] { return app.tray().entry("autostart")->checked; }));
  const auto entry = Sandbox::read(box.path("config/autostart/corvanithhostdesk.desktop"));
  // The entry set up by hand named /x and was removed by the click; this one was written by the
  // command, and the switch must end its Exec line.
  EXPECT_NE(entry.find(" --minimized\n"), std::string::npos) << entry;

  // An unwritable start-up location: the command reports it, the mark shows the truth.
  ASSERT_EQ(app.call("set_autostart", {{"enabled", false}}).first, true);
  std::filesystem::remove_all(box.path("config/autostart"));
  box.write("config/autostart", "not a folder");
  auto refused = app.call("set_autostart", {{"enabled", true}});
  EXPECT_FALSE(refused.first);
  EXPECT_TRUE(refused.second.starts_with("create ")) << refused.second;
  EXPECT_TRUE(wait_for([&] { return !app.tray().entry("autostart")->checked; }));
}

TEST(ShellSetup, DesktopCommands) {
  Sandbox box;
  ScopedEnv home("XDG_CONFIG_HOME", box.path("config"));
  Running app(false, [&](lib::SetupContext& ctx) -> hostdesk::Result<lib::AppParts> {
    // The callback maps a folder name to a path. An empty answer becomes the "unknown folder"
    // error, and the exact comparison makes "Data" unknown.
    hostdesk::commands::add_open_folder(ctx.commands, ctx.shell,
                                        [&](std::string_view which) -> std::optional<std::filesystem::path> {
                                          if (which == "data") return box.path("data/nested");
                                          return std::nullopt;
                                        });
    return lib::AppParts{};
  });
  struct Case {
    const char* cmd;
    const char* args;
    bool ok;
    // The value as JSON text when ok is true, otherwise the exact error message.
    const char* text;
  };
  // The rows run in order against one program, and the list of opened items is checked afterwards.
  // The upper-case scheme is refused because the match is case-sensitive. With no folder answer
  // set, pick_folder succeeds with null, as if nothing was picked.
  const Case cases[] = {
      {"open_url", R"({"url":"https://example.org/a"})", true, "null"},
      {"open_url", R"({"url":"HTTPS://example.org/a"})", false, "only web links can be opened"},
      {"open_url", R"({"url":"file:///etc/passwd"})", false, "only web links can be opened"},
      {"open_url", R"({})", false,
       "invalid args `url` for command `open_url`: command open_url missing required key url"},
      {"open_folder", R"({"which":"Data"})", false, "unknown folder"},
      {"open_folder", R"({"which":"data"})", true, "null"},
      {"open_in_browser", R"({})", false, "Browser access is turned off. Turn it on in the Dashboard."},
      {"pick_folder", R"({})", true, "null"},
      {"clear_logs", R"({})", true, "null"},
      {"get_logs", R"({})", true, "[]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app.call(c.cmd, json::parse(c.args)), std::make_pair(c.ok, std::string(c.text)))
        << c.cmd << " " << c.args;
  }
  EXPECT_TRUE(std::filesystem::is_directory(box.path("data/nested"))) << "open_folder creates the folder";
  // Just the two accepted rows reached the opener; the refused links and the unknown folder left
  // no trace.
  EXPECT_EQ(app.shell().opened(),
            (std::vector<std::string>{"https://example.org/a", box.path("data/nested").string()}));

  app.shell().set_folder_answer("/media/films");
  EXPECT_EQ(app.call("pick_folder"), std::make_pair(true, std::string(R"("/media/films")")));
  // The opener's own error text becomes the command's error unchanged. Getting that text also
  // shows that a plain http link passes the scheme check.
  app.shell().set_opener_result(hostdesk::fail("no default handler"));
  EXPECT_EQ(app.call("open_url", {{"url", "http://x"}}),
            std::make_pair(false, std::string("no default handler")));
}

TEST(ShellSetup, AFailingApplicationSeamStopsTheStart) {
  shell::HeadlessShell sh;
  hostdesk::commands::Dispatcher d({});
  hostdesk::tray::Actions actions;
  auto h = lib::make_handlers(d, actions, false, [](lib::SetupContext&) -> hostdesk::Result<lib::AppParts> {
    return hostdesk::fail("boom");
  });
  testing::internal::CaptureStderr();
  // A failed set-up makes run() return 1 by itself, so it can be called on the test's thread with
  // nothing to stop it.
  EXPECT_EQ(sh.run(std::move(h)), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to setup app: boom\n");
}

TEST(ShellSetup, AFailedClaimOfTheFoldersStopsTheStartBeforeAnythingIsMade) {
  shell::HeadlessShell sh;
  hostdesk::commands::Dispatcher d({});
  hostdesk::tray::Actions actions;
  bool built = false;
  // The last argument claims the folders. It runs ahead of the builder and the tray, so after a
  // failure `built` is still false and there is no tray.
  auto h = lib::make_handlers(
      d, actions, false,
      [&](lib::SetupContext&) -> hostdesk::Result<lib::AppParts> {
        built = true;
        return lib::AppParts{};
      },
      [] { return hostdesk::Result<void>(hostdesk::fail(std::string(hostdesk::paths::kAlreadyRunning))); });
  testing::internal::CaptureStderr();
  EXPECT_EQ(sh.run(std::move(h)), 1);
  // The claim's message is printed as it is, without the "Failed to setup app" prefix that a
  // builder's error gets.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "CorvanithHostdesk is already running with these folders\n");
  EXPECT_FALSE(built);
  EXPECT_EQ(sh.headless_tray(), nullptr);
}

TEST(ShellEvents, EventsWaitForTheReadyPage) {
  Running app(true);
  auto& sh = app.shell();
  sh.emit("status", "{\"n\":1}");
  sh.emit("log", "{\"n\":2}");
  // Lets the loop work through both emits, so the empty list below means they were held and not
  // merely late.
  sh.sync([] {});
  EXPECT_TRUE(sh.delivered_events().empty());
  sh.page_ready();
  // Sent after the page is ready, yet it must arrive behind the two held events.
  sh.emit("status", "{\"n\":3}");
  sh.sync([] {});
  using E = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(sh.delivered_events(),
            (E{{"status", "{\"n\":1}"}, {"log", "{\"n\":2}"}, {"status", "{\"n\":3}"}}));

  // In-app log entries go to the page as "log" from set-up on.
  hostdesk::log::info("lib", "window sink check", {{"port", 8999}});
  // Other log entries may arrive too, so the list is searched for this one. Its field is joined to
  // the message as "port=8999".
  EXPECT_TRUE(wait_for([&] {
    sh.sync([] {});
    for (const auto& [event, payload] : sh.delivered_events()) {
      if (event == "log" && json::parse(payload).value("message", "") == "window sink check port=8999")
        return true;
    }
    return false;
  }));
}

// The stopping rules, in every state.
TEST(ShellRunEvents, OnlyTheShutdownSequenceEndsTheProgram) {
  shell::HeadlessShell sh;
  lib::RunFlags flags;
  int sequences = 0;
  // The sequence is process-wide and captures a local counter, so it must be cleared before this
  // test returns.
  lib::set_shutdown_sequence([&](shell::Shell&) {
    ++sequences;
    // Stands for the services' stop; the test ends it below.
  });
  shell::Shell::Handlers h;
  h.on_run_event = [&](shell::Shell& s, shell::RunEvent& e) { lib::on_run_event(s, e, flags); };
  int code = -1;
  std::thread loop([&] { code = sh.run(h); });

  // The last window going away raises an exit without a code: refused.
  EXPECT_FALSE(sh.request_close());
  sh.sync([] {});
  EXPECT_FALSE(flags.shutdown_started);

  // An exit with a code while running: refused, and the shutdown starts once.
  sh.request_exit(3);
  sh.request_exit(4);
  // Together with the two exit requests this is the third cause for a shutdown, yet the sequence
  // is counted once. Being started is not the same as quitting, which is still false.
  lib::request_shutdown(sh, flags);
  sh.sync([] {});
  EXPECT_EQ(sequences, 1);
  EXPECT_TRUE(flags.shutdown_started);
  EXPECT_FALSE(flags.quitting);

  // Quitting: a code goes through, none still does not.
  flags.quitting = true;
  // Built by hand and passed in directly, so the test can look at its exit_prevented mark.
  shell::RunEvent no_code{shell::RunEvent::Kind::exit_requested, std::nullopt};
  lib::on_run_event(sh, no_code, flags);
  EXPECT_TRUE(no_code.exit_prevented);
  // Ends the loop with code 0; the refused codes 3 and 4 are not remembered.
  lib::finish_shutdown(sh, flags);
  loop.join();
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(sh.restarted());
  lib::set_shutdown_sequence(nullptr);
}

TEST(ShellRunEvents, ARestartCannotBePrevented) {
  shell::HeadlessShell sh;
  shell::Shell::Handlers h;
  // Refuses whatever it is asked. The exit below therefore leaves the loop running, and only the
  // restart gets through.
  h.on_run_event = [](shell::Shell&, shell::RunEvent& e) { e.prevent_exit(); };
  int code = -1;
  std::thread loop([&] { code = sh.run(h); });
  sh.request_exit(0);
  sh.sync([] {});
  sh.request_restart();
  loop.join();
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(sh.restarted());

  lib::RunFlags flags;
  // Makes finish_shutdown end in a restart in place of an exit; it also sets the quitting flag
  // itself.
  flags.restart_after_shutdown = true;
  shell::HeadlessShell again;
  std::thread loop2([&] { code = again.run({}); });
  lib::finish_shutdown(again, flags);
  loop2.join();
  EXPECT_TRUE(again.restarted()) << "a sequence after an update install ends in a restart";
  EXPECT_TRUE(flags.quitting);
}
