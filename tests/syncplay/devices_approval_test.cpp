// The device handshake's decisions, driven without sockets with a stepped
// clock. The same flows over a real connection are in
// devices_handshake_test.cpp.

#include "syncplay/devices/devices_approval.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/ecdsa_test_client.h"
#include "syncplay/devices/devices_crypto.h"
#include "syncplay/devices/devices_store.h"

namespace hostdesk::syncplay::devices {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Holds everything a handshake touches and records what it does through its hooks. The hooks
// capture `this`, so a Harness must not move and must outlive each DeviceApproval it starts; the
// tests declare it first for that reason.
struct Harness {
  platform::ManualClock clock;
  // Initialised from `clock`, which therefore has to be declared above it.
  std::shared_ptr<DeviceStore> store = DeviceStore::in_memory(clock);
  std::vector<json> sent;
  bool closed = false;
  int changes = 0;
  int password_checks = 0;
  // Empty by default, which stands for a right password without auto-approval.
  PasswordVerdict verdict;

  // Sends the challenge before it returns, so `sent` already holds one line when a test gets the
  // object.
  std::unique_ptr<DeviceApproval> start(HandshakeAccess access, std::string ip = "192.168.1.20") {
    ApprovalHooks hooks;
    hooks.send = [this](const json& j) { sent.push_back(j); };
    hooks.close = [this] { closed = true; };
    // The verdict is read at the moment of the check, so a test may set it after start() as long
    // as the auth answer has not been delivered.
    hooks.check_password = [this] {
      ++password_checks;
      return verdict;
    };
    hooks.changed = [this] { ++changes; };
    auto m = std::make_unique<DeviceApproval>(access, "alice", "192.168.1.20:5000", std::move(ip), store,
                                              clock, std::move(hooks));
    m->start();
    return m;
  }

  // Builds a correct auth answer. The signature covers the server id and this connection's nonce,
  // so an answer made for one DeviceApproval does not fit another.
  json answer(const test::EcdsaTestKey& key, const DeviceApproval& m, bool request_access) const {
    // Takes the first recorded line as the challenge. With a second connection on the same
    // Harness, `sent` is cleared before start() so that this holds again.
    const json& c = sent.front()["Corvanith"]["challenge"];
    return json{{"Corvanith",
                 {{"auth",
                   {{"publicKey", key.public_key_b64()},
                    {"signature", key.sign_challenge(c["serverId"].get<std::string>(), m.nonce())},
                    {"deviceName", "Phone"},
                    {"requestAccess", request_access}}}}}};
  }

  // The lines sent after the challenge, as short texts: "status:<state>" or "error:<message>".
  std::vector<std::string> replies() const {
    std::vector<std::string> out;
    // Starts at 1 to skip the challenge, which relies on `sent` beginning with it.
    for (std::size_t i = 1; i < sent.size(); ++i) {
      if (sent[i].contains("Error")) {
        out.push_back("error:" + sent[i]["Error"]["message"].get<std::string>());
      } else {
        out.push_back("status:" + sent[i]["Corvanith"]["status"]["state"].get<std::string>());
      }
    }
    return out;
  }
};

using Replies = std::vector<std::string>;

TEST(DeviceApproval, ChallengeLine) {
  Harness h;
  auto m = h.start(HandshakeAccess::approved);
  ASSERT_EQ(h.sent.size(), 1u);
  const json& c = h.sent[0]["Corvanith"]["challenge"];
  EXPECT_EQ(c["access"], "approved");
  EXPECT_EQ(c["protocol"], 1);
  EXPECT_EQ(c["serverId"], h.store->server_id());
  EXPECT_EQ(c["nonce"].get<std::string>().size(), 44u);
  // Members are written in key order, so "access" comes first in the challenge; finding the text
  // at 0 pins the start of the line byte for byte.
  EXPECT_EQ(h.sent[0].dump().find("{\"Corvanith\":{\"challenge\":{\"access\":"), 0u);
}

// Every way the handshake ends right after the auth answer, in both modes.
TEST(DeviceApproval, DecisionsAfterTheAnswer) {
  // `password_refusal` is empty when the password is right. `with_device` tells whether the
  // outcome names a fingerprint: a right password without auto-approval admits the connection but
  // neither names nor stores the device.
  const struct {
    const char* name;
    HandshakeAccess access;
    bool known;
    std::optional<std::string> password_refusal;
    bool auto_approve;
    bool request_access;
    Replies replies;
    bool admit;
    bool with_device;
    bool stored_after;
  } cases[] = {
      {"known device, approved mode",
       HandshakeAccess::approved,
       true,
       std::nullopt,
       false,
       false,
       {"status:approved"},
       true,
       true,
       true},
      {"known device, password mode, wrong password",
       HandshakeAccess::password,
       true,
       "Wrong password supplied",
       false,
       false,
       {"status:approved"},
       true,
       true,
       true},
      {"unknown, approved mode, no request",
       HandshakeAccess::approved,
       false,
       std::nullopt,
       false,
       false,
       {"status:required", "error:This device isn't approved on this server"},
       false,
       false,
       false},
      {"unknown, approved mode, request",
       HandshakeAccess::approved,
       false,
       std::nullopt,
       false,
       true,
       {"status:pending"},
       false,
       false,
       false},
      {"password right, no auto-approve",
       HandshakeAccess::password,
       false,
       std::nullopt,
       false,
       false,
       {},
       true,
       false,
       false},
      {"password right, auto-approve",
       HandshakeAccess::password,
       false,
       std::nullopt,
       true,
       false,
       {"status:approved"},
       true,
       true,
       true},
      {"password wrong, no request",
       HandshakeAccess::password,
       false,
       "Wrong password supplied",
       true,
       false,
       {"error:Wrong password supplied"},
       false,
       false,
       false},
      {"password missing, request",
       HandshakeAccess::password,
       false,
       "Password required",
       true,
       true,
       {"status:pending"},
       false,
       false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    test::EcdsaTestKey key;
    // The device has to be in the store before its answer arrives, since the answer is decided at
    // once.
    if (c.known) {
      ASSERT_TRUE(h.store->approve_with_password(key.fingerprint(), key.public_key_b64(), "Phone", "a"));
    }
    h.verdict = {c.password_refusal, c.auto_approve};
    auto m = h.start(c.access);
    m->on_message(h.answer(key, *m, c.request_access));
    EXPECT_EQ(h.replies(), c.replies);
    // Rows that end in "status:pending" have no outcome yet, so their `admit` and `with_device`
    // values are not compared.
    const bool waiting = m->phase() == DeviceApproval::Phase::waiting;
    EXPECT_EQ(m->finished(), !waiting);
    if (m->finished()) {
      EXPECT_EQ(m->outcome().admit, c.admit);
      EXPECT_EQ(m->outcome().fingerprint.has_value(), c.with_device);
      // The handshake closes the connection on a refusal only; after an admission it stays open
      // for the session.
      EXPECT_EQ(h.closed, !c.admit);
    }
    // Checked for waiting rows too: asking for access does not by itself make a device approved.
    EXPECT_EQ(h.store->find(key.fingerprint()), c.stored_after);
    // An approved device never has its password looked at.
    if (c.known) {
      EXPECT_EQ(h.password_checks, 0);
    }
    // Error lines carry no fingerprint and are passed over; each status line must name the device
    // it is about.
    for (std::size_t i = 1; i < h.sent.size(); ++i) {
      if (h.sent[i].contains("Corvanith")) {
        EXPECT_EQ(h.sent[i]["Corvanith"]["status"]["fingerprint"], key.fingerprint());
      }
    }
  }
}

// Each kind of bad answer gets the same message, so the client does not learn which check failed.
TEST(DeviceApproval, BadAnswersFail) {
  test::EcdsaTestKey key;
  test::EcdsaTestKey other;
  const struct {
    const char* name;
    // A function rather than a ready answer, because the nonce exists only once the handshake has
    // started.
    std::function<json(const Harness&, const DeviceApproval&)> answer;
  } cases[] = {
      {"a second Hello",
       [](const Harness&, const DeviceApproval&) {
         return json{{"Hello", {{"username", "x"}}}};
       }},
      {"Corvanith without auth",
       [](const Harness&, const DeviceApproval&) {
         return json{{"Corvanith", {{"x", 1}}}};
       }},
      {"auth not an object",
       [](const Harness&, const DeviceApproval&) {
         return json{{"Corvanith", {{"auth", 5}}}};
       }},
      {"signed by another key",
       [&](const Harness& h, const DeviceApproval& m) {
         json a = h.answer(key, m, true);
         // A genuine signature over the right server id and nonce, but from a key other than the
         // one in "publicKey". The answer also asks for access, and still no "status:pending" is
         // sent: the signature is checked before any request is made.
         a["Corvanith"]["auth"]["signature"] = other.sign_challenge(h.store->server_id(), m.nonce());
         return a;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto m = h.start(HandshakeAccess::approved);
    m->on_message(c.answer(h, *m));
    EXPECT_EQ(h.replies(), Replies{"error:Device authentication failed"});
    EXPECT_TRUE(m->finished());
    EXPECT_FALSE(m->outcome().admit);
    EXPECT_TRUE(h.closed);
  }
}

// The fingerprint alone does not admit: the key must be the approved one.
TEST(DeviceApproval, KnownFingerprintWithAnotherKeyIsRefused) {
  Harness h;
  test::EcdsaTestKey key;
  test::EcdsaTestKey stored;
  // Stores the client's fingerprint with a different public key. The answer below is correctly
  // signed, so the comparison with the stored key is all that can refuse it.
  ASSERT_TRUE(h.store->approve_with_password(key.fingerprint(), stored.public_key_b64(), "Phone", "a"));
  auto m = h.start(HandshakeAccess::password);
  m->on_message(h.answer(key, *m, true));
  EXPECT_EQ(h.replies(), Replies{"error:Device authentication failed"});
  EXPECT_FALSE(m->outcome().admit);
  // A key mismatch is final and does not fall back to the password, even in password mode.
  EXPECT_EQ(h.password_checks, 0);
}

TEST(DeviceApproval, AnswerTimeLimit) {
  Harness h;
  auto m = h.start(HandshakeAccess::approved);
  // The limit runs from start(). The clock moves only through advance(), and a passed deadline
  // takes effect at the next on_wake().
  EXPECT_EQ(m->next_deadline(), h.clock.now_mono() + 30s);
  h.clock.advance(29s);
  m->on_wake();
  EXPECT_FALSE(m->finished());
  // This makes exactly 30 seconds, so the deadline itself already counts as too late.
  h.clock.advance(1s);
  m->on_wake();
  EXPECT_EQ(h.replies(), Replies{"error:Device authentication timed out"});
  EXPECT_TRUE(h.closed);
}

TEST(DeviceApproval, ConnectionLostDuringChallengeSendsNothing) {
  Harness h;
  auto m = h.start(HandshakeAccess::approved);
  m->on_connection_lost();
  EXPECT_TRUE(m->finished());
  EXPECT_FALSE(m->outcome().admit);
  // Only the challenge was sent: with the peer gone there is nobody to read an error, and the
  // close hook is not called either.
  EXPECT_EQ(h.sent.size(), 1u);
  EXPECT_FALSE(h.closed);
}

// A handshake that has already asked for access and waits for the host. `m` is declared last so
// that it is destroyed before the Harness its hooks point into.
struct Waiting {
  Harness h;
  test::EcdsaTestKey key;
  std::unique_ptr<DeviceApproval> m;

  Waiting() {
    m = h.start(HandshakeAccess::approved);
    m->on_message(h.answer(key, *m, true));
  }
};

// A wait lasts 600 seconds from the request, and "status:pending" is repeated each minute so that
// the client keeps hearing from the server.
TEST(DeviceApproval, PendingRepeatsEveryMinuteThenExpires) {
  Waiting w;
  ASSERT_EQ(w.m->phase(), DeviceApproval::Phase::waiting);
  EXPECT_EQ(w.h.changes, 1);
  ASSERT_EQ(w.h.store->pending().size(), 1u);
  EXPECT_EQ(w.h.store->pending()[0].ip, "192.168.1.20");
  EXPECT_EQ(w.h.store->pending()[0].username, "alice");
  EXPECT_TRUE(w.h.store->pending()[0].waiting);
  int pendings = 1;
  // Stops at second 599, one short of the limit. The repeats fall on 60, 120 and so on up to 540,
  // which is nine, and the first status makes ten.
  for (int second = 1; second < 600; ++second) {
    w.h.clock.advance(1s);
    w.m->on_wake();
    if (second % 60 == 0) ++pendings;
    // Anything the client says meanwhile is ignored.
    if (second == 100) w.m->on_message(json{{"State", {}}});
  }
  Replies expected(static_cast<std::size_t>(pendings), "status:pending");
  EXPECT_EQ(w.h.replies(), expected);
  EXPECT_EQ(pendings, 10);
  EXPECT_FALSE(w.m->finished());
  // Second 600 is also a full minute, but the expiry takes the place of another "status:pending".
  w.h.clock.advance(1s);
  w.m->on_wake();
  expected.push_back("status:expired");
  expected.push_back("error:Nobody approved this device in time");
  EXPECT_EQ(w.h.replies(), expected);
  EXPECT_TRUE(w.m->finished());
  // The request outlives the wait, without a waiter.
  ASSERT_EQ(w.h.store->pending().size(), 1u);
  EXPECT_FALSE(w.h.store->pending()[0].waiting);
  // The first change was the new request; the second is that it lost its waiter, which the host's
  // list has to show.
  EXPECT_EQ(w.h.changes, 2);
}

TEST(DeviceApproval, HostDecisionsEndTheWait) {
  const struct {
    const char* name;
    // ASSERT_TRUE returns from the lambda alone, so after a failed step the loop body still runs
    // on.
    std::function<void(DeviceStore&, const std::string&)> act;
    Replies replies;
    bool admit;
  } cases[] = {
      {"approved",
       [](DeviceStore& s, const std::string& fp) { ASSERT_TRUE(s.approve_pending(fp)); },
       {"status:pending", "status:approved"},
       true},
      {"denied",
       [](DeviceStore& s, const std::string& fp) { ASSERT_TRUE(s.deny_pending(fp)); },
       {"status:pending", "status:denied", "error:The host denied this device"},
       false},
      {"vanished",
       [](DeviceStore& s, const std::string& fp) { ASSERT_TRUE(s.take_pending(fp)); },
       {"status:pending", "status:expired", "error:The request is no longer waiting; try again"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Waiting w;
    bool woken = false;
    // The decision exists once the request is waiting, so the waker is set before the host acts.
    w.m->decision()->set_waker([&] { woken = true; });
    c.act(*w.h.store, w.key.fingerprint());
    // The host's action only wakes the connection; the replies are sent by the on_wake() that
    // follows.
    EXPECT_TRUE(woken);
    w.m->on_wake();
    EXPECT_EQ(w.h.replies(), c.replies);
    ASSERT_TRUE(w.m->finished());
    EXPECT_EQ(w.m->outcome().admit, c.admit);
    if (c.admit) {
      EXPECT_EQ(w.m->outcome().fingerprint, w.key.fingerprint());
    }
    EXPECT_EQ(w.h.closed, !c.admit);
  }
}

// Two connections with the same key make a single request, so one approval has to reach both. Each
// learns of it in its own on_wake().
TEST(DeviceApproval, TwoConnectionsOfOneDeviceShareTheDecision) {
  Harness h;
  test::EcdsaTestKey key;
  auto a = h.start(HandshakeAccess::approved, "10.0.0.1");
  a->on_message(h.answer(key, *a, true));
  Harness& h2 = h;  // same store and clock
  // Makes the second connection's challenge the first line again, as answer() expects. Both
  // connections record into this one list.
  h2.sent.clear();
  auto b = h2.start(HandshakeAccess::approved, "10.0.0.1");
  b->on_message(h2.answer(key, *b, true));
  ASSERT_EQ(h.store->pending().size(), 1u);
  ASSERT_TRUE(h.store->approve_pending(key.fingerprint()));
  a->on_wake();
  b->on_wake();
  EXPECT_TRUE(a->outcome().admit);
  EXPECT_TRUE(b->outcome().admit);
  EXPECT_TRUE(h.store->find(key.fingerprint()));
}

// Losing the connection ends the wait but keeps the request, so the host can still approve the
// device while it is away.
TEST(DeviceApproval, ClientThatGivesUpLeavesItsRequestForTheHost) {
  Waiting w;
  w.m->on_connection_lost();
  EXPECT_TRUE(w.m->finished());
  EXPECT_FALSE(w.h.closed);  // nothing more is sent
  ASSERT_EQ(w.h.store->pending().size(), 1u);
  EXPECT_FALSE(w.h.store->pending()[0].waiting);
  ASSERT_TRUE(w.h.store->approve_pending(w.key.fingerprint()));
  EXPECT_TRUE(w.h.store->find(w.key.fingerprint()));

  // Its next connection is admitted as a known device.
  Harness& h = w.h;
  h.sent.clear();
  auto again = h.start(HandshakeAccess::approved);
  // Sent without a request for access, so the stored approval is the only thing that can admit it.
  again->on_message(h.answer(w.key, *again, false));
  EXPECT_EQ(h.replies(), Replies{"status:approved"});
  EXPECT_TRUE(again->outcome().admit);
}

// Both connections use the same key. The right password on the second one approves the device
// itself, and that also settles the request the first one left waiting.
TEST(DeviceApproval, PasswordApprovalWakesAnotherWaitingConnection) {
  Harness h;
  test::EcdsaTestKey key;
  auto waiting = h.start(HandshakeAccess::password);
  // Auto-approval is on, yet it has no effect with a wrong password, so the first connection has
  // to wait.
  h.verdict = {"Wrong password supplied", true};
  waiting->on_message(h.answer(key, *waiting, true));
  ASSERT_EQ(waiting->phase(), DeviceApproval::Phase::waiting);
  h.sent.clear();
  // Changes the answer for later checks only; the waiting connection has already had its password
  // checked.
  h.verdict = {std::nullopt, true};
  auto joining = h.start(HandshakeAccess::password);
  joining->on_message(h.answer(key, *joining, true));
  EXPECT_TRUE(joining->outcome().admit);
  // Admitted without a second password check of its own: the wake finds the decision made by the
  // other connection.
  waiting->on_wake();
  EXPECT_TRUE(waiting->outcome().admit);
  EXPECT_EQ(waiting->outcome().fingerprint, key.fingerprint());
}

TEST(DeviceApproval, RequestCapRefuses) {
  Harness h;
  // Three different fingerprints from the address the client below connects from, so its request
  // would be the fourth. It gets the error straight away, with no "status:pending" before it.
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(h.store->add_pending(fmt::format("X-{}", i), "k", "n", "u", "10.0.0.9"));
  test::EcdsaTestKey key;
  auto m = h.start(HandshakeAccess::approved, "10.0.0.9");
  m->on_message(h.answer(key, *m, true));
  EXPECT_EQ(h.replies(), Replies{"error:Too many devices are waiting for approval; try again later"});
  EXPECT_TRUE(h.closed);
}

}  // namespace
}  // namespace hostdesk::syncplay::devices
