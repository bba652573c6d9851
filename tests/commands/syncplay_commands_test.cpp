// The host's Syncplay commands through the real dispatch, against a real App
// running a Syncplay server on loopback, real test devices and the device
// list file in the scratch home.

#include "commands/syncplay_commands.h"

#include <gtest/gtest.h>

#include "command_fixture.h"
#include "support/ecdsa_test_client.h"
#include "support/wait_for.h"
#include "syncplay/devices/devices_store.h"
#include "syncplay/managed/managed.h"
#include "syncplay/room/room_server.h"

namespace hostdesk::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Gives "" for a missing line and for a line without a status object, so a comparison with an
// expected state simply fails instead of throwing. The loops that skip unrelated lines rely on the
// same empty result.
std::string state_of(const std::optional<json>& line) {
  if (!line) return "";
  const json status = line->value("/Corvanith/status"_json_pointer, json::object());
  return status.is_object() ? status.value("state", "") : "";
}

// The answer of a device that asks to be let in. Without it, connect() sends a default answer,
// which is enough for a key that is already approved.
AuthAnswer asking(const char* name) {
  AuthAnswer a;
  a.device_name = name;
  a.request_access = true;
  return a;
}

class SyncplayCommands : public CommandFixture {
 protected:
  // The server must be listening before a test body runs, as connect() dereferences the port. A
  // fatal failure here makes gtest skip the body.
  void SetUp() override {
    CommandFixture::SetUp();
    configure([](config::Settings& s) {
      s.syncplay.enabled = true;
      s.syncplay.port = free_port();
      // In this mode a new key that asks for access is held as pending, the state that the approve
      // and deny tests start from.
      s.syncplay.access = config::AccessMode::approved;
    });
    ASSERT_TRUE(app_->syncplay_port()) << app_->syncplay_error().value_or("");
  }

  // Says Hello and answers the challenge; the next line is the device status.
  std::unique_ptr<DeviceTestClient> connect(const EcdsaTestKey& key, const AuthAnswer& answer = {}) {
    auto c = std::make_unique<DeviceTestClient>(*app_->syncplay_port());
    EXPECT_TRUE(c->connected());
    c->send_json(DeviceTestClient::hello("alice"));
    auto challenge = c->answer_challenge(key, answer);
    // EXPECT and not ASSERT, because gtest's fatal assertions only compile in functions that
    // return void.
    EXPECT_TRUE(challenge && challenge->contains("Corvanith")) << (challenge ? challenge->dump() : "nothing");
    return c;
  }

  // A device approved through the commands, its connection logged in.
  std::unique_ptr<DeviceTestClient> approved_client(const EcdsaTestKey& key) {
    // The status lines are read strictly in order: pending after the login attempt, approved after
    // the command. The loop then drops whatever comes before the Hello reply, and a read that
    // yields nothing ends it.
    auto c = connect(key, asking("Phone"));
    EXPECT_EQ(state_of(c->read_json()), "pending");
    EXPECT_TRUE(call("syncplay_device_approve", {{"fingerprint", key.fingerprint()}}).ok);
    EXPECT_EQ(state_of(c->read_json()), "approved");
    while (auto line = c->read_json()) {
      if (line->contains("Hello")) return c;
    }
    // The client is still returned, so the caller holds a valid pointer and the test ends as
    // failed, not in a crash.
    ADD_FAILURE() << "the approved device did not get in";
    return c;
  }

  // Makes every save of the device list fail: a folder in the file's place
  // stops the final rename (root is not stopped by file modes). A login's
  // save of its last-seen time can rename a new file into place between the
  // removal and the folder's creation, so this tries until the folder stands.
  void break_device_file() {
    const auto file = config_file("syncplay-devices.json");
    ASSERT_TRUE(wait_for([&] {
      std::error_code ec;
      // A folder already in place is kept, so a repeated try never undoes an earlier one. Errors
      // are ignored because only the final check for the inner folder decides whether to try
      // again.
      if (!fs::is_directory(file, ec)) fs::remove(file, ec);
      fs::create_directories(file / "x", ec);
      return fs::is_directory(file / "x", ec);
    }));
  }

  json snapshot() { return json::parse(app_->snapshot().json_text()); }

  std::size_t client_count() {
    // The server runs while the test reads, so its lock is held for the read. Locals are destroyed
    // in reverse order, which releases the lock before the server handle goes.
    auto rs = app_->room_server();
    auto lock = rs->lock();
    return rs->clients().size();
  }
  std::string server_salt() {
    auto rs = app_->room_server();
    auto lock = rs->lock();
    // The returned string is built before the lock is released.
    return rs->config().room_salt;
  }
};

TEST_F(SyncplayCommands, ApproveAdmitsTheWaitingDeviceOnce) {
  EcdsaTestKey key;
  auto client = connect(key, asking("Phone"));
  ASSERT_EQ(state_of(client->read_json()), "pending");
  // The device's status line and the host's snapshot are separate views, so the snapshot is polled
  // rather than expected to show the request at once.
  ASSERT_TRUE(wait_for([&] { return snapshot()["devices"]["pending"].size() == 1; }));
  auto first = call("syncplay_device_approve", {{"fingerprint", key.fingerprint()}});
  ASSERT_TRUE(first.ok) << first.text;
  const json reply = first.json();
  EXPECT_TRUE(reply["devices"]["pending"].empty());
  ASSERT_EQ(reply["devices"]["approved"].size(), 1u);
  EXPECT_EQ(reply["devices"]["approved"][0]["name"], "Phone");
  EXPECT_EQ(reply["devices"]["approved"][0]["lastUsername"], "alice");
  EXPECT_EQ(state_of(client->read_json()), "approved");
  EXPECT_NE(Sandbox::read(config_file("syncplay-devices.json")).find(key.fingerprint()), std::string::npos);

  // Counted after the first approval, so only hook runs from here on can satisfy the last check.
  const int before = changes_;
  auto again = call("syncplay_device_approve", {{"fingerprint", key.fingerprint()}});
  // The first approval used up the pending request. The repeat is refused and must not add the
  // device a second time, hence still one device in the list.
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.text, "That request is no longer waiting");
  EXPECT_EQ(app_->devices()->devices().size(), 1u);
  // The hook runs after the failed second call as well.
  EXPECT_GT(changes_, before);
}

TEST_F(SyncplayCommands, ApprovalWithAFailedWriteStillAdmits) {
  EcdsaTestKey key;
  auto client = connect(key, asking("Phone"));
  ASSERT_EQ(state_of(client->read_json()), "pending");
  // Broken only once the request is pending, so the approval's own save is the one that fails. The
  // command then reports the rename error, yet the device is told it is approved and stays in the
  // list in memory.
  break_device_file();
  auto r = call("syncplay_device_approve", {{"fingerprint", key.fingerprint()}});
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.text.starts_with("rename to ")) << r.text;
  EXPECT_EQ(state_of(client->read_json()), "approved");
  EXPECT_TRUE(app_->devices()->find(key.fingerprint()));
}

TEST_F(SyncplayCommands, DenyClosesTheWaitingConnection) {
  EcdsaTestKey key;
  auto client = connect(key, asking("Tablet"));
  ASSERT_EQ(state_of(client->read_json()), "pending");
  auto r = call("syncplay_device_deny", {{"fingerprint", key.fingerprint()}});
  ASSERT_TRUE(r.ok) << r.text;
  // A denied device ends up in neither list: the request is gone and nothing was approved.
  EXPECT_TRUE(r.json()["devices"]["pending"].empty());
  EXPECT_TRUE(r.json()["devices"]["approved"].empty());
  // The refusal must arrive as a status line before the connection closes, so the device can tell
  // it from a lost connection.
  EXPECT_EQ(state_of(client->read_json()), "denied");
  EXPECT_TRUE(client->wait_closed());

  auto again = call("syncplay_device_deny", {{"fingerprint", key.fingerprint()}});
  EXPECT_EQ(again.text, "That request is no longer waiting");
}

TEST_F(SyncplayCommands, RemoveRevokesAndDisconnectsEveryConnection) {
  EcdsaTestKey key;
  auto first = approved_client(key);
  // The same key on a second connection needs no new request: its first status is already
  // "approved".
  auto second = connect(key);
  ASSERT_EQ(state_of(second->read_json()), "approved");
  // Both logins must be complete before the removal, otherwise the second connection might not yet
  // count among the clients to disconnect.
  ASSERT_TRUE(wait_for([&] { return client_count() == 2; }));

  auto r = call("syncplay_device_remove", {{"fingerprint", key.fingerprint()}});
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_TRUE(r.json()["devices"]["approved"].empty());
  for (auto* c : {first.get(), second.get()}) {
    std::optional<json> line;
    // Skips lines without a status, such as those still queued from the login. If the connection
    // ends first, the line is empty and the assertion below reports it.
    while ((line = c->read_json()) && state_of(line).empty()) {
    }
    ASSERT_TRUE(line);
    // Compares the whole object, so an additional member in the status would fail as well.
    EXPECT_EQ((*line)["Corvanith"]["status"],
              (json{{"fingerprint", key.fingerprint()}, {"state", "revoked"}}));
    auto error = c->read_json();
    ASSERT_TRUE(error);
    EXPECT_EQ((*error)["Error"]["message"], "The host removed this device");
    EXPECT_TRUE(c->wait_closed());
  }
  EXPECT_EQ(Sandbox::read(config_file("syncplay-devices.json")).find(key.fingerprint()), std::string::npos);
  EXPECT_EQ(call("syncplay_device_remove", {{"fingerprint", key.fingerprint()}}).text, "No such device");
}

// A device list that cannot be written must not keep a revoked device in.
TEST_F(SyncplayCommands, RemoveDisconnectsEvenWhenTheListCannotBeSaved) {
  EcdsaTestKey key;
  // Approval saves the list too, so the device has to be in before the file is broken.
  auto client = approved_client(key);
  break_device_file();
  auto r = call("syncplay_device_remove", {{"fingerprint", key.fingerprint()}});
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.text.starts_with("rename to ")) << r.text;
  EXPECT_FALSE(app_->devices()->find(key.fingerprint()));
  EXPECT_TRUE(client->wait_closed());
  // The client sees its socket close independently of the server dropping its entry, so the count
  // is polled.
  EXPECT_TRUE(wait_for([&] { return client_count() == 0; }));
}

TEST_F(SyncplayCommands, RenameCleansTheName) {
  EcdsaTestKey key;
  auto client = approved_client(key);
  // Three rules: outer blanks are trimmed, a name with nothing but control characters and blanks
  // becomes the placeholder, and 100 characters are cut to 60.
  const struct {
    std::string given;
    std::string stored;
  } cases[] = {
      {"  Living room  ", "Living room"},
      {"\x01\x02  \t \x7f", "Unnamed device"},
      {std::string(100, 'n'), std::string(60, 'n')},
  };
  for (const auto& c : cases) {
    auto r = call("syncplay_device_rename", {{"fingerprint", key.fingerprint()}, {"name", c.given}});
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.json()["devices"]["approved"][0]["name"], c.stored) << c.given;
  }
  // The file holds the name from the last case. Sixty letters would also be found inside an uncut
  // name of 100, so the exact length is proved by the reply check in the loop.
  EXPECT_NE(Sandbox::read(config_file("syncplay-devices.json")).find(std::string(60, 'n')),
            std::string::npos);
  EXPECT_EQ(call("syncplay_device_rename", {{"fingerprint", "nobody"}, {"name", "x"}}).text,
            "No such device");
  // The fingerprint is valid here, so the missing name alone causes the error.
  auto missing = call("syncplay_device_rename", {{"fingerprint", key.fingerprint()}});
  EXPECT_EQ(
      missing.text,
      "invalid args `name` for command `syncplay_device_rename`: command syncplay_device_rename missing "
      "required key name");
}

TEST_F(SyncplayCommands, ResetSaltEndsOldOperatorPasswords) {
  auto made = call("syncplay_create_managed_room", {{"name", "Movies"}});
  ASSERT_TRUE(made.ok) << made.text;
  const std::string room = made.json()["room"];
  const std::string password = made.json()["password"];
  const std::string old_salt = app_->room_salt();
  // Shows that the password is valid under the running server's salt first, so that its rejection
  // at the end can only come from the new salt.
  ASSERT_TRUE(syncplay::check_room_password(room, password, server_salt()));

  auto r = call("syncplay_reset_room_salt");
  ASSERT_TRUE(r.ok) << r.text;
  const std::string salt = app_->room_salt();
  EXPECT_NE(salt, old_salt);
  EXPECT_EQ(salt.size(), 10u);
  // The running server takes over the new salt without a restart, and the file holds it too.
  EXPECT_EQ(server_salt(), salt);
  EXPECT_NE(Sandbox::read(config_file("syncplay-devices.json")).find(salt), std::string::npos);
  EXPECT_FALSE(syncplay::check_room_password(room, password, salt));
}

// A salt that could not be saved is used nowhere: the list, memory and the
// running server keep the old one, so issued rooms stay valid.
TEST_F(SyncplayCommands, ResetSaltThatCannotBeSavedKeepsTheOldOne) {
  // Unlike approve and remove, which take effect in memory even when the save fails, a reset must
  // leave both the App's salt and the server's copy unchanged.
  const std::string old_salt = app_->room_salt();
  break_device_file();
  auto r = call("syncplay_reset_room_salt");
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.text.starts_with("rename to ")) << r.text;
  EXPECT_EQ(app_->room_salt(), old_salt);
  EXPECT_EQ(server_salt(), old_salt);
}

TEST_F(SyncplayCommands, ManagedRoomNamesAndPasswords) {
  const struct {
    std::string name;
    std::string base;  // empty: the error is expected
    std::string error;
  } cases[] = {
      {"  Movie night \t", "Movie night", ""},
      {std::string(21, 'r'), std::string(21, 'r'), ""},
      // 21 characters of two bytes each.
      {[] {
         // 21 characters but 42 bytes: a limit counted in bytes would refuse this name, while the
         // 22 plain letters below are one character too many.
         std::string s;
         for (int i = 0; i < 21; ++i) s += "\xc3\xa9";
         return s;
       }(),
       "", ""},
      {std::string(22, 'r'), "", "Room names can be up to 21 characters"},
      {"   ", "", "Enter a room name"},
  };
  for (const auto& c : cases) {
    auto r = call("syncplay_create_managed_room", {{"name", c.name}});
    // The error text alone picks the branch. The two-byte case has neither error nor base, so its
    // room must be created and valid, but its name is not compared.
    if (!c.error.empty()) {
      EXPECT_EQ(r.text, c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(r.ok) << c.name << ": " << r.text;
    // Members in this order: room, then password.
    EXPECT_TRUE(r.text.starts_with("{\"room\":\"+")) << r.text;
    const std::string room = r.json()["room"];
    const std::string password = r.json()["password"];
    EXPECT_TRUE(syncplay::is_operator_password_form(password)) << password;
    EXPECT_EQ(password.size(), 10u);
    if (!c.base.empty()) {
      // The room name is "+", the cleaned name and ":" followed by more text, for example "+Movie
      // night:" at the start.
      EXPECT_TRUE(room.starts_with("+" + c.base + ":")) << room;
    }
    EXPECT_TRUE(syncplay::check_room_password(room, password, app_->room_salt()));
  }
  // Each call draws a new password, so a new room.
  EXPECT_NE(call("syncplay_create_managed_room", {{"name", "Same"}}).text,
            call("syncplay_create_managed_room", {{"name", "Same"}}).text);

  // Kept last, since the setting stays off for the rest of the test. The same name that is
  // otherwise accepted is now refused.
  configure([](config::Settings& s) { s.syncplay.managed_rooms = false; });
  EXPECT_EQ(call("syncplay_create_managed_room", {{"name", "Movies"}}).text, "Managed rooms are off");
}

TEST(OperatorPassword, LettersAndZeroPaddedNumbers) {
  bool padded = false;
  // Passwords are random, so it draws until one shows a padded number, at most 2000 times. Every
  // password drawn on the way is checked for length and form.
  for (int i = 0; i < 2000 && !padded; ++i) {
    const std::string p = commands::new_operator_password();
    ASSERT_EQ(p.size(), 10u) << p;
    ASSERT_TRUE(syncplay::is_operator_password_form(p)) << p;
    // Indexes 3 and 7 hold the first digit of the two numbers. A zero there means a number below
    // 100, such as 7 written as 007; without padding the length would also drop below 10.
    padded = p[3] == '0' || p[7] == '0';
  }
  EXPECT_TRUE(padded) << "numbers below 100 keep their leading zeros";
}

TEST_F(SyncplayCommands, ClearRelayCacheRepliesWithTheStatus) {
  // Clearing the cache answers with the fresh status itself and must not run the change hook, so
  // the count has to stay exactly the same.
  const int before = changes_;
  auto r = call("clear_relay_cache");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.json()["relay"]["cacheBytes"], 0);
  EXPECT_EQ(changes_, before);
}

}  // namespace
}  // namespace hostdesk::test
