#pragma once
// check_for_update and install_update: the self-update's check (with the
// download of an offer) and its install, each awaited in a task of its own.

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "commands/dispatch.h"

namespace hostdesk::orchestrator {
class App;
}

namespace hostdesk::commands {

void add_update_commands(Dispatcher& dispatcher, std::shared_ptr<orchestrator::App> app,
                         boost::asio::any_io_executor executor);

}  // namespace hostdesk::commands
