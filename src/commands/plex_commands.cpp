/*
 * Serves the Plex requests that a page sends by name. A handler takes its text arguments first and
 * rejects when one cannot be read; the cancel and the refresh then run in place, and the other
 * bodies run as coroutines whose result reaches the Reply through one of the `answer` overloads.
 * The bodies share App, which holds the link in progress, the account token and the saved
 * settings. Results from the local server and from withdrawing an invite pass through
 * plex::after_sign_in_rule on their way to the user. Account bodies answer with a fresh state
 * snapshot, library bodies with a list or null.
 */
#include "commands/plex_commands.h"

#include <fmt/format.h>

#include <array>

#include "commands/task_reply.h"
#include "orchestrator/app.h"
#include "plex/account.h"
#include "plex/library.h"
#include "plex/link.h"
#include "plex/sharing.h"
#include "secrets/secrets.h"

namespace hostdesk::commands {

namespace {

using orchestrator::App;
namespace http = platform::http;

// One kind of library a caller can ask for. `kind` is matched against the request, and the other
// four go to the server as parameters when the library is made. The members are views, so a row
// must point at text that outlives it, as the literals below do.
struct LibraryKind {
  std::string_view kind, type, agent, scanner, language;
};
// `kind` must be unique, since the first match wins, but `type` need not be: "movies" and "other"
// both send "movie" and differ in agent, scanner and language.
constexpr std::array<LibraryKind, 5> kKinds = {{
    {"movies", "movie", "tv.plex.agents.movie", "Plex Movie", "en-US"},
    {"shows", "show", "tv.plex.agents.series", "Plex TV Series", "en-US"},
    {"music", "artist", "tv.plex.agents.music", "Plex Music", "en-US"},
    {"photos", "photo", "com.plexapp.agents.none", "Plex Photo Scanner", "xn"},
    {"other", "movie", "tv.plex.agents.none", "Plex Video Files", "xn"},
}};

// Cuts white space from both ends and keeps it inside. For " \tTV \n" the first kept index is 2
// and the last is 3, so 3 - 2 + 1 = 2 characters remain, "TV". Text of nothing but white space
// returns early as empty, because substr throws when its start is npos.
std::string trimmed(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(kSpace) - b + 1));
}

// Picked by the type a body returns, so a body with a new result type needs an overload here. The
// string must already be JSON text, as a snapshot's is; it is passed on without quoting.
void answer(Reply& reply, const Result<std::string>& r) {
  if (r) return reply.resolve_json(*r);
  reply.reject(r.error());
}
// Success without a value is answered with null.
void answer(Reply& reply, const Result<void>& r) {
  if (r) return reply.resolve_null();
  reply.reject(r.error());
}
void answer(Reply& reply, const Result<nlohmann::json>& r) {
  if (r) return reply.resolve_json(r->dump());
  reply.reject(r.error());
}

}  // namespace

// Asks the account service for a code, puts it on record and leaves a detached task to wait for
// the user to enter it. While a link is on record no second code is requested: the caller gets the
// snapshot as it stands.
platform::Task<Result<std::string>> plex_link_start(std::shared_ptr<App> app, boost::asio::any_io_executor executor) {
  if (app->plex_link()) co_return app->snapshot().json_text();
  auto client = plex::tv::account_client(app->endpoints().plex_account, app->settings().plex.client_id, std::nullopt);
  auto req = plex::api::request(client, "POST", "/api/v2/pins");
  req.param("strong", "false");
  auto doc = co_await plex::tv::send_json(client, std::move(req), "link code");
  if (!doc) co_return fail(doc.error().text);
  auto pin = plex::read_pin(*doc);
  if (!pin) co_return fail("link code: " + pin.error());
  const auto lifetime = plex::link_lifetime(pin->expires_in);
  // A clock set before 1970 would give a negative number, which the cast below would turn into a
  // huge unsigned one, so it counts as 0.
  const auto now = std::max<std::int64_t>(app->clock().wall_unix(), 0);
  // The record holds the moment the code ends, not the time left: a start at 1000 with a lifetime
  // of 900 is stored as 1900.
  const orchestrator::PlexLink link{pin->code, static_cast<std::uint64_t>(now) + static_cast<std::uint64_t>(lifetime.count())};
  // The same object goes to the app's record and to the check, which ties the running check to the
  // link it was started for.
  auto task = std::make_shared<orchestrator::PlexLinkTask>();
  // Stored before the task runs, so its end always finds its own record.
  app->set_plex_account_error(std::nullopt);
  app->begin_plex_link(link, pin->id, task);
  auto check = plex::tv::link_check_task(std::move(client), pin->id, lifetime, app, task);
  platform::spawn_detached(executor, std::move(check), orchestrator::kTarget);
  app->changed();
  co_return app->snapshot().json_text();
}

// Whether a link was there to cancel makes no difference: the last account error is cleared and
// the snapshot returned either way.
std::string plex_link_cancel(App& app) {
  (void)app.cancel_plex_link();
  app.set_plex_account_error(std::nullopt);
  app.changed();
  return app.snapshot().json_text();
}

platform::Task<Result<std::string>> plex_logout(std::shared_ptr<App> app) {
  // The stored token goes first. If it cannot be deleted, the body stops with the token in memory
  // untouched, so the app does not look signed out while the file may still hold the token.
  if (auto gone = secrets::delete_secret(app->config_dir() / secrets::kSecretsFileName, secrets::kPlexToken); !gone)
    co_return fail(gone.error());
  app->set_plex_token(std::nullopt);
  app->set_plex_ownership(std::nullopt);
  if (auto saved = plex::clear_account_user(*app); !saved) co_return fail(saved.error());
  // The sharing syncs follow in the status watcher's reaction.
  co_await app->apply_network();
  // Taken after apply_network has finished, so the reply shows the state that step left behind.
  co_return app->snapshot().json_text();
}

// Forgets who owns the server and when the last look-up failed, then wakes the waiter. The order
// matters: a waiter woken before the clearing could still act on the old values.
void plex_refresh(App& app) {
  app.set_plex_ownership(std::nullopt);
  app.set_plex_lookup_failed_at(std::nullopt);
  app.plex()->wake.notify();
  // The cleared ownership shows at once, and the sharing sync that follows
  // the change looks the server up again.
  app.changed();
}

platform::Task<Result<std::string>> plex_remove_invite(std::shared_ptr<App> app, std::string share_id) {
  auto client = plex::linked_tv_client(*app);
  if (!client) co_return fail(client.error().text);
  // The share is withdrawn at Plex before the local record is touched. If that fails, the invite
  // stays listed and can be removed again.
  auto removed = plex::after_sign_in_rule(*app, co_await plex::share::remove_share(*client, share_id));
  if (!removed) co_return fail(removed.error());
  auto saved = app->modify_settings([&](config::Settings& s) {
    // Drops the records with this id; finding none is not an error.
    std::erase_if(s.plex.invited, [&](const config::PlexInvite& i) { return i.share_id == share_id; });
  });
  if (!saved) co_return fail(saved.error());
  app->changed();
  co_return app->snapshot().json_text();
}

platform::Task<Result<nlohmann::json>> plex_libraries(std::shared_ptr<App> app) {
  auto client = plex::local_admin_client(*app);
  if (!client) co_return fail(client.error().text);
  auto libs = plex::after_sign_in_rule(*app, co_await plex::api::list_sections(*client));
  if (!libs) co_return fail(libs.error());
  // Made an array explicitly, because a default JSON value is null and a server without libraries
  // should give [].
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& l : *libs)
    out.push_back({{"key", l.key}, {"name", l.title}, {"kind", l.type}, {"locations", l.locations}});
  // The trip through text turns the ordered document into the plain one the return type asks for.
  // Plain objects sort their keys, so each entry comes out as key, kind, locations, name. Its
  // "kind" is the section's `type`, not one of the words plex_add_library accepts.
  co_return nlohmann::json::parse(out.dump());
}

platform::Task<Result<void>> plex_add_library(std::shared_ptr<App> app, std::string name, std::string kind,
                                              std::string path) {
  // Trimmed before the test for empty, so a name or folder of spaces alone is refused without a
  // request being sent.
  name = trimmed(name);
  path = trimmed(path);
  if (name.empty() || path.empty()) co_return fail(std::string(kLibraryNeedsNameAndFolder));
  // An exact match, case included: "Movies" is unknown. "shows" finds the second row and sends
  // type "show", agent "tv.plex.agents.series", scanner "Plex TV Series" and language "en-US".
  const auto row = std::find_if(kKinds.begin(), kKinds.end(), [&](const LibraryKind& k) { return k.kind == kind; });
  if (row == kKinds.end()) co_return fail("Unknown kind of library: " + kind);
  auto client = plex::local_admin_client(*app);
  if (!client) co_return fail(client.error().text);
  auto req = plex::api::request(*client, "POST", "/library/sections");
  req.param("name", name);
  req.param("type", std::string(row->type));
  req.param("agent", std::string(row->agent));
  req.param("scanner", std::string(row->scanner));
  req.param("language", std::string(row->language));
  req.param("location", path);
  auto sent = co_await plex::api::send_local(*client, std::move(req), "add library");
  // The server's answer to the request is not needed, so a success is reduced to an empty result;
  // only an error carries anything into the sign-in rule.
  co_return plex::after_sign_in_rule(
      *app, sent ? plex::PlexResult<void>{} : std::unexpected(std::move(sent.error())));
}

platform::Task<Result<void>> plex_remove_library(std::shared_ptr<App> app, std::string key) {
  auto client = plex::local_admin_client(*app);
  if (!client) co_return fail(client.error().text);
  // The key becomes part of the request's path, so one that cannot stand as a single segment is
  // refused before anything is sent.
  const auto segment = plex::api::path_segment(key);
  if (!segment) co_return fail(plex::api::unusable_id_text("remove library", key));
  auto sent = co_await plex::api::send_local(
      *client, plex::api::request(*client, "DELETE", "/library/sections/" + *segment), "remove library");
  // Returns before the settings are touched: a library the server did not remove keeps its key
  // among the shared ones.
  if (!sent)
    co_return plex::after_sign_in_rule(*app,
                                       plex::PlexResult<void>(std::unexpected(std::move(sent.error()))));
  // The library is gone on the server; a failed save only leaves a stale key.
  (void)app->modify_settings([&](config::Settings& s) {
    // An unset list stays unset; it is not turned into an empty one.
    if (s.plex.shared_sections) std::erase(*s.plex.shared_sections, key);
  });
  co_return Result<void>{};
}

platform::Task<Result<void>> plex_add_path(std::shared_ptr<App> app, std::string key, std::string path) {
  auto client = plex::local_admin_client(*app);
  if (!client) co_return fail(client.error().text);
  path = trimmed(path);
  // The update sends the library's full list of folders, so the present list is fetched first and
  // the new folder added to it: {"/a"} plus "/b" is sent as {"/a", "/b"}.
  auto lib = plex::after_sign_in_rule(*app, co_await plex::api::find_section(*client, key));
  if (!lib) co_return fail(lib.error());
  // A folder the library already has counts as success and sends no update. The comparison is by
  // exact text.
  if (std::find(lib->locations.begin(), lib->locations.end(), path) != lib->locations.end()) co_return Result<void>{};
  auto folders = lib->locations;
  folders.push_back(path);
  co_return plex::after_sign_in_rule(
      *app, co_await plex::api::update_section_locations(*client, *lib, std::move(folders)));
}

platform::Task<Result<void>> plex_remove_path(std::shared_ptr<App> app, std::string key, std::string path) {
  auto client = plex::local_admin_client(*app);
  if (!client) co_return fail(client.error().text);
  auto lib = plex::after_sign_in_rule(*app, co_await plex::api::find_section(*client, key));
  if (!lib) co_return fail(lib.error());
  // `path` is used as given, without the trimming plex_add_path does, because it has to match a
  // location as the server lists it.
  auto rest = plex::first_path_except(lib->locations, path);
  // Taking away the last folder is refused here, and the library keeps it; no update is sent.
  if (rest.empty()) co_return fail(std::string(kLibraryNeedsFolder));
  co_return plex::after_sign_in_rule(
      *app, co_await plex::api::update_section_locations(*client, *lib, std::move(rest)));
}

// Answers once the server has taken the request. Nothing here waits for the scan or reports how it
// went.
platform::Task<Result<void>> plex_rescan(std::shared_ptr<App> app) {
  auto client = plex::local_admin_client(*app);
  if (!client) co_return fail(client.error().text);
  auto sent = co_await plex::api::send_local(
      *client, plex::api::request(*client, "GET", "/library/sections/all/refresh"), "scan libraries");
  co_return plex::after_sign_in_rule(
      *app, sent ? plex::PlexResult<void>{} : std::unexpected(std::move(sent.error())));
}

// Each handler holds its own copy of the shared pointer, so App lives at least as long as the
// registered commands.
void add_plex_commands(Dispatcher& d, std::shared_ptr<App> app, boost::asio::any_io_executor ex) {
  // Runs a body as its own task and answers with its result.
  auto spawn = [ex](std::string_view name, Reply reply, auto task) {
    // The task and the reply are parameters, not captures, on purpose. A coroutine's parameters
    // are moved into its frame, while captures stay in the lambda object, which is gone by the
    // time the suspended body resumes.
    auto run = [](decltype(task) t, Reply r) -> platform::Task<void> {
      auto result = co_await std::move(t);
      answer(r, result);
    };
    spawn_reply(ex, run(std::move(task), reply), reply, name);
  };
  (void)d.add("plex_link_start", [app, ex, spawn](const Args&, Reply reply) {
    spawn("plex_link_start", reply, plex_link_start(app, ex));
  });
  (void)d.add("plex_link_cancel", [app](const Args&, Reply reply) { reply.resolve_json(plex_link_cancel(*app)); });
  (void)d.add("plex_logout", [app, spawn](const Args&, Reply reply) { spawn("plex_logout", reply, plex_logout(app)); });
  (void)d.add("plex_refresh", [app](const Args&, Reply reply) {
    plex_refresh(*app);
    reply.resolve_null();
  });
  (void)d.add("plex_remove_invite", [app, spawn](const Args& args, Reply reply) {
    auto id = args.text("shareId");
    if (!id) return reply.reject(id.error());
    spawn("plex_remove_invite", reply, plex_remove_invite(app, std::move(*id)));
  });
  (void)d.add("plex_libraries", [app, spawn](const Args&, Reply reply) {
    spawn("plex_libraries", reply, plex_libraries(app));
  });
  (void)d.add("plex_add_library", [app, spawn](const Args& args, Reply reply) {
    // Read one after the other, so the reply names the first argument that fails, and no task
    // starts unless all three are there.
    auto name = args.text("name");
    if (!name) return reply.reject(name.error());
    auto kind = args.text("kind");
    if (!kind) return reply.reject(kind.error());
    auto path = args.text("path");
    if (!path) return reply.reject(path.error());
    spawn("plex_add_library", reply, plex_add_library(app, std::move(*name), std::move(*kind), std::move(*path)));
  });
  (void)d.add("plex_remove_library", [app, spawn](const Args& args, Reply reply) {
    auto key = args.text("key");
    if (!key) return reply.reject(key.error());
    spawn("plex_remove_library", reply, plex_remove_library(app, std::move(*key)));
  });
  (void)d.add("plex_add_path", [app, spawn](const Args& args, Reply reply) {
    auto key = args.text("key");
    if (!key) return reply.reject(key.error());
    auto path = args.text("path");
    if (!path) return reply.reject(path.error());
    spawn("plex_add_path", reply, plex_add_path(app, std::move(*key), std::move(*path)));
  });
  (void)d.add("plex_remove_path", [app, spawn](const Args& args, Reply reply) {
    auto key = args.text("key");
    if (!key) return reply.reject(key.error());
    auto path = args.text("path");
    if (!path) return reply.reject(path.error());
    spawn("plex_remove_path", reply, plex_remove_path(app, std::move(*key), std::move(*path)));
  });
  (void)d.add("plex_rescan", [app, spawn](const Args&, Reply reply) { spawn("plex_rescan", reply, plex_rescan(app)); });
}

}  // namespace hostdesk::commands
