#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "relay/relay_http.h"
#include "relay/relay_routes.h"
#include "relay_fixture.h"
#include "support/http_test_server.h"
#include "support/wait_for.h"
#include "syncplay/room_fixture.h"

namespace hostdesk::relay::test {
namespace {

using namespace std::chrono_literals;
using hostdesk::test::RawConnection;

std::string file_bytes(std::uint64_t n) {
  std::string s(n, '\0');
  for (std::uint64_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 4096) & 0xFF);
  return s;
}

// A room server with two extension clients, a relay and its routes on a
// loopback port. Connection 1 ("seed") offers the file, 2 ("view") reads it.
struct Endpoints : ::testing::Test {
  Fixture f{1};
  std::shared_ptr<syncplay::RoomServer> rooms = std::make_shared<syncplay::RoomServer>(f.clock);
  syncplay::test::TestConn seed_conn, view_conn, other_conn;
  std::string seed_token, view_token, other_token;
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
    id = f.offer(1, "room", "film.MKV", data.size(), 'a');
    f.relay->take_notices();
  }
  void TearDown() override { srv->stop(); }

  std::size_t readers() {
    return f.relay->inspect([&](auto& entries, auto&) { return entries.at(id).readers.size(); });
  }

  hostdesk::test::RawResponse put(const std::string& upload, const std::string& token,
                                  std::string_view body) {
    RawConnection c(srv->port());
    c.send("PUT /corvanith/upload/" + upload + " HTTP/1.1\r\nHost: x\r\nx-corvanith-session: " + token +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    c.send(body);
    return c.read_response();
  }
  hostdesk::test::RawResponse get(const std::string& path, const std::string& extra, bool head = false) {
    RawConnection c(srv->port());
    c.send(std::string(head ? "HEAD " : "GET ") + path + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n");
    return c.read_response(head);
  }
};

TEST_F(Endpoints, SeederUploadsWhileViewersRead) {
  constexpr int kViewers = 10;
  std::vector<std::future<hostdesk::test::RawResponse>> reads;
  for (int i = 0; i < kViewers; ++i)
    reads.push_back(std::async(std::launch::async, [&, i] {
      std::string range = i == 0 ? "" : "Range: bytes=" + std::to_string(i * 400'000) + "-\r\n";
      return get("/corvanith/files/" + id, "Authorization: Bearer " + view_token + "\r\n" + range);
    }));
  ASSERT_TRUE(hostdesk::test::wait_for([&] { return readers() == kViewers; }));
  f.pass();
  auto asks = f.asks();
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0].length, data.size());
  auto other = put(asks[0].id, view_token, "x");
  EXPECT_EQ(other.status, 404u);
  EXPECT_EQ(other.body, "No such upload for this session");
  auto done = put(asks[0].id, seed_token, data);
  EXPECT_EQ(done.status, 204u);
  for (int i = 0; i < kViewers; ++i) {
    auto r = reads[i].get();
    std::uint64_t start = i == 0 ? 0 : i * 400'000;
    EXPECT_EQ(r.status, i == 0 ? 200u : 206u);
    EXPECT_EQ(r.headers.get("Content-Type"), "video/x-matroska");
    EXPECT_EQ(r.body, data.substr(start)) << i;
  }
  EXPECT_TRUE(hostdesk::test::wait_for([&] { return readers() == 0; }));
  auto again = put(asks[0].id, seed_token, "x");
  EXPECT_EQ(again.status, 404u) << "a second PUT finds no session";

  auto head = get("/corvanith/files/" + id + "?t=" + view_token, "Range: bytes=0-99\r\n", true);
  EXPECT_EQ(head.status, 206u);
  EXPECT_EQ(head.headers.get("Content-Range"), "bytes 0-99/5000000");
  EXPECT_EQ(head.headers.get("Content-Length"), "100");
  EXPECT_EQ(readers(), 0u);
  auto bad = get("/corvanith/files/" + id + "?t=" + view_token, "Range: bytes=0-1,5-6\r\n");
  EXPECT_EQ(bad.status, 416u);
  EXPECT_EQ(bad.headers.get("Content-Range"), "bytes */5000000");
}

TEST_F(Endpoints, RefusalsAndUploadFailures) {
  struct Case {
    std::string path, extra;
    unsigned status;
    std::string body;
  };
  const std::vector<Case> gets = {
      {"/corvanith/files/" + id, "", 401, "Unknown session token"},
      {"/corvanith/files/" + id, "Authorization: Bearer nope\r\nx-corvanith-session: " + view_token + "\r\n",
       401, "Unknown session token"},
      {"/corvanith/files/" + id + "?t=" + other_token, "", 404, "No such file in your room"},
      {"/corvanith/files/unknown?t=" + view_token, "", 404, "No such file in your room"},
  };
  for (const auto& c : gets) {
    auto r = get(c.path, c.extra);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body);
    EXPECT_FALSE(r.headers.has("Content-Type"));
  }

  auto reader = std::async(std::launch::async, [&] {
    return get("/corvanith/files/" + id + "?t=" + view_token + "&mode=download", "");
  });
  ASSERT_TRUE(hostdesk::test::wait_for([&] { return readers() == 1; }));
  f.pass();
  auto asks = f.asks();
  ASSERT_EQ(asks.size(), 1u);
  auto longer = put(asks[0].id, seed_token, data + "extra");
  EXPECT_EQ(longer.status, 400u);
  EXPECT_EQ(longer.body, "more bytes than requested") << longer.head;
  EXPECT_EQ(reader.get().body, data) << "the stored bytes stay readable";
  f.relay->inspect([&](auto& entries, auto&) {
    EXPECT_EQ(entries.at(id).state(0), ChunkState::Done);
    EXPECT_EQ(entries.at(id).state(1), ChunkState::Done);
    return 0;
  });

  f.relay->set_enabled(false);
  auto off = get("/corvanith/files/" + id + "?t=" + view_token, "");
  EXPECT_EQ(off.status, 404u);
  EXPECT_EQ(off.body, "The file relay is off");
  auto off_put = put("x", seed_token, "abc");
  EXPECT_EQ(off_put.status, 404u);
  EXPECT_EQ(off_put.body, "The file relay is off");
}

TEST_F(Endpoints, ShortUploadKeepsFinishedChunks) {
  auto reader = std::async(std::launch::async, [&] {
    return get("/corvanith/files/" + id + "?t=" + view_token, "Range: bytes=0-99\r\n");
  });
  ASSERT_TRUE(hostdesk::test::wait_for([&] { return readers() == 1; }));
  f.pass();
  auto asks = f.asks();
  ASSERT_EQ(asks.size(), 1u);
  RawConnection c(srv->port());
  c.send("PUT /corvanith/upload/" + asks[0].id + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
         seed_token + "\r\nTransfer-Encoding: chunked\r\n\r\n");
  std::string part = data.substr(0, kChunkSize + 10);
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", part.size());
  c.send(size_line + part + "\r\n0\r\n\r\n");
  auto r = c.read_response();
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, "upload ended early");
  EXPECT_EQ(reader.get().body, data.substr(0, 100));
  f.relay->inspect([&](auto& entries, auto& uploads) {
    EXPECT_EQ(entries.at(id).state(0), ChunkState::Done);
    EXPECT_EQ(entries.at(id).state(1), ChunkState::Missing);
    EXPECT_TRUE(uploads.empty());
    return 0;
  });
}

}  // namespace
}  // namespace hostdesk::relay::test
