// A copy of the program's shell start with a stand-in for the application
// object, for the end-to-end shell tests: the same GTK shell, set-up, tray,
// dispatcher and desktop commands, plus
//   - get_state answering {"harness":true}, and one "status" and one "log"
//     event emitted during set-up (before the page listens);
//   - a probe script in the page that drives the bridge and reports what it
//     sees through the harness-only command "test_report";
//   - application actions on the session bus for what a test cannot do
//     through the page: "close-window", "invoke" (a JSON call), "restart",
//     "read-clipboard".
// Reports go to $HARNESS_OUT/page.log, one line per report; the process id to
// $HARNESS_OUT/pid.

#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

#include "commands/desktop.h"
#include "lib/run_events.h"
#include "lib/shell_setup.h"
#include "platform/gtk/gtk_shell.h"

namespace {

namespace shell = hostdesk::platform::shell;
namespace fs = std::filesystem;

// The variable is read on each call; without it the output goes to the current folder.
fs::path out_dir() {
  const char* d = std::getenv("HARNESS_OUT");
  return d != nullptr ? fs::path(d) : fs::current_path();
}

// The lock keeps lines from different threads apart. The stream is a temporary, so each line is
// flushed and the file closed before the call returns, and a test can read it while the harness
// runs.
void report(const std::string& line) {
  static std::mutex m;
  std::lock_guard lock(m);
  std::ofstream(out_dir() / "page.log", std::ios::app) << line << "\n";
}

// The listeners are set up before h.ready(). The three calls in the loop must be refused: a name
// in the wrong case, a string where a switch is expected and a file URL; one that succeeds is
// reported as "unexpected_ok". Awaited reports keep their order, while "status" and "log" may fall
// between them. A failure outside the try blocks ends the script, so "probe_done" means it got to
// the end.
constexpr const char* kProbe = R"js(
document.addEventListener("DOMContentLoaded", async function () {
  const h = window.__hostdesk;
  const report = (event, payload) => h.invoke("test_report", { event, payload });
  h.listen("status", (p) => report("status", p));
  h.listen("log", (p) => report("log", p));
  h.ready();
  try { await report("get_state", await h.invoke("get_state")); } catch (e) { await report("get_state_failed", e); }
  for (const [cmd, args] of [["get_State", {}], ["set_autostart", { enabled: "yes" }], ["open_url", { url: "file:///etc/passwd" }]]) {
    try { await h.invoke(cmd, args); await report("unexpected_ok", cmd); } catch (e) { await report("rejected", e); }
  }
  await report("open_url", await h.invoke("open_url", { url: "https://example.org/watch?v=1" }));
  await h.writeText("room.example.org:8999");
  await report("probe_done", true);
});
)js";

// Takes the head of GTK's window list; null while there is no application or no window.
GtkWindow* main_window() {
  auto* app = GTK_APPLICATION(g_application_get_default());
  GList* windows = app != nullptr ? gtk_application_get_windows(app) : nullptr;
  return windows != nullptr ? GTK_WINDOW(windows->data) : nullptr;
}

// Needs the default application to exist already, which is why it is called from the set-up
// handler and not from main directly.
void add_test_actions(shell::Shell& sh, const shell::InvokeHandler& invoke) {
  auto* app = G_ACTION_MAP(g_application_get_default());
  struct Ctx {
    shell::Shell* shell;
    shell::InvokeHandler invoke;
  };
  auto* ctx = new Ctx{&sh, invoke};  // lives as long as the process

  // gtk_window_close acts like the window's close button, so the shell's own handling of a close
  // request is what gets tested.
  GSimpleAction* close = g_simple_action_new("close-window", nullptr);
  g_signal_connect(close, "activate", G_CALLBACK((+[](GSimpleAction*, GVariant*, gpointer) {
                     if (auto* w = main_window()) gtk_window_close(w);
                   })),
                   nullptr);
  g_action_map_add_action(app, G_ACTION(close));

  // The parameter is one JSON string with "cmd" and, if wanted, "args"; {"cmd":"get_state"} runs
  // with an empty object as arguments. The answer is written to page.log after "reply " or "reject
  // ".
  GSimpleAction* call = g_simple_action_new("invoke", G_VARIANT_TYPE_STRING);
  g_signal_connect(
      call, "activate", G_CALLBACK((+[](GSimpleAction*, GVariant* param, gpointer data) {
        auto* c = static_cast<Ctx*>(data);
        auto msg = nlohmann::json::parse(g_variant_get_string(param, nullptr));
        shell::Invoke in{msg["cmd"].get<std::string>(), msg.value("args", nlohmann::json::object())};
        c->invoke(std::move(in), shell::Reply([](bool ok, std::string text) {
                    report(std::string(ok ? "reply " : "reject ") + text);
                  }));
      })),
      ctx);
  g_action_map_add_action(app, G_ACTION(call));

  GSimpleAction* clip = g_simple_action_new("read-clipboard", nullptr);
  g_signal_connect(clip, "activate", G_CALLBACK((+[](GSimpleAction*, GVariant*, gpointer) {
                     // Waiting for the text runs the main loop, so other events may be handled
                     // meanwhile. The result is null when the clipboard holds no text, which is
                     // reported as "clipboard " with nothing after it.
                     char* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
                     report(std::string("clipboard ") + (text != nullptr ? text : ""));
                     g_free(text);
                   })),
                   nullptr);
  g_action_map_add_action(app, G_ACTION(clip));

  GSimpleAction* restart = g_simple_action_new("restart", nullptr);
  g_signal_connect(restart, "activate", G_CALLBACK((+[](GSimpleAction*, GVariant*, gpointer data) {
                     auto* c = static_cast<Ctx*>(data);
                     // Set before the shutdown is requested, so that the shutdown already finds
                     // the flag in place.
                     hostdesk::lib::run_flags().restart_after_shutdown.exchange(true);
                     hostdesk::lib::request_shutdown(*c->shell);
                   })),
                   ctx);
  g_action_map_add_action(app, G_ACTION(restart));
}

}  // namespace

int main(int argc, char** argv) {
  // The temporary stream closes at the end of this statement, so the pid is on disk before the
  // shell is made.
  std::ofstream(out_dir() / "pid") << getpid() << "\n";
  shell::set_shell_factory(&hostdesk::platform::gtk::make_shell);
  shell::ShellConfig config;
  config.argv.assign(argv, argv + argc);
  config.extra_user_scripts.push_back(kProbe);
  bool minimized = false;
  // Only the whole word counts: "--minimized=1" leaves the flag false.
  for (int i = 1; i < argc; ++i) minimized = minimized || std::string(argv[i]) == "--minimized";

  const auto factory = shell::shell_factory();
  auto sh = factory(config);
  hostdesk::commands::Dispatcher dispatcher(hostdesk::lib::run_detached);
  hostdesk::tray::Actions actions;
  // Stands in for building the application: it registers the commands, fills in the tray action,
  // emits the two early events and returns nearly empty parts.
  auto builder = [](hostdesk::lib::SetupContext& ctx) -> hostdesk::Result<hostdesk::lib::AppParts> {
    auto& s = ctx.shell;
    (void)ctx.commands.add("get_state", [](const hostdesk::commands::Args&, shell::Reply reply) {
      reply.resolve(nlohmann::json{{"harness", true}});
    });
    hostdesk::commands::add_open_folder(ctx.commands, s,
                                        [](std::string_view which) -> std::optional<fs::path> {
                                          // Only "data" names a folder here; another word gives no
                                          // path.
                                          if (which == "data") return out_dir() / "data";
                                          return std::nullopt;
                                        });
    // Capturing the reference is sound after the builder returns, as it refers to the shell
    // itself, which main keeps until its end.
    ctx.tray_actions.open_in_browser = [&s] {
      return hostdesk::tray::open_sign_in(s, 8097, "harness-token");
    };
    s.emit("status", R"({"version":"test","syncplay":{"running":false}})");
    s.emit("log", R"({"seq":1,"time":0,"level":"info","target":"lib","message":"harness started"})");
    hostdesk::lib::AppParts parts;
    parts.browser_enabled = true;
    return parts;
  };
  auto handlers =
      hostdesk::lib::make_handlers(dispatcher, actions, minimized, builder, hostdesk::lib::claim_folders);
  // Copied before the handler is replaced; otherwise the wrapper would call itself without end.
  auto inner_invoke = handlers.invoke;
  handlers.invoke = [inner_invoke](shell::Invoke call, shell::Reply reply) {
    // Answered here, so the dispatcher never sees it. Event "probe_done" with payload true becomes
    // the line "probe_done true"; a missing event is written as "?" and a missing payload as null.
    if (call.command == "test_report") {
      report(call.args.value("event", std::string("?")) + " " +
             call.args.value("payload", nlohmann::json()).dump());
      reply.resolve_null();
      return;
    }
    inner_invoke(std::move(call), std::move(reply));
  };
  auto setup = handlers.setup;
  handlers.setup = [setup, inner_invoke](shell::Shell& s) {
    // The actions get the unwrapped handler, so a "test_report" sent over the bus goes to the
    // dispatcher. They are added before the real set-up runs.
    add_test_actions(s, inner_invoke);
    return setup(s);
  };
  const int code = sh->run(std::move(handlers));
  // Done while the shell still exists, since the sink is tied to it and the shell is destroyed
  // when main returns.
  hostdesk::lib::detach_log_sink(*sh);
  return code;
}
