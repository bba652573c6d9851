/*
 * Carries out the Jellyfin commands: a registered body reads its arguments, builds a coroutine and
 * spawns it, and the reply is answered when the result is in; sign-out alone is answered on the
 * spot. Set-up and sign-in talk to the server through a token-less context and store the session
 * they obtain in App. Library, browse and delete calls are instead handed to App as callables that
 * receive their context from it. A returned error becomes the rejection text, while failures of
 * follow-up work, such as Quick Connect or the clean-up after a delete, are only logged.
 */
#include "commands/jellyfin_commands.h"

#include <fmt/format.h>

#include "commands/task_reply.h"
#include "jellyfin/quick_connect.h"
#include "jellyfin/server_info.h"
#include "jellyfin/supervisor.h"
#include "logging/log.h"
#include "orchestrator/app.h"
#include "platform/json.h"
#include "secrets/unicode_space.h"

namespace hostdesk::commands {

namespace {

namespace api = jellyfin::api;
namespace library = jellyfin::library;
using orchestrator::App;
using orchestrator::StateSnapshot;
using platform::json::Json;

constexpr std::string_view kTarget = "commands::jellyfin";

// Counts characters rather than bytes by skipping UTF-8 continuation bytes, which have the bit
// pattern 10xxxxxx. For "é", stored as C3 A9, the first byte masks to C0 and counts, the second
// masks to 80 and does not, giving 1. A password of three such letters is six bytes long but still
// falls short of the minimum of 4.
std::size_t scalar_count(std::string_view utf8) {
  std::size_t n = 0;
  for (char c : utf8)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// One wizard call on the token-less context.
platform::Task<api::ApiResult<void>> wizard_step(const api::JellyfinApi& anon, std::string method, std::string path,
                                                 std::optional<Json> body, std::string label) {
  // The request starts without a body and gets JSON only when one was passed. The context is held
  // by reference, so the caller must keep it alive until this task has been awaited; the strings
  // are taken by value and live in the coroutine's frame.
  auto req = anon.request(std::move(method), std::move(path));
  if (body) req.json(platform::json::dump(*body));
  auto reply = co_await anon.send(std::move(req), std::move(label));
  // Only success or failure matters to the wizard, so the content of a good reply is dropped here.
  if (!reply) co_return std::unexpected(reply.error());
  co_return api::ApiResult<void>{};
}

// The void-returning form of a call under the rule.
using Call = App::JellyfinCall;

std::string device_id_of(const App& app) { return app.settings().jellyfin.device_id; }

}  // namespace

// Checks the input first, then the server's state, then runs the wizard, signs in and stores the
// session. Nothing is undone when a later stage fails: if the wizard finished but the sign-in or
// the storing did not, the account already exists on the server, and jellyfin_login is the way to
// carry on.
platform::Task<Result<StateSnapshot>> jellyfin_setup(std::shared_ptr<App> app, std::string server_name,
                                                     std::string username, std::string password) {
  // The trimmed name is used both to create the account and to sign in, so the two agree. The
  // password is passed on exactly as typed, spaces included.
  const std::string user(secrets::trim_space(username));
  if (user.empty()) co_return fail(std::string(kChooseUsername));
  if (scalar_count(password) < kMinPasswordChars) co_return fail(std::string(kShortPassword));
  auto port = app->jellyfin_port();
  if (!port) co_return fail(port.error());
  const api::JellyfinApi anon(*port, device_id_of(*app), std::nullopt);
  // Asked before any wizard call, so that a server already set up is left untouched and the user
  // is pointed to signing in.
  auto info = co_await api::public_info(anon);
  if (!info) co_return fail(info.error().text);
  if (info->startup_wizard_completed) co_return fail(std::string(kAlreadySetUp));
  std::string name(secrets::trim_space(server_name));
  if (name.empty()) name = kDefaultServerName;

  struct Step {
    const char* method;
    const char* path;
    std::optional<Json> body;
    const char* label;
  };
  // The order is part of the exchange with the server: the account is created before the wizard is
  // closed, and "/Startup/Complete" must stay last. The reply to the GET on "/Startup/User" is not
  // read; the call counts only for its place ahead of the POST to the same path.
  const Step steps[] = {
      {"POST", "/Startup/Configuration",
       Json{{"ServerName", name}, {"UICulture", "en-US"}, {"MetadataCountryCode", "US"},
            {"PreferredMetadataLanguage", "en"}},
       "startup configuration"},
      {"GET", "/Startup/User", std::nullopt, "startup user"},
      {"POST", "/Startup/User", Json{{"Name", user}, {"Password", password}}, "create administrator"},
      {"POST", "/Startup/RemoteAccess", Json{{"EnableRemoteAccess", true}, {"EnableAutomaticPortMapping", false}},
       "remote access"},
      {"POST", "/Startup/Complete", std::nullopt, "finish setup"},
  };
  // Stops at the first failing step and returns its text, so "finish setup" is never sent after an
  // earlier step has failed.
  for (const auto& step : steps) {
    auto call = wizard_step(anon, step.method, step.path, step.body, step.label);
    auto done = co_await std::move(call);
    if (!done) co_return fail(done.error().text);
  }
  auto signed_in = co_await api::authenticate_by_name(anon, user, password);
  if (!signed_in) co_return fail(signed_in.error().text);
  {
    // Needs a second context because this call carries the new token. It must come before the
    // session is moved into App below, as the token is still read from signed_in here. A failure
    // is logged and set-up goes on, since the server is usable without Quick Connect.
    const api::JellyfinApi authed(*port, device_id_of(*app), signed_in->token);
    auto qc = co_await api::enable_quick_connect(authed);
    if (!qc) log::warn(kTarget, "could not enable Quick Connect", {{"error", qc.error().text}});
  }
  auto stored = co_await app->store_jellyfin_session(*port, std::move(*signed_in));
  if (!stored) co_return fail(stored.error());
  log::info(kTarget, "Jellyfin first-run setup complete", {{"user", user}});
  // The outcome is not checked, because the session is already stored by now. The snapshot is
  // taken after the refresh has been awaited, so it reflects the state at the end of the command.
  co_await jellyfin::refresh_server_info(*app->jellyfin(), *port);
  co_return app->snapshot();
}

platform::Task<Result<StateSnapshot>> jellyfin_login(std::shared_ptr<App> app, std::string username,
                                                     std::string password) {
  auto port = app->jellyfin_port();
  if (!port) co_return fail(port.error());
  const api::JellyfinApi anon(*port, device_id_of(*app), std::nullopt);
  // Trims the name the same way as set-up does, so a stray space around it does not make the two
  // differ; the password is left as typed.
  auto signed_in = co_await api::authenticate_by_name(anon, std::string(secrets::trim_space(username)), password);
  if (!signed_in) co_return fail(signed_in.error().text);
  // The port read at the start is stored along with the session, so the session stays tied to the
  // server that issued it even if App's port changes during the sign-in.
  auto stored = co_await app->store_jellyfin_session(*port, std::move(*signed_in));
  if (!stored) co_return fail(stored.error());
  co_await jellyfin::refresh_server_info(*app->jellyfin(), *port);
  co_return app->snapshot();
}

Result<StateSnapshot> jellyfin_logout(App& app) {
  if (auto gone = app.forget_jellyfin_session(); !gone) return fail(gone.error());
  return app.snapshot();
}

platform::Task<Result<std::vector<jellyfin::JellyfinLibrary>>> jellyfin_libraries(std::shared_ptr<App> app) {
  // The lambda is a coroutine that awaits the call instead of returning its task. That keeps the
  // context `a` in the lambda's own frame until the call is done. The other callables handed to
  // App in this way follow the same pattern.
  std::function<platform::Task<api::ApiResult<std::vector<jellyfin::JellyfinLibrary>>>(api::JellyfinApi)> call =
      [](api::JellyfinApi a) -> platform::Task<api::ApiResult<std::vector<jellyfin::JellyfinLibrary>>> {
    co_return co_await api::virtual_folders(a);
  };
  auto task = app->with_jellyfin_retry<std::vector<jellyfin::JellyfinLibrary>>(std::move(call));
  co_return co_await std::move(task);
}

platform::Task<Result<void>> jellyfin_add_library(std::shared_ptr<App> app, std::string name,
                                                  std::string collection_type, std::string path) {
  // Name and path are trimmed once, when captured; the collection type goes through unchanged. The
  // captures are read and not moved from, so running the callable again sends the same values.
  Call call = [name = std::string(secrets::trim_space(name)), collection_type,
               path = std::string(secrets::trim_space(path))](api::JellyfinApi a) -> platform::Task<api::ApiResult<void>> {
    co_return co_await api::add_virtual_folder(a, name, collection_type, path);
  };
  auto task = app->with_jellyfin_retry(std::move(call));
  co_return co_await std::move(task);
}

platform::Task<Result<void>> jellyfin_remove_library(std::shared_ptr<App> app, std::string name) {
  // The name is sent exactly as given, unlike in jellyfin_add_library, so it has to be the name as
  // the server knows it.
  Call call = [name](api::JellyfinApi a) -> platform::Task<api::ApiResult<void>> {
    co_return co_await api::remove_virtual_folder(a, name);
  };
  auto task = app->with_jellyfin_retry(std::move(call));
  co_return co_await std::move(task);
}

platform::Task<Result<void>> jellyfin_add_path(std::shared_ptr<App> app, std::string library, std::string path) {
  // Only the new path is trimmed; the library name must match an existing one and is passed as it
  // came.
  Call call = [library, path = std::string(secrets::trim_space(path))](
                  api::JellyfinApi a) -> platform::Task<api::ApiResult<void>> {
    co_return co_await api::add_library_path(a, library, path);
  };
  auto task = app->with_jellyfin_retry(std::move(call));
  co_return co_await std::move(task);
}

platform::Task<Result<void>> jellyfin_remove_path(std::shared_ptr<App> app, std::string library, std::string path) {
  // Nothing is trimmed here: " /media" is added as "/media" by jellyfin_add_path, but would be
  // sent with its space by this command. Callers should pass the path as the server lists it.
  Call call = [library, path](api::JellyfinApi a) -> platform::Task<api::ApiResult<void>> {
    co_return co_await api::remove_library_path(a, library, path);
  };
  auto task = app->with_jellyfin_retry(std::move(call));
  co_return co_await std::move(task);
}

platform::Task<Result<void>> jellyfin_rescan(std::shared_ptr<App> app) {
  // A plain pointer is enough for the callable, because the shared_ptr parameter stays in this
  // coroutine's frame until the awaited task has finished. Awaiting the task elsewhere, after this
  // frame is gone, would break that.
  App* raw = app.get();
  Call call = [raw](api::JellyfinApi a) { return raw->remove_empty_libraries(std::move(a)); };
  auto task = app->with_jellyfin_retry(std::move(call));
  co_return co_await std::move(task);
}

platform::Task<Result<library::BrowsePage>> jellyfin_browse(std::shared_ptr<App> app, std::string parent_id,
                                                            std::uint32_t start, std::uint32_t limit) {
  // A malformed id is turned down before any request is made.
  if (auto checked = library::check_item_id(parent_id); !checked) co_return fail(checked.error());
  // Read once and captured by value, so a repeated run of the callable browses as the same user.
  // It may be empty, and is then passed on as no value.
  const std::optional<std::string> admin = app->settings().jellyfin.admin_user_id;
  std::function<platform::Task<api::ApiResult<library::BrowsePage>>(api::JellyfinApi)> call =
      [parent_id, admin, start, limit](api::JellyfinApi a) -> platform::Task<api::ApiResult<library::BrowsePage>> {
    co_return co_await library::browse(a, parent_id, admin, start, limit);
  };
  auto task = app->with_jellyfin_retry<library::BrowsePage>(std::move(call));
  co_return co_await std::move(task);
}

platform::Task<Result<library::Artwork>> jellyfin_artwork(std::shared_ptr<App> app, std::string item_id,
                                                          std::string kind) {
  // Does not wrap the call in with_jellyfin_retry as its neighbours do; the whole job, including
  // the checking of both arguments, is left to App.
  co_return co_await app->jellyfin_image(std::move(item_id), std::move(kind));
}

platform::Task<Result<void>> jellyfin_delete_item(std::shared_ptr<App> app, std::string item_id, bool confirmed) {
  // The confirmation is tested before the id, so an unconfirmed call gets the same answer whatever
  // id it carries, and no request is made.
  if (!confirmed) co_return fail(std::string(kConfirmDeletion));
  if (auto checked = library::check_item_id(item_id); !checked) co_return fail(checked.error());
  Call remove = [item_id](api::JellyfinApi a) -> platform::Task<api::ApiResult<void>> {
    co_return co_await library::delete_item(a, item_id);
  };
  auto deleting = app->with_jellyfin_retry(std::move(remove));
  auto deleted = co_await std::move(deleting);
  if (!deleted) co_return fail(deleted.error());
  log::info(kTarget, "deleted a Jellyfin item", {{"item", item_id}});
  // Runs as a second, separate callable, so repeating the clean-up can never repeat the deletion.
  // The value returned by remove_empty_libraries is dropped to fit the void form.
  Call cleanup = [](api::JellyfinApi a) -> platform::Task<api::ApiResult<void>> {
    auto removed = co_await library::remove_empty_libraries(a);
    if (!removed) co_return std::unexpected(removed.error());
    co_return api::ApiResult<void>{};
  };
  auto cleaning = app->with_jellyfin_retry(std::move(cleanup));
  auto cleaned = co_await std::move(cleaning);
  // The item is already gone at this point, so a failed clean-up is logged and the command still
  // succeeds; rejecting would suggest that the deletion had not happened.
  if (!cleaned) log::warn(kTarget, "removing empty Jellyfin libraries after a delete", {{"error", cleaned.error()}});
  co_return Result<void>{};
}

namespace {

void reply_void(Reply& r, const Result<void>& v) {
  if (v) {
    r.resolve_null();
  } else {
    r.reject(v.error());
  }
}

// Spawns `make()` (which builds the body's task) and answers with `write`.
template <class T, class Write>
void spawn_body(boost::asio::any_io_executor ex, Reply reply, std::string_view name, platform::Task<Result<T>> body,
                Write write) {
  // The lambda captures nothing and takes all it needs as parameters, which are moved or copied
  // into the coroutine's frame. With captures it would dangle, since `run` itself is destroyed as
  // soon as spawn_body returns.
  auto run = [](platform::Task<Result<T>> b, Reply r, Write w) -> platform::Task<void> {
    auto result = co_await std::move(b);
    if (!result) {
      r.reject(result.error());
    } else {
      w(r, *result);
    }
  };
  // The reply is passed twice: one copy is answered by the coroutine, the other goes to
  // spawn_reply. The name is a view, which the callers fill with string literals.
  spawn_reply(ex, run(std::move(body), reply, std::move(write)), reply, name);
}

// Does the same for bodies without a value, where success is answered with null and no writer is
// needed.
void spawn_void(boost::asio::any_io_executor ex, Reply reply, std::string_view name, platform::Task<Result<void>> body) {
  auto run = [](platform::Task<Result<void>> b, Reply r) -> platform::Task<void> {
    auto result = co_await std::move(b);
    reply_void(r, result);
  };
  spawn_reply(ex, run(std::move(body), reply), reply, name);
}

void write_snapshot(Reply& r, const StateSnapshot& s) { r.resolve_json(s.json_text()); }

}  // namespace

// Names must be in the command table, as add() refuses others and its result is dropped here.
// Argument keys are case-sensitive JSON keys. The first unreadable argument decides the rejection,
// and the body's task is then never built.
void add_jellyfin_commands(Dispatcher& d, std::shared_ptr<App> app, boost::asio::any_io_executor ex) {
  (void)d.add("jellyfin_setup", [app, ex](const Args& args, Reply reply) {
    auto server = args.text("serverName");
    if (!server) return reply.reject(server.error());
    auto user = args.text("username");
    if (!user) return reply.reject(user.error());
    auto pw = args.text("password");
    if (!pw) return reply.reject(pw.error());
    // The values are copied into the coroutine's parameters, so the task does not depend on
    // `args`, which is only a reference valid during this call.
    spawn_body(ex, reply, "jellyfin_setup", jellyfin_setup(app, *server, *user, *pw), write_snapshot);
  });
  (void)d.add("jellyfin_login", [app, ex](const Args& args, Reply reply) {
    auto user = args.text("username");
    if (!user) return reply.reject(user.error());
    auto pw = args.text("password");
    if (!pw) return reply.reject(pw.error());
    spawn_body(ex, reply, "jellyfin_login", jellyfin_login(app, *user, *pw), write_snapshot);
  });
  (void)d.add("jellyfin_logout", [app](const Args&, Reply reply) {
    // Runs to its end inside the handler, without the executor, because signing out awaits
    // nothing.
    auto snap = jellyfin_logout(*app);
    if (!snap) return reply.reject(snap.error());
    reply.resolve_json(snap->json_text());
  });
  (void)d.add("jellyfin_libraries", [app, ex](const Args&, Reply reply) {
    spawn_body(ex, reply, "jellyfin_libraries", jellyfin_libraries(app),
               [](Reply& r, const std::vector<jellyfin::JellyfinLibrary>& libs) {
                 // Starts as an explicit array, so that having no libraries gives "[]"; a
                 // default-constructed value would be written as "null".
                 platform::json::OrderedJson out = platform::json::OrderedJson::array();
                 for (const auto& l : libs) out.push_back(jellyfin::library_json(l));
                 r.resolve_json(platform::json::dump(out));
               });
  });
  (void)d.add("jellyfin_add_library", [app, ex](const Args& args, Reply reply) {
    auto name = args.text("name");
    if (!name) return reply.reject(name.error());
    auto type = args.text("collectionType");
    if (!type) return reply.reject(type.error());
    auto path = args.text("path");
    if (!path) return reply.reject(path.error());
    spawn_void(ex, reply, "jellyfin_add_library", jellyfin_add_library(app, *name, *type, *path));
  });
  (void)d.add("jellyfin_remove_library", [app, ex](const Args& args, Reply reply) {
    auto name = args.text("name");
    if (!name) return reply.reject(name.error());
    spawn_void(ex, reply, "jellyfin_remove_library", jellyfin_remove_library(app, *name));
  });
  (void)d.add("jellyfin_add_path", [app, ex](const Args& args, Reply reply) {
    auto lib = args.text("library");
    if (!lib) return reply.reject(lib.error());
    auto path = args.text("path");
    if (!path) return reply.reject(path.error());
    spawn_void(ex, reply, "jellyfin_add_path", jellyfin_add_path(app, *lib, *path));
  });
  (void)d.add("jellyfin_remove_path", [app, ex](const Args& args, Reply reply) {
    auto lib = args.text("library");
    if (!lib) return reply.reject(lib.error());
    auto path = args.text("path");
    if (!path) return reply.reject(path.error());
    spawn_void(ex, reply, "jellyfin_remove_path", jellyfin_remove_path(app, *lib, *path));
  });
  (void)d.add("jellyfin_rescan", [app, ex](const Args&, Reply reply) {
    spawn_void(ex, reply, "jellyfin_rescan", jellyfin_rescan(app));
  });
  (void)d.add("jellyfin_browse", [app, ex](const Args& args, Reply reply) {
    auto parent = args.text("parentId");
    if (!parent) return reply.reject(parent.error());
    auto start = args.u32("start");
    if (!start) return reply.reject(start.error());
    auto limit = args.u32("limit");
    if (!limit) return reply.reject(limit.error());
    spawn_body(ex, reply, "jellyfin_browse", jellyfin_browse(app, *parent, *start, *limit),
               [](Reply& r, const library::BrowsePage& page) {
                 r.resolve_json(platform::json::dump(library::page_json(page)));
               });
  });
  (void)d.add("jellyfin_artwork", [app, ex](const Args& args, Reply reply) {
    auto id = args.text("itemId");
    if (!id) return reply.reject(id.error());
    auto kind = args.text("kind");
    if (!kind) return reply.reject(kind.error());
    spawn_body(ex, reply, "jellyfin_artwork", jellyfin_artwork(app, *id, *kind),
               [](Reply& r, const library::Artwork& art) { r.resolve_json(library::artwork_json(art)); });
  });
  (void)d.add("jellyfin_delete_item", [app, ex](const Args& args, Reply reply) {
    auto id = args.text("itemId");
    if (!id) return reply.reject(id.error());
    // A missing or non-boolean value is rejected by the reader with its own text, while a readable
    // false goes on to jellyfin_delete_item and gets kConfirmDeletion.
    auto confirmed = args.boolean("confirmed");
    if (!confirmed) return reply.reject(confirmed.error());
    spawn_void(ex, reply, "jellyfin_delete_item", jellyfin_delete_item(app, *id, *confirmed));
  });
}

}  // namespace hostdesk::commands
