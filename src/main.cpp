/*
 * Registers the GTK shell factory, then runs the program with a callback that starts the shell
 * using an app builder.
 */
#include "lib/run.h"
#include "lib/shell_setup.h"
#include "orchestrator/app_builder.h"
#include "platform/gtk/gtk_shell.h"

int main(int argc, char** argv) {
  hostdesk::platform::shell::set_shell_factory(&hostdesk::platform::gtk::make_shell);
  return hostdesk::lib::run(argc, argv, [](hostdesk::lib::EntryContext& ctx) {
    return hostdesk::lib::start_shell(ctx, hostdesk::orchestrator::make_app_builder(ctx));
  });
}
