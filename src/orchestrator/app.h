#pragma once
// App: the one application object. It owns the folders, the settings, the
// service tokens, every live status cell and service handle, the locks that
// serialise the long operations and the change hook, and it is the one place
// where settings become running services (apply.cpp) and where the status
// document is gathered (snapshot.cpp).
//
// Locking: every part has its own short lock and is copied out under it; no
// blocking lock is held across a co_await. The asynchronous locks are
// apply_lock_ (the network step), sharing_lock_ (each sharing sync),
// sort_lock_ and the port-forwarding pass lock. Settings changes are
// serialised by settings_write_mutex_ (read-modify-write of the record and
// the file together); it is never held across the apply sequence. Nested
// locks follow the snapshot's order: settings, server slot (room server,
// relay, devices inside), then the single cells.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "config/endpoints.h"
#include "config/settings.h"
#include "jellyfin/browse.h"
#include "jellyfin/db.h"
#include "jellyfin/install_record.h"
#include "jellyfin/server_info.h"
#include "jellyfin/plan.h"
#include "orchestrator/jellyfin_hosting.h"
#include "orchestrator/services.h"
#include "orchestrator/status.h"
#include "paths/app_dirs.h"
#include "platform/clock.h"
#include "platform/result.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/sync.h"
#include "platform/runtime/watch.h"
#include "tls/certificate.h"
#include "updates/update_state.h"
#include "updates/updater.h"

namespace hostdesk::syncplay::devices {
class DeviceStore;
}
namespace hostdesk::tls {
class Issuer;
}

namespace hostdesk::orchestrator {

inline constexpr std::string_view kTarget = "orchestrator";
inline constexpr std::string_view kRelayCacheFolder = "relay-cache";
inline constexpr std::string_view kJellyfinFolder = "jellyfin";
inline constexpr std::string_view kAcmeFolder = "acme";
inline constexpr std::uint64_t kGiB = 1073741824;
// After a failed reuse-mode run on Jellyfin's database, the next waits this long.
inline constexpr std::chrono::seconds kDbRetryHold{30};
inline constexpr std::string_view kJellyfinNotRunning = "Jellyfin is not running yet";
inline constexpr std::string_view kSignInFirst = "Sign in to Jellyfin first";
inline constexpr std::string_view kUnknownImageType = "Unknown image type";
// Free space the relay cache always leaves on its file system.
inline constexpr std::uint64_t kRelayDiskReserve = 2 * kGiB;

// The local Plex Media Server state the probe works from and publishes.
struct PlexState {
  std::mutex mutex;  // client_id and token
  std::string client_id;
  std::optional<std::string> token;
  platform::Watch<std::optional<std::uint16_t>> wanted_port{std::nullopt};
  platform::Notify wake;
  platform::Watch<PlexStatus> status;
  ChangeHook changed;  // called after a published status differs
};

// The running link check of a pending Plex link, as the link record keeps it.
struct PlexLinkTask {
  std::atomic<bool> aborted{false};
  platform::Notify wake;
  void abort() {
    aborted = true;
    wake.notify();
  }
};

// The local port a proxy forwards to, present while the service is exposed.
class ServicePorts {
 public:
  std::optional<std::uint16_t> get() const {
    std::shared_lock lock(mutex_);
    return port_;
  }
  void set(std::optional<std::uint16_t> port) {
    std::unique_lock lock(mutex_);
    port_ = port;
  }

 private:
  mutable std::shared_mutex mutex_;
  std::optional<std::uint16_t> port_;
};

struct Upstream {
  explicit Upstream(std::string n) : name(std::move(n)) {}
  std::string name;  // "Jellyfin" or "Plex"
  ServicePorts ports;
};
// Stores no port when `present` is false, the given one otherwise.
void set_service_exposure(Upstream& upstream, bool present, std::uint16_t port);

struct JellyfinShareRecord {
  std::optional<std::string> error;
  std::optional<platform::MonoTime> last_attempt;
  std::optional<bool> applied;
};
struct PlexShareApplied {
  bool on = false;
  std::optional<std::vector<std::string>> sections;
};
struct PlexShareRecord {
  std::optional<std::string> error;
  std::optional<PlexShareApplied> applied;
  std::optional<platform::MonoTime> last_attempt;
};
struct PlexOwnership {
  std::string machine_id;
  bool owns = false;
};

// Where the relay starts: its folder, limits and switch.
struct RelayInit {
  std::filesystem::path cache_dir;
  std::uint64_t configured_limit = 0;
  std::uint64_t effective_limit = 0;
  bool enabled = false;
  // Free bytes on the cache's file system, as App reads them: the relay
  // follows the same reading when it works out its limit again.
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_disk_space{};
  // The change hook: the relay calls it when what the status shows of it changed.
  std::function<void()> changed{};
};

// How App reaches the services. Every member has a working default: the off
// state of a service that is not built yet, or the real thing.
struct AppOptions {
  const platform::Clock* clock = &platform::system_clock();
  // Outside services' addresses and trust files (tests: loopback stand-ins).
  config::Endpoints endpoints = config::public_endpoints();
  // Where App spawns its tasks (the forwarding passes). Required for apply.
  boost::asio::any_io_executor executor;
  StartServer start_server;  // default: the Syncplay server of this program
  // Default: the certificate state of this program, with `issuer` (default:
  // the ACME issuer on the endpoint table's directories).
  std::shared_ptr<Certificates> certificates;
  std::shared_ptr<tls::Issuer> issuer;
  std::shared_ptr<PortForwarding> upnp;
  // Default: the Jellyfin HTTPS front of this program (with an executor).
  std::shared_ptr<JellyfinFront> jellyfin_front;
  // Default: the file relay of this program on App's clock.
  std::function<std::shared_ptr<FileRelay>(const RelayInit&)> make_relay;
  // Default: sorts through save_sort_log and rescans through jellyfin_rescan.
  std::shared_ptr<SortService> sort;
  // This computer's LAN IPv4 address (dotted), or none.
  std::function<std::optional<std::string>()> lan_ipv4;
  // Free bytes for the user on the file system of a folder, or none.
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_disk_space;
  updates::PackageKind package_kind = updates::PackageKind::unknown;
  // Default: updates::managed_by().
  std::optional<std::optional<std::string>> managed_by;
  // The self-updater's feed, key, program file and limits. Default:
  // updates::default_updater_config(endpoints, package_kind, data folder).
  std::optional<updates::UpdaterConfig> updater;
  // The Jellyfin installer's manifest, trust file, channel and executable.
  // Default: jellyfin::installer::installer_config(endpoints, managed_by).
  std::optional<jellyfin::installer::InstallerConfig> jellyfin_installer;
  // Tasks spawned once at construction, for the life of the process.
  std::function<void(std::shared_ptr<JellyfinHosting>)> spawn_jellyfin_supervisor;
  std::function<void(std::shared_ptr<PlexState>)> spawn_plex_probe;
};

// Timings a caller of snapshot() may ask for (the benchmark does).
struct SnapshotTimings {
  std::chrono::nanoseconds room_lock_longest{0};
};

// Limits of the shutdown sequence (tests shorten them).
struct ShutdownLimits {
  std::chrono::milliseconds overall{25'000};
  std::chrono::milliseconds jellyfin_wait{20'000};
};

// What the shutdown sequence asks of the desktop shell.
struct ShutdownHost {
  std::function<void()> hide_window;
  // Sets the quitting flag and asks the shell to exit (or restart).
  std::function<void()> finish;
};

class App : public std::enable_shared_from_this<App> {
 public:
  // Never fails: problems are logged and construction goes on with defaults.
  static std::shared_ptr<App> create(paths::AppDirs dirs, ChangeHook change_hook, AppOptions options = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const std::filesystem::path& config_dir() const { return dirs_.config; }
  const std::filesystem::path& data_dir() const { return dirs_.data; }
  const platform::Clock& clock() const { return *options_.clock; }

  // ---- Settings (settings_update.cpp) ----

  // A full copy of the current record.
  config::Settings settings() const;
  // Makes `s` the current record: "settings.json" first, memory after a
  // successful write. Not validated. Fails without writing when the file
  // could not be read at start-up (it still holds the user's settings).
  Result<void> save_settings(config::Settings s);
  // Read-modify-write under the settings write lock: `change` edits a copy of
  // the current record, which is then saved. For the program's own changes.
  Result<config::Settings> modify_settings(const std::function<void(config::Settings&)>& change);
  // Changes the record held in memory only, for a change that must hold for
  // this run even when "settings.json" cannot be written.
  void modify_settings_in_memory(const std::function<void(config::Settings&)>& change);
  // The user's change: kept fields, normalising, validation, save, the
  // network step, then a fresh snapshot. A failure changes nothing. The
  // sharing syncs run in the status watcher's reaction to the change hook
  // the network step calls: they wait on outside services, a save must not.
  platform::Task<Result<StateSnapshot>> update_settings(config::Settings incoming);

  // ---- Apply sequence (apply.cpp) ----

  // The network step, then both sharing syncs (start-up, a completed link,
  // a changed certificate). A user's change awaits only the network step.
  platform::Task<void> apply();
  platform::Task<void> apply_network();
  platform::Task<void> sync_jellyfin_sharing();
  platform::Task<void> sync_plex_sharing();
  // A room member's request to be invited to the Plex server (plex_sharing.cpp).
  platform::Task<Result<void>> invite_to_plex(std::string plex_name, std::string syncplay_name);
  // Approves a Quick Connect code for the Jellyfin guest user, repairing the
  // guest account once when the first try fails; `username` is the Syncplay
  // user who asked (jellyfin_sharing.cpp). Errors are meant for that user.
  platform::Task<Result<void>> approve_quick_connect(std::string code, std::string username = {});
  // The status watcher's reaction: the whole apply when the certificate in
  // use changed since the last network step, else the two sharing syncs.
  platform::Task<void> react_to_change();
  // One forwarding pass for the newest wanted set, read once the pass lock
  // is held (spawned by the network step when the set changed).
  platform::Task<void> refresh_upnp();

  // ---- Status (snapshot.cpp) ----

  StateSnapshot snapshot(SnapshotTimings* timings = nullptr) const;
  Addresses addresses(const config::Settings& s, bool https) const;
  RelayStatus relay_status() const;
  DeviceLists device_lists() const;
  UpnpStatus upnp_status() const;
  JellyfinStatus jellyfin_status() const;
  PlexStatus plex_status() const;
  std::string room_salt() const;

  // ---- Jellyfin hosting and its administrator session (jellyfin_session.cpp) ----

  // Replaces the administrator API context the supervisor's stop uses.
  void set_jellyfin_session(std::optional<jellyfin::api::JellyfinApi> api);
  // Moves the wanted channel without changing it: a supervisor in a plain
  // wait (after a failed download, say) starts its next attempt at once.
  void jellyfin_retry();

  // Jellyfin's HTTP port while it runs, else "Jellyfin is not running yet".
  Result<std::uint16_t> jellyfin_port() const;
  // A context with the token held; with none held the database's key is
  // taken first, else "Sign in to Jellyfin first".
  platform::Task<Result<jellyfin::api::JellyfinApi>> jellyfin_api();
  // Takes the program's key from Jellyfin's database (reuse mode, on the
  // blocking pool) and applies it unless it is the token held. After a
  // failed run the next one waits kDbRetryHold.
  platform::Task<void> sync_jellyfin_admin_session();
  // A fresh key forced into the database and applied. One at a time: a
  // caller whose `rejected` token was already replaced meanwhile gets true
  // at once and retries with the new one.
  platform::Task<bool> reprovision_jellyfin_admin(std::optional<std::string> rejected = std::nullopt);
  // A database outcome made the session: token stored and held, context
  // replaced, administrator recorded where none was. True when applied.
  bool apply_jellyfin_admin_session(const jellyfin::db::KeyOutcome& outcome);
  // What follows a successful sign-in or set-up: the token stored as the
  // secret "jellyfin-token" and held, the context replaced, the program's
  // own key made sure of in the database, and the user recorded in the
  // settings. Fails with the store's or the save's text.
  platform::Task<Result<void>> store_jellyfin_session(std::uint16_t port, jellyfin::api::SignIn signed_in);
  // Sign-out: forgets the secret, the token and the context, and the
  // administrator in the settings. Fails with the store's or the save's text.
  Result<void> forget_jellyfin_session();

  // The recovery rule around one Jellyfin call: a context from
  // jellyfin_api(), the call, and, when Jellyfin answered 401, one forced
  // reprovision and one more call with the new context.
  using JellyfinCall =
      std::function<platform::Task<jellyfin::api::ApiResult<void>>(jellyfin::api::JellyfinApi)>;
  platform::Task<Result<void>> with_jellyfin_retry(JellyfinCall call);
  template <class T>
  platform::Task<Result<T>> with_jellyfin_retry(
      std::function<platform::Task<jellyfin::api::ApiResult<T>>(jellyfin::api::JellyfinApi)> call);

  // A library refresh under the rule (after a sort, an undo, the auto-sort).
  platform::Task<Result<void>> jellyfin_rescan();
  // One refresh request.
  platform::Task<jellyfin::api::ApiResult<void>> jellyfin_rescan_attempt(jellyfin::api::JellyfinApi api);
  // An item's artwork under the rule; the id and the kind ("Primary",
  // "Logo", "Thumb") are checked before any request.
  platform::Task<Result<jellyfin::library::Artwork>> jellyfin_image(std::string item_id, std::string kind);
  // Removes the empty libraries (logged), then asks for a refresh, whose
  // result it returns.
  platform::Task<jellyfin::api::ApiResult<void>> remove_empty_libraries(jellyfin::api::JellyfinApi api);

  // ---- Episode sorting (sorting.cpp) ----

  // Sorts one folder under the sort lock, the job on the blocking pool; the
  // log is "jellyfin-sort-log.json" in the data folder.
  platform::Task<Result<jellyfin::sort::SortResult>> save_sort_log(std::string folder);
  // Puts the folder's last sort back and asks Jellyfin to rescan (also when
  // nothing came back), holding the sort lock through both; the count put back.
  platform::Task<Result<std::uint64_t>> undo_sort(std::string folder);
  // Held by every sort and undo (tests hold it to line sorts up).
  platform::AsyncMutex& sort_lock() { return sort_lock_; }

  // ---- Background tasks and shutdown (tasks.cpp, shutdown.cpp) ----

  // Runs forever: one apply, the auto-sort task, then a forwarding pass every
  // `renew_every` (600 s), the first at once.
  platform::Task<void> startup_task(std::chrono::seconds renew_every = std::chrono::seconds(600));
  // Runs forever: keeps the "Keep sorted" folders sorted every 300 s.
  platform::Task<void> auto_sort_task(std::chrono::seconds every = std::chrono::seconds(300));
  // Hides the window, stops the Syncplay server, then stops Jellyfin and
  // removes the forwards side by side under one limit, then `host.finish`.
  // Runs once; a second call returns at once.
  platform::Task<void> shutdown(ShutdownHost host, ShutdownLimits limits = {});
  // Set by shutdown before the Syncplay server stops; applies, forwarding
  // passes and Jellyfin run requests do nothing once it is set.
  bool stopping() const { return stopping_.load(); }

  // ---- Parts ----

  void changed() const {
    if (change_hook_) change_hook_();
  }
  const ChangeHook& change_hook() const { return change_hook_; }

  // This computer's LAN IPv4 address (dotted), or none.
  std::optional<std::string> lan_ipv4() const { return options_.lan_ipv4(); }
  std::optional<std::string> duckdns_token() const;
  void set_duckdns_token(std::optional<std::string> token);
  std::optional<std::string> jellyfin_token() const;
  std::optional<std::string> plex_token() const;

  const std::shared_ptr<syncplay::devices::DeviceStore>& devices() const { return devices_; }
  const std::shared_ptr<FileRelay>& relay() const { return relay_; }
  const std::shared_ptr<JellyfinHosting>& jellyfin() const { return jellyfin_; }
  const jellyfin::installer::InstallerConfig& jellyfin_installer() const {
    return *options_.jellyfin_installer;
  }
  const std::shared_ptr<PlexState>& plex() const { return plex_; }
  const std::shared_ptr<Certificates>& certificates() const { return certificates_; }
  const std::shared_ptr<PortForwarding>& upnp() const { return upnp_; }
  const std::shared_ptr<JellyfinFront>& jellyfin_front() const { return jellyfin_front_; }
  const std::shared_ptr<updates::UpdateState>& updates() const { return updates_; }
  Upstream& jellyfin_upstream() { return jellyfin_upstream_; }
  Upstream& plex_upstream() { return plex_upstream_; }

  // The running server's port, none while stopped.
  std::optional<std::uint16_t> syncplay_port() const;
  std::optional<std::string> syncplay_error() const;
  std::shared_ptr<syncplay::RoomServer> room_server() const;
  // Calls `fn` with the running server (null while stopped), the server slot
  // locked: the server cannot stop or be replaced meanwhile. `fn` may take
  // the RoomServer lock and run the server's effects, nothing longer.
  void with_running_server(const std::function<void(RunningServer*)>& fn) const;
  std::optional<std::string> applied_cert() const;
  WantedForwards wanted_forwards() const;

  // Plex account records (filled by the Plex account operations; plex_account.cpp).
  const config::Endpoints& endpoints() const { return options_.endpoints; }
  void set_plex_link(std::optional<PlexLink> link);
  void set_plex_account_error(std::optional<std::string> error);
  std::optional<std::string> plex_account_error() const;
  void set_plex_token(std::optional<std::string> token);
  std::optional<PlexOwnership> plex_ownership() const;
  void set_plex_ownership(std::optional<PlexOwnership> ownership);
  // When the last ownership look-up failed, none after a success.
  std::optional<platform::MonoTime> plex_lookup_failed_at() const;
  void set_plex_lookup_failed_at(std::optional<platform::MonoTime> at);
  std::optional<PlexLink> plex_link() const;
  // Stores a pending link; the task of a link it replaces is aborted.
  void begin_plex_link(PlexLink link, std::uint64_t pin_id, std::shared_ptr<PlexLinkTask> task);
  // Takes the pending link out and aborts its task; false when none was pending.
  bool cancel_plex_link();
  // Clears the pending link only while it is the one of `pin_id`.
  bool finish_plex_link(std::uint64_t pin_id);

 private:
  App(paths::AppDirs dirs, ChangeHook change_hook, AppOptions options);
  void construct();
  std::shared_ptr<Certificates> make_certificates() const;

  // apply.cpp
  void apply_relay_limits(const config::Settings& s);
  std::optional<std::string> apply_certificates(const config::Settings& s);
  void apply_syncplay_server(const config::Settings& s);
  void apply_voice(const config::Settings& s);
  bool apply_front(const config::Settings& s);
  void apply_jellyfin_run(const config::Settings& s);
  void apply_plex(const config::Settings& s);
  void apply_forwards(const config::Settings& s, bool front_wanted);
  ServerStartContext server_start_context() const;

  // plex_sharing.cpp
  platform::Task<std::optional<bool>> plex_owner(std::string machine_id);
  platform::Task<Result<void>> plex_share_work(const config::Settings& s, bool sections_changed);
  platform::Task<Result<void>> plex_unshare_work(const config::Settings& s, bool hosted);

  // shutdown.cpp
  platform::Task<void> stop_jellyfin_and_wait(std::chrono::milliseconds limit);
  platform::Task<void> remove_forwards();

  const paths::AppDirs dirs_;
  const ChangeHook change_hook_;
  AppOptions options_;

  mutable std::shared_mutex settings_mutex_;
  config::Settings settings_;
  // Serialises every settings change (read, change, write file, replace).
  std::mutex settings_write_mutex_;
  // Set at construction when "settings.json" exists but could not be read:
  // every save of this run fails with this text. Fixed after construction.
  std::optional<std::string> settings_save_blocked_;

  mutable std::shared_mutex tokens_mutex_;
  std::optional<std::string> duckdns_token_;
  std::optional<std::string> jellyfin_token_;
  std::optional<std::string> plex_token_;

  std::shared_ptr<Certificates> certificates_;
  std::shared_ptr<JellyfinHosting> jellyfin_;
  std::shared_ptr<JellyfinFront> jellyfin_front_;
  std::shared_ptr<PortForwarding> upnp_;
  std::shared_ptr<updates::UpdateState> updates_;
  std::shared_ptr<FileRelay> relay_;
  std::shared_ptr<syncplay::devices::DeviceStore> devices_;
  std::shared_ptr<PlexState> plex_;
  Upstream jellyfin_upstream_{"Jellyfin"};
  Upstream plex_upstream_{"Plex"};

  // The running Syncplay server (none while stopped).
  mutable std::mutex server_mutex_;
  std::unique_ptr<RunningServer> server_;
  mutable std::shared_mutex syncplay_error_mutex_;
  std::optional<std::string> syncplay_error_;

  platform::AsyncMutex apply_lock_;
  mutable std::mutex wanted_forwards_mutex_;
  WantedForwards wanted_forwards_;
  mutable std::mutex applied_cert_mutex_;
  std::optional<std::string> applied_cert_;
  // Taken around every change of Jellyfin's wanted run state, so a late
  // apply cannot ask for Jellyfin after the shutdown asked it to stop.
  std::mutex jellyfin_run_mutex_;

  platform::AsyncMutex sharing_lock_;
  mutable std::mutex jellyfin_share_mutex_;
  JellyfinShareRecord jellyfin_share_;
  mutable std::mutex plex_share_mutex_;
  PlexShareRecord plex_share_;
  mutable std::mutex plex_link_mutex_;
  std::optional<PlexLink> plex_link_;
  std::uint64_t plex_link_pin_ = 0;
  std::shared_ptr<PlexLinkTask> plex_link_task_;
  std::optional<platform::MonoTime> plex_lookup_failed_at_;  // under plex_ownership_mutex_
  mutable std::mutex plex_account_error_mutex_;
  std::optional<std::string> plex_account_error_;
  mutable std::mutex plex_ownership_mutex_;
  std::optional<PlexOwnership> plex_ownership_;
  platform::AsyncMutex sort_lock_;
  // One forced key provisioning at a time.
  platform::AsyncMutex reprovision_lock_;
  // When the last reuse-mode database run failed (none: it did not).
  mutable std::mutex db_retry_mutex_;
  std::optional<platform::MonoTime> db_reuse_failed_at_;

  std::atomic<bool> stopping_{false};
  std::atomic<bool> shutdown_started_{false};
};

template <class T>
platform::Task<Result<T>> App::with_jellyfin_retry(
    std::function<platform::Task<jellyfin::api::ApiResult<T>>(jellyfin::api::JellyfinApi)> call) {
  std::optional<T> out;
  JellyfinCall each = [&out, &call](jellyfin::api::JellyfinApi api) -> platform::Task<jellyfin::api::ApiResult<void>> {
    auto got = co_await call(std::move(api));
    if (!got) co_return std::unexpected(got.error());
    out = std::move(*got);
    co_return jellyfin::api::ApiResult<void>{};
  };
  auto task = with_jellyfin_retry(std::move(each));
  auto done = co_await std::move(task);
  if (!done) co_return fail(done.error());
  co_return std::move(*out);
}

// The Plex-invite hook of the Syncplay server: App held weakly.
std::shared_ptr<syncplay::PlexInviteHook> plex_invite_hook(std::weak_ptr<App> app);
// The Quick Connect hook likewise; "The server is shutting down" once App is gone.
std::shared_ptr<syncplay::QuickConnectHook> quick_connect_hook(std::weak_ptr<App> app);
// With sharing on, Quick Connect switched on (a failure is only logged);
// then the guest user made sure of. Its id, or none (no guest, sharing off).
platform::Task<jellyfin::api::ApiResult<std::optional<std::string>>> enable_guest_access(
    const jellyfin::api::JellyfinApi& api, std::optional<std::string> guest_id,
    std::optional<std::string> admin_id, bool sharing);

// Version-4 identifiers: 32 hex digits, and the 8-4-4-4-12 form.
std::string new_uuid_simple();
std::string new_uuid_hyphenated();

// The Syncplay protocol settings a server runs with.
syncplay::RoomConfig syncplay_server_config(const std::string& room_salt, const config::Settings& s);
// Installs a configuration on a running server.
void apply_syncplay_config(RunningServer& server, const syncplay::RoomConfig& config);
// The voice limits of the settings, clamped to their ranges.
VoiceLimits voice_limits(const config::SyncplaySettings& s);
// The forwards the settings want (the HTTPS front counts when wanted).
WantedForwards wanted_forwards_for(const config::Settings& s, bool front_wanted);
// Replaces the channel's value only when it differs, waking the receivers then.
void send_if_changed(platform::Watch<std::optional<JellyfinRunConfig>>& channel,
                     std::optional<JellyfinRunConfig> value);

}  // namespace hostdesk::orchestrator
