// The server as the program runs it: on the process runtime (the other
// suites run it on an io_context of their own). Lines must reach every
// member of a room, whichever worker thread serves each member and however
// a large flush is shared out, and a stop with connections open must end
// them all before the runtime goes. The first connection thread accepts and
// keeps connections until it is busy (spread_connections hands them to every
// thread in turn instead), and a stop closes the listening socket.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "platform/runtime/connection_executors.h"
#include "platform/runtime/runtime.h"
#include "support/line_client.h"
#include "support/wait_for.h"
#include "syncplay/room/room_server.h"
#include "syncplay/server/server_start.h"
#include "syncplay/server/watchdog.h"

namespace hostdesk::syncplay {
namespace {

using namespace std::chrono_literals;
using test::hello;
using test::LineClient;
using json = nlohmann::json;

TEST(ServerOnRuntime, RoomMembersHearEachOtherAndAStopEndsEveryConnection) {
  platform::Runtime runtime(2, 1);
  ServerStartOptions o;
  o.port = 0;
  o.spread_connections = true;  // members on different threads
  auto handle = start_server(runtime.executor(), platform::system_clock(), std::move(o));
  ASSERT_TRUE(handle) << handle.error();
  RoomServer& rooms = *handle->context()->room_server;

  constexpr int kClients = 5;
  std::vector<std::unique_ptr<LineClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<LineClient>(handle->port()));
    ASSERT_TRUE(clients.back()->connected());
    ASSERT_TRUE(clients.back()->send_line(hello("c" + std::to_string(i))));
    ASSERT_TRUE(clients.back()->read_line_containing("\"Hello\""));
  }
  ASSERT_TRUE(test::wait_for([&] {
    auto lock = rooms.lock();
    return rooms.clients().size() == kClients;
  }));

  // An unpause from one member is forced on every member, the sender too.
  ASSERT_TRUE(clients[0]->send_line(R"({"State":{"playstate":{"position":3,"paused":false}}})"));
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    auto line = clients[i]->read_line_containing(R"("setBy":"c0")");
    ASSERT_TRUE(line);
    EXPECT_NE(line->find(R"("paused":false)"), std::string::npos) << *line;
  }
  // A chat line from another member reaches everyone, after the State lines
  // each connection already got.
  ASSERT_TRUE(clients[4]->send_line(R"({"Chat":"hi all"})"));
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    auto line = clients[i]->read_line_containing("\"Chat\"");
    ASSERT_TRUE(line);
    EXPECT_EQ(json::parse(*line)["Chat"], (json{{"message", "hi all"}, {"username", "c4"}}));
  }
  // A member that leaves is announced to the rest.
  clients[2]->close();
  for (int i : {0, 1, 3, 4}) {
    SCOPED_TRACE(i);
    auto line = clients[i]->read_line_containing(R"("left":true)");
    ASSERT_TRUE(line);
    EXPECT_NE(line->find(R"("c2")"), std::string::npos) << *line;
  }

  // Stop with connections open: each is closed on its own strand.
  handle->stop();
  for (int i : {0, 1, 3, 4}) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(clients[i]->wait_closed(5s));
  }
}

// On the runtime a connection reads what its socket holds into its thread's
// buffer and keeps only the unfinished rest. A line cut anywhere, with its
// first part read together with a whole line before it (whose answer shows
// the read happened), still arrives whole and in order.
TEST(ServerOnRuntime, ALineCutAcrossReadsArrivesWhole) {
  platform::Runtime runtime(2, 1);
  ServerStartOptions o;
  o.port = 0;
  auto handle = start_server(runtime.executor(), platform::system_clock(), std::move(o));
  ASSERT_TRUE(handle) << handle.error();

  struct Cut {
    const char* name;
    std::string first;  // after a whole List line
    std::string rest;
    std::string expected;  // in the Chat line that comes back
  };
  const Cut cuts[] = {
      {"inside a two-byte character", "{\"Chat\":\"h\xC3", "\xA9llo\"}\r\n", "\"message\":\"h\xC3\xA9llo\""},
      {"between CR and LF", "{\"Chat\":\"cr\"}\r", "\n", "\"message\":\"cr\""},
      {"after the first byte", "{", "\"Chat\":\"brace\"}\r\n", "\"message\":\"brace\""},
      {"nothing of it yet", "", "{\"Chat\":\"none\"}\r\n", "\"message\":\"none\""},
  };
  int n = 0;
  for (const auto& cut : cuts) {
    SCOPED_TRACE(cut.name);
    LineClient c(handle->port());
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send_line(hello("cut" + std::to_string(n++))));
    ASSERT_TRUE(c.read_line_containing("\"Hello\""));
    ASSERT_TRUE(c.send("{\"List\":null}\r\n" + cut.first));
    ASSERT_TRUE(c.read_line_containing("\"List\""));
    ASSERT_TRUE(c.send(cut.rest));
    auto line = c.read_line_containing("\"Chat\"");
    ASSERT_TRUE(line);
    EXPECT_NE(line->find(cut.expected), std::string::npos) << *line;
    // The connection goes on as before.
    ASSERT_TRUE(c.send_line(R"({"Chat":"after"})"));
    line = c.read_line_containing("\"Chat\"");
    ASSERT_TRUE(line);
    EXPECT_NE(line->find("\"message\":\"after\""), std::string::npos) << *line;
  }
  handle->stop();
}

TEST(ServerOnRuntime, ConnectionsOnEveryThreadAreServedAndAStopReleasesThePort) {
  platform::Runtime runtime(1, 1, 3);
  ServerStartOptions o;
  o.port = 0;
  o.allow_ipv6 = false;
  o.spread_connections = true;
  auto handle = start_server(runtime.executor(), platform::system_clock(), std::move(o));
  ASSERT_TRUE(handle) << handle.error();
  const std::uint16_t port = handle->port();
  RoomServer& rooms = *handle->context()->room_server;

  // More clients than threads, connecting at once: every one is accepted
  // and served, whichever thread it is handed to.
  constexpr int kClients = 12;
  std::vector<std::unique_ptr<LineClient>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<LineClient>(port));
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(clients[i]->connected());
    ASSERT_TRUE(clients[i]->send_line(hello("c" + std::to_string(i))));
    ASSERT_TRUE(clients[i]->read_line_containing("\"Hello\""));
  }
  ASSERT_TRUE(test::wait_for([&] {
    auto lock = rooms.lock();
    return rooms.clients().size() == kClients;
  }));

  handle->stop();
  for (int i = 0; i < kClients; ++i) EXPECT_TRUE(clients[i]->wait_closed(5s)) << i;
  // Once the accepting thread has let the socket go, nothing listens there
  // and the same port can be taken again.
  EXPECT_TRUE(test::wait_for([&] { return !LineClient(port).connected(); }));
  ServerStartOptions again;
  again.port = port;
  again.allow_ipv6 = false;
  auto second = start_server(runtime.executor(), platform::system_clock(), std::move(again));
  ASSERT_TRUE(second) << second.error();
  LineClient late(port);
  ASSERT_TRUE(late.connected());
  ASSERT_TRUE(late.send_line(hello("late")));
  EXPECT_TRUE(late.read_line_containing("\"Hello\""));
  second->stop();
}

// Web connections on the Syncplay port go to the connection threads in turn
// (Syncplay connections fill one thread first): their first byte was only
// peeked, so each moves whole, and is served where its socket now lives.
TEST(ServerOnRuntime, WebConnectionsOnTheSyncplayPortGoToEveryConnectionThread) {
  platform::Runtime runtime(1, 1, 3);
  std::mutex mutex;
  std::set<const boost::asio::execution_context*> served_on;
  std::vector<std::string> requests;
  int elsewhere = 0;
  ServerStartOptions o;
  o.port = 0;
  o.make_router = [&](const RouterArgs&) {
    RouterParts parts;
    parts.handoff = [&](HttpConnection conn) -> boost::asio::awaitable<bool> {
      const auto here = co_await boost::asio::this_coro::executor;
      std::string request;
      while (request.find("\r\n\r\n") == std::string::npos) {
        char buf[256];
        auto n = co_await conn.stream->read_some(boost::asio::buffer(buf));
        if (!n || *n == 0) break;
        request.append(buf, *n);
      }
      const std::string answer = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
      (void)co_await conn.stream->write_all(boost::asio::buffer(answer));
      std::lock_guard lock(mutex);
      served_on.insert(&here.context());
      if (&here.context() != &conn.stream->get_executor().context() ||
          !platform::Runtime::is_connection_executor(here))
        ++elsewhere;
      requests.push_back(request.substr(0, request.find("\r\n")));
      co_return true;
    };
    return parts;
  };
  auto handle = start_server(runtime.executor(), platform::system_clock(), std::move(o));
  ASSERT_TRUE(handle) << handle.error();

  constexpr int kClients = 6;
  std::vector<std::unique_ptr<LineClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<LineClient>(handle->port()));
    ASSERT_TRUE(clients.back()->connected());
    ASSERT_TRUE(clients.back()->send("GET /page" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(clients[i]->read_line_containing("204 No Content"));
  }
  ASSERT_TRUE(test::wait_for([&] {
    std::lock_guard lock(mutex);
    return requests.size() == kClients;
  }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(elsewhere, 0) << "served on the thread its socket lives on";
  EXPECT_GE(served_on.size(), 2u) << "spread over the connection threads";
  std::sort(requests.begin(), requests.end());
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(requests[i], "GET /page" + std::to_string(i) + " HTTP/1.1");
  handle->stop();
}

// A connection that keeps its busy thread busy moves to an idle one while it
// talks: not a line it sends is lost or reordered on the way, lines cut
// across reads included, and the other member hears every one in order.
TEST(ServerOnRuntime, ABusyConnectionMovesOffABusyThreadWithoutLosingOrReorderingALine) {
  platform::Runtime runtime(1, 1, 2);
  const auto threads = platform::connection_threads_for(runtime.executor());
  ASSERT_EQ(threads.size(), 2u);
  ServerStartOptions o;
  o.port = 0;
  // Low lines, so that a thread spinning on a machine busy with other tests
  // still counts as busy, and one doing nothing as idle.
  o.fill_shares = platform::ConnectionFill::Shares{.busy = 0.25, .idle = 0.1};
  auto handle = start_server(runtime.executor(), platform::system_clock(), std::move(o));
  ASSERT_TRUE(handle) << handle.error();
  const auto fill = handle->context()->fill;
  ASSERT_TRUE(fill);

  LineClient talker(handle->port());
  LineClient listener(handle->port());
  ASSERT_TRUE(talker.send_line(hello("talker")));
  ASSERT_TRUE(talker.read_line_containing("\"Hello\""));
  ASSERT_TRUE(listener.send_line(hello("listener")));
  ASSERT_TRUE(listener.read_line_containing("\"Hello\""));

  // Both were placed on the first thread; keep it busy in slices, so that
  // it still serves them.
  struct Spinner : std::enable_shared_from_this<Spinner> {
    boost::asio::any_io_executor ex;
    std::atomic<bool> on{true};
    std::atomic<bool> done{false};
    void slice() {
      if (!on) {
        done = true;
        return;
      }
      const auto until = std::chrono::steady_clock::now() + 5ms;
      while (std::chrono::steady_clock::now() < until) {
      }
      boost::asio::post(ex, [self = shared_from_this()] { self->slice(); });
    }
  };
  auto spinner = std::make_shared<Spinner>();
  spinner->ex = threads[0].executor;
  boost::asio::post(spinner->ex, [spinner] { spinner->slice(); });
  struct StopSpinning {
    Spinner& s;
    ~StopSpinning() { s.on = false; }
  } stop_spinning{*spinner};

  int sent = 0;
  const auto hears_in_order = [&](LineClient& c, int from, int to) {
    for (int i = from; i < to; ++i) {
      auto line = c.read_line_containing("\"Chat\"");
      if (!line) return ::testing::AssertionFailure() << "no chat line " << i;
      const auto message = json::parse(*line)["Chat"]["message"];
      if (message != "m" + std::to_string(i))
        return ::testing::AssertionFailure() << "got " << message << " for " << i;
    }
    return ::testing::AssertionSuccess();
  };
  // Batches of chat lines sent in pieces that cut lines anywhere, until the
  // talker has moved and two batches more.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  int after_move = 0;
  while (after_move < 2 && std::chrono::steady_clock::now() < deadline) {
    std::string batch;
    for (int i = 0; i < 50; ++i) batch += R"({"Chat":"m)" + std::to_string(sent + i) + "\"}\r\n";
    for (std::size_t at = 0; at < batch.size(); at += 97) ASSERT_TRUE(talker.send(batch.substr(at, 97)));
    ASSERT_TRUE(hears_in_order(talker, sent, sent + 50));
    ASSERT_TRUE(hears_in_order(listener, sent, sent + 50));
    sent += 50;
    if (fill->handed_on() > 0) ++after_move;
  }
  EXPECT_EQ(fill->handed_on(), 1u) << "the talker moved, the quiet listener did not";

  spinner->on = false;
  ASSERT_TRUE(test::wait_for([&] { return spinner->done.load(); }));
  ASSERT_TRUE(talker.send_line(R"({"Chat":"m)" + std::to_string(sent) + "\"}"));
  EXPECT_TRUE(hears_in_order(talker, sent, sent + 1));
  EXPECT_TRUE(hears_in_order(listener, sent, sent + 1));

  handle->stop();
  EXPECT_TRUE(talker.wait_closed(5s));
  EXPECT_TRUE(listener.wait_closed(5s));
}

// The periodic State pass over more clients than one hold of the room lock
// serves goes in slices, the lock let go between them: every client still
// hears from the server each second, the ones in the last slice too.
TEST(ServerOnRuntime, EveryClientHearsTheStatePassEachSecondHoweverManyThereAre) {
  platform::Runtime runtime(2, 1);
  ServerStartOptions o;
  o.port = 0;
  auto handle = start_server(runtime.executor(), platform::system_clock(), std::move(o));
  ASSERT_TRUE(handle) << handle.error();

  constexpr int kClients = 2 * static_cast<int>(kTickSliceClients) + 44;  // three holds
  std::vector<std::unique_ptr<LineClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    clients.push_back(std::make_unique<LineClient>(handle->port()));
    ASSERT_TRUE(clients.back()->connected());
    ASSERT_TRUE(clients.back()->send_line(hello("c" + std::to_string(i), "room" + std::to_string(i % 30))));
    ASSERT_TRUE(clients.back()->read_line_containing("\"Hello\""));
  }
  // Three State lines each: at most one came with the login, so at least
  // two passes reached every client.
  for (int round = 0; round < 3; ++round)
    for (int i = 0; i < kClients; ++i)
      ASSERT_TRUE(clients[i]->read_line_containing("\"State\"")) << "client " << i << ", line " << round;
  handle->stop();
}

// Connections whose first byte has not come yet wait for it on the process
// clock: one that speaks after others were served is served too, and a stop
// ends one that never speaks.
TEST(ServerOnRuntime, AFirstByteThatComesLateIsServedAndAStopEndsASilentConnection) {
  platform::Runtime runtime(1, 1, 2);
  ServerStartOptions o;
  o.port = 0;
  o.allow_ipv6 = false;
  auto handle = start_server(runtime.executor(), platform::system_clock(), std::move(o));
  ASSERT_TRUE(handle) << handle.error();
  LineClient late(handle->port()), silent(handle->port());
  ASSERT_TRUE(late.connected() && silent.connected());
  // Two prompt clients, served while the first two say nothing.
  for (const char* name : {"p1", "p2"}) {
    LineClient prompt(handle->port());
    ASSERT_TRUE(prompt.send_line(hello(name)));
    ASSERT_TRUE(prompt.read_line_containing("\"Hello\""));
  }
  ASSERT_TRUE(late.send_line(hello("late")));
  EXPECT_TRUE(late.read_line_containing("\"Hello\""));
  handle->stop();
  EXPECT_TRUE(silent.wait_closed(5s));
  EXPECT_TRUE(late.wait_closed(5s));
}

}  // namespace
}  // namespace hostdesk::syncplay
