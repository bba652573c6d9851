#pragma once
// One running copy per set of folders. The session bus hands a second launch
// over to the running copy; a copy that cannot reach it there (no bus, another
// bus) still finds it through an advisory lock on a file in the config folder
// and stops before it touches anything.

#include <filesystem>
#include <string_view>

#include "platform/result.h"

namespace hostdesk::paths {

inline constexpr std::string_view kInstanceLockName = "instance.lock";
inline constexpr std::string_view kAlreadyRunning = "CorvanithHostdesk is already running with these folders";

// Takes the lock on "<config_dir>/instance.lock" for this process, creating
// the folder (0700) and the file (0600) when missing; the lock goes with the
// process and is not inherited by programs it starts. Fails with
// kAlreadyRunning when another process holds it. Any other problem (a folder
// that cannot be made, a read-only file system) is logged at warn and the
// program goes on without the lock. A second call while held does nothing.
Result<void> claim_instance(const std::filesystem::path& config_dir);

// Gives the lock up, so that the copy a restart starts can take it: call it
// after the last file of this run was written and before the new copy is
// started. Nothing happens when no lock is held.
void release_instance();

// True while this process holds the lock.
bool instance_claimed();

}  // namespace hostdesk::paths
