// Sharing the user's Plex Media Server with room members: the sharing pass
// (ownership look-up, the server's custom connections, the invited users'
// shares, the descriptor the room server announces) and the invite a room
// member asks for from a Syncplay client.

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "logging/log.h"
#include "orchestrator/app.h"
#include "platform/http/headers.h"
#include "plex/account.h"
#include "plex/sharing.h"
#include "syncplay/room/room_server.h"

namespace hostdesk::orchestrator {

namespace {

namespace json = platform::json;
// After a failed ownership look-up or sharing work, the next waits this long.
constexpr auto kRetryAfter = std::chrono::seconds(30);
constexpr std::string_view kShuttingDown = "The server is shutting down";
constexpr std::string_view kSharingOff = "Plex sharing is off on this server";
constexpr std::string_view kPlexNotRunning = "Plex is not running";
constexpr std::string_view kNothingShared = "No Plex libraries are shared with Syncplay users";

// Plex must be enabled as well; disabling it therefore counts as switching sharing off and leads
// to the clean-up of invites.
bool sharing_desired(const config::Settings& s) {
  return s.plex.enabled && s.plex.share_with_syncplay && !s.syncplay.vanilla_mode;
}

// The present ones of the public and the LAN Plex address, in that order.
std::vector<std::string> advertised_addresses(const Addresses& a) {
  std::vector<std::string> out;
  if (a.plex_public) out.push_back(*a.plex_public);
  if (a.plex_lan) out.push_back(*a.plex_lan);
  return out;
}

// Whether some resource is this server, owned and providing "server"; a
// list that does not decode is an error.
Result<bool> owns_server(const json::Json& doc, const std::string& machine_id) {
  if (!doc.is_array()) return fail(std::string("expected a list of resources"));
  bool owns = false;
  for (const auto& r : doc) {
    if (!r.is_object()) return fail(std::string("expected a resource object"));
    // A missing or null `owned` means not owned. Another type, such as the number 1, fails the
    // whole list, even on a resource that is not this server.
    const auto owned = r.find("owned");
    if (owned != r.end() && !owned->is_boolean() && !owned->is_null())
      return fail(std::string("the resource's `owned` is not a boolean"));
    // `provides` is searched as text, so "client,server" matches. The loop goes on after a match,
    // which means a malformed later entry still makes the look-up fail.
    if (plex::tv::json_string(r, "clientIdentifier") == machine_id && owned != r.end() && *owned == true &&
        plex::tv::json_string(r, "provides").find("server") != std::string::npos)
      owns = true;
  }
  return owns;
}

// The section ids must be those that map_section_ids gives for the account service, not the values
// stored in the settings.
json::Json invite_body(const std::string& plex_name, const std::vector<std::uint64_t>& ids,
                       const std::string& machine_id) {
  json::Json settings = json::Json::object();
  settings["allowCameraUpload"] = false;
  settings["allowChannels"] = false;
  settings["allowSync"] = false;
  settings["filterMovies"] = "";
  settings["filterMusic"] = "";
  settings["filterTelevision"] = "";
  json::Json body = json::Json::object();
  body["invitedEmail"] = plex_name;
  body["librarySectionIds"] = plex::share::ids_to_json(ids);
  body["machineIdentifier"] = machine_id;
  body["settings"] = std::move(settings);
  return body;
}

// Holds a strong reference for the length of the invite, so the App cannot go away between its
// awaits.
platform::Task<Result<void>> invite_through(std::weak_ptr<App> weak, std::string plex_name,
                                            std::string syncplay_name) {
  auto app = weak.lock();
  if (!app) co_return fail(std::string(kShuttingDown));
  auto invite = app->invite_to_plex(std::move(plex_name), std::move(syncplay_name));
  co_return co_await std::move(invite);
}

}  // namespace

// None means not known, which callers must keep apart from false. A known answer, false included,
// is kept for its machine id and asked for again only when the id changes or the record is
// cleared.
platform::Task<std::optional<bool>> App::plex_owner(std::string machine_id) {
  if (auto cached = plex_ownership(); cached && cached->machine_id == machine_id) co_return cached->owns;
  // After a failure at 50 s, calls before 80 s return none without a request.
  if (auto failed = plex_lookup_failed_at(); failed && clock().now_mono() - *failed < kRetryAfter)
    co_return std::nullopt;
  auto client = plex::linked_tv_client(*this);
  // A missing link is not recorded as a failed look-up, so the first call after linking asks at
  // once.
  if (!client) co_return std::nullopt;
  auto req = plex::api::request(*client, "GET", "/api/v2/resources");
  req.param("includeHttps", "1");
  auto doc = co_await plex::tv::send_json(*client, std::move(req), "Plex servers");
  Result<bool> owns = fail(std::string());
  if (doc) {
    owns = owns_server(*doc, machine_id);
    if (!owns) owns = fail("Plex servers: " + owns.error());
  } else {
    owns = fail(plex::forget_link_on_unauthorized(*this, std::move(doc.error())).text);
  }
  if (!owns) {
    log::warn(kTarget, fmt::format("could not look the Plex server up on {}", client->host),
              {{"error", owns.error()}});
    set_plex_lookup_failed_at(clock().now_mono());
    // The page shows it in place of "Checking your Plex account…", which
    // would otherwise stay until a look-up succeeds.
    set_plex_account_error(owns.error());
    changed();
    co_return std::nullopt;
  }
  // Not owning the server is a valid answer, so it is stored below like a positive one and no
  // retry follows.
  if (!*owns) log::warn(kTarget, fmt::format("the local Plex server is not owned by the linked {} account", client->host));
  set_plex_ownership(PlexOwnership{machine_id, *owns});
  set_plex_lookup_failed_at(std::nullopt);
  set_plex_account_error(std::nullopt);
  // Reached only after a real look-up, since a cached answer returns at the top; repeated passes
  // therefore cause no stream of change signals.
  changed();
  co_return *owns;
}

// Writes the advertised addresses into the local server's custom connections, then updates the
// libraries of each invited user's share. The settings are taken by reference and must outlive the
// task; the sharing pass keeps them in its own frame.
platform::Task<Result<void>> App::plex_share_work(const config::Settings& s, bool sections_changed) {
  auto tv = plex::linked_tv_client(*this);
  if (!tv) co_return fail(tv.error().text);
  auto local = plex::local_admin_client(*this);
  if (!local) co_return fail(local.error().text);
  std::string previous;
  // The user's own value is read from the server just once. After the first write the server's
  // setting already contains the advertised addresses, so later runs must start from the saved
  // copy.
  if (s.plex.saved_custom_connections) {
    previous = *s.plex.saved_custom_connections;
  } else {
    auto req = plex::api::request(*local, "GET", "/:/prefs");
    auto got = co_await plex::api::get_json(*local, std::move(req), "Plex settings");
    auto prefs = plex::after_sign_in_rule(*this, std::move(got));
    if (!prefs) co_return fail(prefs.error());
    previous = plex::read_custom_connections(*prefs);
    // The save has to succeed before the overwrite below, or the user's value could not be
    // restored when sharing ends.
    if (auto saved = plex::store_saved_custom_connections(*this, previous); !saved) co_return saved;
  }
  const auto value = plex::custom_connections_value(advertised_addresses(addresses(s, false)), previous);
  auto put = co_await plex::api::set_custom_connections(*local, "customConnections", value);
  if (auto written = plex::after_sign_in_rule(*this, std::move(put)); !written) co_return written;
  // With the same libraries, or nobody invited, the connections were all there was to update.
  if (!sections_changed || s.plex.invited.empty()) co_return Result<void>{};

  const std::string machine = s.plex.machine_id.value_or("");
  auto map = co_await plex::tv::server_sections(*tv, machine);
  auto sections = plex::after_sign_in_rule(*this, std::move(map));
  if (!sections) co_return fail(sections.error());
  const auto ids = plex::share::map_section_ids(*sections, s.plex.shared_sections);
  json::Json shared = json::Json::object();
  shared["library_section_ids"] = plex::share::ids_to_json(ids);
  json::Json body = json::Json::object();
  body["server_id"] = machine;
  body["shared_server"] = std::move(shared);
  // The body is the same for all invites, so it is built once; the share is named by the path
  // alone.
  const std::string text = json::dump(body);
  const auto machine_segment = plex::api::path_segment(machine);
  if (!machine_segment) co_return fail(plex::api::unusable_id_text("Plex share", machine));
  // The first failure ends the loop and leaves the applied record as it was. The next attempt
  // sends all shares again, which does no harm because each request states the full list of
  // libraries.
  for (const auto& invite : s.plex.invited) {
    const auto share_segment = plex::api::path_segment(invite.share_id);
    if (!share_segment) co_return fail(plex::api::unusable_id_text("Plex share", invite.share_id));
    const std::string path = "/api/servers/" + *machine_segment + "/shared_servers/" + *share_segment;
    auto req = plex::api::request(*tv, "PUT", path);
    req.json(text);
    auto sent = co_await plex::tv::send(*tv, std::move(req), "Plex share");
    if (auto ok = plex::after_sign_in_rule(*this, std::move(sent)); !ok) co_return fail(ok.error());
  }
  co_return Result<void>{};
}

// Removes the invited users' shares and, once none failed, puts the user's own custom connections
// back. `hosted` tells whether the local server may be contacted for the second part.
platform::Task<Result<void>> App::plex_unshare_work(const config::Settings& s, bool hosted) {
  auto tv = plex::linked_tv_client(*this);
  if (!tv) co_return fail(tv.error().text);
  std::set<std::string> removed;
  std::optional<plex::PlexError> last_error;
  // A failed removal does not stop the others. With three invites and a failure on the second, two
  // leave the settings, the error is returned and a later pass has one left to remove.
  for (const auto& invite : s.plex.invited) {
    auto done = co_await plex::share::remove_share(*tv, invite.share_id);
    if (done) {
      removed.insert(invite.share_id);
    } else {
      last_error = std::move(done.error());
    }
  }
  if (!removed.empty()) {
    // Only the removed shares leave: an invite confirmed meanwhile stays.
    auto saved = modify_settings([&](config::Settings& x) {
      std::erase_if(x.plex.invited, [&](const config::PlexInvite& i) { return removed.contains(i.share_id); });
    });
    if (!saved) co_return fail(saved.error());
  }
  // Returns before the restore, so the connections stay in place while a share is still left.
  if (last_error) co_return fail(plex::forget_link_on_unauthorized(*this, std::move(*last_error)).text);
  if (!hosted || !s.plex.saved_custom_connections) co_return Result<void>{};
  auto local = plex::local_admin_client(*this);
  if (!local) co_return fail(local.error().text);
  auto put = co_await plex::api::set_custom_connections(*local, "customConnections", *s.plex.saved_custom_connections);
  if (auto written = plex::after_sign_in_rule(*this, std::move(put)); !written) co_return written;
  // Cleared after the write succeeded, so a failed restore can be repeated from the saved value.
  // Once it is cleared, the next sharing run reads the server's setting anew.
  co_return plex::clear_saved_custom_connections(*this);
}

// Runs under the lock shared with the Jellyfin pass: learns the server's id and owner, brings
// shares and connections to the wanted state if something differs, then announces the server to
// rooms.
platform::Task<void> App::sync_plex_sharing() {
  auto guard = co_await sharing_lock_.lock();
  config::Settings s = settings();
  const bool desired = sharing_desired(s);
  const PlexStatus status = plex_status();
  std::optional<std::string> running_id;
  // The id counts only while Plex runs, so a stopped server is never looked up and is not treated
  // as hosted.
  if (status.phase == "running" && status.machine_id) running_id = status.machine_id;
  if (running_id && s.plex.machine_id != running_id) {
    // A failed save is tried again by the next pass.
    if (auto saved = modify_settings([&](config::Settings& x) { x.plex.machine_id = running_id; })) s = *saved;
  }
  const bool linked = plex_token().has_value();
  std::optional<bool> owner;
  // Owner stays empty when Plex is stopped or no account is linked, and an empty owner makes
  // `hosted` false below, just like a negative answer.
  if (running_id && linked) owner = co_await plex_owner(*running_id);
  const bool hosted = s.plex.enabled && owner == true;
  const PlexShareApplied wanted{desired, s.plex.shared_sections};
  bool attempt = false;
  bool sections_changed = true;
  {
    std::lock_guard lock(plex_share_mutex_);
    const auto& applied = plex_share_.applied;
    // Both the switch and the libraries must match; a changed selection alone starts new work.
    const bool same = applied && applied->on == wanted.on && applied->sections == wanted.sections;
    attempt = !same && (!plex_share_.last_attempt || clock().now_mono() - *plex_share_.last_attempt >= kRetryAfter);
    // If the record says off with libraries 1 and 2, and sharing is switched on with the same two,
    // an attempt is made but the shares are not rewritten.
    sections_changed = !applied || applied->sections != s.plex.shared_sections;
  }
  // Removing shares needs the linked account and not the local server, so it also happens while
  // Plex is stopped or disabled.
  const bool cleanup = !desired && linked && !s.plex.invited.empty();
  if (attempt && (hosted || cleanup)) {
    Result<void> done;
    if (desired) {
      done = co_await plex_share_work(s, sections_changed);
    } else {
      done = co_await plex_unshare_work(s, hosted);
    }
    // Taken after the awaits, so readers of the record are not blocked during network work.
    std::lock_guard lock(plex_share_mutex_);
    if (!done) {
      log::warn(kTarget, "could not update Plex sharing", {{"error", done.error()}});
      // The applied state is left alone: a share that was on stays announced after a failed
      // library update, as long as it is still wanted and hosted.
      plex_share_.last_attempt = clock().now_mono();
      plex_share_.error = done.error();
    } else {
      log::info(kTarget, "Plex sharing updated", {{"sharing", desired}});
      // A clean-up without the server leaves the record empty, so the unshare work runs again once
      // the server is hosted and can then restore its connections.
      plex_share_.applied = hosted ? std::optional(wanted) : std::nullopt;
      plex_share_.error.reset();
      plex_share_.last_attempt.reset();
    }
  } else if (!hosted) {
    std::lock_guard lock(plex_share_mutex_);
    // The server may have changed while it was away, so its return starts the work afresh. The
    // error and the retry time are kept.
    plex_share_.applied.reset();
  }

  bool exposed = false;
  {
    std::lock_guard lock(plex_share_mutex_);
    exposed = desired && hosted && plex_share_.applied && plex_share_.applied->on;
  }
  // Plex gets no pass-through in either state; guests connect to the addresses in the descriptor,
  // which is why `proxy` is false.
  set_service_exposure(plex_upstream_, false, s.plex.port);
  std::optional<syncplay::PlexDescriptor> descriptor;
  if (exposed) {
    syncplay::PlexDescriptor d;
    d.machine = status.machine_id.value_or("");
    d.server_name = status.server_name.value_or("");
    d.addresses = advertised_addresses(addresses(s, false));
    d.proxy = false;
    descriptor = std::move(d);
  }
  // Runs in each pass, also with an empty descriptor, so a room server started since the last pass
  // gets the current state and a withdrawn share disappears.
  with_running_server([&](RunningServer* server) {
    if (server == nullptr) return;
    if (auto rooms = server->room_server()) {
      auto lock = rooms->lock();
      rooms->set_plex(descriptor);
    }
  });
}

// Checks that sharing is in effect, maps the shared libraries, sends the invite and records the
// share it created. An invite that already exists counts as success.
platform::Task<Result<void>> App::invite_to_plex(std::string plex_name, std::string syncplay_name) {
  const config::Settings s = settings();
  bool on = false;
  {
    std::lock_guard lock(plex_share_mutex_);
    on = plex_share_.applied && plex_share_.applied->on;
  }
  // The setting alone is not enough: until a pass has applied sharing, or after the server is
  // lost, the record refuses the invite.
  if (!sharing_desired(s) || !on) co_return fail(std::string(kSharingOff));
  if (!s.plex.machine_id) co_return fail(std::string(kPlexNotRunning));
  auto tv = plex::linked_tv_client(*this);
  if (!tv) co_return fail(tv.error().text);
  const std::string machine = *s.plex.machine_id;
  auto map = co_await plex::tv::server_sections(*tv, machine);
  auto sections = plex::after_sign_in_rule(*this, std::move(map));
  if (!sections) co_return fail(sections.error());
  const auto ids = plex::share::map_section_ids(*sections, s.plex.shared_sections);
  // Names match without regard to case, so "Anna" after "anna" sends nothing. This comes before
  // the check for empty libraries, so a known user gets success even then.
  for (const auto& invite : s.plex.invited)
    if (platform::http::iequals(invite.username, plex_name)) co_return Result<void>{};
  if (ids.empty()) co_return fail(std::string(kNothingShared));

  auto req = plex::api::request(*tv, "POST", "/api/v2/shared_servers");
  req.json(json::dump(invite_body(plex_name, ids, machine)));
  auto sent = co_await plex::tv::send_json(*tv, std::move(req), "Plex invite");
  auto answer = plex::after_sign_in_rule(*this, std::move(sent));
  if (!answer) co_return fail(answer.error());

  config::PlexInvite added;
  added.share_id = plex::tv::json_string(*answer, "id");
  // A share id that cannot name the share in a path confirms nothing.
  if (!plex::api::usable_id(added.share_id)) added.share_id.clear();
  // Stays null if the answer has no such entry; the user id then falls back to the top-level field
  // and the name to the one asked for.
  json::Json invited;
  if (answer->is_object())
    if (auto it = answer->find("invited"); it != answer->end()) invited = *it;
  added.plex_user_id = plex::api::json_peer_text(invited, "id");
  if (added.plex_user_id.empty()) added.plex_user_id = plex::api::json_peer_text(*answer, "invitedId");
  added.username = plex::api::json_peer_text(invited, "username");
  if (added.username.empty()) added.username = plex_name;
  added.syncplay_name = std::move(syncplay_name);
  // A clock before 1970 is clamped to 0; a cast of -5 would give a huge unsigned number.
  added.at = static_cast<std::uint64_t>(std::max<std::int64_t>(clock().wall_unix(), 0));
  // Without a share id nothing is recorded, because later library updates and the removal address
  // the share by it.
  if (added.share_id.empty()) co_return fail(fmt::format("{} did not confirm the invite", tv->host));
  // The service may answer with a share already on record, for instance under another spelling of
  // the name; a second entry would make later passes handle it twice.
  for (const auto& invite : s.plex.invited)
    if (invite.share_id == added.share_id) co_return Result<void>{};

  log::info(kTarget, "invited a Syncplay user to Plex", {{"user", added.username}, {"syncplay", added.syncplay_name}});
  // Appends within the settings update instead of writing back the copy read at the start, which
  // would undo changes made during the requests.
  auto saved = modify_settings([&](config::Settings& x) { x.plex.invited.push_back(added); });
  if (!saved) co_return fail(saved.error());
  changed();
  co_return Result<void>{};
}

// Captures a weak pointer, so a room server still holding the hook does not prolong the App's
// life.
std::shared_ptr<syncplay::PlexInviteHook> plex_invite_hook(std::weak_ptr<App> app) {
  return std::make_shared<syncplay::PlexInviteHook>(
      [app = std::move(app)](std::string plex_name, std::string syncplay_name) {
        return invite_through(app, std::move(plex_name), std::move(syncplay_name));
      });
}

}  // namespace hostdesk::orchestrator
