#pragma once
// The start-up sweep of what an earlier run left half-written when it was
// killed: the temporaries of atomic writes, a certificate store cut short,
// the copy of the program an update install was making. Only this copy of
// the program writes in these folders, and at start it has not begun to.

#include <filesystem>

#include "paths/app_dirs.h"

namespace hostdesk::orchestrator {

// Every folder the program writes temporaries in: the config and data
// folders, the certificate folder, its staging account folder and every host
// folder of either (where a store cut short between its renames is
// completed first, and "privkey.pem.new" and "fullchain.pem.new" go), the
// Jellyfin folder and Jellyfin's config folder. Only names of the program's
// own patterns, only regular files; the user's files stay, also in the
// Jellyfin folders, which hold the user's Jellyfin data.
void remove_leftover_temporaries(const paths::AppDirs& dirs);

// The update's copy beside the program file (".<name>.update-XXXXXX", as
// large as the program).
void remove_leftover_update_copies(const std::filesystem::path& program);

}  // namespace hostdesk::orchestrator
