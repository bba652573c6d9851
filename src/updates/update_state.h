#pragma once
// The self-update state as the status shows it. Only the idle state exists
// so far: nothing checks, downloads or installs yet, so the fields keep their
// start values; the update loop will write them under the same lock.

#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>

#include "platform/runtime/sync.h"

namespace hostdesk::updates {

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
  UpdateState(PackageKind kind, std::optional<std::string> channel, std::function<void()> change_hook);

  // A copy taken under the read lock.
  UpdateStatus status() const;

  // Woken when `updates.intervalMinutes` changes: the first by the self-update
  // loop, the second by the scheduled library refresh; each re-times itself.
  platform::Notify update_loop_wake;
  platform::Notify library_refresh_wake;

 private:
  mutable std::shared_mutex mutex_;
  UpdateStatus status_;
  std::function<void()> change_hook_;
};

}  // namespace hostdesk::updates
