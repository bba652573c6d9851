// The device handshake end to end: a running Syncplay server on loopback, a
// test device holding an ECDSA P-256 key, and a stepped clock for the waits.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <thread>

#include "support/ecdsa_test_client.h"
#include "support/sandbox.h"
#include "support/wait_for.h"
#include "syncplay/devices/devices_removal.h"
#include "syncplay/devices/devices_store.h"
#include "syncplay/server/effects.h"
#include "syncplay/room/room_server.h"
#include "syncplay/server/server_start.h"

namespace hostdesk::syncplay {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using test::AuthAnswer;
using test::DeviceTestClient;
using test::EcdsaTestKey;

// The answer of a device that wants the host to decide; in approved mode it leads to "pending".
AuthAnswer asking(const char* name) {
  AuthAnswer a;
  a.device_name = name;
  a.request_access = true;
  return a;
}
// Gives a name but leaves request_access at its default, for devices that get in by password.
AuthAnswer named(const char* name) {
  AuthAnswer a;
  a.device_name = name;
  return a;
}

// A missing line, a line without a status and a status that is not an object all give "", so tests
// can compare directly without checking the line first. RemovedDeviceIsRevokedWhileLoggedIn also
// relies on "" to skip unrelated lines.
std::string state_of(const std::optional<json>& line) {
  if (!line) return "";
  const json status = line->value("/Corvanith/status"_json_pointer, json::object());
  return status.is_object() ? status.value("state", "") : "";
}
// Gives "" when there is no line or no Error in it, so an expected text simply fails to match.
std::string error_of(const std::optional<json>& line) {
  if (!line || !line->contains("Error")) return "";
  return (*line)["Error"].value("message", "");
}

// Runs a real server on its own thread while the test body plays both the client, through blocking
// reads, and the host, through direct calls on the store. Server timeouts follow clock_, which
// moves only when a test advances it; the limits given to reads and wait_for are real time.
class HandshakeServer : public ::testing::Test {
 protected:
  // Each test calls this first, because the access mode and password have to be set before the
  // server starts.
  void start(AccessMode access, std::string password = {}, bool auto_approve = true) {
    // The server gets this same store, so an approval made by the test reaches the connections
    // that wait on it.
    store_ = devices::DeviceStore::open(sandbox_.root(), clock_);
    ServerStartOptions options;
    // Port 0 lets the system pick a free port; clients read the real one from handle_.port().
    options.port = 0;
    options.allow_ipv6 = false;
    options.config = RoomConfig::placeholder();
    options.config.access = access;
    options.config.password = std::move(password);
    options.config.auto_approve_password = auto_approve;
    options.device_store = store_;
    options.change_hook = [this] { ++changes_; };
    options.device_handshake = run_device_handshake;
    options.run_effects = [](ServerContext& ctx) { run_effects(ctx); };
    auto handle = start_server(io_.get_executor(), clock_, std::move(options));
    ASSERT_TRUE(handle) << handle.error();
    handle_ = std::move(*handle);
    // The thread starts only after start_server has returned and handle_ is set, so set-up never
    // races with the server's handlers. The work guard keeps run() from returning while the server
    // is idle.
    thread_ = std::thread([this] { io_.run(); });
  }

  void TearDown() override {
    if (handle_) {
      // The stop is posted so that it runs on the thread that runs the server's handlers.
      asio::post(io_, [this] { handle_.stop(); });
    }
    // Without the guard run() returns by itself once its handlers are done. The wait allows two
    // seconds for that, then io_.stop() forces the end so that join() cannot hang on a pending
    // handler.
    work_.reset();
    test::wait_for([this] { return io_.stopped(); }, 2s);
    io_.stop();
    // The thread uses io_ and must have ended before the members are destroyed. It is not joinable
    // if start() failed before creating it.
    if (thread_.joinable()) thread_.join();
  }

  // Connects, says Hello and answers the challenge.
  std::unique_ptr<DeviceTestClient> connect(const EcdsaTestKey& key, AuthAnswer answer = {},
                                            std::optional<std::string> password = std::nullopt,
                                            std::string username = "alice") {
    auto c = std::make_unique<DeviceTestClient>(handle_.port());
    EXPECT_TRUE(c->connected());
    c->send_json(DeviceTestClient::hello(username, "lobby", std::move(password)));
    // The challenge is consumed here, so the next line a caller reads is the server's verdict on
    // the answer.
    auto challenge = c->answer_challenge(key, answer);
    EXPECT_TRUE(challenge && challenge->contains("Corvanith")) << (challenge ? challenge->dump() : "nothing");
    return c;
  }

  // Reads until the Hello reply (true) or the end (false).
  static bool joined(DeviceTestClient& c) {
    // Lines that are neither Hello nor Error are skipped. A read that brings nothing ends the loop
    // and counts as not joined.
    while (auto line = c.read_json()) {
      if (line->contains("Hello")) return true;
      if (line->contains("Error")) return false;
    }
    return false;
  }

  // Steps the clock and waits for the next line the waiting client gets.
  std::optional<json> step_and_read(DeviceTestClient& c, std::chrono::seconds by) {
    // The clock jumps at once, and the ten seconds below are real time for the server thread to
    // notice and reply.
    clock_.advance(by);
    return c.read_json(10s);
  }

  test::Sandbox sandbox_;
  platform::ManualClock clock_;
  // work_ is built from io_, so io_ has to be declared before it. Members are destroyed in reverse
  // order, which also lets clock_ and sandbox_ outlive the store and the server handle.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::shared_ptr<devices::DeviceStore> store_;
  ServerHandle handle_;
  std::thread thread_;
  std::atomic<int> changes_{0};
};

// A default answer asks for nothing, so the device is turned away at once: a "required" status,
// then the error text, then the close.
TEST_F(HandshakeServer, UnknownDeviceWithoutRequestIsToldRequired) {
  start(AccessMode::approved);
  EcdsaTestKey key;
  auto c = connect(key);
  auto status = c->read_json();
  EXPECT_EQ(state_of(status), "required");
  // The client is told its own fingerprint along with the refusal.
  EXPECT_EQ((*status)["Corvanith"]["status"]["fingerprint"], key.fingerprint());
  EXPECT_EQ(error_of(c->read_json()), "This device isn't approved on this server");
  EXPECT_TRUE(c->wait_closed());
}

TEST_F(HandshakeServer, RequestApprovedByTheHostThenKnownAtTheNextConnection) {
  start(AccessMode::approved);
  EcdsaTestKey key;
  auto c = connect(key, asking("Phone"));
  EXPECT_EQ(state_of(c->read_json()), "pending");
  // The request is already in the store when the client reads "pending", so no wait is needed
  // here.
  ASSERT_EQ(store_->pending().size(), 1u);
  EXPECT_EQ(store_->pending()[0].ip, "127.0.0.1");
  EXPECT_EQ(store_->pending()[0].username, "alice");
  EXPECT_TRUE(store_->pending()[0].waiting);
  // The test acts as the host from its own thread; the decision has to wake the connection waiting
  // on the server's thread.
  ASSERT_TRUE(store_->approve_pending(key.fingerprint()));
  EXPECT_EQ(state_of(c->read_json()), "approved");
  EXPECT_TRUE(joined(*c));
  c.reset();

  // These 100 seconds separate the login from the approval and reappear in the last_seen check
  // below.
  clock_.advance(100s);
  // This answer carries neither a request nor a password, so only the stored approval can let it
  // in. The new username makes the stamp visible.
  auto again = connect(key, {}, std::nullopt, "alice2");
  EXPECT_EQ(state_of(again->read_json()), "approved");
  EXPECT_TRUE(joined(*again));
  // The login stamps the device.
  EXPECT_TRUE(test::wait_for([&] { return store_->devices()[0].last_username == "alice2"; }));
  // Approved at time T and seen again at T + 100, since the clock moved only once in between.
  EXPECT_EQ(store_->devices()[0].last_seen, store_->devices()[0].approved_at + 100);
}

TEST_F(HandshakeServer, WaitsRepeatPendingEveryMinuteAndExpireAtTenMinutes) {
  start(AccessMode::approved);
  EcdsaTestKey key;
  auto c = connect(key, asking("Phone"));
  EXPECT_EQ(state_of(c->read_json()), "pending");
  // Minutes 1 to 9 each bring another "pending"; the tenth step, 600 seconds in all, brings
  // "expired" instead. Reading after each step makes sure the server has handled that minute
  // before the clock moves again.
  for (int minute = 1; minute < 10; ++minute) {
    EXPECT_EQ(state_of(step_and_read(*c, 60s)), "pending") << minute;
  }
  EXPECT_EQ(state_of(step_and_read(*c, 60s)), "expired");
  EXPECT_EQ(error_of(c->read_json()), "Nobody approved this device in time");
  EXPECT_TRUE(c->wait_closed());
  // The request stays for the host, without a waiter.
  EXPECT_TRUE(test::wait_for([&] { return store_->pending().size() == 1 && !store_->pending()[0].waiting; }));
}

TEST_F(HandshakeServer, NoAnswerWithinThirtySeconds) {
  start(AccessMode::approved);
  // Connects by hand because connect() would answer the challenge, and this test needs it left
  // open.
  auto c = std::make_unique<DeviceTestClient>(handle_.port());
  c->send_json(DeviceTestClient::hello("alice"));
  auto challenge = c->read_json();
  ASSERT_TRUE(challenge);
  const json& ch = (*challenge)["Corvanith"]["challenge"];
  EXPECT_EQ(ch["access"], "approved");
  // The device signs over the server id, so the id in the challenge must be the one the store
  // holds.
  EXPECT_EQ(ch["serverId"], store_->server_id());
  // At 29 seconds the server must still be silent, which the 300 ms of real time below checks. One
  // more second reaches the limit of 30.
  clock_.advance(29s);
  EXPECT_FALSE(c->read_json(300ms));
  EXPECT_EQ(error_of(step_and_read(*c, 1s)), "Device authentication timed out");
  EXPECT_TRUE(c->wait_closed());
}

TEST_F(HandshakeServer, HostDeniesOrDropsTheRequest) {
  start(AccessMode::approved);
  EcdsaTestKey denied_key, vanished_key;
  auto denied = connect(denied_key, asking("A"), std::nullopt, "a");
  auto vanished = connect(vanished_key, asking("B"), std::nullopt, "b");
  EXPECT_EQ(state_of(denied->read_json()), "pending");
  EXPECT_EQ(state_of(vanished->read_json()), "pending");
  // A denial is a decision and is reported as one. take_pending only removes the request, so that
  // client hears "expired", with a different text from the ten-minute case.
  ASSERT_TRUE(store_->deny_pending(denied_key.fingerprint()));
  ASSERT_TRUE(store_->take_pending(vanished_key.fingerprint()));
  EXPECT_EQ(state_of(denied->read_json()), "denied");
  EXPECT_EQ(error_of(denied->read_json()), "The host denied this device");
  EXPECT_EQ(state_of(vanished->read_json()), "expired");
  EXPECT_EQ(error_of(vanished->read_json()), "The request is no longer waiting; try again");
  EXPECT_TRUE(denied->wait_closed());
  EXPECT_TRUE(vanished->wait_closed());
}

TEST_F(HandshakeServer, RemovedDeviceIsRevokedWhileLoggedIn) {
  start(AccessMode::approved);
  EcdsaTestKey key;
  // Approves straight in the store, so the connection below is let in without a pending phase.
  ASSERT_TRUE(store_->approve_with_password(key.fingerprint(), key.public_key_b64(), "Phone", "alice"));
  auto c = connect(key);
  EXPECT_EQ(state_of(c->read_json()), "approved");
  ASSERT_TRUE(joined(*c));
  auto ctx = handle_.context();
  // Removal works on the live rooms, so it is posted to the thread that runs the server.
  asio::post(io_, [&] {
    EXPECT_TRUE(devices::remove_device(*store_, key.fingerprint(), ctx->room_server.get(),
                                       [ctx] { ctx->effects(); }));
  });
  std::optional<json> line;
  // Room messages may arrive between joining and the removal. They carry no status, so they are
  // skipped until one does or nothing more comes.
  while ((line = c->read_json()) && state_of(line).empty()) {
  }
  EXPECT_EQ(state_of(line), "revoked");
  EXPECT_EQ(error_of(c->read_json()), "The host removed this device");
  EXPECT_TRUE(c->wait_closed());
}

TEST_F(HandshakeServer, PasswordJoinsAndRemembersTheDevice) {
  start(AccessMode::password, "secret");
  EcdsaTestKey key;
  // The client sends the hash as hex text, not the password. A match approves the device without
  // the host and stores it under the name from the answer.
  auto c = connect(key, named("Laptop"), "5eb65d433a752f20d1da4eb86c784c8a");  // MD5 of "secret"
  EXPECT_EQ(state_of(c->read_json()), "approved");
  EXPECT_TRUE(joined(*c));
  EXPECT_TRUE(store_->find(key.fingerprint()));
  EXPECT_EQ(store_->devices()[0].name, "Laptop");
  c.reset();
  // Remembered: the next connection needs no password.
  auto again = connect(key, {}, std::nullopt, "alice2");
  EXPECT_EQ(state_of(again->read_json()), "approved");
  EXPECT_TRUE(joined(*again));

  // A wrong password without a request is refused with the password's text.
  EcdsaTestKey stranger;
  // Unlike an unknown device in approved mode, this one gets no "required" status; the error is
  // the first line after the challenge.
  auto s = connect(stranger, {}, "00000000000000000000000000000000", "eve");
  EXPECT_EQ(error_of(s->read_json()), "Wrong password supplied");
  EXPECT_TRUE(s->wait_closed());
}

TEST_F(HandshakeServer, RequestsAreCappedPerAddress) {
  start(AccessMode::approved);
  std::vector<EcdsaTestKey> keys(4);
  // Keeps the three connections open, so their requests still have waiters when the fourth device
  // asks.
  std::vector<std::unique_ptr<DeviceTestClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(connect(keys[i], asking("D"), std::nullopt, fmt::format("u{}", i)));
    EXPECT_EQ(state_of(clients.back()->read_json()), "pending");
  }
  auto fourth = connect(keys[3], asking("D"), std::nullopt, "u3");
  EXPECT_EQ(error_of(fourth->read_json()), "Too many devices are waiting for approval; try again later");
  EXPECT_TRUE(fourth->wait_closed());
}

TEST_F(HandshakeServer, BadSignatureFails) {
  start(AccessMode::approved);
  EcdsaTestKey key, other;
  // The answer presents the public key of "other" while connect() signs with "key". Each part is
  // well formed, but they do not belong together.
  AuthAnswer answer{"Phone", true, other.public_key_b64(), std::nullopt};
  auto c = connect(key, answer);
  EXPECT_EQ(error_of(c->read_json()), "Device authentication failed");
  EXPECT_TRUE(c->wait_closed());
}

// The standalone test device (for suites outside C++) signs what this server
// checks: same domain text, same message layout.
TEST_F(HandshakeServer, PythonTestDeviceIsApproved) {
  start(AccessMode::approved);
  // The key lives in the sandbox so that the second run of the script can load the same device.
  const std::string key_file = sandbox_.path("device.pem").string();
  const std::string script = std::string(HOSTDESK_SOURCE_DIR) + "/tests/support/ecdsa_test_client.py";
  const std::string command = fmt::format(
      "python3 {} --port {} --username py --request-access --key {} "
      "--until-joined --timeout 20 2>&1",
      script, handle_.port(), key_file);
  std::string output;
  int status = -1;
  // The script does not finish until it has joined, and it joins only after the approval given
  // below, so it needs a thread of its own.
  std::thread runner([&] {
    FILE* p = ::popen(command.c_str(), "r");
    // status then stays at -1, and the check for 0 below fails.
    if (p == nullptr) return;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) output.append(buf, n);
    status = ::pclose(p);
  });
  const bool asked = test::wait_for([&] { return store_->pending().size() == 1; }, 20s);
  if (asked) {
    EXPECT_TRUE(store_->approve_pending(store_->pending()[0].fingerprint));
  }
  // Joined before the first ASSERT, since leaving the test with a joinable std::thread would
  // terminate the program. output and status are written by that thread and may be read only from
  // here on.
  runner.join();
  ASSERT_TRUE(asked) << output;
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find(R"("state":"approved")"), std::string::npos) << output;
  // The key file keeps the device: its fingerprint is the approved one.
  FILE* p = ::popen(fmt::format("python3 {} --key {} --fingerprint", script, key_file).c_str(), "r");
  ASSERT_NE(p, nullptr);
  char fp[64] = {};
  ASSERT_NE(std::fgets(fp, sizeof fp, p), nullptr);
  ::pclose(p);
  // A fingerprint is 16 hex digits and 3 dashes, so 19 characters also cut off the newline that
  // fgets keeps.
  EXPECT_EQ(std::string(fp).substr(0, 19), store_->devices()[0].fingerprint);
}

}  // namespace
}  // namespace hostdesk::syncplay
