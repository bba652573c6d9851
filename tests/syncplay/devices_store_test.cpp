/*
 * Checks the device list in memory and in its JSON file: first start, exact layout, damaged or
 * unreadable files, host commands, waiting requests and name cleaning. File tests run in a fresh
 * sandbox and compare the bytes on disk, while the tests of caps and stale requests use a store
 * without a file. A manual clock supplies the times, so timestamps, backup names and the age limit
 * can be checked exactly. Decisions reach a waiting caller through the receiver returned by
 * add_pending, which the tests poll.
 */
#include "syncplay/devices/devices_store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "support/sandbox.h"

namespace hostdesk::syncplay::devices {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fixed start makes times predictable: it appears in the .corrupt file name and, plus five
// seconds, in an approval below.
const platform::WallTime kStart{std::chrono::seconds(1'750'000'000)};

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask drops the file type bits, so 0600 means read and write for the owner and nothing for
  // others.
  return st.st_mode & 0777;
}

// Directory order is unspecified, so callers check that there is exactly one copy before they use
// the first.
std::vector<fs::path> corrupt_copies(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("syncplay-devices.json.corrupt-")) out.push_back(e.path());
  }
  return out;
}

// A complete, valid file with two devices; approvedAt and lastSeen differ, so mixing them up would
// show.
const char* kTwoDevices = R"({
  "serverId": "00112233445566778899aabbccddeeff",
  "devices": [
    {"fingerprint": "AAAA-AAAA-AAAA-AAAA", "publicKey": "a", "name": "One", "approvedAt": 10, "lastSeen": 11, "lastUsername": "ann"},
    {"fingerprint": "BBBB-BBBB-BBBB-BBBB", "publicKey": "b", "name": "Two", "approvedAt": 20, "lastSeen": 21, "lastUsername": "bob"}
  ],
  "roomSalt": "ABCDEFGHIJ"
})";

TEST(DeviceStoreFile, OpeningWithoutFileMakesIdAndSaltAndSavesOwnerOnly) {
  test::Sandbox sb;
  platform::ManualClock clock(kStart);
  auto store = DeviceStore::open(sb.root(), clock);
  const fs::path file = sb.path("syncplay-devices.json");
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(mode_of(file), 0600u);
  // A save goes through a temporary file that is renamed into place, and none may be left behind.
  EXPECT_FALSE(fs::exists(sb.path("syncplay-devices.json.tmp")));
  EXPECT_TRUE(std::regex_match(store->server_id(), std::regex("[0-9a-f]{32}")));
  EXPECT_TRUE(std::regex_match(store->room_salt(), std::regex("[A-Z]{10}")));
  // Compares the bytes, not the parsed values: two-space indent, the order serverId, devices,
  // roomSalt, and no newline at the end.
  const std::string expected = "{\n  \"serverId\": \"" + store->server_id() +
                               "\",\n  \"devices\": [],\n  \"roomSalt\": \"" + store->room_salt() + "\"\n}";
  EXPECT_EQ(test::Sandbox::read(file), expected);

  // The same id and salt come back on the next start.
  auto again = DeviceStore::open(sb.root(), clock);
  EXPECT_EQ(again->server_id(), store->server_id());
  EXPECT_EQ(again->room_salt(), store->room_salt());
}

TEST(DeviceStoreFile, WrittenExactlyInTheGoldenLayout) {
  test::Sandbox sb;
  platform::ManualClock clock(kStart);
  // A given id and salt replace the random ones, without which the output could not match a fixed
  // file.
  sb.write("syncplay-devices.json",
           R"({"serverId":"0123456789abcdef0123456789abcdef","devices":[],"roomSalt":"QWERTYUIOP"})");
  auto store = DeviceStore::open(sb.root(), clock);
  // The quotes in this name and the Cyrillic letters in the next one cover escaping and non-ASCII
  // text in the saved file.
  ASSERT_TRUE(store->approve_with_password("0123-4567-89AB-CDEF",
                                           "MFkwEwYHKoZIzj0CAQY=", "Living room \"TV\"", "alice"));
  clock.advance(90s);
  ASSERT_TRUE(store->approve_with_password("FEDC-BA98-7654-3210", "MFigReUVMjWPnq9RMVG=", "Ноутбук", "bob"));
  // The approvals fall at 1750000000 and 1750000090 and the sighting at 1750000100, so the first
  // device's two times differ.
  clock.advance(10s);
  store->mark_seen("0123-4567-89AB-CDEF", "alice2");
  const std::string golden =
      test::Sandbox::read(fs::path(HOSTDESK_TEST_DATA_DIR) / "syncplay/devices_golden.json");
  // A golden file that is absent or empty is reported here, before the comparison.
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(test::Sandbox::read(sb.path("syncplay-devices.json")), golden);
  EXPECT_EQ(mode_of(sb.path("syncplay-devices.json")), 0600u);
}

TEST(DeviceStoreFile, MissingSaltKeepsDevicesAndIdAndIsSavedAtOnce) {
  test::Sandbox sb;
  platform::ManualClock clock(kStart);
  // Leading spaces and unknown members are tolerated, at the top level and inside a device.
  sb.write("syncplay-devices.json", R"(  {"serverId":"00112233445566778899aabbccddeeff","devices":[
    {"fingerprint":"AAAA-AAAA-AAAA-AAAA","publicKey":"a","name":"One","approvedAt":1,"lastSeen":2,"lastUsername":"u","extra":true}],
    "unknown":[1,2]})");
  auto store = DeviceStore::open(sb.root(), clock);
  EXPECT_EQ(store->server_id(), "00112233445566778899aabbccddeeff");
  ASSERT_EQ(store->devices().size(), 1u);
  EXPECT_TRUE(std::regex_match(store->room_salt(), std::regex("[A-Z]{10}")));
  auto saved = nlohmann::json::parse(test::Sandbox::read(sb.path("syncplay-devices.json")));
  // A salt made at opening must be on disk straight away, or the next start would make another
  // one.
  EXPECT_EQ(saved["roomSalt"], store->room_salt());
  // Unknown members do not survive a save. They do not count as damage either, so no .corrupt copy
  // is made.
  EXPECT_FALSE(saved.contains("unknown"));
  EXPECT_TRUE(corrupt_copies(sb.root()).empty());
}

// Files that are not a device list at all: moved aside, the server starts
// afresh and the damaged bytes stay on disk.
TEST(DeviceStoreFile, UnparsableFilesAreMovedAsideNotOverwritten) {
  // The rows range from text that does not parse to JSON of the wrong shape. A plain
  // nlohmann::json parse takes a repeated member without complaint, so the last row needs a check
  // of its own.
  const struct {
    const char* name;
    const char* content;
  } cases[] = {
      {"not json", "{\"serverId\": "},
      {"empty", ""},
      {"array at the top", "[1,2]"},
      {"two documents", "{} {}"},
      {"devices not a list", R"({"serverId":"x","devices":{},"roomSalt":"ABCDEFGHIJ"})"},
      {"server id a number", R"({"serverId":5,"devices":[],"roomSalt":"ABCDEFGHIJ"})"},
      {"top-level member twice", R"({"serverId":"a","serverId":"b","devices":[],"roomSalt":"ABCDEFGHIJ"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sandbox for each row keeps the count of .corrupt copies at one.
    test::Sandbox sb;
    platform::ManualClock clock(kStart);
    sb.write("syncplay-devices.json", c.content);
    auto store = DeviceStore::open(sb.root(), clock);
    EXPECT_TRUE(store->devices().empty());
    const auto copies = corrupt_copies(sb.root());
    ASSERT_EQ(copies.size(), 1u);
    // The suffix is the clock's time in whole seconds, here kStart.
    EXPECT_EQ(copies[0].filename().string(), "syncplay-devices.json.corrupt-1750000000");
    EXPECT_EQ(test::Sandbox::read(copies[0]), c.content);
    EXPECT_EQ(mode_of(copies[0]), 0600u);
    // A fresh list replaced it.
    auto fresh = nlohmann::json::parse(test::Sandbox::read(sb.path("syncplay-devices.json")));
    // The new file already holds the id this run uses, so the next start will find the same one.
    EXPECT_EQ(fresh["serverId"], store->server_id());
  }
}

// One bad entry costs only that entry; the original is kept as a .corrupt
// copy before the first save that drops it.
TEST(DeviceStoreFile, BadEntriesAreSkippedOneByOne) {
  // All rows but the last two break a single field of an otherwise complete device; those two
  // repeat a member and replace the object with text.
  const struct {
    const char* name;
    const char* bad_entry;
  } cases[] = {
      {"missing lastSeen",
       R"({"fingerprint":"CCCC-CCCC-CCCC-CCCC","publicKey":"c","name":"x","approvedAt":1,"lastUsername":"u"})"},
      {"negative time",
       R"({"fingerprint":"CCCC-CCCC-CCCC-CCCC","publicKey":"c","name":"x","approvedAt":-1,"lastSeen":1,"lastUsername":"u"})"},
      {"fractional time",
       R"({"fingerprint":"CCCC-CCCC-CCCC-CCCC","publicKey":"c","name":"x","approvedAt":1.5,"lastSeen":1,"lastUsername":"u"})"},
      {"time as text",
       R"({"fingerprint":"CCCC-CCCC-CCCC-CCCC","publicKey":"c","name":"x","approvedAt":"1","lastSeen":1,"lastUsername":"u"})"},
      {"name not text",
       R"({"fingerprint":"CCCC-CCCC-CCCC-CCCC","publicKey":"c","name":null,"approvedAt":1,"lastSeen":1,"lastUsername":"u"})"},
      {"member twice",
       R"({"fingerprint":"CCCC-CCCC-CCCC-CCCC","publicKey":"c","name":"x","name":"y","approvedAt":1,"lastSeen":1,"lastUsername":"u"})"},
      {"not an object", R"("CCCC-CCCC-CCCC-CCCC")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::Sandbox sb;
    platform::ManualClock clock(kStart);
    // The bad entry sits between two good ones, so the test proves that reading goes on after it
    // as well as before it. The id and salt are present, which leaves opening with nothing to
    // save.
    const std::string content =
        std::string(R"({"serverId":"00112233445566778899aabbccddeeff","devices":[)") +
        R"({"fingerprint":"AAAA-AAAA-AAAA-AAAA","publicKey":"a","name":"One","approvedAt":1,"lastSeen":2,"lastUsername":"u"},)" +
        c.bad_entry +
        R"(,{"fingerprint":"BBBB-BBBB-BBBB-BBBB","publicKey":"b","name":"Two","approvedAt":1,"lastSeen":2,"lastUsername":"v"}],"roomSalt":"ABCDEFGHIJ"})";
    sb.write("syncplay-devices.json", content);
    auto store = DeviceStore::open(sb.root(), clock);
    ASSERT_EQ(store->devices().size(), 2u);
    EXPECT_EQ(store->devices()[0].fingerprint, "AAAA-AAAA-AAAA-AAAA");
    EXPECT_EQ(store->devices()[1].fingerprint, "BBBB-BBBB-BBBB-BBBB");
    EXPECT_EQ(store->server_id(), "00112233445566778899aabbccddeeff");
    // Nothing was made, so nothing was written yet.
    EXPECT_EQ(test::Sandbox::read(sb.path("syncplay-devices.json")), content);
    EXPECT_TRUE(corrupt_copies(sb.root()).empty());

    // This is the first save, and it would lose the skipped entry for good. The untouched original
    // is therefore copied first, with the bad entry still in it.
    store->mark_seen("AAAA-AAAA-AAAA-AAAA", "w");
    const auto copies = corrupt_copies(sb.root());
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(test::Sandbox::read(copies[0]), content);
    EXPECT_EQ(mode_of(copies[0]), 0600u);
    auto saved = nlohmann::json::parse(test::Sandbox::read(sb.path("syncplay-devices.json")));
    // The live file now holds only the two good devices.
    EXPECT_EQ(saved["devices"].size(), 2u);
    // Only the first save keeps a copy.
    store->mark_seen("BBBB-BBBB-BBBB-BBBB", "w");
    EXPECT_EQ(corrupt_copies(sb.root()).size(), 1u);
  }
}

// Unlike a damaged file, an unreadable one has unknown content that may be perfectly good, so it
// is neither moved aside nor replaced. The store runs from memory with a new id, and each attempt
// to save reports an error.
TEST(DeviceStoreFile, ReadErrorRunsEmptyAndNeverWritesOverTheFile) {
  test::Sandbox sb;
  platform::ManualClock clock(kStart);
  // A folder where the file should be cannot be read (also as root).
  fs::create_directories(sb.path("syncplay-devices.json/inner"));
  auto store = DeviceStore::open(sb.root(), clock);
  EXPECT_TRUE(store->devices().empty());
  EXPECT_FALSE(store->server_id().empty());
  EXPECT_TRUE(fs::is_directory(sb.path("syncplay-devices.json/inner")));
  EXPECT_TRUE(corrupt_copies(sb.root()).empty());

  auto approved = store->approve_with_password("AAAA-AAAA-AAAA-AAAA", "a", "x", "u");
  // The failure is about saving, not about the approval: the caller gets an error, yet the device
  // is in the list.
  ASSERT_FALSE(approved);
  EXPECT_NE(approved.error().find("could not be read at start-up"), std::string::npos);
  EXPECT_TRUE(store->find("AAAA-AAAA-AAAA-AAAA"));  // approved in memory for this run
  EXPECT_FALSE(store->reset_room_salt());
  EXPECT_TRUE(fs::is_directory(sb.path("syncplay-devices.json/inner")));
}

TEST(DeviceStoreFile, SaveErrorsCarryTheStepAndPath) {
  test::Sandbox sb;
  platform::ManualClock clock(kStart);
  auto store = DeviceStore::open(sb.root(), clock);
  // A folder in the file's place makes the final rename fail.
  fs::remove(sb.path("syncplay-devices.json"));
  fs::create_directories(sb.path("syncplay-devices.json/x"));
  auto saved = store->reset_room_salt();
  ASSERT_FALSE(saved);
  // The message begins with the step that failed, which shows that writing the temporary file had
  // succeeded.
  EXPECT_TRUE(saved.error().starts_with("rename to ")) << saved.error();
  EXPECT_NE(saved.error().find("syncplay-devices.json"), std::string::npos);
  // The content stays in memory.
  EXPECT_FALSE(store->room_salt().empty());
}

TEST(DeviceStoreCommands, RenameRemoveAndHostDecisions) {
  test::Sandbox sb;
  platform::ManualClock clock(kStart);
  sb.write("syncplay-devices.json", kTwoDevices);
  auto store = DeviceStore::open(sb.root(), clock);
  ASSERT_TRUE(store->rename("BBBB-BBBB-BBBB-BBBB", "  New\tname  "));
  // Renaming cleans the name: the tab is dropped rather than turned into a space, and the outer
  // spaces are trimmed, so "New" and "name" run together.
  EXPECT_EQ(store->devices()[1].name, "Newname");
  EXPECT_EQ(store->rename("ZZZZ-ZZZZ-ZZZZ-ZZZZ", "x").error(), "No such device");
  ASSERT_TRUE(store->remove("AAAA-AAAA-AAAA-AAAA"));
  EXPECT_EQ(store->remove("AAAA-AAAA-AAAA-AAAA").error(), "No such device");
  auto saved = nlohmann::json::parse(test::Sandbox::read(sb.path("syncplay-devices.json")));
  ASSERT_EQ(saved["devices"].size(), 1u);
  EXPECT_EQ(saved["devices"][0]["name"], "Newname");

  // rx is the waiter's end of the request, and the host's decision arrives through it.
  auto rx = store->add_pending("CCCC-CCCC-CCCC-CCCC", "c", "Phone", "carl", "10.0.0.5");
  ASSERT_TRUE(rx);
  // The request is made at 1750000000 and approved at 1750000005; the device below carries the
  // approval time, not the request time.
  clock.advance(5s);
  ASSERT_TRUE(store->approve_pending("CCCC-CCCC-CCCC-CCCC"));
  auto ev = rx->poll();
  EXPECT_EQ(ev.kind, DecisionEvent::Kind::changed);
  EXPECT_EQ(ev.value, Decision::approved);
  const auto devices = store->devices();
  ASSERT_EQ(devices.size(), 2u);
  // The new device goes to the end of the list, takes its key, name and username from the request,
  // and starts with lastSeen equal to approvedAt.
  EXPECT_EQ(devices[1],
            (ApprovedDevice{"CCCC-CCCC-CCCC-CCCC", "c", "Phone", 1'750'000'005, 1'750'000'005, "carl"}));
  // The approval took the request off the waiting list, so a second decision has nothing to act
  // on.
  EXPECT_EQ(store->approve_pending("CCCC-CCCC-CCCC-CCCC").error(), "That request is no longer waiting");

  auto rx2 = store->add_pending("DDDD-DDDD-DDDD-DDDD", "d", "Tab", "dan", "10.0.0.6");
  ASSERT_TRUE(store->deny_pending("DDDD-DDDD-DDDD-DDDD"));
  EXPECT_EQ(rx2->poll().value, Decision::denied);
  // The decision is delivered once. The request is gone after that, so the next poll reports the
  // channel as closed.
  EXPECT_EQ(rx2->poll().kind, DecisionEvent::Kind::closed);

  const std::string salt = store->room_salt();
  ASSERT_TRUE(store->reset_room_salt());
  EXPECT_NE(store->room_salt(), salt);
}

TEST(DeviceStorePending, CapsAndRenewals) {
  platform::ManualClock clock(kStart);
  auto store = DeviceStore::in_memory(clock);
  // Three requests fill the limit for one address, so the fourth fails although the list as a
  // whole is far from full.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(store->add_pending(fmt::format("A-{}", i), "k", "n", "u", "192.168.1.9"));
  }
  EXPECT_EQ(store->add_pending("A-3", "k", "n", "u", "192.168.1.9").error(), std::string(kTooManyPending));
  // A device already waiting may ask again from the same address.
  EXPECT_TRUE(store->add_pending("A-1", "k", "renamed", "u2", "192.168.1.9"));
  auto views = store->pending();
  ASSERT_EQ(views.size(), 3u);
  // The renewal replaced the name and username in place: still three requests, with A-1 still
  // second.
  EXPECT_EQ(views[1].name, "renamed");
  EXPECT_EQ(views[1].username, "u2");

  // Adds 47 requests to the 3 above, which makes 50. Each has its own address, so only the limit
  // for the whole list can refuse the next one.
  for (int i = 3; i < 50; ++i) {
    ASSERT_TRUE(store->add_pending(fmt::format("A-{}", i), "k", "n", "u", fmt::format("10.1.{}.1", i)));
  }
  EXPECT_EQ(store->add_pending("A-50", "k", "n", "u", "10.99.0.1").error(), std::string(kTooManyPending));
  // Renewals are not capped.
  EXPECT_TRUE(store->add_pending("A-49", "k", "n", "u", "10.1.49.1"));
}

TEST(DeviceStorePending, StaleRequestsGoAtTheNextRequest) {
  platform::ManualClock clock(kStart);
  auto store = DeviceStore::in_memory(clock);
  auto gone = store->add_pending("GONE", "k", "n", "u", "10.0.0.1");
  auto waiting = store->add_pending("WAIT", "k", "n", "u", "10.0.0.2");
  // Releasing means the client stopped waiting; the request itself stays for the host, with
  // waiting set to false.
  store->release_pending("GONE");
  // Read now, because after the clean-up index 0 is a different request.
  const std::uint64_t requested_at = store->pending()[0].requested_at;
  EXPECT_FALSE(store->pending()[0].waiting);
  // 86399 + 1 = 86400 seconds, one day. A request without a waiter is still shown one second
  // before that age and is gone when it reaches it.
  clock.advance(86399s);
  EXPECT_EQ(store->pending().size(), 2u);
  clock.advance(1s);
  // Stale requests vanish from the host's view at once and from the list at
  // the next request; the one with a waiter stays however old.
  ASSERT_EQ(store->pending().size(), 1u);
  ASSERT_TRUE(store->add_pending("NEW", "k", "n", "u", "10.0.0.3"));
  const auto views = store->pending();
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].fingerprint, "WAIT");
  // The purge closed the receiver of the dropped request, while the surviving one has nothing to
  // report.
  EXPECT_EQ(gone->poll().kind, DecisionEvent::Kind::closed);
  EXPECT_EQ(waiting->poll().kind, DecisionEvent::Kind::none);
  EXPECT_EQ(requested_at, 1'750'000'000u);
}

TEST(DeviceStorePending, PasswordApprovalWakesWaitersAndIsIdempotent) {
  test::Sandbox sb;
  platform::ManualClock clock(kStart);
  auto store = DeviceStore::open(sb.root(), clock);
  auto rx = store->add_pending("AAAA-AAAA-AAAA-AAAA", "k", "n", "u", "10.0.0.1");
  // The password settles the request in place of the host: the waiter hears "approved" and the
  // request leaves the list.
  ASSERT_TRUE(store->approve_with_password("AAAA-AAAA-AAAA-AAAA", "k", "n", "u"));
  EXPECT_EQ(rx->poll().value, Decision::approved);
  EXPECT_TRUE(store->pending().empty());
  const std::string before = test::Sandbox::read(sb.path("syncplay-devices.json"));
  clock.advance(100s);
  // The device is already approved, so this succeeds without changing anything. The different key,
  // name and username and the 100 seconds would all show in the file if it had been written again.
  ASSERT_TRUE(store->approve_with_password("AAAA-AAAA-AAAA-AAAA", "other", "m", "v"));
  EXPECT_EQ(test::Sandbox::read(sb.path("syncplay-devices.json")), before);
  EXPECT_EQ(store->devices().size(), 1u);
}

// Names lose control characters and invalid bytes, are trimmed, and are cut to 60 characters; if
// nothing is left, "Unnamed device" takes their place. The row with 59 y's and two é's has 61
// characters in 63 bytes and keeps 60 characters in 61 bytes, so the cut never splits a character.
TEST(DeviceNames, Cleaning) {
  // Some literals are split because a hex escape takes in every hex digit that follows: "\x85b"
  // would be read as one escape, not as a byte and the letter b.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {std::string(70, 'x'), std::string(60, 'x')},
      {"\x01\x02  \x7f \t", "Unnamed device"},
      {"", "Unnamed device"},
      {"Lap\ttop", "Laptop"},
      {"  Kitchen  ", "Kitchen"},
      {"a\xc2\x85"
       "b\xc2\x9f"
       "c",
       "abc"},  // C1 controls go
      {"\xe3\x80\x80"
       "Name\xc2\xa0",
       "Name"},  // Unicode spaces are trimmed
      {std::string(60, 'y') + "z", std::string(60, 'y')},
      {std::string(59, 'y') + "\xc3\xa9\xc3\xa9",
       std::string(59, 'y') + "\xc3\xa9"},  // characters, not bytes
      {"bad\xff"
       "byte",
       "badbyte"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_device_name(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace hostdesk::syncplay::devices
