#pragma once
// The device store: approved devices, the server id and the room salt, kept
// in "syncplay-devices.json", plus the approval requests in memory.
//
// One mutex guards everything, file writes included; no operation waits on
// anything else while holding it. Never call into the store with the
// RoomServer mutex held.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/result.h"
#include "syncplay/devices/devices_decision.h"
#include "syncplay/devices/devices_file.h"
#include "syncplay/devices/devices_text.h"
#include "syncplay/room/room_types.h"

namespace hostdesk::syncplay::devices {

inline constexpr std::string_view kDeviceFileName = "syncplay-devices.json";
// Bounds on the approval requests a stranger can make the host look at.
inline constexpr std::size_t kMaxPendingRequests = 50;
inline constexpr std::size_t kMaxPendingPerIp = 3;
// A request nobody waits on is forgotten after this long.
inline constexpr std::chrono::seconds kPendingStaleAfter{86400};

inline constexpr std::string_view kTooManyPending =
    "Too many devices are waiting for approval; try again later";
inline constexpr std::string_view kNoLongerWaiting = "That request is no longer waiting";
inline constexpr std::string_view kNoSuchDevice = "No such device";

// 10 random upper-case letters A-Z.
std::string new_room_salt();
// 16 random bytes as 32 lower-case hexadecimal digits.
std::string new_server_id();

struct PendingDevice {
  std::string fingerprint;
  std::string name;
  std::string username;
  std::string ip;
  std::uint64_t requested_at = 0;  // seconds since 1970
  std::string public_key;
  platform::MonoTime stamp{};
  std::uint32_t waiters = 0;
  DecisionSender decision;

  bool stale(platform::MonoTime now) const { return waiters == 0 && now - stamp >= kPendingStaleAfter; }
};

// What the host's views show of a request.
struct PendingView {
  std::string fingerprint;
  std::string name;
  std::string username;
  std::string ip;
  std::uint64_t requested_at = 0;
  bool waiting = false;
};

// The requests in order of registration. Not locked itself: the store's
// mutex covers it.
class PendingList {
 public:
  // Registers a request or renews the one with the same fingerprint, and
  // returns a receiver of its decision channel.
  Result<DecisionReceiver> add(std::string_view fingerprint, std::string_view public_key,
                               std::string_view device_name, std::string_view username, std::string_view ip,
                               platform::MonoTime now, std::uint64_t now_unix);
  // One waiter fewer; the stamp is renewed.
  void release(std::string_view fingerprint, platform::MonoTime now);
  // Removes the request; the caller puts the decision on its channel.
  Result<PendingDevice> take(std::string_view fingerprint);
  std::vector<PendingView> view(platform::MonoTime now) const;
  std::size_t size() const { return requests_.size(); }

 private:
  std::vector<PendingDevice> requests_;
};

// The approved fingerprints as the room logic checks them while it holds the
// RoomServer lock: a copy behind a lock of its own (a leaf lock), refreshed
// by the store whenever the device list changes.
class ApprovedFingerprints final : public DeviceApprovals {
 public:
  bool is_approved(std::string_view fingerprint) const override;
  void replace(const std::vector<ApprovedDevice>& devices);

 private:
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> fingerprints_;
};

class DeviceStore {
 public:
  // Reads "syncplay-devices.json" from the config folder (see the .cpp for
  // how unreadable and damaged files are handled), makes a server id and a
  // room salt when missing, and saves them.
  static std::shared_ptr<DeviceStore> open(const std::filesystem::path& config_dir,
                                           const platform::Clock& clock = platform::system_clock());
  // A store without a file: saving writes nothing and succeeds.
  static std::shared_ptr<DeviceStore> in_memory(const platform::Clock& clock = platform::system_clock());

  DeviceStore(const DeviceStore&) = delete;
  DeviceStore& operator=(const DeviceStore&) = delete;

  std::string server_id() const;
  std::string room_salt() const;
  bool find(std::string_view fingerprint) const;
  // The stored "publicKey" text of the first device with the fingerprint.
  std::optional<std::string> public_key_of(std::string_view fingerprint) const;
  std::vector<ApprovedDevice> devices() const;
  std::vector<PendingView> pending() const;
  DeviceFile content() const;

  // Device handshake.
  Result<void> approve_with_password(std::string_view fingerprint, std::string_view public_key,
                                     std::string_view device_name, std::string_view username);
  Result<DecisionReceiver> add_pending(std::string_view fingerprint, std::string_view public_key,
                                       std::string_view device_name, std::string_view username,
                                       std::string_view ip);
  void release_pending(std::string_view fingerprint);
  // Connection session after a login.
  void mark_seen(std::string_view fingerprint, std::string_view username);

  // The host's commands.
  Result<void> approve_pending(std::string_view fingerprint);
  Result<void> deny_pending(std::string_view fingerprint);
  // Removes a request without deciding: its waiters see it vanish.
  Result<PendingDevice> take_pending(std::string_view fingerprint);
  Result<void> rename(std::string_view fingerprint, std::string_view name);
  Result<void> remove(std::string_view fingerprint);
  // A new salt, saved; on a failed save the old one stays.
  Result<void> reset_room_salt();

  // Writes the file now (the store's content and path).
  Result<void> to_json();

  const std::optional<std::filesystem::path>& path() const { return path_; }
  // For RoomServer::set_device_approvals.
  std::shared_ptr<const DeviceApprovals> approvals() const { return approvals_; }

 private:
  DeviceStore(std::optional<std::filesystem::path> path, const platform::Clock& clock);
  Result<void> save_locked();
  void publish_locked() { approvals_->replace(file_.devices); }
  std::uint64_t unix_now() const;

  const std::optional<std::filesystem::path> path_;
  const platform::Clock& clock_;
  mutable std::mutex mutex_;
  DeviceFile file_;
  PendingList pending_;
  const std::shared_ptr<ApprovedFingerprints> approvals_ = std::make_shared<ApprovedFingerprints>();
  // Set when the file exists but could not be read: this run must not write
  // over what may still be a good list.
  std::optional<std::string> save_blocked_;
  // The original bytes of a file of which some entries were skipped; kept as
  // a .corrupt copy before the first save drops them.
  std::optional<std::string> keep_before_save_;
};

// The name a damaged device file is kept under: "<name>.corrupt-<unix seconds>".
std::filesystem::path corrupt_copy_path(const std::filesystem::path& file, std::int64_t unix_secs);

}  // namespace hostdesk::syncplay::devices
