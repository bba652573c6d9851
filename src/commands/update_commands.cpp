/*
 * Registers two commands of one shape: the handler starts an update operation as a task through
 * spawn_reply, and run_operation turns its result into null or a rejection.
 */
#include "commands/update_commands.h"

#include "commands/task_reply.h"
#include "orchestrator/app.h"
#include "updates/self_update.h"

namespace hostdesk::commands {

namespace {

using Operation = platform::Task<Result<void>> (*)(std::shared_ptr<orchestrator::App>);

platform::Task<void> run_operation(Operation op, std::shared_ptr<orchestrator::App> app, Reply reply) {
  auto done = co_await op(std::move(app));
  if (done) {
    reply.resolve_null();
  } else {
    reply.reject(done.error());
  }
}

}  // namespace

void add_update_commands(Dispatcher& d, std::shared_ptr<orchestrator::App> app, boost::asio::any_io_executor ex) {
  // The handlers outlive this function, so they copy what they use. `name` is only a view and must
  // point at lasting text, such as the literals below.
  const auto add = [&](std::string_view name, Operation op) {
    (void)d.add(std::string(name), [app, ex, op, name](const Args&, Reply reply) {
      spawn_reply(ex, run_operation(op, app, reply), reply, name);
    });
  };
  add("check_for_update", &updates::check_and_download);
  add("install_update", &updates::install);
}

}  // namespace hostdesk::commands
