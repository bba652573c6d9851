/*
 * Checks how run_effects carries out the work a RoomServer has queued. Relay calls are made in
 * queue order, notices the relay hands back go to the client sessions, and Plex and Quick Connect
 * requests run as coroutines whose result is sent to the client that asked. Logging in or handling
 * a message only queues work: nothing reaches the relay before run_effects, and the coroutines
 * also need io.run(). The tests take the server's lock for each change and release it before
 * running the effects.
 */
#include "syncplay/server/effects.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "relay/relay_api.h"
#include "support/room_test_client.h"
#include "syncplay/room/room_server.h"

namespace hostdesk::syncplay {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// Records the calls it gets and queues whatever notices the test asks for.
class RecordingRelay final : public relay::Relay {
 public:
  std::vector<std::string> calls;
  std::vector<relay::RelayNotice> to_queue;  // queued on the next call
  std::vector<relay::RelayNotice> queued;
  int wakes = 0;
  // Held weakly, so the relay does not keep the server alive; once this is reset, room_server()
  // returns null.
  std::weak_ptr<RoomServer> server;

  void room_joined(ConnId conn, std::string_view room) override {
    note(fmt::format("joined {} {}", conn, room));
  }
  void connection_left(ConnId conn) override { note(fmt::format("left {}", conn)); }
  void offer_files(ConnId conn, std::string_view room, const std::vector<FileOffer>& offers) override {
    note(fmt::format("offer {} {} {}", conn, room, offers.size()));
  }
  void remove_source(std::string_view file_id, ConnId conn) override {
    note(fmt::format("remove {} {}", file_id, conn));
  }
  void upload_failed(ConnId conn, std::string_view upload, std::string_view error) override {
    note(fmt::format("failed {} {} {}", conn, upload, error));
  }
  std::optional<json> sent_lists(std::string_view) const override { return std::nullopt; }
  // Hands the notices over and leaves the queue empty, so each is delivered once.
  std::vector<relay::RelayNotice> take_notices() override { return std::exchange(queued, {}); }
  void wake_coordinator() override { ++wakes; }
  std::shared_ptr<RoomServer> room_server() const override { return server.lock(); }

 private:
  void note(std::string call) {
    calls.push_back(std::move(call));
    for (auto& n : to_queue) queued.push_back(std::move(n));
    // The elements have been moved from; without clearing, the next call would queue their empty
    // shells again.
    to_queue.clear();
  }
};

struct EffectsFixture : ::testing::Test {
  platform::ManualClock clock;
  std::shared_ptr<RoomServer> server = std::make_shared<RoomServer>(clock);
  std::shared_ptr<RecordingRelay> relay = std::make_shared<RecordingRelay>();
  asio::io_context io;
  test::RoomTestClient ann, bob, plain;

  // Both hooks are null here; a test that needs one sets it on its own copy of the target.
  EffectsTarget target() { return EffectsTarget{server, relay, io.get_executor(), nullptr, nullptr}; }

  void SetUp() override {
    relay->server = server;
    // The last argument decides whether the client has a session: ann and bob do, carl does not.
    // The joins queued by these logins are left for the first run_effects of each test.
    ASSERT_TRUE(ann.login(*server, 1, "ann", "movie", true));
    ASSERT_TRUE(bob.login(*server, 2, "bob", "movie", true));
    ASSERT_TRUE(plain.login(*server, 3, "carl", "movie", false));
    // Throws away the login messages, so later checks see only what the effects sent.
    ann.take();
    bob.take();
    plain.take();
  }
};

TEST_F(EffectsFixture, RelayEffectsGoToTheRelayInOrderAndItsNoticesToSessions) {
  // The first join's call queues a file list for ann and one for the room.
  relay->to_queue.push_back(relay::ClientNotice{1, "files", json::array()});
  relay->to_queue.push_back(relay::RoomNotice{"movie", "files", json::array({{{"name", "a.mkv"}}})});
  run_effects(target());
  // Only the two clients with a session joined the relay's view of the room.
  EXPECT_EQ(relay->calls, (std::vector<std::string>{"joined 1 movie", "joined 2 movie"}));
  // One wake for each of the two relay calls.
  EXPECT_EQ(relay->wakes, 2);
  // Ann gets her own list first and the room's second, in the order they were queued. Bob gets
  // only the room's, and carl, in the same room without a session, gets neither.
  EXPECT_EQ(ann.take_ext("files"), (std::vector<json>{json::array(), json::array({{{"name", "a.mkv"}}})}));
  EXPECT_EQ(bob.take_ext("files"), (std::vector<json>{json::array({{{"name", "a.mkv"}}})}));
  EXPECT_TRUE(plain.take().empty());

  {
    auto lock = server->lock();
    EXPECT_TRUE(server->handle_message(
        2, json::parse(R"({"Corvanith":{"uploadFailed":{"id":"up-1","error":"disk full"}}})"),
        1'750'000'001.0));
    // Removed after the message was handled, so the relay must hear of the failed upload before it
    // hears that client 1 left.
    server->remove_client(1);
  }
  run_effects(target());
  EXPECT_EQ(relay->calls.size(), 4u);
  EXPECT_EQ(relay->calls[2], "failed 2 up-1 disk full");
  EXPECT_EQ(relay->calls[3], "left 1");
}

TEST_F(EffectsFixture, NothingQueuedDoesNothing) {
  // Clears out the joins left by SetUp; the second run then starts from an empty queue.
  run_effects(target());
  relay->calls.clear();
  relay->wakes = 0;
  run_effects(target());
  EXPECT_TRUE(relay->calls.empty());
  EXPECT_EQ(relay->wakes, 0);
}

TEST_F(EffectsFixture, WithoutRelayTheRelayEffectsAreDropped) {
  EffectsTarget t = target();
  t.relay = nullptr;
  run_effects(t);
  EXPECT_TRUE(relay->calls.empty());
  // The queue was drained all the same.
  run_effects(target());
  // If the first run had kept the two joins, they would show up here, now that there is a relay to
  // take them.
  EXPECT_TRUE(relay->calls.empty());
}

TEST_F(EffectsFixture, NoticesWithoutRunningServerAreDiscarded) {
  relay->queued.push_back(relay::ClientNotice{1, "uploadCancel", {{"id", "u"}}});
  // Only the relay's pointer is cleared. The fixture still owns the server, so it can be put back
  // below to show that the notice was dropped and not kept for later.
  relay->server.reset();
  deliver_relay_notices(*relay);
  EXPECT_TRUE(relay->queued.empty());
  relay->server = server;
  deliver_relay_notices(*relay);
  EXPECT_TRUE(ann.take().empty());
}

TEST_F(EffectsFixture, PlexAndQuickConnectAnswersReachOnlyTheRequester) {
  {
    auto lock = server->lock();
    server->set_plex(PlexDescriptor{"machine-1", "Plex", {}, false});
    server->set_jellyfin(JellyfinDescriptor{"jf", "Jellyfin", {}, true});
  }
  // Drops anything that setting the descriptors may have sent, so that only the answers are left
  // to compare.
  ann.take();
  bob.take();
  std::vector<std::string> plex_calls;
  EffectsTarget t = target();
  // The coroutine uses its captures through the hook object, which must therefore live until
  // io.run() is done; the shared pointer in t sees to that. The text passed to fail() reaches the
  // client as the error, with ok set to false.
  t.plex_invite = std::make_shared<PlexInviteHook>(
      [&](std::string plex_user, std::string username) -> asio::awaitable<Result<void>> {
        plex_calls.push_back(plex_user + "/" + username);
        co_return fail("That Plex account was not found");
      });
  std::vector<std::string> quick_connect_calls;
  t.quick_connect = std::make_shared<QuickConnectHook>(
      [&](std::string code, std::string username) -> asio::awaitable<Result<void>> {
        quick_connect_calls.push_back(code + "/" + username);
        co_return Result<void>{};
      });
  auto send = [&](ConnId id, const char* line) {
    auto lock = server->lock();
    EXPECT_TRUE(server->handle_message(id, json::parse(line), 1'750'000'001.0));
  };
  send(1, R"({"Corvanith":{"plexInvite":{"username":"ann_plex"}}})");
  send(2, R"({"Corvanith":{"jellyfinAuthorize":{"code":"ABC123"}}})");
  run_effects(t);
  // The hooks run on this executor, so their calls and answers are complete only when run() has
  // returned for lack of work.
  io.run();
  EXPECT_EQ(plex_calls, (std::vector<std::string>{"ann_plex/ann"}));
  EXPECT_EQ(ann.take_ext("plexInvite"),
            (std::vector<json>{{{"error", "That Plex account was not found"}, {"ok", false}}}));
  EXPECT_EQ(bob.take_ext("jellyfinAuthorize"), (std::vector<json>{{{"code", "ABC123"}, {"ok", true}}}));
  EXPECT_EQ(quick_connect_calls, (std::vector<std::string>{"ABC123/bob"}));

  // Without hooks the answers say the sharing is off; a client that left
  // meanwhile gets nothing and nothing fails.
  send(1, R"({"Corvanith":{"plexInvite":{"username":"ann_plex"}}})");
  send(2, R"({"Corvanith":{"jellyfinAuthorize":{"code":"XYZ"}}})");
  {
    auto lock = server->lock();
    // Bob's request is already queued when he is removed, so its answer finds no client to go to.
    server->remove_client(2);
  }
  bob.take();
  // An io_context that has run out of work stays stopped; without restart() the next run() would
  // return at once and no answer would be sent.
  io.restart();
  run_effects(target());
  io.run();
  EXPECT_EQ(ann.take_ext("plexInvite"),
            (std::vector<json>{{{"error", "Plex sharing is off on this server"}, {"ok", false}}}));
  EXPECT_TRUE(bob.take().empty());
}

}  // namespace
}  // namespace hostdesk::syncplay
