#pragma once
// The sorting App does for its auto-sort task unless told otherwise.

#include <memory>

#include "orchestrator/services.h"

namespace hostdesk::orchestrator {

class App;

// Sorts through App::save_sort_log and rescans through App::jellyfin_rescan;
// holds App weakly (App owns it).
std::shared_ptr<SortService> app_sort_service(const std::shared_ptr<App>& app);

}  // namespace hostdesk::orchestrator
