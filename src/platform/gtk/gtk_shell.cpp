#include "platform/gtk/gtk_shell.h"

#include <glib-unix.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "logging/log.h"
#include "platform/spawn.h"
#include "platform/stop_latch.h"

namespace hostdesk::platform::gtk {

namespace {

constexpr std::string_view kTarget = "platform::gtk";
constexpr const char* kIconName = "corvanithhostdesk";

gboolean run_posted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// Starts the program again, detached, with the arguments it was started with:
// the file an update installed, else this executable. False (and an ERROR
// line) when the new copy could not be started.
bool spawn_again(const std::vector<std::string>& argv) {
  platform::SpawnRequest request;
  request.program = shell::restart_program();
  request.argv = argv;
  if (request.argv.empty()) request.argv.push_back(request.program.string());
  request.new_session = true;
  auto started = platform::spawn(request);
  if (!started) log::error(kTarget, "could not start the program again", {{"error", started.error()}});
  return started.has_value();
}

// The exit code when the restart after an update could not start the new copy.
constexpr int kRestartFailedCode = 1;

class NoTray final : public shell::Tray {
 public:
  void set_label(std::string_view, std::string) override {}
  void set_enabled(std::string_view, bool) override {}
  void set_checked(std::string_view, bool) override {}
  void set_tooltip(std::string) override {}
};

}  // namespace

void post_to_main(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)), free_posted);
}

std::unique_ptr<shell::Shell> make_shell(shell::ShellConfig config) {
  return std::make_unique<GtkShell>(std::move(config));
}

GtkShell::GtkShell(shell::ShellConfig config)
    : config_(std::move(config)),
      autostart_("corvanithhostdesk", current_exe(), {config_.autostart_argument}) {}

GtkShell::~GtkShell() {
  tray_.reset();
  if (bus_ != nullptr) g_object_unref(bus_);
  if (app_ != nullptr) g_object_unref(app_);
}

int GtkShell::run(Handlers handlers) {
  handlers_ = std::move(handlers);
  main_thread_ = std::this_thread::get_id();
  app_ = gtk_application_new(config_.app_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(app_, "startup", G_CALLBACK(on_startup), this);
  g_signal_connect(app_, "activate", G_CALLBACK(on_activate), this);
  // A stop signal asks to exit with code 0, like the tray's Quit: the run-event
  // handler turns that into the shutdown sequence.
  std::vector<guint> signal_sources;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    signal_sources.push_back(g_unix_signal_add(
        sig,
        +[](gpointer self) -> gboolean {
          static_cast<GtkShell*>(self)->request_exit(0);
          return G_SOURCE_CONTINUE;
        },
        this));
  }
  // A stop signal that came while the program was starting is acted on as
  // soon as the main loop runs.
  if (platform::stop_signal_latched()) {
    g_idle_add(
        +[](gpointer self) -> gboolean {
          static_cast<GtkShell*>(self)->request_exit(0);
          return G_SOURCE_REMOVE;
        },
        this);
  }
  // The program reads its own switches; the toolkit sees only the program
  // name, so a switch it does not know cannot make it refuse to start.
  std::string argv0 = config_.argv.empty() ? std::string("corvanithhostdesk") : config_.argv.front();
  char* args[] = {argv0.data(), nullptr};
  const int status = g_application_run(G_APPLICATION(app_), 1, args);
  for (guint id : signal_sources) g_source_remove(id);
  if (!finished_) return status;  // a second launch: the running copy was activated

  shell::RunEvent exit_event{shell::RunEvent::Kind::exit, exit_code_};
  if (handlers_.on_run_event) handlers_.on_run_event(*this, exit_event);
  tray_.reset();
  if (window_ != nullptr) gtk_widget_destroy(window_);
  window_ = nullptr;
  // Give the single-instance name back now, not at process end, so that a
  // restarted copy becomes the primary instance instead of handing over to
  // this one. (The application only queued its own release; this call's
  // answer comes after that.)
  if (bus_ != nullptr) {
    GVariant* released = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                     "org.freedesktop.DBus", "ReleaseName",
                                                     g_variant_new("(s)", config_.app_id.c_str()), nullptr,
                                                     G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (released != nullptr) g_variant_unref(released);
    g_object_unref(bus_);
    bus_ = nullptr;
  }
  g_object_unref(app_);
  app_ = nullptr;
  if (restart_) {
    // An update's restart runs once the whole process is down (the entry
    // runs it and answers for its outcome).
    if (shell::has_restart_action()) {
      shell::mark_restart_due(config_.argv);
      return 0;
    }
    // A restart that did not happen is a failure, not a clean quit: the
    // update was installed but nothing runs it.
    return spawn_again(config_.argv) ? 0 : kRestartFailedCode;
  }
  return exit_code_;
}

void GtkShell::on_startup(GApplication* app, gpointer self_ptr) {
  auto* self = static_cast<GtkShell*>(self_ptr);
  // The program lives in the tray while its window is hidden.
  g_application_hold(app);
  // Registered now (none without a session bus): kept for giving the name
  // back after the loop, when the application no longer hands it out.
  if (GDBusConnection* bus = g_application_get_dbus_connection(app))
    self->bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
  // A start that cannot go on: the line on standard error, exit code 1.
  const auto stop_start = [self, app](const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    self->finished_ = true;
    self->exit_code_ = 1;
    g_application_release(app);
    g_application_quit(app);
  };
  if (self->handlers_.claim) {
    if (auto r = self->handlers_.claim(*self); !r) return stop_start(r.error());
  }
  self->build_window();
  shell::RunEvent ready{shell::RunEvent::Kind::ready, std::nullopt};
  if (self->handlers_.on_run_event) self->handlers_.on_run_event(*self, ready);
  if (self->handlers_.setup) {
    if (auto r = self->handlers_.setup(*self); !r) stop_start("Failed to setup app: " + r.error());
  }
}

void GtkShell::on_activate(GApplication*, gpointer self_ptr) {
  auto* self = static_cast<GtkShell*>(self_ptr);
  // The first activation is this process's own start; set-up decided about
  // the window. Every later one is a second launch.
  if (!self->activated_) {
    self->activated_ = true;
    return;
  }
  if (self->handlers_.on_second_instance) self->handlers_.on_second_instance(*self, {}, {});
}

bool GtkShell::main_window_visible() const { return window_ != nullptr && gtk_widget_get_visible(window_); }

void GtkShell::unminimize_main_window() {
  if (window_ != nullptr) gtk_window_deiconify(GTK_WINDOW(window_));
}
void GtkShell::show_main_window() {
  if (window_ != nullptr) gtk_widget_show(window_);
}
void GtkShell::focus_main_window() {
  if (window_ != nullptr) gtk_window_present(GTK_WINDOW(window_));
}
void GtkShell::hide_main_window() {
  if (window_ != nullptr) gtk_widget_hide(window_);
}

void GtkShell::emit(std::string event, std::string payload_json) {
  auto deliver_now = [this, e = shell::PageEvent{std::move(event), std::move(payload_json)}]() mutable {
    if (auto now = events_.push(std::move(e))) deliver(*now);
  };
  if (on_main_thread()) {
    deliver_now();
  } else {
    post_to_main(std::move(deliver_now));
  }
}

void GtkShell::deliver(const shell::PageEvent& event) {
  if (view_ == nullptr) return;
  const auto script = shell::event_script(event.event, event.payload_json);
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

std::string GtkShell::icon_dir() const {
  std::string dir = std::string(g_get_user_runtime_dir()) + "/corvanithhostdesk";
  g_mkdir_with_parents(dir.c_str(), 0700);
  return dir;
}

Result<shell::Tray*> GtkShell::create_tray(shell::TrayConfig config) {
  if (tray_) return fail("the tray icon " + config.id + " exists already");
  auto tray = make_indicator_tray(std::move(config), icon_dir(), kIconName);
  if (tray) {
    tray_ = std::move(*tray);
  } else {
    // A desktop without the indicator library still gets its window.
    log::warn(kTarget, "no tray icon", {{"error", tray.error()}});
    tray_ = std::make_unique<NoTray>();
  }
  return tray_.get();
}

Result<void> GtkShell::write_clipboard(std::string text) {
  auto set = [text = std::move(text)] {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(),
                           static_cast<gint>(text.size()));
  };
  if (on_main_thread()) {
    set();
  } else {
    post_to_main(std::move(set));
  }
  return {};
}

Result<void> GtkShell::open_url(const std::string& url) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    std::string text = error != nullptr ? error->message : "could not open " + url;
    g_clear_error(&error);
    return fail(text);
  }
  return {};
}

Result<void> GtkShell::open_path(const std::filesystem::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  auto r = open_url(uri);
  g_free(uri);
  g_object_unref(file);
  return r;
}

void GtkShell::pick_folder(std::function<void(std::optional<std::string>)> done) {
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new("Choose a folder", window_ != nullptr ? GTK_WINDOW(window_) : nullptr,
                                  GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select", "_Cancel");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  auto* cb = new std::function<void(std::optional<std::string>)>(std::move(done));
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
        auto* answer = static_cast<std::function<void(std::optional<std::string>)>*>(data);
        std::optional<std::string> path;
        if (response == GTK_RESPONSE_ACCEPT) {
          // Only a local folder counts; names that are not UTF-8 are mended.
          if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
            char* valid = g_utf8_make_valid(name, -1);
            path = valid;
            g_free(valid);
            g_free(name);
          }
        }
        (*answer)(std::move(path));
        g_object_unref(d);
      }),
      cb,
      +[](gpointer data, GClosure*) {
        delete static_cast<std::function<void(std::optional<std::string>)>*>(data);
      },
      GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void GtkShell::request_exit(std::int32_t code) {
  post_to_main([this, code] { handle_exit_request(code); });
}

void GtkShell::handle_exit_request(std::optional<std::int32_t> code) {
  if (finished_) return;
  shell::RunEvent event{shell::RunEvent::Kind::exit_requested, code};
  if (handlers_.on_run_event) handlers_.on_run_event(*this, event);
  const bool restart = code && *code == shell::kRestartCode;
  if (event.exit_prevented && !restart) return;
  finished_ = true;
  restart_ = restart;
  exit_code_ = restart ? 0 : code.value_or(0);
  hide_main_window();
  g_application_release(G_APPLICATION(app_));
  g_application_quit(G_APPLICATION(app_));
}

bool GtkShell::window_close_requested() {
  shell::WindowEvent event{std::string(shell::kMainWindow), shell::WindowEvent::Kind::close_requested};
  if (handlers_.on_window_event) handlers_.on_window_event(*this, event);
  return event.close_prevented;
}

void GtkShell::window_destroyed() {
  window_ = nullptr;
  view_ = nullptr;
  shell::WindowEvent event{std::string(shell::kMainWindow), shell::WindowEvent::Kind::destroyed};
  if (handlers_.on_window_event) handlers_.on_window_event(*this, event);
  // The last window went away: the shell asks to exit, without a code.
  if (!finished_) handle_exit_request(std::nullopt);
}

}  // namespace hostdesk::platform::gtk
