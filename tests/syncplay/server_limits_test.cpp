// The writer's bound on unsent text, the accept loop under descriptor
// exhaustion, and the server's stop, over real sockets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/line_client.h"
#include "support/syncplay_test_server.h"
#include "support/wait_for.h"
#include "syncplay/room/room_server.h"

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
  std::atomic<bool> done{false};
  std::thread drain([&] {
    while (!done) talker.read_line(50ms);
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
  done = true;
  drain.join();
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
  const auto stopped = test::log_count("Syncplay server stopped");
  server.stop();
  for (auto& c : clients) EXPECT_TRUE(c->wait_closed(5s));
  EXPECT_TRUE(not_logged_in.wait_closed(5s));
  {
    auto lock = room_server->lock();
    EXPECT_TRUE(room_server->clients().empty());
    EXPECT_TRUE(room_server->rooms().empty());
  }
  EXPECT_EQ(test::log_count("Syncplay server stopped"), stopped + 1);
}

}  // namespace
}  // namespace hostdesk::syncplay
