// Sharing the hosted Jellyfin with Syncplay guests: the sharing pass (the
// guest account, the pass-through on the Syncplay port, the descriptor the
// room server announces) and the Quick Connect approvals that room members
// ask for from a Syncplay client.

#include "jellyfin/browse.h"
#include "jellyfin/quick_connect.h"
#include "jellyfin/share.h"
#include "logging/log.h"
#include "logging/peer_text.h"
#include "orchestrator/app.h"
#include "syncplay/room/room_server.h"

namespace hostdesk::orchestrator {

namespace {

namespace api = jellyfin::api;
using GuestId = std::optional<std::string>;
using GuestCall = std::function<platform::Task<api::ApiResult<GuestId>>(api::JellyfinApi)>;

// After a failed guest-account update, the next waits this long.
constexpr auto kRetryAfter = std::chrono::seconds(30);
constexpr std::string_view kShuttingDown = "The server is shutting down";
constexpr std::string_view kNotRunning = "Jellyfin is not running";
constexpr std::string_view kNoGuest = "Failed to configure Jellyfin guest user";
constexpr std::string_view kApproved = "approved a Jellyfin Quick Connect sign-in for a Syncplay guest";

// Vanilla mode outranks the share switch: with both set the result is false, and the pass then
// works to switch the guest account off.
bool sharing_wanted(const config::Settings& s) {
  return s.jellyfin.share_with_syncplay && !s.syncplay.vanilla_mode;
}

bool jellyfin_running(const App& app) { return app.jellyfin_port().has_value(); }

// A stored id goes into request paths only when it looks like one.
GuestId usable_id(const GuestId& id) {
  // An id that fails the check counts as no id at all, so an approval skips its fast path and a
  // guest update starts without a known account.
  if (!id || !jellyfin::library::check_item_id(*id)) return std::nullopt;
  return id;
}

// Tells a caller whether the record moved in any of its three fields, which decides if changed()
// is called.
bool same_record(const JellyfinShareRecord& a, const JellyfinShareRecord& b) {
  return a.error == b.error && a.applied == b.applied && a.last_attempt == b.last_attempt;
}

// The callable keeps its own copies of both ids and copies them again on each call, so it can be
// run more than once. The captures live in the closure, not in the coroutine frame, so the closure
// has to outlive the task it returns.
GuestCall guest_access_call(GuestId guest, GuestId admin, bool sharing) {
  return [guest = std::move(guest), admin = std::move(admin),
          sharing](api::JellyfinApi a) -> platform::Task<api::ApiResult<GuestId>> {
    auto task = enable_guest_access(a, guest, admin, sharing);
    co_return co_await std::move(task);
  };
}

// The locked pointer stays in this coroutine's frame, which keeps the App alive until the approval
// has finished.
platform::Task<Result<void>> approve_through(std::weak_ptr<App> weak, std::string code,
                                             std::string username) {
  auto app = weak.lock();
  if (!app) co_return fail(std::string(kShuttingDown));
  auto approve = app->approve_quick_connect(std::move(code), std::move(username));
  co_return co_await std::move(approve);
}

}  // namespace

// A failure to enable Quick Connect is logged and does not stop the call; the result is that of
// the guest account step alone. The client is taken by reference and must outlive the task.
platform::Task<api::ApiResult<GuestId>> enable_guest_access(const api::JellyfinApi& a, GuestId guest,
                                                            GuestId admin, bool sharing) {
  if (sharing) {
    auto on = co_await api::enable_quick_connect(a);
    if (!on) log::warn(kTarget, "could not enable Quick Connect", {{"error", on.error().text}});
  }
  auto ensure = jellyfin::share::ensure_guest_user(a, std::move(guest), std::move(admin), sharing);
  co_return co_await std::move(ensure);
}

// Runs under sharing_lock_, which the Plex pass takes as well, so the two never interleave. It
// brings the guest account to the wanted state, then derives exposure and announcement from the
// record. Approvals do not take this lock.
platform::Task<void> App::sync_jellyfin_sharing() {
  auto guard = co_await sharing_lock_.lock();
  // The sign-in comes first because the account work below needs a token, and the settings are
  // copied after it so the wait cannot make them stale.
  if (settings().jellyfin.enabled && jellyfin_running(*this) && !jellyfin_token())
    co_await sync_jellyfin_admin_session();
  const config::Settings s = settings();
  const bool wanted = sharing_wanted(s);

  JellyfinShareRecord before;
  bool act = false;
  const bool usable = s.jellyfin.enabled && jellyfin_running(*this) && jellyfin_token();
  {
    std::lock_guard lock(jellyfin_share_mutex_);
    before = jellyfin_share_;
    if (usable) {
      // An empty applied differs from false too, so the first usable pass acts even with sharing
      // off. After a failure at 100 s, passes before 130 s leave the account alone.
      act = jellyfin_share_.applied != wanted &&
            (!jellyfin_share_.last_attempt ||
             clock().now_mono() - *jellyfin_share_.last_attempt >= kRetryAfter);
    } else {
      // Forgetting the record while Jellyfin cannot be used makes the next usable pass act at
      // once, without the retry wait.
      jellyfin_share_ = JellyfinShareRecord{};
    }
  }

  if (act) {
    auto update = with_jellyfin_retry<GuestId>(
        guest_access_call(usable_id(s.jellyfin.guest_user_id), s.jellyfin.admin_user_id, wanted));
    const Result<GuestId> done = co_await std::move(update);
    if (!done) {
      log::warn(kTarget, "could not update the Jellyfin guest account", {{"error", done.error()}});
      std::lock_guard lock(jellyfin_share_mutex_);
      // The applied value stays as it was, so the mismatch remains and a later pass tries again.
      jellyfin_share_.last_attempt = clock().now_mono();
      jellyfin_share_.error = done.error();
    } else {
      if (*done && *done != s.jellyfin.guest_user_id)
        (void)modify_settings([&](config::Settings& x) { x.jellyfin.guest_user_id = *done; });
      log::info(kTarget, "Jellyfin guest account updated", {{"sharing", wanted}});
      std::lock_guard lock(jellyfin_share_mutex_);
      // Records the value this pass worked with. If the switch flips during the request, the next
      // pass sees a mismatch and acts.
      jellyfin_share_ = JellyfinShareRecord{std::nullopt, std::nullopt, wanted};
    }
  }

  // Exposed only once the guest account matches: a pass-through and an
  // announcement before the account exists would only lead to failures.
  bool active = wanted && s.jellyfin.enabled && jellyfin_running(*this);
  bool record_changed = false;
  {
    // The record is read again because an approval may have changed it while this pass was
    // waiting.
    std::lock_guard lock(jellyfin_share_mutex_);
    active = active && jellyfin_share_.applied == true;
    record_changed = !same_record(before, jellyfin_share_);
  }
  // A change of exposure is found by comparing what ports.get() yields before and after the call.
  const auto exposed_before = jellyfin_upstream_.ports.get();
  set_service_exposure(jellyfin_upstream_, active, s.jellyfin.http_port);
  const bool exposure_changed = jellyfin_upstream_.ports.get() != exposed_before;

  // When sharing is inactive the empty value is still handed to the room server, which withdraws
  // an earlier announcement.
  std::optional<syncplay::JellyfinDescriptor> descriptor;
  if (active) {
    const JellyfinStatus status = jellyfin_status();
    const Addresses a = addresses(s, jellyfin_front_->running());
    syncplay::JellyfinDescriptor d;
    d.server_id = status.server_id.value_or("");
    d.server_name = status.server_name.value_or("");
    if (a.jellyfin_lan) d.addresses.push_back(*a.jellyfin_lan);
    if (a.jellyfin_public) d.addresses.push_back(*a.jellyfin_public);
    descriptor = std::move(d);
  }
  bool descriptor_changed = false;
  with_running_server([&](RunningServer* server) {
    if (server == nullptr) return;
    if (auto rooms = server->room_server()) {
      auto lock = rooms->lock();
      descriptor_changed = rooms->set_jellyfin(descriptor);
    }
  });
  // Only on a change: the status watcher runs this pass after every wake-up.
  if (record_changed || exposure_changed || descriptor_changed) changed();
}

// Tries the stored guest id first if the record says sharing is applied. Without that, or when the
// attempt fails, it repairs the guest account and authorizes once more.
platform::Task<Result<void>> App::approve_quick_connect(std::string code, std::string username) {
  const config::Settings s = settings();
  if (!sharing_wanted(s)) co_return fail(std::string(syncplay::kJellyfinSharingOff));
  if (!jellyfin_running(*this)) co_return fail(std::string(kNotRunning));
  const std::string who = log::peer_text(username);
  // Takes its arguments by value, so the first attempt gets a copy of the code and the second can
  // still use it.
  auto authorize = [this](std::string c, std::string id) {
    return with_jellyfin_retry(
        [c = std::move(c), id = std::move(id)](api::JellyfinApi a) -> platform::Task<api::ApiResult<void>> {
          co_return co_await api::authorize_quick_connect(a, c, id);
        });
  };

  bool applied_on = false;
  {
    std::lock_guard lock(jellyfin_share_mutex_);
    applied_on = jellyfin_share_.applied == true;
  }
  if (const GuestId guest = usable_id(s.jellyfin.guest_user_id); guest && applied_on) {
    auto fast = authorize(code, *guest);
    const Result<void> done = co_await std::move(fast);
    if (done) {
      log::info(kTarget, kApproved, {{"user", who}});
      co_return Result<void>{};
    }
    log::warn(kTarget, "fast-path Quick Connect authorization failed, repairing guest state and retrying",
              {{"error", done.error()}});
  }

  // Read again, since a sharing pass may have stored another guest id during the first attempt.
  const config::Settings fresh = settings();
  auto repair = with_jellyfin_retry<GuestId>(
      guest_access_call(usable_id(fresh.jellyfin.guest_user_id), fresh.jellyfin.admin_user_id, true));
  const Result<GuestId> repaired = co_await std::move(repair);
  if (!repaired) co_return fail(repaired.error());
  // The sharing pass accepts an update that yields no id; an approval cannot, as it needs a user
  // to authorize.
  if (!*repaired) co_return fail(std::string(kNoGuest));
  const std::string id = **repaired;
  if (*repaired != fresh.jellyfin.guest_user_id)
    (void)modify_settings([&](config::Settings& x) { x.jellyfin.guest_user_id = id; });
  bool record_changed = false;
  {
    std::lock_guard lock(jellyfin_share_mutex_);
    // The repair did the same work as a pass with sharing on, so the record says so and the next
    // pass need not repeat it.
    const JellyfinShareRecord after{std::nullopt, std::nullopt, true};
    record_changed = !same_record(jellyfin_share_, after);
    jellyfin_share_ = after;
  }
  // The status shows the error gone, and the next pass exposes the share.
  if (record_changed) changed();

  auto second = authorize(code, id);
  const Result<void> done = co_await std::move(second);
  if (!done) co_return fail(done.error());
  log::info(kTarget, std::string(kApproved) + " after repair", {{"user", who}});
  co_return Result<void>{};
}

// The hook holds a weak pointer and so does not keep the App alive; a call after its end gets the
// shutting-down error.
std::shared_ptr<syncplay::QuickConnectHook> quick_connect_hook(std::weak_ptr<App> app) {
  return std::make_shared<syncplay::QuickConnectHook>(
      [app = std::move(app)](std::string code, std::string username) {
        return approve_through(app, std::move(code), std::move(username));
      });
}

}  // namespace hostdesk::orchestrator
