/*
 * Runs a RoomServer inside the test and gives helpers to log clients in, send messages and read
 * replies. login_with passes a TestConn's sender to handle_hello and keeps the connection in
 * conns; whatever the server queues for it stays there until lines() pops it, directly or through
 * messages() and only(). Time is held twice, in the manual clock the server was built on and in
 * `now`, which goes along with each call, and advance() keeps them in step.
 */
#pragma once
// A RoomServer on a manual clock with clients whose outbound queues the test
// reads back as raw lines.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "syncplay/room/room_server.h"

namespace hostdesk::syncplay::test {

using namespace std::chrono_literals;

struct TestConn {
  ConnId id = 0;
  OutboundQueue queue = OutboundQueue::make();
  // Set once lines() meets a close frame and never reset; until the queue is read, a close goes
  // unnoticed.
  bool closed = false;

  // Every line queued since the last call, without CR LF; notes a close.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    // Reading consumes the queue, and frames that are neither a close nor a line are dropped.
    while (auto f = queue.receiver.try_pop()) {
      if (f->kind == OutFrame::Kind::close) {
        closed = true;
      } else if (f->kind == OutFrame::Kind::line) {
        std::string l = *f->bytes;
        EXPECT_TRUE(l.ends_with("\r\n")) << l;
        l.resize(l.size() - 2);
        out.push_back(std::move(l));
      }
    }
    return out;
  }
  // The lines parsed.
  std::vector<json> messages() {
    std::vector<json> out;
    for (const auto& l : lines()) out.push_back(json::parse(l));
    return out;
  }
  // Lines whose top-level key is `key`.
  std::vector<json> only(std::string_view key) {
    // Lines with other keys are consumed and lost, so a second only() with another key finds
    // nothing from the same batch.
    std::vector<json> out;
    for (auto& m : messages()) {
      if (m.contains(key)) out.push_back(std::move(m));
    }
    return out;
  }
};

class RoomTest : public ::testing::Test {
 protected:
  // Declared before the server, which is constructed from it.
  platform::ManualClock clock;
  RoomServer server{clock};
  double now = 1'700'000'000.0;
  std::map<ConnId, std::unique_ptr<TestConn>> conns;
  ConnId next_id = 1;

  // Moves both clocks by `secs` seconds.
  void advance(double secs) {
    clock.advance(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(secs)));
    now += secs;
  }

  void configure(const std::function<void(RoomConfig&)>& edit) {
    // Starts from the settings in force, so fields an edit leaves alone carry over from earlier
    // calls.
    RoomConfig c = server.config();
    edit(c);
    server.apply_settings(c);
  }

  static json hello(std::string_view user, std::string_view room, bool ext = false) {
    json h = {
        {"username", user}, {"room", {{"name", room}}}, {"version", "1.2.255"}, {"realversion", "1.7.3"}};
    if (ext) h["features"] = {{"corvanith", {{"protocol", 1}}}, {"sharedPlaylists", true}};
    return h;
  }

  // Logs in; the queue's lines so far are kept unless `drain`.
  TestConn& login_with(const json& h, std::optional<std::string> device = std::nullopt, bool drain = true,
                       std::string peer = "192.0.2.1") {
    auto conn = std::make_unique<TestConn>();
    // The first login gets id 1, which tests may rely on.
    conn->id = next_id++;
    auto r = server.handle_hello(conn->id, h, conn->queue.sender, std::move(device), now, std::move(peer));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    TestConn& ref = *conn;
    conns.emplace(conn->id, std::move(conn));
    // Every connection is drained, not just the new one, because a login also sends lines to
    // others.
    if (drain) drain_all();
    return ref;
  }
  TestConn& login(std::string_view user, std::string_view room, bool ext = false) {
    return login_with(hello(user, room, ext));
  }

  void drain_all() {
    for (auto& [id, c] : conns) c->lines();
  }

  bool send(TestConn& c, const json& message) { return server.handle_message(c.id, message, now); }
  bool send(TestConn& c, const char* line) { return send(c, json::parse(line)); }

  const Client& client(const TestConn& c) { return server.clients().at(c.id); }
  // The room must exist; the lookup has no fallback.
  const Room& room(std::string_view name) { return server.rooms().find(name)->second; }
};

}  // namespace hostdesk::syncplay::test
