// The writer's bound on unsent text, the accept loop under descriptor
// exhaustion, and the server's stop, over real sockets.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <thread>
#include <vector>

#include "logging/app_log.h"
#include "logging/peer_text.h"
#include "support/line_client.h"
#include "support/syncplay_test_server.h"
#include "support/wait_for.h"
#include "syncplay/room/room_server.h"
#include "syncplay/server/outbound.h"

namespace hostdesk::syncplay {
namespace {

using namespace std::chrono_literals;
using test::LineClient;
using test::SyncplayTestServer;
using json = nlohmann::json;

using test::hello;

// The number the next new descriptor gets: every one below it is open, so a
// limit one above it leaves exactly that one to open.
int lowest_free_fd() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
  return fd;
}

TEST(ServerLimits, AClientThatStopsReadingIsClosedWhenItsTextPassesTheBound) {
  SyncplayTestServer server;
  LineClient reader(server.port());
  // A tiny receive window, so the kernel buffers fill at once.
  int small = 4096;
  ::setsockopt(reader.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(reader.send_line(hello("sleepy")));
  ASSERT_TRUE(reader.read_line_containing("\"Hello\""));
  LineClient talker(server.port());
  ASSERT_TRUE(talker.send_line(hello("talker")));
  ASSERT_TRUE(talker.read_line_containing("\"Hello\""));

  const auto warned = test::log_count("Syncplay client is not reading");
  const std::string chat = json{{"Chat", std::string(140, 'z')}}.dump() + "\r\n";
  std::string batch;
  for (int i = 0; i < 1000; ++i) batch += chat;
  // About 170 bytes reach the sleepy client per chat line: 4 MiB is some
  // 25,000 lines.
  // The talker reads its own echoes all along.
  // Stopped and joined however the test ends.
  std::jthread drain([&](std::stop_token stop) {
    while (!stop.stop_requested()) talker.read_line(50ms);
  });
  const bool dropped = test::wait_for(
      [&] {
        if (server.client_count() < 2) return true;
        talker.send(batch);
        return false;
      },
      60s, 1ms);
  EXPECT_TRUE(dropped);
  EXPECT_EQ(test::log_count("Syncplay client is not reading"), warned + 1);
  std::string rest;
  EXPECT_TRUE(test::wait_for([&] { return reader.wait_closed(10ms, &rest) || rest.size() > 0; }, 20s));
  EXPECT_EQ(server.client_count(), 1u);
}

// One line larger than the 4 MiB bound of unsent text (the List reply of a
// room whose members keep some 120 KB each of "file" and "features") goes
// whole to a client that reads, which stays connected.
TEST(ServerLimits, AListReplyLargerThanTheBoundReachesAClientThatReads) {
  SyncplayTestServer server;
  constexpr int kMembers = 40;
  const std::string pad(60'000, 'p');
  std::vector<std::unique_ptr<LineClient>> members;
  for (int i = 0; i < kMembers; ++i) members.push_back(std::make_unique<LineClient>(server.port()));
  // The members read whatever comes (each gets the others' announcements).
  // Stopped and joined however the test ends.
  std::jthread drain([&](std::stop_token stop) {
    std::string buf(64 * 1024, '\0');
    std::vector<pollfd> fds;
    for (auto& m : members) fds.push_back({m->fd(), POLLIN, 0});
    while (!stop.stop_requested()) {
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (auto& m : members)
        while (::recv(m->fd(), buf.data(), buf.size(), MSG_DONTWAIT) > 0) {
        }
    }
  });
  for (int i = 0; i < kMembers; ++i) {
    members[i]->send_line(json{{"Hello",
                                {{"username", fmt::format("member{}", i)},
                                 {"room", {{"name", "r"}}},
                                 {"version", "1.6.9"},
                                 {"features", {{"pad", pad}}}}}}
                              .dump());
    members[i]->send_line(json{
        {"Set", {{"file", {{"name", fmt::format("f{}", i)}, {"duration", 1.0}, {"size", 1}, {"pad", pad}}}}}}
                              .dump());
  }
  ASSERT_TRUE(test::wait_for(
      [&] {
        auto lock = server.rooms().lock();
        const auto& clients = server.rooms().clients();
        return clients.size() == kMembers && std::all_of(clients.begin(), clients.end(), [](const auto& kv) {
                 return kv.second.file.has_value();
               });
      },
      60s));
  const auto warned = test::log_count("Syncplay client is not reading");
  LineClient reader(server.port());
  ASSERT_TRUE(reader.send_line(hello("reader", "r")));
  ASSERT_TRUE(reader.read_line_containing("\"Hello\""));
  ASSERT_TRUE(reader.send_line(R"({"List":null})"));
  auto list = reader.read_line_containing("\"List\"", 20s);
  ASSERT_TRUE(list);
  EXPECT_GT(list->size(), kMaxUnsentTextBytes);
  const json parsed = json::parse(*list);
  EXPECT_EQ(parsed["List"]["r"].size(), kMembers + 1u);
  // Still connected: a second List is answered too.
  ASSERT_TRUE(reader.send_line(R"({"List":null})"));
  EXPECT_TRUE(reader.read_line_containing("\"List\"", 20s));
  EXPECT_EQ(test::log_count("Syncplay client is not reading"), warned);
}

// Texts a client chose reach the log cut to 200 characters, and a line per
// unknown key is written once per connection, the rest counted: lines of
// thousands of keys, or of 60 KB keys, neither flood the log nor fill the
// in-app ring.
TEST(ServerLimits, ClientTextInTheLogIsBoundedAndUnknownKeysAreCounted) {
  SyncplayTestServer server;
  const auto snapshot = logging::app_log().snapshot();
  const std::uint64_t from = snapshot.empty() ? 0 : snapshot.back().seq;
  LineClient c(server.port());
  const std::string long_text(60'000, 'v');
  ASSERT_TRUE(c.send_line(json{{"Hello",
                                {{"username", std::string(140, 'u')},
                                 {"room", {{"name", "r"}}},
                                 {"version", long_text},
                                 {"features", {{"corvanith", {{"protocol", 1}}}}}}}}
                              .dump()));
  ASSERT_TRUE(c.read_line_containing("\"Hello\""));
  json many = json::object();
  json many_ext = json::object();
  for (int i = 0; i < 5000; ++i) {
    many[fmt::format("k{:04}", i)] = 1;
    many_ext[fmt::format("c{:04}", i)] = 1;
  }
  ASSERT_TRUE(c.send_line(many.dump()));
  ASSERT_TRUE(c.send_line(json{{"Corvanith", many_ext}}.dump()));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(c.send_line(json{{std::string(60'000, 'a' + i), 1}}.dump()));
  ASSERT_TRUE(c.send_line(R"({"List":null})"));
  ASSERT_TRUE(c.read_line_containing("\"List\""));
  ASSERT_TRUE(c.send_line(json{{"Error", long_text}}.dump()));
  ASSERT_TRUE(c.wait_closed(5s));
  // By sequence number: after other cases in one process the ring is full,
  // and older "left" lines leave it while this case logs.
  ASSERT_TRUE(test::wait_for([&] { return test::log_count_since("Syncplay user left", from) > 0; }));

  std::vector<logging::LogEntry> added;
  for (auto& e : logging::app_log().snapshot())
    if (e.seq > from) added.push_back(std::move(e));
  std::size_t bytes = 0;
  std::map<std::string, std::vector<std::string>> by_start;
  for (const auto& e : added) {
    bytes += e.message.size();
    EXPECT_LE(e.message.size(), 2 * log::kMaxPeerTextChars + 200) << e.message.substr(0, 300);
    for (const char* start : {"ignoring unknown Syncplay command", "ignoring unknown Corvanith command",
                              "Syncplay user joined", "Syncplay client reported an error"})
      if (e.message.starts_with(start)) by_start[start].push_back(e.message);
  }
  EXPECT_LT(added.size(), 40u);
  EXPECT_LT(bytes, 16'000u);
  // Each unknown command: its first line, and the count as the client left.
  ASSERT_EQ(by_start["ignoring unknown Syncplay command"].size(), 2u);
  EXPECT_EQ(by_start["ignoring unknown Syncplay command"][0],
            "ignoring unknown Syncplay command command=k0000");
  EXPECT_EQ(by_start["ignoring unknown Syncplay command"][1],
            "ignoring unknown Syncplay command (repeated) count=5019");
  ASSERT_EQ(by_start["ignoring unknown Corvanith command"].size(), 2u);
  EXPECT_EQ(by_start["ignoring unknown Corvanith command"][1],
            "ignoring unknown Corvanith command (repeated) count=4999");
  ASSERT_EQ(by_start["Syncplay user joined"].size(), 1u);
  EXPECT_NE(by_start["Syncplay user joined"][0].find("client=" + std::string(200, 'v') + " "),
            std::string::npos);
  EXPECT_EQ(by_start["Syncplay user joined"][0].find(std::string(201, 'v')), std::string::npos);
  ASSERT_EQ(by_start["Syncplay client reported an error"].size(), 1u);
}

TEST(ServerLimits, AcceptLoopPausesWhenOutOfDescriptorsAndRecovers) {
  SyncplayTestServer server;
  // The first client is served while descriptors are plentiful, so every
  // path the server takes below has run once before: under UBSan the first
  // check of a type opens a pipe, which a starved process cannot.
  LineClient first(server.port());
  ASSERT_TRUE(first.send_line(hello("first")));
  ASSERT_TRUE(first.read_line_containing("\"Hello\""));
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  const auto warned = test::log_count("Syncplay server ran out of file descriptors");
  // Room for the second client's own socket, then nothing: the server cannot
  // take the connection off the backlog.
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free_fd() + 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  LineClient second(server.port());
  const bool second_connected = second.connected();
  const bool warned_now = test::wait_for(
      [&] { return test::log_count("Syncplay server ran out of file descriptors") > warned; }, 5s);
  ::setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_TRUE(second_connected);
  EXPECT_TRUE(warned_now);
  // With descriptors back, the waiting connection is served, and the first
  // client was never disturbed.
  ASSERT_TRUE(second.send_line(hello("second")));
  EXPECT_TRUE(second.read_line_containing("\"Hello\"", 5s));
  EXPECT_EQ(server.client_count(), 2u);
  EXPECT_EQ(test::log_count("Syncplay server ran out of file descriptors"), warned + 1);
}

TEST(ServerLimits, StopClosesEveryClientAndEmptiesTheTables) {
  SyncplayTestServer server;
  std::vector<std::unique_ptr<LineClient>> clients;
  for (const char* name : {"a", "b", "c"}) {
    clients.push_back(std::make_unique<LineClient>(server.port()));
    ASSERT_TRUE(clients.back()->send_line(hello(name)));
    ASSERT_TRUE(clients.back()->read_line_containing("\"Hello\""));
  }
  LineClient not_logged_in(server.port());
  ASSERT_TRUE(not_logged_in.send_line(R"({"TLS":{"startTLS":"send"}})"));
  ASSERT_TRUE(not_logged_in.read_line());
  auto room_server = server.context().room_server;
  // Counted from here: the log keeps only its newest lines, and in a long
  // run the oldest "stopped" line may leave it as this one comes.
  const auto before_stop = test::last_log_seq();
  server.stop();
  for (auto& c : clients) EXPECT_TRUE(c->wait_closed(5s));
  EXPECT_TRUE(not_logged_in.wait_closed(5s));
  {
    auto lock = room_server->lock();
    EXPECT_TRUE(room_server->clients().empty());
    EXPECT_TRUE(room_server->rooms().empty());
  }
  EXPECT_EQ(test::log_count_since("Syncplay server stopped", before_stop), 1u);
}

}  // namespace
}  // namespace hostdesk::syncplay
