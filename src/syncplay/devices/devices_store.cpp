/*
 * Keeps the approved devices and the open approval requests, and turns logins and host commands
 * into changes of them. A request enters through add_pending, which hands back a receiver;
 * approve_pending, approve_with_password or deny_pending then takes it off the list and sends the
 * decision to its channel. When devices are added or removed the order is file_, publish_locked,
 * save_locked, so the room logic sees the change even if the disk write fails. The _locked methods
 * expect mutex_ to be held; open may publish without it because nobody else has the store yet.
 */
#include "syncplay/devices/devices_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "logging/log.h"
#include "platform/crypto/random.h"
#include "platform/encoding.h"
#include "syncplay/devices/devices_persist.h"

namespace hostdesk::syncplay::devices {
namespace {

constexpr std::string_view kTarget = "syncplay::devices";

}  // namespace

std::string new_server_id() {
  const auto bytes = platform::crypto::random_array<16>();
  return platform::hex_encode(platform::ByteView(bytes.data(), bytes.size()));
}

std::string new_room_salt() {
  std::string out;
  // A value of 0 to 25 is added to 'A', so 0 gives 'A' and 25 gives 'Z'.
  for (int i = 0; i < 10; ++i) out += static_cast<char>('A' + platform::crypto::random_below(26));
  return out;
}

// ---- PendingList ---------------------------------------------------------

Result<DecisionReceiver> PendingList::add(std::string_view fingerprint, std::string_view public_key,
                                          std::string_view device_name, std::string_view username,
                                          std::string_view ip, platform::MonoTime now,
                                          std::uint64_t now_unix) {
  // Stale requests go first, so they neither count towards the limits below nor get renewed. A
  // request with waiters is not stale, however old its stamp is.
  std::erase_if(requests_, [&](const PendingDevice& p) { return p.stale(now); });
  for (PendingDevice& p : requests_) {
    // A renewal is handled before the limits, so a device already on the list is not refused when
    // the list is full. It joins the same decision channel as the earlier waiters; requested_at
    // and public_key keep their first values.
    if (p.fingerprint != fingerprint) continue;
    p.name = clean_device_name(device_name);
    p.username = std::string(username);
    p.ip = std::string(ip);
    ++p.waiters;
    p.stamp = now;
    return p.decision.subscribe();
  }
  const auto same_ip =
      std::count_if(requests_.begin(), requests_.end(), [&](const PendingDevice& p) { return p.ip == ip; });
  // Both limits are tested before the new entry is added: with 3 requests from one address the
  // fourth is refused, and with 50 in all the next one is, whatever its address.
  if (requests_.size() >= kMaxPendingRequests || static_cast<std::size_t>(same_ip) >= kMaxPendingPerIp) {
    return fail(std::string(kTooManyPending));
  }
  PendingDevice& p = requests_.emplace_back();
  p.fingerprint = std::string(fingerprint);
  p.name = clean_device_name(device_name);
  p.username = std::string(username);
  p.ip = std::string(ip);
  p.requested_at = now_unix;
  p.public_key = std::string(public_key);
  p.stamp = now;
  // Counts the caller that gets the receiver. release is its counterpart; without it the request
  // would never become stale.
  p.waiters = 1;
  return p.decision.subscribe();
}

void PendingList::release(std::string_view fingerprint, platform::MonoTime now) {
  for (PendingDevice& p : requests_) {
    if (p.fingerprint != fingerprint) continue;
    if (p.waiters > 0) --p.waiters;
    // The staleness period runs from the last release, not from the registration. The entry stays
    // listed meanwhile, so the host can still decide on it and a returning device finds it again.
    p.stamp = now;
    return;
  }
}

Result<PendingDevice> PendingList::take(std::string_view fingerprint) {
  auto it = std::find_if(requests_.begin(), requests_.end(),
                         [&](const PendingDevice& p) { return p.fingerprint == fingerprint; });
  if (it == requests_.end()) return fail(std::string(kNoLongerWaiting));
  // The whole request is moved out before the erase, decision sender included, so the channel
  // outlives the list entry and the caller can still send on it.
  PendingDevice out = std::move(*it);
  requests_.erase(it);
  return out;
}

std::vector<PendingView> PendingList::view(platform::MonoTime now) const {
  std::vector<PendingView> out;
  for (const PendingDevice& p : requests_) {
    // This method is const and cannot erase, so stale requests are only hidden here; the next add
    // drops them.
    if (p.stale(now)) continue;
    out.push_back({p.fingerprint, p.name, p.username, p.ip, p.requested_at, p.waiters > 0});
  }
  return out;
}

// ---- ApprovedFingerprints ------------------------------------------------

bool ApprovedFingerprints::is_approved(std::string_view fingerprint) const {
  std::lock_guard lock(mutex_);
  return fingerprints_.find(fingerprint) != fingerprints_.end();
}

void ApprovedFingerprints::replace(const std::vector<ApprovedDevice>& devices) {
  // The new set is built before the lock is taken, so is_approved waits only for the swap.
  // Duplicate fingerprints collapse into one entry.
  std::set<std::string, std::less<>> next;
  for (const ApprovedDevice& d : devices) next.insert(d.fingerprint);
  std::lock_guard lock(mutex_);
  fingerprints_ = std::move(next);
}

// ---- DeviceStore ---------------------------------------------------------

DeviceStore::DeviceStore(std::optional<std::filesystem::path> path, const platform::Clock& clock)
    : path_(std::move(path)), clock_(clock) {}

std::shared_ptr<DeviceStore> DeviceStore::in_memory(const platform::Clock& clock) {
  // The constructor is private, which rules out make_shared here.
  std::shared_ptr<DeviceStore> store(new DeviceStore(std::nullopt, clock));
  // There is no file to load, so both values are made new for each such store. The approvals need
  // no publishing because the device list is empty.
  store->file_.server_id = new_server_id();
  store->file_.room_salt = new_room_salt();
  return store;
}

std::shared_ptr<DeviceStore> DeviceStore::open(const std::filesystem::path& config_dir,
                                               const platform::Clock& clock) {
  std::shared_ptr<DeviceStore> store(new DeviceStore(config_dir / kDeviceFileName, clock));
  const std::filesystem::path& path = *store->path_;
  LoadedDeviceFile loaded = load_device_file(path, clock);
  store->file_ = std::move(loaded.file);
  store->save_blocked_ = std::move(loaded.save_blocked);
  store->keep_before_save_ = std::move(loaded.keep_before_save);
  // Publishes the loaded devices before the store is handed out, so approvals() knows them from
  // the start.
  store->publish_locked();

  // Tracks whether a value was missing, so that a complete file is not rewritten at each start.
  // After a missing file both values are made and the file is created here.
  bool made = false;
  if (store->file_.server_id.empty()) {
    store->file_.server_id = new_server_id();
    made = true;
  }
  if (store->file_.room_salt.empty()) {
    store->file_.room_salt = new_room_salt();
    made = true;
  }
  // With saving blocked the new values live in memory for this run only. A failed save is logged
  // and the store is still returned, usable in memory.
  if (made && !store->save_blocked_) {
    std::lock_guard lock(store->mutex_);
    if (auto saved = store->save_locked(); !saved) {
      log::warn(kTarget, "could not save the Syncplay device list", {{"error", saved.error()}});
    }
  }
  return store;
}

std::uint64_t DeviceStore::unix_now() const {
  const std::int64_t secs = clock_.wall_unix();
  // A clock set before 1970 gives a negative time, which would turn into a huge unsigned number;
  // it is stored as 0.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::string DeviceStore::server_id() const {
  std::lock_guard lock(mutex_);
  return file_.server_id;
}

std::string DeviceStore::room_salt() const {
  std::lock_guard lock(mutex_);
  return file_.room_salt;
}

bool DeviceStore::find(std::string_view fingerprint) const {
  std::lock_guard lock(mutex_);
  return std::any_of(file_.devices.begin(), file_.devices.end(),
                     [&](const ApprovedDevice& d) { return d.fingerprint == fingerprint; });
}

std::optional<std::string> DeviceStore::public_key_of(std::string_view fingerprint) const {
  std::lock_guard lock(mutex_);
  for (const ApprovedDevice& d : file_.devices) {
    if (d.fingerprint == fingerprint) return d.public_key;
  }
  return std::nullopt;
}

std::vector<ApprovedDevice> DeviceStore::devices() const {
  std::lock_guard lock(mutex_);
  // Returns a copy made under the lock, so the caller can walk it while other threads change the
  // list.
  return file_.devices;
}

std::vector<PendingView> DeviceStore::pending() const {
  std::lock_guard lock(mutex_);
  return pending_.view(clock_.now_mono());
}

DeviceFile DeviceStore::content() const {
  std::lock_guard lock(mutex_);
  return file_;
}

Result<void> DeviceStore::approve_with_password(std::string_view fingerprint, std::string_view public_key,
                                                std::string_view device_name, std::string_view username) {
  std::lock_guard lock(mutex_);
  for (const ApprovedDevice& d : file_.devices) {
    // A device that is already listed counts as success: its name, times and key stay as they are
    // and nothing is written. mark_seen is what updates a known device.
    if (d.fingerprint == fingerprint) return {};
  }
  // The device may also have an open request from another connection. It is taken off the list
  // here and answered below, so the host is not asked about a device that is already approved.
  auto request = pending_.take(fingerprint);
  const std::uint64_t now = unix_now();
  file_.devices.push_back({std::string(fingerprint), std::string(public_key), clean_device_name(device_name),
                           now, now, std::string(username)});
  publish_locked();
  auto saved = save_locked();
  // Sent after publishing, so a woken waiter already finds the fingerprint approved, and sent even
  // when the save failed.
  if (request) request->decision.send(Decision::approved);
  return saved;
}

Result<DecisionReceiver> DeviceStore::add_pending(std::string_view fingerprint, std::string_view public_key,
                                                  std::string_view device_name, std::string_view username,
                                                  std::string_view ip) {
  std::lock_guard lock(mutex_);
  return pending_.add(fingerprint, public_key, device_name, username, ip, clock_.now_mono(), unix_now());
}

void DeviceStore::release_pending(std::string_view fingerprint) {
  std::lock_guard lock(mutex_);
  pending_.release(fingerprint, clock_.now_mono());
}

void DeviceStore::mark_seen(std::string_view fingerprint, std::string_view username) {
  std::lock_guard lock(mutex_);
  for (ApprovedDevice& d : file_.devices) {
    if (d.fingerprint != fingerprint) continue;
    d.last_seen = unix_now();
    d.last_username = std::string(username);
    // The caller gets no error from this method, so a failed save is only logged; the new time and
    // user name stay in memory and go out with the next successful save.
    if (auto saved = save_locked(); !saved) {
      log::warn(kTarget, "could not save the Syncplay device list", {{"error", saved.error()}});
    }
    return;
  }
}

Result<void> DeviceStore::approve_pending(std::string_view fingerprint) {
  std::lock_guard lock(mutex_);
  auto request = pending_.take(fingerprint);
  if (!request) return std::unexpected(request.error());
  // The device can have been approved by password while its request was open. Adding it again
  // would leave two entries with one fingerprint, so only the decision is sent.
  const bool listed = std::any_of(file_.devices.begin(), file_.devices.end(),
                                  [&](const ApprovedDevice& d) { return d.fingerprint == fingerprint; });
  Result<void> saved;
  if (!listed) {
    const std::uint64_t now = unix_now();
    file_.devices.push_back(
        {request->fingerprint, request->public_key, request->name, now, now, request->username});
    publish_locked();
    saved = save_locked();
  }
  // The device is approved in memory either way; the waiting connection is
  // admitted even when the file could not be written.
  request->decision.send(Decision::approved);
  return saved;
}

Result<void> DeviceStore::deny_pending(std::string_view fingerprint) {
  std::lock_guard lock(mutex_);
  auto request = pending_.take(fingerprint);
  if (!request) return std::unexpected(request.error());
  request->decision.send(Decision::denied);
  return {};
}

Result<PendingDevice> DeviceStore::take_pending(std::string_view fingerprint) {
  std::lock_guard lock(mutex_);
  return pending_.take(fingerprint);
}

Result<void> DeviceStore::rename(std::string_view fingerprint, std::string_view name) {
  std::lock_guard lock(mutex_);
  for (ApprovedDevice& d : file_.devices) {
    if (d.fingerprint != fingerprint) continue;
    d.name = clean_device_name(name);
    // No publishing is needed because the set of fingerprints does not change. The new name stays
    // in memory even when this save fails.
    return save_locked();
  }
  return fail(std::string(kNoSuchDevice));
}

Result<void> DeviceStore::remove(std::string_view fingerprint) {
  std::lock_guard lock(mutex_);
  // Erases all entries with the fingerprint, since a file that was read may hold duplicates; one
  // left behind would be published as approved again.
  const auto removed =
      std::erase_if(file_.devices, [&](const ApprovedDevice& d) { return d.fingerprint == fingerprint; });
  if (removed == 0) return fail(std::string(kNoSuchDevice));
  publish_locked();
  return save_locked();
}

Result<void> DeviceStore::reset_room_salt() {
  std::lock_guard lock(mutex_);
  // The running server keeps the old salt when the new one cannot be saved,
  // so memory keeps it too: a salt nobody stored would change every managed
  // room at the next start.
  std::string old = std::exchange(file_.room_salt, new_room_salt());
  auto saved = save_locked();
  if (!saved) file_.room_salt = std::move(old);
  return saved;
}

Result<void> DeviceStore::to_json() {
  std::lock_guard lock(mutex_);
  return save_locked();
}

Result<void> DeviceStore::save_locked() {
  // An in-memory store has no path and reports success, so callers need no special case for it.
  if (!path_) return {};
  if (save_blocked_) return fail(*save_blocked_);
  if (keep_before_save_) {
    auto kept = keep_corrupt_copy(*path_, *keep_before_save_, clock_.wall_unix());
    // Without the copy the write below would destroy the skipped entries, so the save is given up.
    // The bytes stay set and the next save tries again.
    if (!kept) return std::unexpected(kept.error());
    // Cleared once the copy exists, so a failure of the write below does not lead to a second
    // copy.
    keep_before_save_.reset();
  }
  return write_device_file(*path_, serialize_device_file(file_));
}

}  // namespace hostdesk::syncplay::devices
