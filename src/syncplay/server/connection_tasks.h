#pragma once
// The connection tasks of one server, which a stop aborts.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>

namespace hostdesk::syncplay {

struct ServerContext;

// Starts `task` on `ex` as one of the server's connection tasks: a stop of
// the server aborts it. When the server is already stopping the task never
// starts (destroying it closes what it holds) and the call returns false.
bool spawn_connection_task(const std::shared_ptr<ServerContext>& ctx, const boost::asio::any_io_executor& ex,
                           boost::asio::awaitable<void> task);

}  // namespace hostdesk::syncplay
