/*
 * Starts a command's task on the given executor and turns an exception that ends it into a log
 * entry and a rejection.
 */
#include "commands/task_reply.h"

#include <boost/asio/co_spawn.hpp>
#include <exception>

#include "logging/log.h"

namespace hostdesk::commands {

void spawn_reply(boost::asio::any_io_executor ex, platform::Task<void> task, Reply reply, std::string_view name) {
  boost::asio::co_spawn(ex, std::move(task), [reply, name](std::exception_ptr e) mutable {
    if (!e) return;
    std::string text = "the command stopped";
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      text = ex.what();
    }
    log::error("commands", "command failed", {{"command", name}, {"error", text}});
    // The body may have answered before it threw, so only a call still open is rejected.
    if (!reply.answered()) reply.reject(text);
  });
}

}  // namespace hostdesk::commands
