#include "tls/certificate_task.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "logging/log.h"
#include "logging/redaction.h"
#include "platform/runtime/awaitable_operators.h"
#include "platform/runtime/timer.h"
#include "tls/issuer.h"
#include "tls/keepers.h"

namespace hostdesk::tls {

namespace {

using namespace hostdesk::platform::awaitable_operators;

// A certificate that is due now: no positive validity span, or past the
// middle of it.
bool due(const InstalledCertificate& c, std::int64_t now) {
  return c.not_after() - c.not_before() <= 0 || now >= renew_at(c.not_before(), c.not_after());
}

// Due, or it no longer covers every name the settings ask for (a LAN name
// saved after it was issued).
bool needs_new(const InstalledCertificate& c, const std::vector<std::string>& names, std::int64_t now) {
  return due(c, now) || !covers_names(c.names(), names);
}

}  // namespace

std::string expired_text(std::int64_t not_after, const std::optional<std::string>& last_failure) {
  const std::time_t t = static_cast<std::time_t>(not_after);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d at %H:%M UTC", &tm);
  std::string text = fmt::format("The certificate expired on {}", when);
  if (last_failure) text += "; the last renewal failed: " + *last_failure;
  return text;
}

bool show_expiry(TlsState& state, const std::optional<std::string>& last_failure, std::int64_t now) {
  const auto cert = current_certificate(state);
  if (!cert || now < cert->not_after()) return false;
  const std::string text = expired_text(cert->not_after(), last_failure);
  bool changed = false;
  write_status(state, [&](orchestrator::TlsStatus& s) {
    changed = s.phase != "error" || s.error != text;
    s.phase = "error";
    s.error = text;
  });
  return changed;
}

platform::Task<void> certificate_task(TlsConfig config, std::shared_ptr<TlsState> state,
                                      std::shared_ptr<RenewQueue> renew, PublicAddressSource public_address,
                                      ChangeHook change_hook) {
  const platform::Clock& clock = *state->env.clock;
  const CertificateJob job = CertificateJob::make(state->acme_folder, config);
  const std::string host = host_name(config.target);
  const std::vector<std::string> names = certificate_names(job);
  std::optional<boost::asio::ip::address_v4> lan_address;
  // The text of the last failed issuance, named once the certificate expired.
  std::optional<std::string> last_failure;
  bool failed = false;
  bool forced = false;
  std::int64_t next_retry = 0;
  const auto hook = [&change_hook] {
    if (change_hook) change_hook();
  };
  const auto keepers = [&]() -> platform::Task<void> {
    co_await keep_duckdns_address(*state, job, public_address, config.ipv6);
    lan_address = co_await keep_duckdns_lan_address(*state, job, lan_address);
    // A keeper's failure text does not hide that the certificate expired.
    show_expiry(*state, last_failure, unix_now(clock));
    hook();
  };

  if (auto cert = current_certificate(*state))
    log::info(kTarget, "using cached certificate", {{"host", host}, {"not_after", cert->not_after()}});
  hook();
  co_await keepers();

  // The keeper schedule starts now; its first tick is the check below.
  // Ticks that fall due while the task is busy run one after another, each
  // at once, until the schedule has caught up.
  const auto period = std::chrono::duration_cast<platform::MonoClock::duration>(kKeeperPeriod);
  platform::MonoTime next_tick = clock.now_mono() + period;
  bool check_now = true;
  while (true) {
    if (!check_now) {
      std::int64_t wait = kWaitWithoutCertificate;
      const auto cert = current_certificate(*state);
      const std::int64_t now = unix_now(clock);
      if (cert && !failed) {
        const std::int64_t left = renew_at(cert->not_before(), cert->not_after()) - now;
        wait = std::clamp(left, kShortestWait, kLongestWait);
      }
      // The moment the certificate expires is shown as it comes, also while
      // a failed renewal waits for its retry.
      if (cert && now < cert->not_after()) wait = std::min(wait, cert->not_after() - now);
      const auto deadline = clock.now_mono() + std::chrono::seconds(wait);
      bool renewal = false;
      if (clock.now_mono() < next_tick) {
        auto event = co_await (platform::sleep_until(clock, std::min(deadline, next_tick)) || renew->recv());
        if (event.index() == 1) {
          if (!std::get<1>(event)) co_return;  // the apply step let go of the task
          forced = true;
          renewal = true;
        }
      }
      if (!renewal && clock.now_mono() >= next_tick) {
        next_tick += period;
        co_await keepers();
      }
    }
    check_now = false;

    const std::int64_t now = unix_now(clock);
    if (show_expiry(*state, last_failure, now)) hook();
    if (!forced) {
      if (now < next_retry) continue;
      const auto cert = current_certificate(*state);
      if (cert && !needs_new(*cert, names, now)) continue;
    }

    write_status(*state, [](orchestrator::TlsStatus& s) {
      s.phase = "issuing";
      s.error.reset();
    });
    hook();
    auto issued = co_await state->env.issuer->obtain(job, forced);
    std::optional<std::string> failure;
    if (issued) {
      auto installed = install_certificate(*state, issued->certificate, config.staging);
      if (!installed) {
        log::warn(kTarget, "certificate could not be loaded", {{"error", installed.error()}});
        failed = true;
        const std::string text = logging::redact(installed.error());
        write_status(*state, [&](orchestrator::TlsStatus& s) {
          s.phase = "error";
          s.error = text;
        });
      } else {
        if (*installed)
          log::info(kTarget, "certificate active",
                    {{"host", host}, {"not_after", issued->certificate.not_after}});
        failure = issued->failure;
        if (!failure) {
          failed = false;
          last_failure.reset();
          write_status(*state, [](orchestrator::TlsStatus& s) {
            s.phase = "ready";
            s.error.reset();
          });
        }
      }
    } else {
      failure = issued.error();
    }
    if (failure) {
      // Also when the issuer kept the stored certificate: the failure shows
      // and the next automatic attempt waits like after any failure.
      log::warn(kTarget, "certificate issuance failed", {{"error", *failure}});
      failed = true;
      const std::string text = logging::redact(*failure);
      last_failure = text;
      const bool has_cert = current_certificate(*state) != nullptr;
      write_status(*state, [&](orchestrator::TlsStatus& s) {
        s.phase = has_cert ? "ready" : "error";
        s.error = text;
      });
      // Still served past its end, but never shown as ready.
      show_expiry(*state, last_failure, unix_now(clock));
    }
    forced = false;
    next_retry = failed ? now + kRetryDelay : 0;
    // A new certificate that is already due (or lacks a name) would
    // otherwise be issued again at every check.
    if (auto cert = current_certificate(*state); !failed && cert && needs_new(*cert, names, unix_now(clock)))
      next_retry = now + kRetryDelay;
    hook();
  }
}

}  // namespace hostdesk::tls
