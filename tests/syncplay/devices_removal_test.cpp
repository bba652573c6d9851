/*
 * Checks what removing a device does to its live connections and to the approvals the rooms
 * consult. An in-memory store lends its approvals to a room server, test clients log in under
 * chosen fingerprints, and remove_device is then judged by the lines each client received. Login
 * messages have to be drained first, since the checks look at positions in those lists.
 */
#include "syncplay/devices/devices_removal.h"

#include <gtest/gtest.h>

#include "support/room_test_client.h"
#include "syncplay/devices/devices_store.h"
#include "syncplay/room/room_server.h"

namespace hostdesk::syncplay::devices {
namespace {

using nlohmann::json;

TEST(DeviceRemoval, KicksEveryConnectionOfTheDeviceWithRevoked) {
  platform::ManualClock clock;
  auto store = DeviceStore::in_memory(clock);
  const std::string fp = "0123-4567-89AB-CDEF";
  ASSERT_TRUE(store->approve_with_password(fp, "key", "Phone", "ann"));
  ASSERT_TRUE(store->approve_with_password("FFFF-FFFF-FFFF-FFFF", "key2", "Tablet", "bob"));
  RoomServer server(clock);
  server.set_device_approvals(store->approvals());
  test::RoomTestClient phone, phone_plain, tablet, other;
  // Two connections share the fingerprint fp, one with a session and one without. bob uses another
  // approved device and carl has no fingerprint at all; both must survive the removal.
  ASSERT_TRUE(phone.login(server, 1, "ann", "r", true, fp));
  ASSERT_TRUE(phone_plain.login(server, 2, "ann2", "r", false, fp));
  ASSERT_TRUE(tablet.login(server, 3, "bob", "r", true, "FFFF-FFFF-FFFF-FFFF"));
  ASSERT_TRUE(other.login(server, 4, "carl", "r", true));
  // Discards the login messages, so that index 0 below is the first line caused by the removal.
  for (auto* c : {&phone, &phone_plain, &tablet, &other}) c->take();

  int effects_runs = 0;
  ASSERT_TRUE(remove_device(*store, fp, &server, [&] { ++effects_runs; }));
  // One run covers the whole removal, although two connections were closed.
  EXPECT_EQ(effects_runs, 1);
  EXPECT_FALSE(store->find(fp));
  EXPECT_FALSE(store->approvals()->is_approved(fp));

  const json revoked{{"Corvanith", {{"status", {{"fingerprint", fp}, {"state", "revoked"}}}}}};
  const json error{{"Error", {{"message", "The host removed this device"}}}};
  auto phone_lines = phone.take();
  ASSERT_GE(phone_lines.size(), 3u);
  // The order matters to the client: the status names the reason, the error gives the text, and
  // nothing can follow the close.
  EXPECT_EQ(phone_lines[0], revoked);
  EXPECT_EQ(phone_lines[1], error);
  EXPECT_EQ(phone_lines[2], "<close>");
  // A connection without a session gets no status line, only the error
  // (after hearing that the first connection left).
  auto plain_lines = phone_plain.take();
  ASSERT_GE(plain_lines.size(), 2u);
  // Counted from the end, because the number of lines about the first connection leaving is not
  // fixed.
  EXPECT_EQ(plain_lines[plain_lines.size() - 2], error);
  EXPECT_EQ(plain_lines.back(), "<close>");
  for (const auto& line : plain_lines) EXPECT_FALSE(line.contains("Corvanith"));
  {
    // Client lookups are made under the server's lock. The block releases it before remove_device
    // is called again.
    auto lock = server.lock();
    EXPECT_FALSE(server.has_client(1));
    EXPECT_FALSE(server.has_client(2));
    EXPECT_TRUE(server.has_client(3));
    EXPECT_TRUE(server.has_client(4));
  }
  // The others only hear that two users left.
  for (const auto& line : tablet.take()) EXPECT_FALSE(line.contains("Error"));

  // A second removal fails on the list itself, so the effects callback is not run and the count
  // stays at 1.
  EXPECT_EQ(remove_device(*store, fp, &server, [&] { ++effects_runs; }).error(), "No such device");
  EXPECT_EQ(effects_runs, 1);
  // Without a running server only the list changes.
  EXPECT_TRUE(remove_device(*store, "FFFF-FFFF-FFFF-FFFF", nullptr, nullptr));
}

TEST(DeviceRemoval, ApprovalsSeenByTheRoomsFollowTheList) {
  platform::ManualClock clock;
  auto store = DeviceStore::in_memory(clock);
  // Fetched once, before any change, so the checks below pass only if it is a live view of the
  // list and not a snapshot.
  auto approvals = store->approvals();
  EXPECT_FALSE(approvals->is_approved("A"));
  ASSERT_TRUE(store->add_pending("A", "k", "n", "u", "10.0.0.1"));
  // A waiting request is not an approval; only the host's decision turns the answer to true.
  EXPECT_FALSE(approvals->is_approved("A"));
  ASSERT_TRUE(store->approve_pending("A"));
  EXPECT_TRUE(approvals->is_approved("A"));
  ASSERT_TRUE(store->remove("A"));
  EXPECT_FALSE(approvals->is_approved("A"));
}

}  // namespace
}  // namespace hostdesk::syncplay::devices
