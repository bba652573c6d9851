#include "jellyfin/supervisor.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <filesystem>

#include "jellyfin/api.h"
#include "jellyfin/download.h"
#include "jellyfin/netconfig.h"
#include "jellyfin/process.h"
#include "jellyfin/server_info.h"
#include "jellyfin/start_checks.h"
#include "logging/log.h"
#include "platform/fs.h"
#include "platform/http/client.h"
#include "platform/runtime/awaitable_operators.h"
#include "platform/runtime/timer.h"

namespace hostdesk::jellyfin {

using namespace hostdesk::platform::awaitable_operators;
using Wanted = std::optional<JellyfinRunConfig>;
using Receiver = platform::Watch<Wanted>::Receiver;

namespace {

// Until the channel's version moves (any send, or a retry).
platform::Task<void> wait_any_change(Receiver& rx) { (void)co_await rx.changed(); }

// Until the wanted configuration differs from `reference`.
platform::Task<void> wait_config_change(Receiver& rx, Wanted reference) {
  for (;;) {
    (void)co_await rx.changed();
    if (rx.get() != reference) co_return;
  }
}

// Until the wanted configuration is off; then the install is told to stop.
platform::Task<void> wait_off(Receiver& rx, std::shared_ptr<std::atomic<bool>> abandon) {
  for (;;) {
    (void)co_await rx.changed();
    if (!rx.get()) break;
  }
  abandon->store(true);
}

platform::Task<Result<installer::Installed>> install(std::shared_ptr<JellyfinHosting> hosting,
                                                     const SupervisorEnv& env,
                                                     std::shared_ptr<std::atomic<bool>> abandon) {
  // However this wait ends (finished, switched off, or the task torn down
  // at the program's exit), a download or unpack still running stops: the
  // exit waits for the blocking pool, and so for the unpack.
  struct Abandon {
    std::shared_ptr<std::atomic<bool>> flag;
    ~Abandon() { flag->store(true); }
  } on_end{abandon};
  installer::ProgressFn progress = [hosting, abandon](const InstallProgress& p) {
    if (!abandon->load()) installer::set_progress(*hosting, p);
  };
  co_return co_await installer::ensure_installed(hosting->folder, env.installer, std::move(progress),
                                                 *env.clock, abandon);
}

// The readiness wait: GET /System/Info/Public every 750 ms until a 2xx
// answer, the process's exit or the 240 s limit.
platform::Task<Result<void>> wait_ready(std::uint16_t port, process::Process& proc,
                                        const platform::Clock& clock) {
  platform::http::ClientConfig cfg;
  cfg.base_url = fmt::format("http://127.0.0.1:{}", port);
  cfg.timeout = kProbeTimeout;
  auto client = platform::http::Client::create(cfg);
  if (!client) co_return fail(client.error());
  const auto deadline = clock.now_mono() + kReadyLimit;
  for (;;) {
    auto req = platform::http::ClientRequest::get("/System/Info/Public");
    auto reply = co_await (*client)->send(std::move(req));
    // Only the child's own answer counts: another program on the port
    // would get every API call, with the administrator's token.
    if (reply && reply->status >= 200 && reply->status <= 299) {
      if (port_held_by_group(port, proc.pid())) co_return Result<void>{};
      co_return fail(port_in_use_text(port));
    }
    if (clock.now_mono() > deadline) co_return fail(std::string("Jellyfin did not become ready in time"));
    auto waited = co_await (proc.exit_text() || platform::sleep_for(clock, kProbeInterval));
    if (waited.index() == 0) co_return fail("Jellyfin exited during startup (" + std::get<0>(waited) + ")");
  }
}

// Publishes the failure with its retry suffix and waits the delay, or until
// the configuration changes.
platform::Task<void> restart_backoff(JellyfinHosting& hosting, const std::string& message,
                                     std::uint32_t attempt, const Wanted& reference, Receiver& rx,
                                     const platform::Clock& clock) {
  const auto delay = restart_delay(attempt);
  set_error_status(hosting, fmt::format("{}; retrying in {}s", message, delay.count()));
  (void)co_await (platform::sleep_for(clock, delay) || wait_config_change(rx, reference));
}

class Supervisor {
 public:
  Supervisor(std::shared_ptr<JellyfinHosting> hosting, SupervisorEnv env)
      : hosting_(std::move(hosting)), env_(std::move(env)), rx_(hosting_->wanted.subscribe()) {}

  platform::Task<void> run() {
    for (;;) co_await cycle();
  }

 private:
  const platform::Clock& clock() const { return *env_.clock; }

  platform::Task<void> cycle() {
    const Wanted reference = rx_.get();
    if (!reference) {
      hosting_->update([](JellyfinStatus& s) {
        s.phase = kPhaseOff;
        s.error.reset();
        s.progress.reset();
        s.pid.reset();
      });
      co_await wait_any_change(rx_);
      co_return;
    }

    auto record = installer::load_installed(hosting_->folder, env_.installer);
    if (!record) {
      hosting_->update([](JellyfinStatus& s) {
        s.phase = kPhaseDownloading;
        s.error.reset();
      });
      auto abandon = std::make_shared<std::atomic<bool>>(false);
      auto outcome = co_await (install(hosting_, env_, abandon) || wait_off(rx_, abandon));
      if (outcome.index() == 1) co_return;  // switched off: the next cycle says so
      auto& installed = std::get<0>(outcome);
      if (installed) {
        hosting_->update([&](JellyfinStatus& s) {
          s.installed_version = installed->version;
          s.progress.reset();
        });
        co_return;
      }
      set_error_status(*hosting_, "Jellyfin download failed: " + installed.error());
      (void)co_await (platform::sleep_for(clock(), kInstallRetryWait) || wait_any_change(rx_));
      co_return;
    }

    const auto dirs = folders(hosting_->folder);
    if (!co_await prepare(dirs)) co_return;
    if (auto written = netconfig::write_network_config(dirs.config, reference->http_port,
                                                       reference->https_port, clock());
        !written) {
      co_await fail_and_wait("Jellyfin network settings: " + written.error());
      co_return;
    }
    hosting_->update([](JellyfinStatus& s) {
      s.phase = kPhaseStarting;
      s.error.reset();
      s.https = false;
    });
    if (!co_await prepare(dirs)) co_return;

    if (!http_port_free(reference->http_port)) {
      co_await fail_and_wait(port_in_use_text(reference->http_port));
      co_return;
    }
    auto ex = co_await boost::asio::this_coro::executor;
    auto spawned = process::Process::spawn(*record, dirs, ex);
    if (!spawned) {
      co_await start_failed(*record, spawned.error());
      co_return;
    }
    std::shared_ptr<process::Process> proc = std::move(*spawned);
    Tracked tracked(*hosting_, proc->pid());
    hosting_->update([&](JellyfinStatus& s) { s.pid = static_cast<std::uint32_t>(proc->pid()); });

    auto ready =
        co_await (wait_ready(reference->http_port, *proc, clock()) || wait_config_change(rx_, reference));
    if (ready.index() == 1) {
      co_await stop(*proc, *hosting_, clock());
      co_return;
    }
    if (auto& r = std::get<0>(ready); !r) {
      co_await proc->wait_or_kill(std::chrono::milliseconds(0), clock());
      // Another program answers on the port: a restart would meet it again.
      if (r.error() == port_in_use_text(reference->http_port)) {
        co_await fail_and_wait(r.error());
        co_return;
      }
      ++attempt_;
      co_await restart_backoff(*hosting_, r.error(), attempt_, reference, rx_, clock());
      co_return;
    }

    log::info(kLogTarget, "Jellyfin is ready", {{"port", reference->http_port}, {"https", false}});
    hosting_->update([](JellyfinStatus& s) { s.phase = kPhaseRunning; });
    const auto running_since = clock().now_mono();
    co_await refresh_server_info(*hosting_, reference->http_port);

    auto watched = co_await (proc->exit_text() || wait_config_change(rx_, reference));
    if (watched.index() == 1) {
      co_await stop(*proc, *hosting_, clock());
      co_return;
    }
    if (clock().now_mono() - running_since > kStableRun)
      attempt_ = 1;
    else
      ++attempt_;
    co_await restart_backoff(*hosting_, "Jellyfin stopped unexpectedly (" + std::get<0>(watched) + ")",
                             attempt_, reference, rx_, clock());
  }

  // Creates the four folders; on failure publishes it and waits.
  platform::Task<bool> prepare(const JellyfinFolders& dirs) {
    if (auto made = create_folders(dirs); !made) {
      co_await fail_and_wait("Jellyfin folders: " + made.error());
      co_return false;
    }
    co_return true;
  }

  // The start failed with the system's text `error`. An executable that
  // cannot run (no execute bit, not a program for this system) no longer
  // counts as installed, so a retry installs it again; on a file system
  // mounted noexec a new install would not run either, so none is made.
  platform::Task<void> start_failed(const installer::Installed& record, const std::string& error) {
    const auto problem = env_.installer.in_snap() ? ExecProblem::none : exec_problem(record.exe, error);
    if (problem == ExecProblem::noexec) {
      co_await fail_and_wait(fmt::format(
          "could not start Jellyfin: {} is on a file system mounted noexec, where no program can run",
          platform::fs::display_path(record.exe.parent_path())));
      co_return;
    }
    if (problem == ExecProblem::unrunnable) {
      std::error_code ignored;
      std::filesystem::remove(hosting_->folder / installer::kInstalledFile, ignored);
      hosting_->update([](JellyfinStatus& s) { s.installed_version.reset(); });
      co_await fail_and_wait("could not start Jellyfin: " + error + "; Retry reinstalls it");
      co_return;
    }
    co_await fail_and_wait("could not start Jellyfin: " + error);
  }

  platform::Task<void> fail_and_wait(std::string message) {
    set_error_status(*hosting_, std::move(message));
    co_await wait_any_change(rx_);
  }

  // The running process's group, known to the hosting handle while the
  // process handle lives (the program's shutdown kills what is left).
  struct Tracked {
    Tracked(JellyfinHosting& h, pid_t group) : hosting(h) { hosting.process_group.store(group); }
    ~Tracked() { hosting.process_group.store(0); }
    JellyfinHosting& hosting;
  };

  std::shared_ptr<JellyfinHosting> hosting_;
  SupervisorEnv env_;
  Receiver rx_;
  std::uint32_t attempt_ = 0;
};

}  // namespace

std::chrono::seconds restart_delay(std::uint32_t attempt) {
  const std::uint32_t exp = std::min<std::uint32_t>(attempt, 6);
  return std::chrono::seconds(std::min<std::uint32_t>(1u << exp, kMaxBackoffSeconds));
}

platform::Task<void> supervise(std::shared_ptr<JellyfinHosting> hosting, SupervisorEnv env) {
  Supervisor s(std::move(hosting), std::move(env));
  co_await s.run();
}

platform::Task<void> refresh_server_info(JellyfinHosting& hosting, std::uint16_t http_port) {
  const api::JellyfinApi client(http_port, "", std::nullopt);
  auto info = co_await api::public_info(client);
  if (!info) co_return;
  hosting.update([&](JellyfinStatus& s) {
    s.wizard_completed = info->startup_wizard_completed;
    s.server_name = info->server_name;
    s.server_id = info->id.empty() ? std::nullopt : std::optional<std::string>(info->id);
  });
}

}  // namespace hostdesk::jellyfin
