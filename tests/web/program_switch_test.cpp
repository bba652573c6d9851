// Browser access switched off by a settings change in the whole program:
// the program's own set-up on the headless shell, in a scratch home, with
// the panel on a port of its own. The change comes through the window's
// command bridge or through the page's own command endpoint; either way
// every open event stream gets the final status and then ends, and the
// panel stops listening. With the stand-in Jellyfin running under the
// program's supervisor, the port is free the moment the switch answers and
// the panel takes it again when access comes back.

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>
#include <thread>

#include "config/settings_file.h"
#include "jellyfin/install_record.h"
#include "lib/run.h"
#include "lib/run_events.h"
#include "lib/shell_setup.h"
#include "orchestrator/app_builder.h"
#include "panel_fixture.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/headless.h"
#include "stream_client.h"
#include "support/fake_jellyfin.h"
#include "support/sandbox.h"
#include "support/wait_for.h"
#include "web/auth.h"
#include "web/hub.h"

namespace hostdesk::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class ProgramPanel : public ::testing::Test {
 protected:
  // What a case puts into the scratch home before the program starts.
  virtual void prepare_home() {}

  void SetUp() override {
    // A process runs one program: the run's flags are the process's, and an
    // earlier case in this process has already shut its program down.
    lib::run_flags().shutdown_started = false;
    lib::run_flags().quitting = false;
    prepare_home();
    entry_.argv = {"corvanithhostdesk", "--minimized"};
    entry_.minimized = true;
    entry_.runtime = &runtime_;
    actions_.run_blocking = [ex = runtime_.blocking_executor()](std::function<void()> t) {
      boost::asio::post(ex, std::move(t));
    };
    auto handlers =
        lib::make_handlers(dispatcher_, actions_, true, orchestrator::make_app_builder(entry_, panel_port_));
    loop_ = std::thread([this, handlers = std::move(handlers)]() mutable { code_ = shell_.run(handlers); });
    // Browser access is on by default: set-up turns the panel on.
    ASSERT_TRUE(wait_for([] { return web::hub().port.load() != 0; })) << "the panel did not start";
  }

  void TearDown() override {
    (void)shell_.invoke({"quit_app", json::object()});
    if (loop_.joinable()) loop_.join();
    EXPECT_EQ(code_, 0);
    lib::detach_log_sink(shell_);
    EXPECT_TRUE(wait_for([] { return web::hub().servers.count() == 0; }));
    runtime_.shutdown();
  }

  // A command through the window's bridge, as the page in the window sends it.
  std::pair<bool, std::string> window_call(const std::string& name, json args) {
    auto f = shell_.invoke({name, std::move(args)});
    if (f.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << name << " was not answered";
      return {false, ""};
    }
    return f.get();
  }

  json settings_with_browser(bool enabled) {
    auto [ok, text] = window_call("get_state", json::object());
    EXPECT_TRUE(ok) << text;
    json settings = json::parse(text).at("settings");
    settings["browser"]["enabled"] = enabled;
    return settings;
  }

  // Signs in as the user does: the tray's "Open in Browser" opens a link,
  // the browser follows it and keeps the cookie.
  std::string sign_in(std::uint16_t port) {
    const auto opened = shell_.opened().size();
    shell_.sync([this] { shell_.headless_tray()->click("open-browser"); });
    EXPECT_TRUE(wait_for([&] { return shell_.opened().size() > opened; })) << "no link was opened";
    const std::string link = shell_.opened().back();
    EXPECT_TRUE(link.starts_with("http://127.0.0.1:" + std::to_string(port) + "/api/auth?token=")) << link;
    auto r = raw_http(port, request_text("GET", link.substr(link.find("/api/auth")), port));
    EXPECT_EQ(r.status, 303);
    const auto cookie = r.header("set-cookie");
    return cookie.substr(0, cookie.find(';'));
  }

  std::unique_ptr<StreamClient> open_stream(std::uint16_t port, const std::string& cookie) {
    auto c = open_event_stream(port, cookie);
    EXPECT_NE(c->head().find("HTTP/1.1 200 OK"), std::string::npos) << c->head();
    return c;
  }

  Sandbox home_;
  // The panel's preferred port; 0 lets the system pick one.
  std::uint16_t panel_port_ = 0;
  platform::Runtime runtime_{2};
  lib::EntryContext entry_;
  commands::Dispatcher dispatcher_{
      [ex = runtime_.executor()](std::function<void()> t) { boost::asio::post(ex, std::move(t)); }};
  tray::Actions actions_;
  platform::shell::HeadlessShell shell_;
  std::thread loop_;
  int code_ = -1;
};

// The last event of a stream's body and its data as JSON.
std::pair<std::string, json> last_event(const std::string& body) {
  const auto start = body.rfind("event: ", body.size() >= 2 ? body.size() - 2 : 0);
  if (start == std::string::npos) return {};
  const auto eol = body.find('\n', start);
  const std::string kind = body.substr(start + 7, eol - start - 7);
  const auto data = body.find("data: ", eol);
  if (data == std::string::npos) return {kind, json()};
  return {kind, json::parse(body.substr(data + 6, body.find('\n', data) - data - 6), nullptr, false)};
}

TEST_F(ProgramPanel, SwitchingBrowserAccessOffEndsOpenStreamsAfterTheFinalStatus) {
  enum class Road { window, browser };
  for (const Road road : {Road::window, Road::browser}) {
    SCOPED_TRACE(road == Road::window ? "window bridge" : "browser endpoint");
    if (web::hub().port.load() == 0) {
      ASSERT_TRUE(window_call("update_settings", {{"settings", settings_with_browser(true)}}).first);
      ASSERT_TRUE(wait_for([] { return web::hub().port.load() != 0; }));
    }
    const auto port = web::hub().port.load();
    const auto cookie = sign_in(port);
    auto a = open_stream(port, cookie);
    auto b = open_stream(port, cookie);

    const json off = {{"settings", settings_with_browser(false)}};
    if (road == Road::window) {
      const auto [ok, text] = window_call("update_settings", off);
      ASSERT_TRUE(ok) << text;
      EXPECT_EQ(json::parse(text).value(json::json_pointer("/settings/browser/enabled"), json()), false);
    } else {
      // The page turns its own access off: its request still gets the snapshot.
      auto r = raw_http(port, request_text("POST", "/api/invoke/update_settings", port,
                                           "Cookie: " + cookie + "\r\nX-CVHD: 1\r\n", off.dump()));
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(
          json::parse(r.body, nullptr, false).value(json::json_pointer("/settings/browser/enabled"), json()),
          false);
    }

    for (auto* s : {a.get(), b.get()}) {
      ASSERT_TRUE(s->read_to_close()) << "the stream stayed open";
      EXPECT_TRUE(s->body_ended());
      const auto [kind, data] = last_event(s->body());
      EXPECT_EQ(kind, "status") << s->body().substr(0, 300);
      EXPECT_EQ(
          data.is_object() ? data.value(json::json_pointer("/settings/browser/enabled"), json()) : json(),
          false);
    }
    EXPECT_EQ(web::hub().port.load(), 0);
    EXPECT_TRUE(wait_for([] { return web::hub().servers.count() == 0; }));
    EXPECT_EQ(web::hub().events.receiver_count(), 0u);
    EXPECT_EQ(web::issue_link().error(), "Browser access is turned off. Turn it on in the Dashboard.");
    const auto saved = json::parse(Sandbox::read(home_.root() / "config" / "settings.json"), nullptr, false);
    EXPECT_EQ(saved.is_object() ? saved.value(json::json_pointer("/browser/enabled"), json()) : json(),
              false);
  }
}

std::uint16_t free_loopback_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

// Whether a listener of our own can take the port right now.
bool port_free(std::uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io);
  boost::system::error_code ec;
  a.open(boost::asio::ip::tcp::v4(), ec);
  if (!ec) a.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind({boost::asio::ip::address_v4::loopback(), port}, ec);
  if (!ec) a.listen(1, ec);
  return !ec;
}

// The stand-in Jellyfin installed as the pinned version and switched on,
// and the panel asked for a free port of the test's own.
class ProgramPanelWithJellyfin : public ProgramPanel {
 protected:
  void prepare_home() override {
    panel_port_ = free_loopback_port();
    const auto jellyfin = home_.root() / "data" / "jellyfin";
    const auto record = install_fake_jellyfin(jellyfin / "install" / "12.1", false);
    ASSERT_TRUE(jellyfin::installer::save_installed(jellyfin, record));
    config::Settings s;
    s.jellyfin.enabled = true;
    s.jellyfin.http_port = free_loopback_port();
    s.jellyfin.https_port = free_loopback_port();
    std::filesystem::create_directories(home_.root() / "config");
    ASSERT_TRUE(
        config::write_settings_file(home_.root() / "config" / std::string(config::kSettingsFileName), s));
  }

  std::string jellyfin_phase() {
    auto [ok, text] = window_call("get_state", json::object());
    return ok ? json::parse(text).value(json::json_pointer("/jellyfin/phase"), std::string()) : std::string();
  }
};

TEST_F(ProgramPanelWithJellyfin, TurningAccessOffFreesThePortAtOnceAndOnTakesItAgain) {
  ASSERT_TRUE(wait_for([&] { return jellyfin_phase() == "running"; }, 60s)) << jellyfin_phase();
  ASSERT_EQ(web::hub().port.load(), panel_port_);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "through the window" : "through the page itself");
    const auto cookie = sign_in(panel_port_);
    auto stream = open_stream(panel_port_, cookie);
    // A slow peer in the middle of a request: the stopping server lets it
    // finish for a while, which must not keep the port.
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket slow(io);
    slow.connect({boost::asio::ip::address_v4::loopback(), panel_port_});
    const std::string partial =
        "POST /api/invoke/get_state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(panel_port_) +
        "\r\nContent-Length: 100\r\n\r\n{";
    boost::asio::write(slow, boost::asio::buffer(partial));
    const json off = {{"settings", settings_with_browser(false)}};
    if (round == 0) {
      const auto [ok, text] = window_call("update_settings", off);
      ASSERT_TRUE(ok) << text;
    } else {
      auto r = raw_http(panel_port_, request_text("POST", "/api/invoke/update_settings", panel_port_,
                                                  "Cookie: " + cookie + "\r\nX-CVHD: 1\r\n", off.dump()));
      ASSERT_EQ(r.status, 200) << r.body;
    }
    // Nothing is listening once the switch has answered: no connection
    // waits in a backlog nobody serves.
    EXPECT_TRUE(port_free(panel_port_)) << "the panel still holds its port";
    ASSERT_TRUE(stream->read_to_close()) << "the stream stayed open";
    EXPECT_EQ(last_event(stream->body()).first, "status");

    const auto [ok, text] = window_call("update_settings", {{"settings", settings_with_browser(true)}});
    ASSERT_TRUE(ok) << text;
    ASSERT_TRUE(wait_for([] { return web::hub().port.load() != 0; }));
    ASSERT_EQ(web::hub().port.load(), panel_port_) << "the panel moved to another port";
    EXPECT_EQ(jellyfin_phase(), "running");
  }
}

}  // namespace
}  // namespace hostdesk::test
