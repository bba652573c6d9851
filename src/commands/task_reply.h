#pragma once
// A command body that runs as a task of its own: an exception that ends the
// task is logged and answers the call, so the page never waits for nothing.

#include <boost/asio/any_io_executor.hpp>
#include <string_view>

#include "commands/dispatch.h"
#include "platform/runtime/runtime.h"

namespace hostdesk::commands {

void spawn_reply(boost::asio::any_io_executor ex, platform::Task<void> task, Reply reply, std::string_view name);

}  // namespace hostdesk::commands
