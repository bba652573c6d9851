/*
 * Registers bodies that act on the shell, the tray actions and the app log, plus open_folder,
 * whose paths come from a callback. Bodies check their arguments first and then answer through the
 * reply, with a value, null or an error text. Shell and actions are captured by reference, so both
 * must outlive the dispatcher.
 */
#include "commands/desktop.h"

#include <system_error>

#include "lib/run_events.h"
#include "logging/app_log.h"

namespace hostdesk::commands {

namespace fs = std::filesystem;

void add_desktop_commands(Dispatcher& d, platform::shell::Shell& shell, const tray::Actions& actions) {
  auto& sh = shell;
  (void)d.add("quit_app", [&sh](const Args&, Reply reply) {
    lib::request_shutdown(sh);
    reply.resolve_null();
  });
  (void)d.add("open_url", [&sh](const Args& args, Reply reply) {
    auto url = args.text("url");
    if (!url) return reply.reject(url.error());
    if (!url->starts_with("http://") && !url->starts_with("https://")) {
      return reply.reject(std::string(kOnlyWebLinks));
    }
    auto r = sh.open_url(*url);
    r ? reply.resolve_null() : reply.reject(r.error());
  });
  (void)d.add("open_in_browser", [&actions](const Args&, Reply reply) {
    // The action is looked up on each call, so one set after registration still takes effect.
    auto r = actions.open_in_browser ? actions.open_in_browser() : fail(std::string(tray::kBrowserOff));
    r ? reply.resolve_null() : reply.reject(r.error());
  });
  (void)d.add("pick_folder", [&sh](const Args&, Reply reply) {
    // The dialog belongs to the main thread; the answer comes back from there.
    sh.post([&sh, reply]() mutable {
      // The body returns before the dialog is answered, so the callback keeps its own copy of the
      // reply. No chosen path resolves to null, not to an error.
      sh.pick_folder([reply](std::optional<std::string> path) mutable {
        path ? reply.resolve(*path) : reply.resolve_null();
      });
    });
  });
  (void)d.add("get_autostart",
              [&sh](const Args&, Reply reply) { reply.resolve(tray::autostart_enabled(sh)); });
  (void)d.add("set_autostart", [&sh, &actions](const Args& args, Reply reply) {
    auto on = args.boolean("enabled");
    if (!on) return reply.reject(on.error());
    auto r = tray::set_autostart_enabled(sh, *on);
    // The tray item and the listener are updated before the result is examined, so they also run
    // when the change failed.
    tray::sync_autostart_item(sh);
    if (actions.autostart_changed) actions.autostart_changed();
    r ? reply.resolve(*r) : reply.reject(r.error());
  });
  (void)d.add("get_logs", [](const Args&, Reply reply) {
    // The array is built from a snapshot by hand; with no entries it is "[]".
    const auto entries = logging::app_log().snapshot();
    std::string out = "[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i > 0) out += ',';
      entries[i].write_json(out);
    }
    out += ']';
    reply.resolve_json(std::move(out));
  });
  (void)d.add("clear_logs", [](const Args&, Reply reply) {
    logging::app_log().clear();
    reply.resolve_null();
  });
}

void add_open_folder(Dispatcher& d, platform::shell::Shell& shell, FolderOf folder_of) {
  (void)d.add("open_folder", [&shell, folder_of = std::move(folder_of)](const Args& args, Reply reply) {
    auto which = args.text("which");
    if (!which) return reply.reject(which.error());
    auto folder = folder_of ? folder_of(*which) : std::nullopt;
    if (!folder) return reply.reject(std::string(kUnknownFolder));
    std::error_code ec;
    // A folder that already exists is not an error here, while one that cannot be created is
    // rejected before the shell tries to open it.
    fs::create_directories(*folder, ec);
    if (ec) return reply.reject(ec.message());
    auto r = shell.open_path(*folder);
    r ? reply.resolve_null() : reply.reject(r.error());
  });
}

}  // namespace hostdesk::commands
