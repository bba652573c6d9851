#pragma once
// The self-update state: the ten fields the status shows, the kept download,
// the busy lock that keeps a check and an install apart, the updater, and
// the two wake-ups of the update interval.
//
// Locking: the ten fields sit under one reader-writer lock, written in short
// sections by change(), which calls the change hook after the lock is
// released; the kept download has a mutex of its own. Neither is held across
// a wait. `busy` is taken without waiting (try_lock) by a check and by an
// install and held across their waits.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "platform/runtime/sync.h"

namespace hostdesk::updates {

class Updater;
struct PendingDownload;

// How the program was packaged, when the packaging tells.
enum class PackageKind : std::uint8_t { unknown, appimage, nsis, deb, rpm, msi };

struct UpdateStatus {
  std::string phase = "idle";
  std::optional<std::string> version;
  std::optional<std::string> notes;
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  std::optional<std::string> error;
  std::optional<std::uint64_t> last_check;
  bool unattended = true;
  bool supported = true;
  std::optional<std::string> managed_by;

  bool operator==(const UpdateStatus&) const = default;
};

// Unattended installs are allowed for self-contained packages and when the
// kind is unknown; system packages (deb, rpm, MSI) wait for the user.
bool unattended_for(PackageKind kind);

class UpdateState {
 public:
  UpdateState(PackageKind kind, std::optional<std::string> channel, std::function<void()> change_hook,
              std::shared_ptr<const Updater> updater = nullptr);

  // A copy taken under the read lock.
  UpdateStatus status() const;
  // Edits the fields under the write lock, then calls the change hook.
  void change(const std::function<void(UpdateStatus&)>& edit);

  // The install channel, fixed for the process (none: the copy updates itself).
  const std::optional<std::string>& channel() const { return channel_; }
  const std::shared_ptr<const Updater>& updater() const { return updater_; }

  std::shared_ptr<const PendingDownload> pending() const;
  void set_pending(std::shared_ptr<const PendingDownload> pending);

  // The version whose start failed after an install (restart_trial.h): it
  // is not installed unattended. Set once at start.
  std::optional<std::string> failed_version() const;
  void set_failed_version(std::string version);

  // Asks for the ordered shutdown that ends in the restart; set by the
  // shell's set-up (unset: nothing is asked).
  void set_shutdown_request(std::function<void()> request);
  void request_shutdown() const;

  // Taken without waiting by a check and by an install.
  platform::AsyncMutex busy;

  // Woken when `updates.intervalMinutes` changes: the first by the self-update
  // loop, the second by the scheduled library refresh; each re-times itself.
  platform::Notify update_loop_wake;
  platform::Notify library_refresh_wake;
  // Waits the update loop has begun, each with its deadline already fixed:
  // a test that steps the clock waits for the next one before each step.
  std::atomic<std::uint64_t> loop_waits{0};

 private:
  mutable std::shared_mutex mutex_;
  UpdateStatus status_;
  const std::optional<std::string> channel_;
  std::function<void()> change_hook_;
  const std::shared_ptr<const Updater> updater_;

  mutable std::mutex pending_mutex_;
  std::shared_ptr<const PendingDownload> pending_;  // pending_mutex_
  std::function<void()> shutdown_request_;          // pending_mutex_
  std::optional<std::string> failed_version_;       // pending_mutex_
};

}  // namespace hostdesk::updates
