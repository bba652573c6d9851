/*
 * Sets up a relay that tests reach through real HTTP requests while they step its work by hand.
 * Requests and direct calls on the relay act on the same state, so a test can send bytes through a
 * socket and then inspect the entry. A download of uncached data follows a fixed order: start the
 * GET on another thread, wait until readers() counts it, call f.pass(), take the upload id from
 * f.asks(), then put() the bytes.
 */
#pragma once
// The relay's routes on a loopback port over a room server with three
// extension clients: connection 1 ("seed") offers a 5,000,000-byte file,
// 2 ("view") reads it, 3 ("other") is in another room. No coordinator task
// runs: tests run its passes themselves on the stepped clock.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "relay/relay_http.h"
#include "relay/relay_routes.h"
#include "relay_fixture.h"
#include "support/http_test_server.h"
#include "syncplay/room_fixture.h"

namespace hostdesk::relay::test {

using namespace std::chrono_literals;

// The pattern moves on by one every 4 KiB, so neighbouring pages differ: byte 0 is 0 and byte 4096
// is 1.
inline std::string file_bytes(std::uint64_t n) {
  std::string s(n, '\0');
  for (std::uint64_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 4096) & 0xFF);
  return s;
}

struct Endpoints : ::testing::Test {
  Fixture f{1};
  std::shared_ptr<syncplay::RoomServer> rooms = std::make_shared<syncplay::RoomServer>(f.clock);
  syncplay::test::TestConn seed_conn, view_conn, other_conn;
  std::string seed_token, view_token, other_token;
  // Declared before srv, so the threads outlive the server that runs on them.
  hostdesk::test::IoThreads io{3};
  std::unique_ptr<hostdesk::test::LoopbackHttpServer> srv;
  std::string data = file_bytes(5'000'000);
  std::string id;

  void SetUp() override {
    auto login = [&](syncplay::test::TestConn& c, syncplay::ConnId conn, const char* user, const char* room) {
      c.id = conn;
      nlohmann::json h = {{"username", user},
                          {"room", {{"name", room}}},
                          {"version", "1.2.255"},
                          {"realversion", "1.7.3"},
                          {"features", {{"corvanith", {{"protocol", 1}}}}}};
      // The lock is held until the token has been copied out of the client table.
      auto lock = rooms->lock();
      EXPECT_TRUE(rooms->handle_hello(conn, h, c.queue.sender, std::nullopt, 1'700'000'000.0, "192.0.2.1"));
      return rooms->clients().at(conn).session->token;
    };
    seed_token = login(seed_conn, 1, "seed", "room");
    view_token = login(view_conn, 2, "view", "room");
    other_token = login(other_conn, 3, "other", "elsewhere");
    platform::http::Router router;
    http::mount_routes(router, f.relay, rooms, io.executor());
    srv = std::make_unique<hostdesk::test::LoopbackHttpServer>(io, std::move(router));
    // The id is derived from room, size and hash; the name plays no part in it.
    id = f.offer(1, "room", "film.MKV", data.size(), 'a');
    // Drains what the offer queued, so that a later f.asks() sees newer notices alone.
    f.relay->take_notices();
  }
  void TearDown() override { srv->stop(); }

  std::size_t readers() { return readers_of(id); }
  // An unknown entry counts as zero readers.
  std::size_t readers_of(const std::string& entry) {
    return f.relay->inspect([&](auto& entries, auto&) {
      auto it = entries.find(entry);
      return it == entries.end() ? std::size_t{0} : it->second.readers.size();
    });
  }

  hostdesk::test::RawResponse put(const std::string& upload, const std::string& token,
                                  std::string_view body) {
    hostdesk::test::RawConnection c(srv->port());
    c.send("PUT /corvanith/upload/" + upload + " HTTP/1.1\r\nHost: x\r\nx-corvanith-session: " + token +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    c.send(body);
    return c.read_response();
  }
  // `extra` holds complete header lines, each with its own CRLF. For a HEAD, read_response must be
  // told that no body follows the announced Content-Length.
  hostdesk::test::RawResponse get(const std::string& path, const std::string& extra, bool head = false) {
    hostdesk::test::RawConnection c(srv->port());
    c.send(std::string(head ? "HEAD " : "GET ") + path + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n");
    return c.read_response(head);
  }
};

}  // namespace hostdesk::relay::test
