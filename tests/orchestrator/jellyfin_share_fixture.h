#pragma once
// An App on the stepped clock sharing the stand-in Jellyfin with Syncplay
// guests: the stand-in with an administrator in its database and its user
// list, Jellyfin enabled on its port and marked running (no supervisor), and,
// when a test asks for it, the App's own Syncplay server on a free port with
// one client of the extension.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app_fixture.h"
#include "logging/app_log.h"
#include "support/fake_jellyfin.h"
#include "support/line_client.h"
#include "support/log_marks.h"
#include "support/wait_for.h"

namespace hostdesk::test {

class JellyfinShareFixture : public AppFixture {
 protected:
  using json = nlohmann::json;
  static constexpr const char* kAdminGuid = "5A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";
  static constexpr const char* kAdminId = "5a1b2c3d4e5f60718293a4b5c6d7e8f9";
  static constexpr const char* kServerId = "f1e2d3c4b5a697887766554433221100";

  std::filesystem::path jf() const { return dirs().data / "jellyfin"; }

  // One scripted answer for `route` ("METHOD /path"), as "script" takes it.
  static json answer_once(const std::string& route, int status, const std::string& body = "") {
    json steps = json::array();
    steps.push_back(json{{"status", status}, {"body", body}});
    json out = json::object();
    out[route] = steps;
    return out;
  }

  static json admin_account(const std::string& name = "root-admin") {
    return {{"Id", kAdminId}, {"Name", name}, {"Policy", {{"IsAdministrator", true}}}};
  }

  // The stand-in (again, on the same port); `modes` without "accounts" gets
  // the administrator alone.
  void start_fake(json modes = json::object()) {
    fake.reset();
    modes["admin"] = {{"id", kAdminGuid}, {"name", "root-admin"}};
    if (!modes.contains("accounts")) modes["accounts"] = json::array({admin_account()});
    if (port == 0) port = free_tcp_port();
    fake.emplace(jf(), port, modes);
    ASSERT_TRUE(fake->ready());
  }

  // App with Jellyfin enabled on the stand-in's port and running; the key
  // comes from the stand-in's database as App starts.
  void make_running_app(bool sharing = true) {
    auto o = options();
    o.clock = &clock_;
    // No file relay: its passes run on the stepped clock too, and the first
    // after a step of two seconds or more lists the room's files and calls
    // the change hook, racing the client that joins after the step. These
    // tests count the sharing pass's calls alone.
    o.make_relay = [](const orchestrator::RelayInit&) { return std::shared_ptr<orchestrator::FileRelay>(); };
    app = make_app(std::move(o));
    ASSERT_TRUE(app->modify_settings([&](config::Settings& s) {
      s.jellyfin.enabled = true;
      s.jellyfin.http_port = port;
      s.jellyfin.share_with_syncplay = sharing;
    }));
    set_phase("running");
    ASSERT_TRUE(app->jellyfin_token());
  }
  void set_phase(const std::string& phase) {
    app->jellyfin()->update([&](orchestrator::JellyfinStatus& s) {
      s.phase = phase;
      s.server_id = kServerId;
      s.server_name = "Den";
    });
  }
  void change(const std::function<void(config::Settings&)>& edit) { ASSERT_TRUE(app->modify_settings(edit)); }

  // One sharing pass; true when it called the change hook.
  bool sync() {
    const int before = changes_;
    run(app->sync_jellyfin_sharing());
    return changes_ != before;
  }

  // The App's Syncplay server on a free port, and a client of the extension.
  void start_syncplay() {
    for (int attempt = 0; attempt < 5 && syncplay_port == 0; ++attempt) {
      const auto p = free_tcp_port();
      change([&](config::Settings& s) {
        s.syncplay.enabled = true;
        s.syncplay.port = p;
      });
      run(app->apply_network());
      if (app->syncplay_port() == p) syncplay_port = p;
    }
    ASSERT_NE(syncplay_port, 0);
  }
  // A logged-in client of the extension; the Jellyfin descriptor of its
  // login answer in `descriptor`. Returns once the login's change hook ran.
  std::unique_ptr<LineClient> join(const std::string& name, json* descriptor = nullptr) {
    const int before = changes_;
    auto c = std::make_unique<LineClient>(syncplay_port);
    EXPECT_TRUE(c->connected());
    json hello = json::parse(test::hello(name));
    hello["Hello"]["features"] = {{"corvanith", {{"protocol", 1}}}};
    EXPECT_TRUE(c->send_line(hello.dump()));
    auto line = c->read_line_containing("\"session\"");
    EXPECT_TRUE(line) << name;
    if (line && descriptor) *descriptor = json::parse(*line)["Corvanith"]["jellyfin"];
    EXPECT_TRUE(wait_for([&] { return changes_ != before; }));
    return c;
  }
  // Closes a client and returns once the server let it go (its change hook ran).
  void leave(std::unique_ptr<LineClient>& c) {
    if (!c) return;
    const int before = changes_;
    c->close();
    c.reset();
    EXPECT_TRUE(wait_for([&] { return changes_ != before; }));
  }
  // The Jellyfin descriptor of the client's next services line, or "no line".
  static json next_descriptor(LineClient& c, std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    auto line = c.read_line_containing("\"capabilities\"", wait);
    return line ? json::parse(*line)["Corvanith"]["jellyfin"] : json("no line");
  }
  json shared_descriptor() const {
    return {{"addresses", {"http://192.168.1.10:" + std::to_string(port)}},
            {"available", true},
            {"proxy", true},
            {"serverId", kServerId},
            {"serverName", "Den"}};
  }

  // "METHOD /path" of each request the stand-in answered from `from` on,
  // with the guest's and the administrator's ids written {guest} and
  // {admin} and the query left off.
  std::vector<std::string> requests_since(std::size_t from) const {
    std::vector<std::string> out;
    const auto all = fake->requests();
    const auto guest = app->settings().jellyfin.guest_user_id;
    for (std::size_t i = from; i < all.size(); ++i) {
      std::string path = all[i].value("path", "");
      path = path.substr(0, path.find('?'));
      if (guest && !guest->empty()) replace_all(path, *guest, "{guest}");
      replace_all(path, kAdminId, "{admin}");
      out.push_back(all[i].value("method", "") + " " + path);
    }
    return out;
  }
  static void replace_all(std::string& text, const std::string& what, const std::string& with) {
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
      text.replace(at, what.size(), with);
  }
  std::size_t request_count() const { return fake->requests().size(); }
  // The body of the last request to `path` (exact, without query), parsed.
  json last_body(const std::string& method, const std::string& path) const {
    json found;
    for (const auto& r : fake->requests())
      if (r.value("method", "") == method && r.value("path", "") == path)
        found = json::parse(r.value("body", ""), nullptr, false);
    return found;
  }
  std::string last_raw_body(const std::string& method, const std::string& path) const {
    std::string found;
    for (const auto& r : fake->requests())
      if (r.value("method", "") == method && r.value("path", "") == path) found = r.value("body", "");
    return found;
  }

  void TearDown() override {
    app.reset();
    AppFixture::TearDown();
  }

  std::uint16_t port = 0;
  std::uint16_t syncplay_port = 0;
  std::optional<FakeJellyfinServer> fake;
  std::shared_ptr<orchestrator::App> app;
};

}  // namespace hostdesk::test
