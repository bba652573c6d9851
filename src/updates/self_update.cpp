/*
 * Takes an update from the feed check to the restart into the new version. check_and_download
 * leaves a verified PendingDownload in UpdateState and install picks it up from there, perhaps
 * much later. Both hold `busy` across their waits, so an overlapping call fails at once with
 * kBusy. Progress and failures reach the status through UpdateState::change. The loop calls both
 * by way of settings and idleness; load_failed_install must have run before it for a version that
 * did not start to be held back.
 */
#include "updates/self_update.h"

#include <exception>

#include "config/settings.h"
#include "lib/run_events.h"
#include "logging/log.h"
#include "orchestrator/app.h"
#include "platform/http/verified_download.h"
#include "platform/runtime/awaitable_operators.h"
#include "platform/runtime/timer.h"
#include "platform/shell/shell.h"
#include "updates/managed_by.h"
#include "updates/restart_trial.h"
#include "updates/updater.h"

namespace hostdesk::updates {

namespace {

constexpr std::string_view kTarget = "updates";

// A wall clock set before 1970 gives 0; cast directly, -1 would become 18446744073709551615.
std::uint64_t unix_now(const platform::Clock& clock) {
  const auto t = clock.wall_unix();
  return t < 0 ? 0 : static_cast<std::uint64_t>(t);
}

// A kept download that no longer holds the signed bytes is of no use: gone,
// the next check downloads it again.
void discard_pending(UpdateState& state, const PendingDownload& kept) {
  // The state lets go first, so pending() does not hand out a download whose file is already
  // removed.
  state.set_pending(nullptr);
  std::error_code ec;
  std::filesystem::remove(kept.file, ec);
}

bool still_intact(const PendingDownload& kept) {
  return platform::http::file_matches(kept.file, kept.release.size, kept.release.sha256);
}

}  // namespace

void load_failed_install(UpdateState& state, const std::filesystem::path& data_dir) {
  auto failed = read_failed_install(data_dir);
  if (!failed) return;
  // Set before the `reported` test: a failure shown at an earlier start still has to block the
  // unattended install at this one.
  state.set_failed_version(failed->version);
  if (failed->reported) return;
  log::warn(kTarget, "update install failed", {{"error", failed->error}});
  state.change([&](UpdateStatus& s) {
    s.phase = "error";
    s.version = failed->version;
    s.error = "Could not install the update: " + failed->error;
  });
  // Marked last, so a stop before this point shows the failure again at the next start instead of
  // losing it.
  mark_failed_install_reported(data_dir, *failed);
}

platform::Task<Result<void>> check_and_download(std::shared_ptr<orchestrator::App> app) {
  auto state = app->updates();
  if (auto managed = managed_message(state->channel())) co_return fail(*managed);
  // The lock lives in the coroutine frame: it stays held over each co_await and is released by
  // whichever co_return ends the call.
  auto busy = state->busy.try_lock();
  if (!busy.owns_lock()) co_return fail(std::string(kBusy));
  if (auto kept = state->pending()) {
    auto job = [kept] { return still_intact(*kept); };
    const bool intact = co_await platform::spawn_blocking(std::move(job));
    // The feed is not asked here, so a newer release goes unnoticed while an intact download is
    // kept.
    if (intact) co_return Result<void>{};
    log::warn(kTarget, "the kept update no longer matches its digest; checking again",
              {{"version", kept->release.version}});
    discard_pending(*state, *kept);
  }
  const auto& updater = state->updater();
  if (!updater) co_return fail("this copy has no updater");

  state->change([](UpdateStatus& s) {
    s.phase = "checking";
    s.error.reset();
  });
  auto offer = co_await updater->check();
  const std::uint64_t checked_at = unix_now(app->clock());
  if (!offer) {
    log::warn(kTarget, "update check failed", {{"error", offer.error()}});
    state->change([&](UpdateStatus& s) {
      s.phase = "error";
      s.error = "Could not check for updates: " + offer.error();
      s.last_check = checked_at;
    });
    co_return fail(offer.error());
  }
  // Two layers: an empty Result was a failed check, handled above; an empty optional inside it
  // means nothing newer.
  if (!*offer) {
    state->change([&](UpdateStatus& s) {
      s.phase = "upToDate";
      s.version.reset();
      s.notes.reset();
      s.last_check = checked_at;
    });
    co_return Result<void>{};
  }

  Release release = std::move(**offer);
  log::info(kTarget, "update available, downloading", {{"version", release.version}});
  state->change([&](UpdateStatus& s) {
    s.phase = "downloading";
    s.version = release.version;
    s.notes = release.notes;
    // The progress callback adds piece by piece, so the count must start again from 0 after an
    // earlier attempt.
    s.downloaded = 0;
    s.total.reset();
    s.last_check = checked_at;
  });
  DownloadProgress progress = [state](std::uint64_t piece, std::optional<std::uint64_t> total) {
    state->change([&](UpdateStatus& s) {
      s.downloaded += piece;
      s.total = total;
    });
  };
  auto kept = co_await updater->download(release, std::move(progress));
  if (!kept) {
    log::warn(kTarget, "update download failed", {{"error", kept.error()}});
    state->change([&](UpdateStatus& s) {
      s.phase = "error";
      s.error = "Could not download the update: " + kept.error();
    });
    co_return fail(kept.error());
  }
  log::info(kTarget, "update downloaded and verified", {{"version", release.version}});
  // Stored before the phase says "ready", so whoever sees that phase and installs finds the
  // download.
  state->set_pending(std::make_shared<const PendingDownload>(std::move(*kept)));
  state->change([](UpdateStatus& s) { s.phase = "ready"; });
  co_return Result<void>{};
}

platform::Task<Result<void>> install(std::shared_ptr<orchestrator::App> app) {
  auto state = app->updates();
  if (auto managed = managed_message(state->channel())) co_return fail(*managed);
  auto busy = state->busy.try_lock();
  if (!busy.owns_lock()) co_return fail(std::string(kBusy));
  // Read under `busy`, so no check can swap it meanwhile; this shared pointer also keeps the
  // release readable after discard_pending clears the state.
  auto pending = state->pending();
  if (!pending) co_return fail(std::string(kNothingReady));
  const auto& updater = state->updater();
  if (!updater) co_return fail("this copy has no updater");

  log::info(kTarget, "installing update", {{"version", pending->release.version}});
  state->change([](UpdateStatus& s) {
    s.phase = "installing";
    s.error.reset();
  });
  Trial trial;
  trial.version = pending->release.version;
  trial.data_dir = app->data_dir();
  trial.program = updater->config().program;
  // Updater::install keeps the old file under the same previous_path; the two must agree, or the
  // trial would look for it in the wrong place.
  trial.previous = previous_path(trial.program);
  // (With a constructor rather than braces: g++ 12 and aggregates in coroutines.)
  struct Outcome {
    explicit Outcome(Result<std::filesystem::path> r) : replaced(std::move(r)) {}
    Result<std::filesystem::path> replaced;
    bool kept_bad = false;  // the kept download no longer holds the signed bytes
  };
  Outcome outcome(fail("the install did not complete"));
  // The trial record has to exist before the new file does; when it cannot be written, the program
  // file is left untouched.
  if (auto begun = begin_trial(trial); !begun) {
    outcome.replaced = fail(begun.error());
  } else {
    try {
      auto job = [updater, pending] {
        Outcome o(updater->install(*pending));
        // Hashing again only after a failure tells a damaged download, which is dropped, from
        // other causes, where another try can work.
        if (!o.replaced) o.kept_bad = !still_intact(*pending);
        return o;
      };
      outcome = co_await platform::spawn_blocking(std::move(job));
    } catch (const std::exception& e) {
      // kept_bad stays false here, so the download is kept and the phase returns to "ready".
      outcome.replaced = fail(std::string("the install did not complete: ") + e.what());
    }
  }
  const auto& replaced = outcome.replaced;
  if (!replaced) {
    abandon_trial(trial);
    log::warn(kTarget, "update install failed", {{"error", replaced.error()}});
    if (outcome.kept_bad) discard_pending(*state, *pending);
    state->change([&](UpdateStatus& s) {
      // Nothing is ready once the kept download is gone.
      s.phase = outcome.kept_bad ? "error" : "ready";
      s.error = "Could not install the update: " + replaced.error();
    });
    co_return fail(replaced.error());
  }
  // The restart starts the file just put in place; this process's own
  // executable now names the replaced one. It waits for the new copy's
  // start and puts the kept file back when that does not come.
  platform::shell::set_restart_program(*replaced);
  // The trial is captured by value because the action runs after this coroutine has ended.
  platform::shell::set_restart_action(
      [trial](const std::vector<std::string>& argv) { return run_trial(trial, argv); });
  // Program, action and flag are all in place before the shutdown is requested, since it may begin
  // at once.
  lib::run_flags().restart_after_shutdown.store(true);
  state->request_shutdown();
  co_return Result<void>{};
}

platform::Task<void> install_when_idle(std::shared_ptr<orchestrator::App> app) {
  const auto snap = app->snapshot();
  const auto pending = app->updates()->pending();
  if (!pending || !snap.update.unattended) co_return;
  // An unset failed_version compares unequal to every version, so without a recorded failure this
  // does not hold anything back.
  if (app->updates()->failed_version() == pending->release.version) {
    log::info(kTarget, kFailedBefore, {{"version", pending->release.version}});
    co_return;
  }
  if (snap.syncplay.users > 0) {
    log::info(kTarget, kWaitingForIdle);
    co_return;
  }
  (void)co_await install(app);
}

platform::Task<void> check_then_install(std::shared_ptr<orchestrator::App> app) {
  auto checked = co_await check_and_download(app);
  // Success may also mean "up to date"; install_when_idle then finds nothing pending and returns.
  if (checked) co_await install_when_idle(app);
}

platform::Task<void> run_update_loop(std::shared_ptr<orchestrator::App> app, const platform::Clock* on) {
  using namespace hostdesk::platform::awaitable_operators;
  const auto& clock = on != nullptr ? *on : app->clock();
  auto state = app->updates();
  std::optional<platform::MonoTime> last_check;
  bool first = true;
  for (;;) {
    const auto before = app->settings().updates;
    const std::chrono::seconds interval(std::uint64_t{config::effective_update_interval(before.interval_minutes)} * 60);
    // Stays at 600 s while automatic updates are off; the loop then only wakes to read the
    // settings again.
    std::chrono::nanoseconds wait = kLongestLoopWait;
    if (first) {
      wait = kFirstCheckDelay;
    } else if (before.auto_) {
      std::chrono::nanoseconds left{0};
      if (last_check) {
        const auto since = clock.now_mono() - *last_check;
        if (since < interval) left = interval - since;
      }
      // With a 3600 s interval and a check 3300 s ago, 300 s are left and waited; 100 s after a
      // check, 3500 s are cut to 600. An overdue check gives 0, raised to 1 s.
      wait = std::clamp<std::chrono::nanoseconds>(left, std::chrono::seconds(1), kLongestLoopWait);
    }
    const auto deadline = clock.now_mono() + std::chrono::duration_cast<platform::MonoClock::duration>(wait);
    ++state->loop_waits;
    co_await (state->update_loop_wake.wait() || platform::sleep_until(clock, deadline));
    first = false;

    // Read again because the settings may have changed during the wait, which is what
    // update_loop_wake announces.
    const auto now_settings = app->settings().updates;
    const std::chrono::seconds now_interval(
        std::uint64_t{config::effective_update_interval(now_settings.interval_minutes)} * 60);
    // A wake does not mean a check is due: at a 3600 s interval, waits of 600 s pass five times
    // before the sixth checks. With no check yet, an early wake checks at once.
    if (now_settings.auto_ && (!last_check || clock.now_mono() - *last_check >= now_interval)) {
      // Stamped before the check and whatever its result, so a failing feed is not asked again
      // until a full interval has passed.
      last_check = clock.now_mono();
      (void)co_await check_and_download(app);
    }
    // Tried on each wake, check or not, so an update held back by Syncplay users goes in at a
    // later wake once they have left.
    if (now_settings.auto_) co_await install_when_idle(app);
  }
}

}  // namespace hostdesk::updates
