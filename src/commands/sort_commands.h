#pragma once
// The episode sort commands: the preview of a folder, its sort, the undo of
// its last sort and the folders that have one on record.

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "commands/dispatch.h"

namespace hostdesk::orchestrator {
class App;
}

namespace hostdesk::commands {

void add_sort_commands(Dispatcher& dispatcher, std::shared_ptr<orchestrator::App> app,
                       boost::asio::any_io_executor executor);

}  // namespace hostdesk::commands
