// App's construction and its small accessors.

#include "orchestrator/app.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <array>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/strand.hpp>
#include <system_error>

#include "config/atomic_write.h"
#include "config/settings_file.h"
#include "jellyfin/https_front.h"
#include "jellyfin/supervisor.h"
#include "logging/log.h"
#include "net/acme/issuance.h"
#include "net/ip.h"
#include "net/upnp/port_forwarding.h"
#include "orchestrator/certificates.h"
#include "orchestrator/default_server.h"
#include "orchestrator/leftovers.h"
#include "orchestrator/off_services.h"
#include "orchestrator/sorting.h"
#include "platform/fs.h"
#include "platform/runtime/runtime.h"
#include "plex/probe.h"
#include "relay/relay_service.h"
#include "secrets/secrets.h"
#include "syncplay/devices/devices_store.h"
#include "updates/managed_by.h"
#include "updates/self_update.h"

namespace hostdesk::orchestrator {

namespace {

// Sixteen random bytes with the version and variant bits of a version-4 UUID set, which leaves 122
// random bits. Both textual forms are built from this.
std::array<unsigned char, 16> uuid_v4_bytes() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // The generator cannot fail once seeded; without it nothing is safe to
    // hand out, so stop here rather than make a predictable identifier.
    std::abort();
  }
  // The high four bits become 4, the version: 0xff turns into 0x4f.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  // The top two bits become binary 10, the variant: 0xff turns into 0xbf, so the digit printed
  // here is 8, 9, a or b.
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  return b;
}

std::string hex(const unsigned char* p, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    // High half first, so 0x4f reads "4f" and the digits follow the byte order.
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 0xf]);
  }
  return out;
}

// Creates one folder with its parents, owner-only (also the XDG folders above
// it that do not exist yet); the system's error text on failure.
std::optional<std::string> create_folder(const std::filesystem::path& dir) {
  if (const int err = config::create_folders(dir); err != 0) return platform::fs::os_error_text(err);
  return std::nullopt;
}

std::optional<std::string> default_lan_ipv4() {
  auto a = net::ip::local_ipv4();
  if (!a) return std::nullopt;
  return a->to_string();
}

}  // namespace

std::string new_uuid_simple() {
  const auto b = uuid_v4_bytes();
  return hex(b.data(), b.size());
}

std::string new_uuid_hyphenated() {
  const auto b = uuid_v4_bytes();
  const std::string h = hex(b.data(), b.size());
  // Cuts the 32 digits at 8, 12, 16 and 20; the last piece takes the remaining 12.
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20);
}

void set_service_exposure(Upstream& upstream, bool present, std::uint16_t port) {
  upstream.ports.set(present ? std::optional<std::uint16_t>(port) : std::nullopt);
}

// Only stores the arguments. The object is usable after construct(), which create() calls.
App::App(paths::AppDirs dirs, ChangeHook change_hook, AppOptions options)
    : dirs_(std::move(dirs)), change_hook_(std::move(change_hook)), options_(std::move(options)) {}

// Stops the server before any member is destroyed, so the relay, the device store and the other
// handles still exist while it winds down.
App::~App() {
  std::lock_guard lock(server_mutex_);
  if (server_) server_->stop();
}

std::shared_ptr<App> App::create(paths::AppDirs dirs, ChangeHook change_hook, AppOptions options) {
  // The constructor is private, which rules out make_shared here.
  std::shared_ptr<App> app(new App(std::move(dirs), std::move(change_hook), std::move(options)));
  app->construct();
  // Filled in after construct() because the default sorter needs the shared pointer to App, which
  // construct() does not have. Nothing in construct() may rely on options_.sort.
  if (!app->options_.sort) app->options_.sort = app_sort_service(app);
  return app;
}

// Builds every part in dependency order, filling each empty option with its default just before
// first use. Members are written without their locks, since create() hands the object out only
// afterwards. Background tasks started on the way receive their own shared state, not App. Moving
// a step can leave a later one reading an empty option or a null handle.
void App::construct() {
  // 1. Folders.
  std::optional<std::string> folder_error = create_folder(dirs_.config);
  // Tried only when the first folder succeeded, so the error logged is the first one. Either way
  // start-up goes on.
  if (!folder_error) folder_error = create_folder(dirs_.data);
  if (folder_error) {
    log::warn(kTarget, "could not create app folders", {{"error", *folder_error}});
  } else {
    restrict_dir_to_owner(dirs_.config);
    restrict_dir_to_owner(dirs_.data);
  }
  // A crash between write and rename leaves a hidden temporary copy (the
  // settings' copy holds the Syncplay password, the key's a private key).
  remove_leftover_temporaries(dirs_);

  // 2. Settings. A file that is there but could not be read (permission,
  // I/O) holds the user's settings: this run works on defaults in memory and
  // never writes over it.
  const auto settings_file = dirs_.config / config::kSettingsFileName;
  {
    auto loaded = config::read_settings_file(settings_file, *options_.clock);
    // Taken whatever the source was; only an unreadable file also blocks saving.
    settings_ = std::move(loaded.settings);
    if (loaded.source == config::SettingsSource::unreadable) {
      settings_save_blocked_ = fmt::format("not saving the settings: {} could not be read at start-up ({})",
                                           platform::fs::display_path(settings_file), loaded.error);
    }
  }

  // 3. Generated identifiers, each saved on its own (failures ignored: the
  // next successful save writes them).
  const auto save_generated = [&] {
    // With saving blocked, a new identifier lasts for this run only.
    if (!settings_save_blocked_) (void)config::write_settings_file(settings_file, settings_);
  };
  // Generated only when empty, so the identifier stays the same from run to run once it is saved.
  if (settings_.jellyfin.device_id.empty()) {
    settings_.jellyfin.device_id = new_uuid_simple();
    save_generated();
  }
  if (settings_.plex.client_id.empty()) {
    settings_.plex.client_id = new_uuid_hyphenated();
    save_generated();
  }

  // 4. Secrets (loading registers each for redaction).
  const auto secrets_file = dirs_.config / secrets::kSecretsFileName;
  duckdns_token_ = secrets::load(secrets_file, secrets::kDuckdnsToken);
  jellyfin_token_ = secrets::load(secrets_file, secrets::kJellyfinToken);
  // 5. Without a stored token, the program's key from Jellyfin's database
  // (a failure is dropped here; the next lazy try waits its hold).
  if (!jellyfin_token_) {
    const auto outcome = jellyfin::db::ensure_api_key(dirs_.data / kJellyfinFolder, false);
    // Starts the kDbRetryHold wait. A run that succeeds but brings no session is not a failure and
    // starts no wait.
    if (!outcome) db_reuse_failed_at_ = options_.clock->now_mono();
    if (outcome && *outcome) {
      const jellyfin::db::DbAdminSession& session = **outcome;
      log::info(kTarget, "restored Jellyfin admin session from database", {{"user", session.user_name}});
      (void)secrets::store(secrets_file, secrets::kJellyfinToken, session.token);
      // An administrator already recorded is kept; only a missing one is filled in from the
      // database.
      if (!settings_.jellyfin.admin_user) {
        settings_.jellyfin.setup_complete = true;
        settings_.jellyfin.admin_user = session.user_name;
        settings_.jellyfin.admin_user_id = session.user_id;
        save_generated();
      }
      // Held even if storing the secret failed, so this run can still use it.
      jellyfin_token_ = session.token;
    }
  }
  // 6.
  plex_token_ = secrets::load(secrets_file, secrets::kPlexToken);

  // 7. Jellyfin hosting: not wanted, phase "off".
  if (!options_.managed_by) options_.managed_by = updates::managed_by();
  // Needs managed_by, which is settled just above.
  if (!options_.jellyfin_installer)
    options_.jellyfin_installer =
        jellyfin::installer::installer_config(options_.endpoints, *options_.managed_by);
  jellyfin_ = std::make_shared<JellyfinHosting>();
  jellyfin_->folder = dirs_.data / kJellyfinFolder;
  jellyfin_->change_hook = change_hook_;
  {
    const auto& installer = *options_.jellyfin_installer;
    JellyfinStatus st;
    st.pinned_version = jellyfin::installer::manifest_of(installer).jellyfin;
    if (auto current = jellyfin::installer::load_installed(jellyfin_->folder, installer))
      st.installed_version = current->version;
    // Published before the supervisor starts, so this first status cannot overwrite one the
    // supervisor has set.
    jellyfin_->status.set(std::move(st));
  }
  if (!options_.spawn_jellyfin_supervisor) {
    // Captures copies of the executor, clock pointer and installer settings rather than App, so
    // the supervisor does not depend on App's lifetime through them.
    options_.spawn_jellyfin_supervisor = [ex = options_.executor, clock = options_.clock,
                                          installer = *options_.jellyfin_installer](
                                             std::shared_ptr<JellyfinHosting> hosting) {
      jellyfin::SupervisorEnv env{clock, installer};
      // The strand keeps the supervisor's handlers from running at the same time on a
      // multi-threaded executor.
      platform::spawn_detached(boost::asio::make_strand(ex),
                               jellyfin::supervise(std::move(hosting), std::move(env)), jellyfin::kLogTarget);
    };
  }
  options_.spawn_jellyfin_supervisor(jellyfin_);

  // 8. Certificates: built last, once the port forwarding they read exists.

  // 9. File relay: an empty owner-only cache folder and its limits.
  if (!options_.free_disk_space) options_.free_disk_space = free_disk_space;
  {
    RelayInit init;
    init.cache_dir = dirs_.data / kRelayCacheFolder;
    // Emptied before the free space is read, so space held by an earlier run's cache counts as
    // free.
    reset_cache_dir(init.cache_dir);
    init.configured_limit = std::uint64_t{settings_.syncplay.relay_cache_gb} * kGiB;
    // Stays at the configured limit when free space cannot be read.
    init.effective_limit = init.configured_limit;
    if (auto free = options_.free_disk_space(init.cache_dir)) {
      // The comparison guards the unsigned subtraction, which would wrap to a huge limit. With 10
      // GiB configured and 8 GiB free, 6 GiB are usable and become the limit; with 1 GiB free the
      // limit is 0.
      const std::uint64_t usable = *free > kRelayDiskReserve ? *free - kRelayDiskReserve : 0;
      init.effective_limit = std::min(init.configured_limit, usable);
    }
    init.enabled = settings_.syncplay.file_relay && !settings_.syncplay.vanilla_mode;
    init.free_disk_space = options_.free_disk_space;
    init.changed = change_hook_;
    if (!options_.make_relay)
      options_.make_relay = [clock = options_.clock](const RelayInit& i) -> std::shared_ptr<FileRelay> {
        return relay::make_relay_service(i, *clock);
      };
    relay_ = options_.make_relay(init);
    // A factory may return null; the idle relay then takes its place, so relay_ is set either way.
    if (!relay_)
      relay_ = std::make_shared<IdleRelay>(init.cache_dir, init.configured_limit, init.effective_limit,
                                           init.enabled);
  }

  // 10. Device list (the store makes and saves a missing server id and salt).
  devices_ = syncplay::devices::DeviceStore::open(dirs_.config, *options_.clock);

  // 11. Plex.
  plex_ = std::make_shared<PlexState>();
  // Set before the probe starts, because the probe works on this same object.
  plex_->changed = change_hook_;
  if (!options_.spawn_plex_probe)
    options_.spawn_plex_probe = [ex = options_.executor, clock = options_.clock,
                                 snap = *options_.managed_by == "snap"](std::shared_ptr<PlexState> state) {
      // Without an executor there is nothing to run the probe on, and the Plex status keeps its
      // initial value.
      if (!ex) return;
      plex::ProbeEnv env;
      env.clock = clock;
      env.snap = snap;
      platform::spawn_detached(ex, plex::probe_task(std::move(state), std::move(env)), plex::kLogTarget);
    };
  options_.spawn_plex_probe(plex_);

  // 12. Upstreams: built empty with the object (the HTTPS front's with the
  // front, below, once the certificate cell exists). 13. Port forwarding.
  upnp_ = options_.upnp ? options_.upnp : std::make_shared<net::upnp::UpnpPortForwarding>();

  // 14. Self-update.
  auto channel = *options_.managed_by;
  std::shared_ptr<const updates::Updater> updater;
  // An updater is created only when no channel manages this installation; otherwise the pointer
  // stays null and UpdateState gets the channel name instead.
  if (!channel) {
    if (!options_.updater)
      options_.updater =
          updates::default_updater_config(options_.endpoints, options_.package_kind, dirs_.data);
    // A supplied configuration may leave the clock out; it then shares App's.
    if (options_.updater->clock == nullptr) options_.updater->clock = options_.clock;
    remove_leftover_update_copies(options_.updater->program);
    updater = updates::Updater::create(*options_.updater);
  }
  // Noted now because the next statement moves `updater` away, which leaves it null.
  const bool self_updating = updater != nullptr;
  updates_ = std::make_shared<updates::UpdateState>(options_.package_kind, std::move(channel), change_hook_,
                                                    std::move(updater));
  if (self_updating) updates::load_failed_install(*updates_, dirs_.data);

  // Must come before make_certificates(), which copies this function into the certificate
  // environment.
  if (!options_.lan_ipv4) options_.lan_ipv4 = default_lan_ipv4;
  certificates_ = options_.certificates ? options_.certificates : make_certificates();
  jellyfin_front_ = options_.jellyfin_front;
  // The front serves from the certificate cell, so certificates_ has to exist first. It also needs
  // an executor; without one the off front below is used and the handle is still not null.
  if (!jellyfin_front_ && options_.executor) {
    jellyfin::https::FrontOptions front;
    front.clock = options_.clock;
    jellyfin_front_ =
        std::make_shared<jellyfin::https::HttpsFront>(options_.executor, certificates_->cell(), front);
  }
  if (!jellyfin_front_) jellyfin_front_ = std::make_shared<OffJellyfinFront>();
  if (!options_.start_server)
    options_.start_server = default_start_server(options_.executor, *options_.clock);
}

// Reads options_.lan_ipv4 and upnp_, so construct() calls it only after both are set.
std::shared_ptr<Certificates> App::make_certificates() const {
  tls::TlsEnvironment env;
  env.clock = options_.clock;
  env.executor = options_.executor;
  env.issuer =
      options_.issuer
          ? options_.issuer
          : net::acme::acme_issuer(net::acme::issuance_environment(options_.endpoints, *options_.clock));
  env.endpoints = {options_.endpoints.duckdns, options_.endpoints.doh_google,
                   options_.endpoints.doh_cloudflare};
  // Holds a copy of the look-up function, not App. The error_code form makes text that is not a
  // dotted IPv4 address count as no address instead of throwing.
  env.lan_ipv4 = [lan = options_.lan_ipv4]() -> std::optional<boost::asio::ip::address_v4> {
    const auto text = lan();
    if (!text) return std::nullopt;
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address_v4(*text, ec);
    if (ec) return std::nullopt;
    return a;
  };
  env.public_ipv6 = [] { return net::ip::public_ipv6(); };
  return std::make_shared<TlsCertificates>(dirs_.data / kAcmeFolder, std::move(env),
                                           router_address_source(upnp_), change_hook_);
}

// The token is copied under the lock, so the caller keeps its value when another thread replaces
// it. The other token getters work the same way.
std::optional<std::string> App::duckdns_token() const {
  std::shared_lock lock(tokens_mutex_);
  return duckdns_token_;
}
void App::set_duckdns_token(std::optional<std::string> token) {
  std::unique_lock lock(tokens_mutex_);
  duckdns_token_ = std::move(token);
}
std::optional<std::string> App::jellyfin_token() const {
  std::shared_lock lock(tokens_mutex_);
  return jellyfin_token_;
}
std::optional<std::string> App::plex_token() const {
  std::shared_lock lock(tokens_mutex_);
  return plex_token_;
}

std::optional<std::uint16_t> App::syncplay_port() const {
  // Covers both the null test and the call, so the server cannot be removed between them.
  std::lock_guard lock(server_mutex_);
  if (!server_) return std::nullopt;
  return server_->port();
}

std::optional<std::string> App::syncplay_error() const {
  std::shared_lock lock(syncplay_error_mutex_);
  return syncplay_error_;
}

// The shared pointer keeps the room server object alive after the lock is released, even if the
// server slot is emptied meanwhile.
std::shared_ptr<syncplay::RoomServer> App::room_server() const {
  std::lock_guard lock(server_mutex_);
  return server_ ? server_->room_server() : nullptr;
}

void App::with_running_server(const std::function<void(RunningServer*)>& fn) const {
  // This mutex is not recursive: `fn` must not call syncplay_port(), room_server() or this method,
  // or it deadlocks.
  std::lock_guard lock(server_mutex_);
  fn(server_.get());
}

std::optional<std::string> App::applied_cert() const {
  std::lock_guard lock(applied_cert_mutex_);
  return applied_cert_;
}

// Returns a copy, which may already be out of date when the caller uses it; a pass that must act
// on the newest set has to read it late.
WantedForwards App::wanted_forwards() const {
  std::lock_guard lock(wanted_forwards_mutex_);
  return wanted_forwards_;
}

// Relies on the device store that construct() opens, and takes no lock of App's own.
std::string App::room_salt() const { return devices_->room_salt(); }

}  // namespace hostdesk::orchestrator
